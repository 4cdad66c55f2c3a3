// ulvoBackupRun as its users meet it: the progress it shows on a terminal and elsewhere, the
// final message, and the status it exits with, run as a program against the reference server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "BackupRunSteps.h"
#include "RunReport.h"

namespace {

using backuptest::Content;
namespace fs = std::filesystem;

TEST(ProgressViewTest, OnATerminalOneLineIsRewrittenInPlace) {
  std::ostringstream out;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The view reads the time through this lambda, which holds now by reference, so moving now
  // forward after construction is what the view sees as elapsed time.
  TProgressView view(out, true, 200, [&] { return now; });
  // Two seconds on the fake clock give the rates expected below: 2 Mio sent is 1.0 Mio/s and 3 Mio
  // sent is 1.5 Mio/s.
  now += std::chrono::seconds(2);
  // Step and path go in as code page text and are expected back in UTF-8, so the view converts
  // them as it writes.
  view.Report(10, 3, 4 << 20, 2 << 20, Utf8ToAnsi(kAnalysisStepText), Utf8ToAnsi("/d/été"), "Analyse...");
  // The escape byte in this path must come out as the four visible characters \x1B; the only raw
  // escapes allowed in the output are the view's own.
  view.Report(10, 4, 4 << 20, 3 << 20, Utf8ToAnsi(kAnalysisStepText), "/d/\x1B[2Jx", "Analyse...");
  EXPECT_EQ(out.str().find('\n'), std::string::npos) << "no line break while the run goes on";
  view.Finish();
  // Each report starts with a carriage return and ends with an erase to the end of the line, so a
  // shorter line leaves no tail of a longer one. The single line break comes from Finish.
  EXPECT_EQ(out.str(),
            "\r" + std::string(kAnalysisStepText) + " | 3/10 fichiers | 2.0 Mio/4.0 Mio | 1.0 Mio/s | /d/été\x1B[K" +
                "\r" + kAnalysisStepText + " | 4/10 fichiers | 3.0 Mio/4.0 Mio | 1.5 Mio/s | /d/\\x1B[2Jx\x1B[K\n");
}

TEST(ProgressViewTest, ALineNeverWrapsOnTheTerminal) {
  std::ostringstream out;
  TProgressView view(out, true, 20);
  // With step and path empty, the message stands alone, without counters. The cut counts
  // characters, not bytes: é takes two bytes in UTF-8, so the 19 characters kept are 20 bytes.
  view.Report(1, 0, 0, 0, std::string(), std::string(), Utf8ToAnsi("Démarrage de la sauvegarde (Etape 1/2)..."));
  EXPECT_EQ(out.str(), "\rDémarrage de la sau\x1B[K");  // 19 characters, the last column left free
}

TEST(ProgressViewTest, ElsewhereEachReportIsAPlainLine) {
  std::ostringstream out;
  TProgressView view(out, false, 0);
  // The line break inside the text becomes one space, which keeps one report on one line. Totals
  // of zero are printed as they are.
  view.Report(0, 0, 0, 0, Utf8ToAnsi(CountingFilesText) + "\r\n/d", std::string(), std::string());
  // The message is printed in place of the step when both are given, so "set" does not appear in
  // the expected text.
  view.Report(2, 1, 3 << 20, 1 << 20, "set", "/d/\x07x", "Info");
  // Finish adds nothing here, since each report has already ended its own line.
  view.Finish();
  EXPECT_EQ(out.str(), "[0/0 fichiers, 0.0 Mio/0.0 Mio] " + std::string(CountingFilesText) +
                           " /d\n[1/2 fichiers, 1.0 Mio/3.0 Mio] Info /d/\\x07x\n");
}

TEST(RunExitStatusTest, EachOutcomeHasItsStatus) {
  TLeftOut none;
  TLeftOut some;
  some.Add(TLeftOutReason::UnreadableFile);
  EXPECT_EQ(ExitStatusOf(TBackupOutcome::Completed, none), kExitCompleted);
  EXPECT_EQ(ExitStatusOf(TBackupOutcome::Completed, some), kExitLeftOut);
  // A stop takes precedence over files left out.
  EXPECT_EQ(ExitStatusOf(TBackupOutcome::Stopped, some), kExitStopped);
  // A calling script must be able to tell an incomplete backup from a failed run or a wrong
  // command line by the status alone.
  EXPECT_NE(kExitLeftOut, kExitFailed);
  EXPECT_NE(kExitLeftOut, kExitUsage);
}

// The program run on loopback with its output in pipes (not a terminal).
class BackupRunProgramTest : public backuptest::ServerFixture {
 protected:
  // RunProgram passes this same key text in ULVO_DATA_KEY; change both together.
  void SetUp() override { StartServer("clé du programme", "source"); }

