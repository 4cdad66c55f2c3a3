// svcsetup against the local service manager with the test service: a new account that takes
// effect, a wrong password that falls back to the built-in account, a stop that never ends,
// and the program itself with the password on its standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Processes.h"
#include "ServiceManager.h"
#include "SvcSetup.h"
#include "TestAccount.h"
#include "TestSupport.h"

extern char** environ;

namespace {

template <class F>
bool Eventually(F Pred, int LimitMs = 10000) {
  for (int waited = 0; waited < LimitMs; waited += 20) {
    if (Pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Pred();
}

// Time that passes only in the test's mind: a stop that never ends times out at once.
class TInstantClock : public ISetupClock {
 public:
  uint64_t NowMs() override { return Now; }
  void SleepMs(uint32_t Ms) override { Now += Ms; }
  uint64_t Now = 0;
};

struct TRun {
  int Status = -1;
  std::string Output;
};

// The program with Input on its standard input, its output gathered; no shell.
TRun RunProgram(std::vector<std::string> Args, const std::string& Input, const std::vector<std::string>& Env,
                const std::string& OutFile) {
  std::vector<char*> argv;
  for (auto& a : Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), Env.begin(), Env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe(in) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (err == 0) (void)!::write(in[1], Input.data(), Input.size());
  ::close(in[1]);
  TRun run;
  if (err != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  run.Output = testsupport::ReadFile(OutFile);
  return run;
}

class SvcSetupServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : Manager.ListServices()) {
      TServiceStatus s;
      if (Manager.QueryServiceStatus(name, s) == 0 && s.ProcessId > 0) {
        if (auto p = ReadProcess(s.ProcessId)) {
          SignalProcess(*p, SIGKILL);
          WaitProcessEnd(*p, std::chrono::milliseconds(5000));
        }
      }
    }
  }
  // The test service under the built-in account, running. Its pending states carry the
  // longest hint svcsetup waits, so a machine slow to run it stays within the hint: the
  // outcome never depends on how fast the service comes up or goes down.
  void StartService(std::vector<std::string> Args = {}) {
    // A service under another account reaches its run folder to report its status.
    std::filesystem::permissions(Dir.path(), std::filesystem::perms(0711));
    TServiceConfig c;
    c.Name = "SvcEssai";
    c.Command = {ULVO_TEST_SERVICE, "--log", LogFile, "--wait-hint", "10000"};
    for (auto& a : Args) c.Command.push_back(a);
    ASSERT_EQ(Manager.CreateService(c), 0u);
    ASSERT_EQ(Manager.StartService("SvcEssai"), 0u);
  }
  uint32_t State() {
    TServiceStatus s;
    return Manager.QueryServiceStatus("SvcEssai", s) == 0 ? s.CurrentState : 0;
  }
  uid_t ServiceUid() {
    TServiceStatus s;
    if (Manager.QueryServiceStatus("SvcEssai", s) != 0) return 99999;
    const auto p = ReadProcess(s.ProcessId);
    return p ? p->Uid : 99999;
  }
  std::string Account() {
    TServiceConfig c;
    Manager.QueryServiceConfig("SvcEssai", c);
    return c.Account;
  }

  testsupport::TempDir Dir;
  std::string LogFile = (Dir / "log").string();
  TServiceManager Manager{(Dir / "state").string()};
  TManagerServiceControl Control{Manager, "svcessai"};
};

}  // namespace

TEST_F(SvcSetupServiceTest, TheNewAccountTakesEffectAfterTheRestart) {
  testsupport::TestAccount account("a", "bon mot de passe");
  if (!account.User()) GTEST_SKIP() << account.SkipReason();
  // The service runs the build's program as the account, which must reach it.
  if (const std::string why = account.CannotRun(ULVO_TEST_SERVICE); !why.empty()) GTEST_SKIP() << why;
  StartService();
  ASSERT_TRUE(Eventually([&] { return State() == svc::SERVICE_RUNNING; }));
  TSteadySetupClock clock;
  TSvcSetup setup(Control, clock);
  const bool ok = setup.Execute(account.Name(), "bon mot de passe");
  std::string memo;
  for (const auto& l : setup.Memo()) memo += l + "\n";
  ASSERT_TRUE(ok) << memo;
  EXPECT_EQ(setup.ExitCode(), 0u);
  EXPECT_EQ(setup.Memo().back(), "*****FINI SANS ERREURS*****");
  EXPECT_EQ(Account(), ".\\" + account.Name());
  ASSERT_TRUE(Eventually([&] { return State() == svc::SERVICE_RUNNING; }));
  EXPECT_EQ(ServiceUid(), account.User()->Uid);
}

