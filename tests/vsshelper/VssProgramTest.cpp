// The helper program's command line, its "--uninstall" action and its foreground mode.
#include <gtest/gtest.h>

#include <sstream>

#include "Paths.h"
#include "TestSupport.h"
#include "VssProgram.h"

namespace {

using TAction = TVssCommandLine::TAction;

// Feeds each argument list to ParseVssCommandLine and compares only the action and the silent
// flag, then follows one full line through VssOptionsFor to the options a service is built from.
TEST(VssCommandLine, SwitchesAreReadAsTheHelperReadsThem) {
  struct TCase {
    std::vector<std::string> Args;
    TAction Action;
    bool Silent;
  };
  // After "--uninstall", silence needs the exact text "-silent" as the second of two arguments:
  // "-Silent" or a third argument still uninstalls, but with reports. "-install" also accepts
  // "/silent".
  const std::vector<TCase> cases = {
      {{}, TAction::RunService, false},
      {{"--UNINSTALL"}, TAction::UninstallOwn, false},
      {{"--uninstall", "-silent"}, TAction::UninstallOwn, true},
      {{"--uninstall", "-Silent"}, TAction::UninstallOwn, false},
      {{"--uninstall", "-silent", "extra"}, TAction::UninstallOwn, false},
      // "--uninstall" anywhere but first is not a switch: refused, never a run of the service.
      {{"-silent", "--uninstall"}, TAction::Invalid, true},
      {{"--help"}, TAction::Help, false},
      {{"-foreground", "--help"}, TAction::Help, false},
      {{"--foreground"}, TAction::Foreground, false},
      {{"-foreground", "-provider"}, TAction::Invalid, false},
      {{"-logFile=x", "extra"}, TAction::Invalid, false},
      {{"/INSTALL"}, TAction::Install, false},
      {{"-install", "/silent"}, TAction::Install, true},
      {{"-Uninstall"}, TAction::Uninstall, false},
      {{"-foreground"}, TAction::Foreground, false},
      {{"-foreground", "-provider=btrfs"}, TAction::Foreground, false},
      {{"-provider=zfs"}, TAction::Invalid, false},
  };
  for (const TCase& c : cases) {
    std::string joined;
    for (const auto& a : c.Args) joined += a + " ";
    SCOPED_TRACE(joined);
    const TVssCommandLine line = ParseVssCommandLine(c.Args);
    EXPECT_EQ(line.Action, c.Action);
    EXPECT_EQ(line.Silent, c.Silent);
  }
  // The switch name matches in any case, while its value is kept as typed. "-pipeGroup=" is given
  // with nothing after the sign, to show that an empty value is accepted.
  const TVssCommandLine line = ParseVssCommandLine({"-LOGFILE=vss.log", "-pipeFolder=/tmp/x", "-pipeGroup="});
  EXPECT_EQ(line.LogFile, "vss.log");
  EXPECT_EQ(line.PipeFolder, "/tmp/x");
  const TVssServiceOptions o = VssOptionsFor(line);
  EXPECT_EQ(o.Access.AllowedGroup, "") << "an empty group: root only";
  EXPECT_EQ(o.PipeFolder, "/tmp/x");
  // No "-provider" was given, so this is the default choice.
  EXPECT_EQ(o.Provider->Name(), TNoSnapshotProvider().Name());
  // A relative log name is taken in the program's folder; without one nothing is logged.
  EXPECT_EQ(TnvVssSvc(o).LogFileName(), ProgramFolder() + "vss.log");
  EXPECT_EQ(TnvVssSvc(TVssServiceOptions{}).LogFileName(), "");
}

// Does no real work: both removals go into one list in call order, so a test can check what was
// removed and in which sequence.
class TFakeHost : public IVssServiceHost {
 public:
  int InstallService(bool) override { return 0; }
  int UninstallService(bool) override { return 0; }
  void DeleteService(const std::string& Name) override { Deleted.push_back(Name); }
  // The prefix tells this entry from the service's own, since both removals are made under the
  // same name.
  void DeleteEventLogSource(const std::string& Name) override { Deleted.push_back("event:" + Name); }
  int RunService(TnvVssSvc&) override { return 0; }
  std::vector<std::string> Deleted;
};

TEST(VssUninstall, ReportsItsOutcomeUnlessSilent) {
  TFakeHost ok;
  std::ostringstream out, err;
  EXPECT_EQ(RunVssProgram({"--uninstall"}, ok, out, err, [] {}), 0);
  // Comparing whole vectors also fixes the order, service first and then event source, and rules
  // out further removals.
  EXPECT_EQ(ok.Deleted, (std::vector<std::string>{"nvVSS", "event:nvVSS"}));
  EXPECT_EQ(out.str(), "Service installation : Service désinstallé avec succès\n");

  std::ostringstream out2, err2;
  // The host writes to the same stream as the program, so the exact comparison below would also
  // catch any extra text from the host.
  TUnavailableServiceHost none(err2);
  EXPECT_EQ(RunVssProgram({"--uninstall"}, none, out2, err2, [] {}), 1);
  EXPECT_EQ(err2.str(),
            "Service installation : Le service \"Module VSS de l'agent de sauvegarde\" a échoué pendant sa "
            "désinstallation avec l'erreur : \"" +
                std::string(kServiceHostUnavailable) + "\"\n");
  std::ostringstream out3, err3;
  TUnavailableServiceHost none3(err3);
  EXPECT_EQ(RunVssProgram({"--uninstall", "-silent"}, none3, out3, err3, [] {}), 1);
  // The joined text is empty only if both streams are, which leaves the exit code 1 as the sole
  // sign of failure.
  EXPECT_EQ(out3.str() + err3.str(), "");
}

TEST(VssProgram, WithoutAServiceManagerTheServiceModeSaysSoAndForegroundServes) {
  std::ostringstream out, err;
  TUnavailableServiceHost none(err);
  EXPECT_EQ(RunVssProgram({}, none, out, err, [] {}), 1);
  EXPECT_NE(err.str().find("-foreground"), std::string::npos);

  testsupport::TempDir dir;
  const std::string folder = (dir / "pipe").string();
  // Differs from the empty result of a helper that has run nothing, so a failed connection or
  // request cannot pass for an answer.
  std::string result = "unset";
  std::ostringstream out2, err2;
  EXPECT_EQ(RunVssProgram({"-foreground", "-pipeFolder=" + folder}, none, out2, err2,
                          [&] {
                            // This callback runs while the pipe is being served, so the client
                            // talks to a helper in its own process.
                            TLocalPipeClient c(folder, kVssPipeName);
                            TPipeMessage rq, reply;
                            rq.Set(kVssValueCommand, kVssCmdGetResult);
                            if (c.Connect(2000) && c.Request(rq, reply, 5000)) result = reply.Value(kVssValueResult);
                          }),
            0)
      << err2.str();
  EXPECT_EQ(result, "");
  // The socket name is spelled out here, so changing kVssPipeName alone makes this check fail.
  EXPECT_NE(out2.str().find(folder + "/nvAgentIPC_Vss"), std::string::npos);
}

}  // namespace
