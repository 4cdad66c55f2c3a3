// The dependency entries of a selection around whole backups against the reference server:
// services stopped before and started after in the entries' order, programs ended, commands
// run before and after; the after form also after a stopped run; and nothing done with
// rights the selection's user does not have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "BackupRunSteps.h"
#include "CodePage.h"
#include "Dependencies.h"
#include "SaveClient.h"
#include "TestAccount.h"
#include "ServiceManager.h"
#include "vlkProcessUtils.h"

namespace {

namespace fs = std::filesystem;

// The log's lines without the timers' ticks and the polite program's own start.
std::vector<std::string> Lines(const fs::path& Path) {
  std::ifstream in(Path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.ends_with(" tick") && line != "poli start") out.push_back(line);
  return out;
}

class DependencyRunTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    StartServer("clé", "source");
    backuptest::WriteSource(Source / "fichier", backuptest::Content(5000), 1700000000);
    // A folder every account may write to, for the log of the services and commands.
    Shared = Dir / "partagé";
    fs::create_directories(Shared);
    ::chmod(Dir.str().c_str(), 0755);
    ::chmod(Shared.c_str(), 0777);
    Log = Shared / "journal";
    testsupport::WriteFile(Log, "");
    ::chmod(Log.c_str(), 0666);
    // A name of this test process's own: the tests run side by side and end programs by name.
    ProgramName = "ulvoDep" + std::to_string(::getpid());
    Program = (Shared / ProgramName).string();
    fs::copy_file(ULVO_TEST_SERVICE, Program);
    ::chmod(Program.c_str(), 0755);
    for (const char* name : {"DepA", "DepB"}) {
      TServiceConfig c;
      c.Name = name;
      c.Command = {ULVO_TEST_SERVICE, "--log", Log.string(), "--tag", name};
      ASSERT_EQ(Services.CreateService(c), 0u);
      ASSERT_TRUE(StartServiceAndWait(Services, name));
    }
  }
  void TearDown() override {
    Services.SetCaller(std::nullopt);
    for (const char* name : {"DepA", "DepB"}) {
      if (StopServiceAndWait(Services, name, 10000)) continue;
      TServiceStatus s;
      if (Services.QueryServiceStatus(name, s) == 0 && s.ProcessId > 0)
        if (auto p = ReadProcess(s.ProcessId)) {
          (void)SignalProcess(*p, SIGKILL);
          (void)WaitProcessEnd(*p, std::chrono::milliseconds(5000));
        }
    }
    for (pid_t p : Children) {
      ::kill(p, SIGKILL);
      (void)WaitChild(p, std::chrono::milliseconds(5000));
    }
    ServerFixture::TearDown();
  }
  std::unique_ptr<TBackupClient> NewClient() {
    auto client = std::make_unique<TBackupClient>();
    client->SetUsername("user");
    client->SetPassword("secret");
    client->SetcKey("ckey");
    client->SetSupportID("support-1");
    client->SetClientCertFile(Container);
    client->SetClientCertPass("pw");
    client->SetServerHostName("127.0.0.1:" + std::to_string(Port));
    client->SendTimeout = 3000;
    client->ReceiveTimeout = 3000;
    client->SetdKey("clé");
    client->SetBackupName("poste - user");
    client->SetCheminLog((Dir / "logs").string() + "/");
    client->SetTypeLog("UI");
    client->SetClock([this] { return Now += std::chrono::seconds(1); });
    client->SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string& Set,
                                 const std::string&, const std::string& Info) {
      Reports.push_back(AnsiToUtf8(Set.empty() ? Info : Set));
      if (OnReport) OnReport(Reports.back());
    });
    TDependencyRunner& deps = client->DependencyRunner();
    deps.Services = &Services;
    deps.EntryPauseMs = 10;
    deps.ProgramCheckMs = 100;
    deps.ServiceWaitMs = 10000;
    return client;
  }
  pid_t StartProgram(std::vector<std::string> Args) {
    Args.insert(Args.begin(), Program);
    const TSpawnResult r = SpawnProcess(Args, {});
    EXPECT_GT(r.Pid, 0);
    Children.push_back(r.Pid);
    return r.Pid;
  }
  std::string Note(const std::string& Text) const {
    return "\"" + Program + "\" --log \"" + Log.string() + "\" --note " + Text;
  }
  std::vector<std::string> CheckErrors() {
    for (const auto& e : Server->Transcript().Entries())
      if (e.Kind == TTranscriptKind::Query && e.Data.rfind("TCheckPacket", 0) == 0) {
        const auto& lines = dynamic_cast<const TAbstractPacketQuery&>(*e.Packet).ClientError();
        std::vector<std::string> out;
        for (int i = 0; i < lines.Count(); ++i) out.push_back(lines.Strings(i));
        return out;
      }
    return {{"no check packet"}};
  }
  uint32_t State(const std::string& Name) {
    TServiceStatus s;
    return Services.QueryServiceStatus(Name, s) == 0 ? s.CurrentState : 0;
  }

  TServiceManager Services{(Dir / "services").string()};
  fs::path Shared, Log;
  std::string ProgramName, Program;
  std::vector<pid_t> Children;
  std::vector<std::string> Reports;
  std::function<void(const std::string&)> OnReport;
  std::chrono::steady_clock::time_point Now{std::chrono::hours(1)};
};