TEST_F(SvcSetupServiceTest, AWrongPasswordLeavesTheServiceRunningUnderTheBuiltInAccount) {
  testsupport::TestAccount account("b", "bon mot de passe");
  if (!account.User()) GTEST_SKIP() << account.SkipReason();
  StartService();
  ASSERT_TRUE(Eventually([&] { return State() == svc::SERVICE_RUNNING; }));
  TSteadySetupClock clock;
  TSvcSetup setup(Control, clock);
  EXPECT_FALSE(setup.Execute(account.Name(), "mauvais"));
  EXPECT_EQ(setup.ExitCode(), svc::ERROR_SERVICE_LOGON_FAILED);
  const auto& memo = setup.Memo();
  EXPECT_NE(std::find(memo.begin(), memo.end(), "Service started succesfully with the default parameters"), memo.end());
  EXPECT_EQ(memo.back(), "*****FINI AVEC DES ERREURS*****");
  EXPECT_EQ(Account(), "LocalSystem");
  ASSERT_TRUE(Eventually([&] { return State() == svc::SERVICE_RUNNING; }));
  EXPECT_EQ(ServiceUid(), 0u);
}

TEST_F(SvcSetupServiceTest, AStopThatNeverEndsFailsWith1053AndStartsNothing) {
  StartService({"--deaf"});
  // Once the service says so, a stop can no longer end it.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(LogFile);
    std::string l;
    return std::getline(in, l) && l == "deaf";
  }));
  TInstantClock clock;
  TSvcSetup setup(Control, clock);
  EXPECT_FALSE(setup.Execute("root", "x"));
  EXPECT_EQ(setup.ExitCode(), svc::ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(clock.Now, 30000u);
  const auto& memo = setup.Memo();
  ASSERT_GE(memo.size(), 3u);
  EXPECT_EQ(memo[memo.size() - 3], "Wait timed out");
  EXPECT_EQ(memo[memo.size() - 2], "Service failed to stop");
  EXPECT_EQ(State(), svc::SERVICE_STOP_PENDING);
}

// A program that reports nothing (as a service that is slow to come up reports nothing yet)
// is waited for until the manager counts it as running: the start-pending hint the manager
// sets covers the time it takes to decide, so svcsetup never gives up before.
TEST_F(SvcSetupServiceTest, AStartIsWaitedForUntilTheManagerCountsTheProgramAsRunning) {
  std::filesystem::permissions(Dir.path(), std::filesystem::perms(0711));
  TServiceConfig c;
  c.Name = "SvcEssai";
  c.Command = {ULVO_TEST_SERVICE, "--log", LogFile, "--deaf"};
  ASSERT_EQ(Manager.CreateService(c), 0u);
  TSteadySetupClock clock;
  TSvcSetup setup(Control, clock);
  std::string memo;
  setup.OnMemo = [&](const std::string& Line) { memo += Line + "\n"; };
  EXPECT_TRUE(setup.startSVC()) << memo;
  EXPECT_EQ(setup.ExitCode(), 0u);
  EXPECT_EQ(State(), svc::SERVICE_RUNNING);
}

TEST_F(SvcSetupServiceTest, TheProgramReadsThePasswordFromItsInputAndNeverShowsIt) {
  testsupport::TestAccount account("c", "un mot de passe");
  if (!account.User()) GTEST_SKIP() << account.SkipReason();
  // The service runs the build's program as the account, which must reach it.
  if (const std::string why = account.CannotRun(ULVO_TEST_SERVICE); !why.empty()) GTEST_SKIP() << why;
  StartService();
  ASSERT_TRUE(Eventually([&] { return State() == svc::SERVICE_RUNNING; }));
  const std::vector<std::string> env{"ULVO_SC_STATE=" + Manager.StateFolder()};
  const std::string out = (Dir / "out").string();

  // A password with blanks arrives whole: the start works under the account.
  TRun ok = RunProgram({SVCSETUP_PROGRAM, "--service", "SvcEssai", account.Name(), "-"}, "un mot de passe\n", env, out);
  EXPECT_EQ(ok.Status, 0) << ok.Output;
  EXPECT_NE(ok.Output.find("*****FINI SANS ERREURS*****\nConfiguration réussie\n"), std::string::npos) << ok.Output;
  EXPECT_EQ(ok.Output.find("mot de passe"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return ServiceUid() == account.User()->Uid; }));

  // A wrong one: the fallback, the verdict, and 1069 as far as an exit status carries it.
  TRun bad = RunProgram({SVCSETUP_PROGRAM, "--service", "SvcEssai", account.Name(), "-"}, "un mot\n", env, out);
  EXPECT_EQ(bad.Status, static_cast<int>(svc::ERROR_SERVICE_LOGON_FAILED % 256));
  EXPECT_NE(bad.Output.find("Configuration échoué : Erreur de log-in, le mot de passe est incorrect"), std::string::npos)
      << bad.Output;
  EXPECT_EQ(bad.Output.find("un mot"), std::string::npos);

  // Over 255 characters: refused, never cut, and nothing changes.
  TRun longer = RunProgram({SVCSETUP_PROGRAM, "--service", "SvcEssai", account.Name(), "-"}, std::string(256, 'p') + "\n",
                           env, out);
  EXPECT_EQ(longer.Status, 87);
  EXPECT_NE(longer.Output.find("Mot de passe refusé"), std::string::npos);
  EXPECT_EQ(Account(), "LocalSystem");
}