  using TResult = testsupport::TCapturedRun;
  // An empty Cert selects the fixture's own container. Passwords and keys travel in the
  // environment, not among the arguments.
  TResult RunProgram(const std::vector<std::string>& Sources, const std::string& Password = "secret",
                     const std::string& Cert = "", const std::string& WorkingFolder = "") {
    std::vector<std::string> args = {ULVO_BACKUPRUN_PROGRAM, "--server", "127.0.0.1:" + std::to_string(Port),
                                     "--user", "user", "--support", "support-1", "--cert",
                                     Cert.empty() ? Container : Cert, "--threads", "1"};
    args.insert(args.end(), Sources.begin(), Sources.end());
    return testsupport::RunCaptured(args,
                                    {"ULVO_ACCOUNT_PASSWORD=" + Password, "ULVO_ACCOUNT_CKEY=ckey",
                                     "ULVO_CONTAINER_PASSWORD=pw", "ULVO_DATA_KEY=clé du programme"},
                                    60, WorkingFolder);
  }
};

TEST_P(BackupRunProgramTest, AFileLeftOutGivesItsOwnStatusAndIsNamed) {
  backuptest::WriteSource(Source / "lu", Content(3000, 1), 1700000000);
  const fs::path odd = Source / "nom \xCE\xA9";  // no Windows-1252 form
  backuptest::WriteSource(odd, Content(100, 2), 1700000000);
  const TResult r = RunProgram({Source.string()});
  EXPECT_EQ(r.Status, kExitLeftOut) << r.Out << r.Err;
  // The readable file is still sent: one bad name does not end the run.
  EXPECT_NE(r.Out.find("Sauvegarde terminée avec des fichiers non sauvegardés : 1 fichiers envoyés"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("Non sauvegardés : 1 fichier dont le nom ne peut pas être écrit dans la page de code."),
            std::string::npos)
      << r.Out;
  // The message must carry the name's original UTF-8 bytes, although the code page has no form for
  // them.
  EXPECT_NE(r.Out.find("  ! Le fichier \"" + odd.string() + "\" n'est pas sauvegardé"), std::string::npos) << r.Out;
  // Not a terminal: plain lines, none rewritten in place.
  EXPECT_EQ(r.Out.find('\r'), std::string::npos);
  EXPECT_EQ(r.Out.find("\x1B"), std::string::npos);

  // Everything in: the run says so and exits with 0.
  fs::remove(odd);
  const TResult clean = RunProgram({Source.string()});
  EXPECT_EQ(clean.Status, kExitCompleted) << clean.Out << clean.Err;
  // The colon right after "terminée" matters: the message of an incomplete run continues with
  // "avec" there and would not match.
  EXPECT_NE(clean.Out.find("Sauvegarde terminée : "), std::string::npos) << clean.Out;
}

TEST_P(BackupRunProgramTest, TheServersErrorTextNeverDrivesTheTerminal) {
  backuptest::WriteSource(Source / "a", Content(3000, 1), 1700000000);
  // Printed raw, these sequences would change the terminal's title and clear its screen.
  Core->AddFault(2, {TFaultKind::ErrorText, "\x1B]0;pirate\x07\x1B[2Jplein"});
  const TResult r = RunProgram({Source.string()});
  EXPECT_EQ(r.Status, kExitFailed);
  // Comparing the whole text shows that only the control bytes are replaced and that nothing else
  // is written to the error output.
  EXPECT_EQ(r.Err, "Echec de la sauvegarde : Erreur sur serveur: \\x1B]0;pirate\\x07\\x1B[2Jplein\n");
  EXPECT_EQ(r.Out.find("\x1B"), std::string::npos);
}

// A path on the command line is the caller's: a relative --cert names a file of the folder the
// program runs in, not of the program's own folder.
TEST_P(BackupRunProgramTest, ARelativeCertificateIsTakenFromTheWorkingFolder) {
  backuptest::WriteSource(Source / "a", Content(3000, 1), 1700000000);
  // The run can complete only if the relative path is resolved against the working folder given as
  // the last argument.
  const TResult r = RunProgram({Source.string()}, "secret", "certificat/user.nvc", Dir.str());
  EXPECT_EQ(r.Status, kExitCompleted) << r.Out << r.Err;
  EXPECT_EQ(Store().FileNames().size(), 1u);
}

TEST_P(BackupRunProgramTest, ASecretTheCodePageCannotHoldIsRefusedBeforeTheRun) {
  backuptest::WriteSource(Source / "a", Content(3000, 1), 1700000000);
  const TResult r = RunProgram({Source.string()}, "mot \xCE\xA9");  // no Windows-1252 form
  EXPECT_EQ(r.Status, kExitUsage) << r.Out << r.Err;
  // Without this check, a silent refusal would also pass the next one.
  EXPECT_FALSE(r.Err.empty());
  EXPECT_EQ(r.Err.find("\xCE\xA9"), std::string::npos) << "the secret is never shown: " << r.Err;
  EXPECT_TRUE(Store().FileNames().empty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, BackupRunProgramTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload),
                         [](const auto& Info) {
                           // These names become the suffix of each test's name and must be unique;
                           // a third mode added to the values would also get "ClientSide" and
                           // clash.
                           return Info.param == TBackupMode::bmMinimizeServerUpload ? std::string("ServerSide")
                                                                                     : std::string("ClientSide");
                         });

}  // namespace