TEST_P(DependencyRunTest, EntriesRunInTheirOrderAroundTheBackup) {
  StartProgram({"--deaf"});
  StartProgram({"--log", Log.string(), "--tag", "poli"});
  auto client = NewClient();
  const std::string text = Source.string() + "/<@Service DepA,DepB<@Program " + ProgramName + "<@RunProgram " +
                           Note("commande") + "<@Service  DepB<@Inconnu x<@Program<";
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(text), "", 1), TBackupOutcome::Completed);
  client->Disconnect();

  EXPECT_EQ(Lines(Log), (std::vector<std::string>{"DepA start", "DepB start",  // the fixture's starts
                                                   "DepA stop", "DepB stop", "poli stop", "commande",
                                                   "DepA start", "DepB start", "commande"}));
  EXPECT_EQ(State("DepA"), svc::SERVICE_RUNNING);
  EXPECT_FALSE(IsProcessRunning(ProgramName));
  // " DepB" keeps its blank: no such service, before and after.
  EXPECT_EQ(CheckErrors(), std::vector<std::string>{"Arrêt du service \" DepB\" impossible."});
  const std::vector<std::string> expected = {
      "Arrêt du service \"DepA\" en cours...",  "Service \"DepA\" arrêté.",
      "Arrêt du service \"DepB\" en cours...",  "Service \"DepB\" arrêté.",
      "Arrêt du programme \"" + ProgramName + "\"...", "Exécution de la commande \"" + Note("commande") + " begin\"...",
      "Démarrage du service \"DepA\"...",      "Service \"DepA\" démarré.",
      "Démarrage du service \"DepB\"...",      "Service \"DepB\" démarré.",
      "Exécution de la commande \"" + Note("commande") + " end\"...",
      "Démarrage du service \" DepB\" impossible.",
  };
  std::vector<std::string> seen;
  for (const auto& r : Reports)
    if (std::find(expected.begin(), expected.end(), r) != expected.end()) seen.push_back(r);
  EXPECT_EQ(seen, expected);
}

TEST_P(DependencyRunTest, AStoppedRunStillStartsItsServicesAgain) {
  auto client = NewClient();
  OnReport = [&](const std::string& R) {
    if (R == "Service \"DepA\" arrêté.") client->StopProcess();
  };
  const std::string text = Source.string() + "/<@Service DepA<@RunProgram " + Note("après") + "<";
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(text), "", 1), TBackupOutcome::Stopped);
  client->Disconnect();
  EXPECT_EQ(State("DepA"), svc::SERVICE_RUNNING);
  // The stop came before the command: it was ended at once; the after form still ran it.
  EXPECT_EQ(Lines(Log), (std::vector<std::string>{"DepA start", "DepB start", "DepA stop", "DepA start", "après"}));
}

TEST_P(DependencyRunTest, AUserWithoutRightsStopsNothingAndEndsNothing) {
  testsupport::TestAccount account;
  if (!account.User()) {
    std::printf("skipped: %s\n", account.SkipReason().c_str());
    GTEST_SKIP() << account.SkipReason();
  }
  StartProgram({"--deaf"});  // root's program
  // The whole run reads as the user: its certificate is the user's.
  ASSERT_EQ(::chown(Container.c_str(), account.User()->Uid, account.User()->Gid), 0);
  auto client = NewClient();
  client->SetActingUser(account.User());
  const std::string text = Source.string() + "/<@Service DepA<@Program " + ProgramName + "<@RunProgram " + Note("commande") + "<";
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(text), "", 1), TBackupOutcome::Completed);
  client->Disconnect();

  EXPECT_EQ(CheckErrors(), (std::vector<std::string>{"Arrêt du service \"DepA\" impossible.",
                                                      "Arrêt du programme \"" + ProgramName + "\" impossible."}));
  EXPECT_EQ(State("DepA"), svc::SERVICE_RUNNING);
  EXPECT_TRUE(IsProcessRunning(ProgramName));
  // The commands ran under the user's account.
  EXPECT_EQ(Lines(Log), (std::vector<std::string>{"DepA start", "DepB start", "commande", "commande"}));
  // The runner acted through a copy: the manager it was given keeps its own rights.
  EXPECT_TRUE(StopServiceAndWait(Services, "DepB", 10000));
}

INSTANTIATE_TEST_SUITE_P(ServerMode, DependencyRunTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
