// The local service manager with a real service program: registration, start, status,
// stop, a stop that never ends, a start that fails, the error codes, and the service host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "Processes.h"
#include "ServiceHost.h"
#include "ServiceManager.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "WinError.h"

namespace {

// Polls Pred every 20 ms, at most LimitMs.
template <class F>
bool Eventually(F Pred, int LimitMs = 10000) {
  for (int waited = 0; waited < LimitMs; waited += 20) {
    if (Pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Pred();
}

std::vector<std::string> Lines(const std::string& Path) {
  std::ifstream in(Path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left running is ended.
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
  uint32_t Register(const std::string& Name, std::vector<std::string> Args = {}) {
    TServiceConfig c;
    c.Name = Name;
    c.DisplayName = "Service " + Name;
    c.Command = {ULVO_TEST_SERVICE, "--log", LogFile};
    for (auto& a : Args) c.Command.push_back(a);
    return Manager.CreateService(c, "mot de passe");
  }
  uint32_t State(const std::string& Name) {
    TServiceStatus s;
    return Manager.QueryServiceStatus(Name, s) == 0 ? s.CurrentState : 0;
  }

  testsupport::TempDir Dir;
  std::string LogFile = (Dir / "log").string();
  TServiceManager Manager{(Dir / "state").string()};
};

TEST_F(ServiceManagerTest, StartsQueriesPausesAndStopsAServiceUnderItsHost) {
  ASSERT_EQ(Register("SvcTest"), 0u);
  ASSERT_EQ(Manager.StartService("svctest"), 0u);  // names compare without case
  ASSERT_TRUE(Eventually([&] { return State("SVCTEST") == svc::SERVICE_RUNNING; }));
  TServiceStatus s;
  ASSERT_EQ(Manager.QueryServiceStatus("SvcTest", s), 0u);
  EXPECT_GT(s.ProcessId, 0);
  EXPECT_EQ(s.ControlsAccepted, svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_PAUSE_CONTINUE);
  EXPECT_EQ(Manager.StartService("SvcTest"), svc::ERROR_SERVICE_ALREADY_RUNNING);

  // The main thread's timer ticks while the service runs.
  ASSERT_TRUE(Eventually([&] {
    const auto lines = Lines(LogFile);
    return std::find(lines.begin(), lines.end(), "tick") != lines.end();
  }));
  ASSERT_EQ(Manager.ControlService("SvcTest", TServiceControl::Pause, s), 0u);
  ASSERT_TRUE(Eventually([&] { return State("SvcTest") == svc::SERVICE_PAUSED; }));
  ASSERT_EQ(Manager.ControlService("SvcTest", TServiceControl::Continue, s), 0u);
  ASSERT_TRUE(Eventually([&] { return State("SvcTest") == svc::SERVICE_RUNNING; }));

  ASSERT_EQ(Manager.ControlService("SvcTest", TServiceControl::Stop, s), 0u);
  EXPECT_EQ(s.CurrentState, svc::SERVICE_STOP_PENDING);
  EXPECT_GT(s.WaitHint, 0u);
  ASSERT_TRUE(Eventually([&] { return State("SvcTest") == svc::SERVICE_STOPPED; }));
  // The tick came in its own time; the handlers in the order of the controls.
  std::vector<std::string> handlers = Lines(LogFile);
  const auto tick = std::find(handlers.begin(), handlers.end(), "tick");
  ASSERT_NE(tick, handlers.end());
  handlers.erase(tick);
  EXPECT_EQ(handlers, (std::vector<std::string>{"start", "pause", "continue", "stop"}));

  // Not running any more: the stop is refused with the stopped status.
  s = {};
  s.CurrentState = 0;
  EXPECT_EQ(Manager.ControlService("SvcTest", TServiceControl::Stop, s), svc::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(s.CurrentState, svc::SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, AStartThatFailsEndsStoppedWithItsCode) {
  ASSERT_EQ(Register("Refuse", {"--fail-start"}), 0u);
  ASSERT_EQ(Manager.StartService("Refuse"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Refuse") == svc::SERVICE_STOPPED; }));
  TServiceStatus s;
  ASSERT_EQ(Manager.QueryServiceStatus("Refuse", s), 0u);
  EXPECT_EQ(s.Win32ExitCode, svc::ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(Lines(LogFile), std::vector<std::string>{"start refused"});
}

TEST_F(ServiceManagerTest, AProgramThatIgnoresTheStopStaysStopPending) {
  ASSERT_EQ(Register("Deaf", {"--deaf"}), 0u);
  ASSERT_EQ(Manager.StartService("Deaf"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Deaf") == svc::SERVICE_RUNNING; }));
  TServiceStatus s;
  ASSERT_TRUE(Eventually([&] { return Lines(LogFile) == std::vector<std::string>{"deaf"}; }));
  ASSERT_EQ(Manager.ControlService("Deaf", TServiceControl::Stop, s), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(State("Deaf"), svc::SERVICE_STOP_PENDING);
  EXPECT_EQ(Manager.ControlService("Deaf", TServiceControl::Stop, s), svc::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
}

TEST_F(ServiceManagerTest, ErrorCodesOfTheCalls) {
  TServiceStatus s;
  EXPECT_EQ(Manager.StartService("Absent"), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Manager.QueryServiceStatus("Absent", s), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Manager.ControlService("Absent", TServiceControl::Stop, s), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Manager.DeleteService("Absent"), svc::ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_EQ(Register("Twice"), 0u);
  EXPECT_EQ(Register("TWICE"), svc::ERROR_SERVICE_EXISTS);

  TServiceConfig c;
  c.Name = "NoAccount";
  c.Command = {ULVO_TEST_SERVICE};
  c.Account = ".\\ulvo-no-such-account";
  EXPECT_EQ(Manager.CreateService(c), svc::ERROR_INVALID_SERVICE_ACCOUNT);
  TServiceConfigChange change;
  change.Account = "DOMAINE\\quelqu'un";
  EXPECT_EQ(Manager.ChangeServiceConfig("Twice", change), svc::ERROR_INVALID_SERVICE_ACCOUNT);

  TServiceConfigChange disable;
  disable.StartType = TServiceStartType::Disabled;
  ASSERT_EQ(Manager.ChangeServiceConfig("Twice", disable), 0u);
  EXPECT_EQ(Manager.StartService("Twice"), svc::ERROR_SERVICE_DISABLED);

  c.Name = "Missing";
  c.Account = kLocalSystemAccount;
  c.Command = {(Dir / "no-such-program").string()};
  ASSERT_EQ(Manager.CreateService(c), 0u);
  EXPECT_EQ(Manager.StartService("Missing"), winerr::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(State("Missing"), svc::SERVICE_STOPPED);

  // A user may control only the services of its own account, and configure none.
  Manager.SetCaller(TActingUser{4242, 4242});
  EXPECT_EQ(Manager.StartService("Missing"), winerr::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Manager.ControlService("Missing", TServiceControl::Stop, s), winerr::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Manager.DeleteService("Missing"), winerr::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Manager.QueryServiceStatus("Missing", s), 0u);
  Manager.SetCaller(std::nullopt);
  EXPECT_EQ(Manager.DeleteService("missing"), 0u);
  EXPECT_EQ(Manager.ListServices(), std::vector<std::string>{"Twice"});
}

TEST_F(ServiceManagerTest, AServiceRunsUnderItsAccountAndAWrongPasswordRefusesTheStart) {
  testsupport::TestAccount account("s", "bon mot de passe");
  if (!account.User()) {
    std::printf("skipped: %s\n", account.SkipReason().c_str());
    GTEST_SKIP() << account.SkipReason();
  }
  TServiceConfig c;
  c.Name = "Compte";
  c.Command = {ULVO_TEST_SERVICE};
  c.Account = ".\\" + account.Name();
  ASSERT_EQ(Manager.CreateService(c, "mauvais"), 0u);
  EXPECT_EQ(Manager.StartService("Compte"), svc::ERROR_SERVICE_LOGON_FAILED);
  // An empty password is no password for an account that has one.
  TServiceConfigChange empty;
  empty.Password = "";
  ASSERT_EQ(Manager.ChangeServiceConfig("Compte", empty), 0u);
  EXPECT_EQ(Manager.StartService("Compte"), svc::ERROR_SERVICE_LOGON_FAILED);

  TServiceConfigChange change;
  change.Password = "bon mot de passe";
  ASSERT_EQ(Manager.ChangeServiceConfig("Compte", change), 0u);
  ASSERT_EQ(Manager.StartService("Compte"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Compte") == svc::SERVICE_RUNNING; }));
  TServiceStatus s;
  ASSERT_EQ(Manager.QueryServiceStatus("Compte", s), 0u);
  const auto process = ReadProcess(s.ProcessId);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->Uid, account.User()->Uid);

  // The account's own user may stop it; another may not.
  Manager.SetCaller(TActingUser{account.User()->Uid + 1, account.User()->Gid});
  EXPECT_EQ(Manager.ControlService("Compte", TServiceControl::Stop, s), winerr::ERROR_ACCESS_DENIED);
  Manager.SetCaller(account.User());
  ASSERT_EQ(Manager.ControlService("Compte", TServiceControl::Stop, s), 0u);
  EXPECT_TRUE(Eventually([&] { return State("Compte") == svc::SERVICE_STOPPED; }));
}

// Accounts without a usable password (locked, as system accounts are) have nothing to check:
// they run with any password, the empty one included.
TEST_F(ServiceManagerTest, AnAccountWithoutAPasswordRunsWithAnEmptyOne) {
  testsupport::TestAccount account("n");
  if (!account.User()) {
    std::printf("skipped: %s\n", account.SkipReason().c_str());
    GTEST_SKIP() << account.SkipReason();
  }
  TServiceConfig c;
  c.Name = "SansMotDePasse";
  c.Command = {ULVO_TEST_SERVICE};
  c.Account = ".\\" + account.Name();
  ASSERT_EQ(Manager.CreateService(c, ""), 0u);
  ASSERT_EQ(Manager.StartService("SansMotDePasse"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("SansMotDePasse") == svc::SERVICE_RUNNING; }));
  TServiceStatus s;
  ASSERT_EQ(Manager.ControlService("SansMotDePasse", TServiceControl::Stop, s), 0u);
  EXPECT_TRUE(Eventually([&] { return State("SansMotDePasse") == svc::SERVICE_STOPPED; }));
}

TEST_F(ServiceManagerTest, TheRegistryKeepsTheConfigurationAndOnlyASaltedHash) {
  TServiceConfig c;
  c.Name = "SvcULVO";
  c.DisplayName = "Ulvo";
  c.Description = "Ulvo: Outil de sauvegarde automatisé par Merovan Solutions.";
  c.Command = {"/opt/ulvo/ulvoSvc", "un argument", "ligne\nbrisée\\"};
  c.ResetPeriodSec = 86400;
  c.FailureActions.assign(3, {TFailureAction::TType::Restart, 60000});
  ASSERT_EQ(Manager.CreateService(c, "secret du compte"), 0u);

  TServiceManager again{Manager.StateFolder()};
  TServiceConfig read;
  ASSERT_EQ(again.QueryServiceConfig("svculvo", read), 0u);
  EXPECT_EQ(read.Command, c.Command);
  EXPECT_EQ(read.Description, c.Description);
  EXPECT_EQ(read.FailureActions.size(), 3u);
  EXPECT_EQ(read.FailureActions[2].DelayMs, 60000u);
  EXPECT_TRUE(CheckServicePassword("secret du compte", read.PasswordHash));
  EXPECT_FALSE(CheckServicePassword("autre", read.PasswordHash));
  const std::string stored = testsupport::ReadFile(Dir / "state" / "services");
  EXPECT_EQ(stored.find("secret du compte"), std::string::npos);
  // The same password hashes differently each time (salted).
  EXPECT_NE(HashServicePassword("x"), HashServicePassword("x"));

  std::string unit;
  ASSERT_EQ(again.ExportSystemdUnit("SvcULVO", unit), 0u);
  EXPECT_NE(unit.find("ExecStart=\"/opt/ulvo/ulvoSvc\" \"un argument\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=60\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StartLimitBurst=3"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("User="), std::string::npos);  // LocalSystem runs as root
}

// The host inside the test process: handlers on their own thread, timers and posted work
// on the thread that runs the loop.
TEST(ServiceHostTest, HandlersRunOnTheServiceThreadAndTimersOnTheMainThread) {
  TServiceHost host;
  host.Name = "HostTest";
  std::thread::id startThread, tickThread, postedThread;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> ticks{0};
  std::vector<std::string> events;
  std::mutex eventsLock;
  auto note = [&](const std::string& E) {
    std::lock_guard<std::mutex> g(eventsLock);
    events.push_back(E);
  };
  host.OnStart = [&] {
    startThread = std::this_thread::get_id();
    note("start");
    return true;
  };
  host.OnPause = [&] { note("pause"); return true; };
  host.OnContinue = [&] { note("continue"); return true; };
  host.OnStop = [&] { note("stop"); return true; };
  int timer = -1;
  timer = host.AddTimer(std::chrono::milliseconds(10), true, [&] {
    tickThread = std::this_thread::get_id();
    if (++ticks == 3) {
      host.SetTimerEnabled(timer, false);
      host.Post([&] {
        postedThread = std::this_thread::get_id();
        host.Control(TServiceControl::Pause);
        host.Control(TServiceControl::Continue);
        host.Control(TServiceControl::Stop);
      });
    }
  });
  EXPECT_EQ(host.RunService(false), 0);
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(tickThread, mainThread);
  EXPECT_EQ(postedThread, mainThread);
  EXPECT_NE(startThread, mainThread);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "pause", "continue", "stop"}));
  EXPECT_EQ(host.Status(), svc::SERVICE_STOPPED);
}

TEST(ServiceHostTest, InstallAndUninstallSwitchesRegisterWithTheManager) {
  testsupport::TempDir dir;
  TServiceManager manager{(dir / "state").string()};
  TServiceHost host;
  host.Name = "SvcULVO";
  host.DisplayName = "Ulvo";
  host.Arguments = {"--un"};
  host.Manager = &manager;
  bool afterInstall = false;
  host.OnAfterInstall = [&](TServiceManager& M) {
    TServiceConfigChange change;
    change.Description = "décrit après l'installation";
    afterInstall = M.ChangeServiceConfig("SvcULVO", change) == 0;
  };
  char prog[] = "ulvoSvc", install[] = "/INSTALL", silent[] = "-silent", uninstall[] = "-uninstall";
  char* argsInstall[] = {prog, install, silent};
  ASSERT_EQ(host.Run(3, argsInstall), 0);
  EXPECT_TRUE(afterInstall);
  TServiceConfig c;
  ASSERT_EQ(manager.QueryServiceConfig("svculvo", c), 0u);
  EXPECT_EQ(c.Description, "décrit après l'installation");
  ASSERT_EQ(c.Command.size(), 2u);
  EXPECT_EQ(c.Command[1], "--un");
  char* argsAgain[] = {prog, install, silent};
  EXPECT_EQ(host.Run(3, argsAgain), static_cast<int>(svc::ERROR_SERVICE_EXISTS));
  char* argsUninstall[] = {prog, uninstall, silent};
  ASSERT_EQ(host.Run(3, argsUninstall), 0);
  EXPECT_TRUE(manager.ListServices().empty());
}

}  // namespace
