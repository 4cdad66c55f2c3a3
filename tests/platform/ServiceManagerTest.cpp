// The local service manager with a real service program: registration, start, status,
// stop, a stop that never ends, a start that fails, the error codes, and the service host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Processes.h"
#include "ServiceHost.h"
#include "ServiceManager.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "WinError.h"

namespace fs = std::filesystem;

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
  // The account must reach the program to run it (a build inside a 0700 folder does not).
  if (const std::string why = account.CannotRun(ULVO_TEST_SERVICE); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    GTEST_SKIP() << why;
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
  c.Environment = {"PUBLIC=/srv/données"};
  c.StopTimeoutSec = 120;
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
  EXPECT_EQ(read.Environment, c.Environment);
  EXPECT_EQ(read.StopTimeoutSec, 120u);
  const std::string stored = testsupport::ReadFile(Dir / "state" / "services");
  EXPECT_EQ(stored.find("secret du compte"), std::string::npos);
  // Every account reads the configuration; the hashes are in root's file only.
  EXPECT_EQ(stored.find("pbkdf2"), std::string::npos) << stored;
  EXPECT_EQ(fs::status(Dir / "state" / "services").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(Dir / "state" / "services.secrets").permissions(), fs::perms(0600));
  EXPECT_NE(testsupport::ReadFile(Dir / "state" / "services.secrets").find("pbkdf2"), std::string::npos);
  // The same password hashes differently each time (salted).
  EXPECT_NE(HashServicePassword("x"), HashServicePassword("x"));

  std::string unit;
  ASSERT_EQ(again.ExportSystemdUnit("SvcULVO", unit, "/opt/ulvo/ulvoSc"), 0u);
  // systemd starts and stops it through the manager, which knows the process it watches.
  const std::string sc = "\"/opt/ulvo/ulvoSc\" --state \"" + (Dir / "state").string() + "\"";
  EXPECT_NE(unit.find("Type=forking\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=" + sc + " startwait \"SvcULVO\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStop=" + sc + " stopwait \"SvcULVO\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("PIDFile=" + Manager.PidFile("SvcULVO") + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\"/opt/ulvo/ulvoSvc\" \"un argument\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"PUBLIC=/srv/données\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("TimeoutStopSec=120\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=60\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StartLimitBurst=3"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("User="), std::string::npos);  // LocalSystem runs as root
}

// A registry of the older single file (0600, the hashes inline), as installed machines have
// it: read as it is, and split into the public file and root's file by the next write.
TEST_F(ServiceManagerTest, AnOlderSingleFileRegistryIsReadAndSplitByTheNextWrite) {
  const std::string hash = HashServicePassword("ancien secret");
  fs::create_directories(Dir / "state");
  testsupport::WriteFile(Dir / "state" / "services",
                         "[SvcULVO]\nDisplayName=Ulvo\nDescription=\nArg=/opt/ulvo/ulvoSvc\nStartType=2\n"
                         "Account=LocalSystem\nPasswordHash=" + hash + "\nResetPeriod=0\nPid=0\nStartTime=0\n"
                         "LogonRefused=0\n\n");
  fs::permissions(Dir / "state" / "services", fs::perms(0600));
  TServiceConfig read;
  ASSERT_EQ(Manager.QueryServiceConfig("SvcULVO", read), 0u);
  EXPECT_EQ(read.DisplayName, "Ulvo");
  EXPECT_TRUE(CheckServicePassword("ancien secret", read.PasswordHash));

  TServiceConfigChange change;
  change.Description = "décrit";
  ASSERT_EQ(Manager.ChangeServiceConfig("SvcULVO", change), 0u);
  const std::string stored = testsupport::ReadFile(Dir / "state" / "services");
  EXPECT_EQ(stored.find("PasswordHash"), std::string::npos) << stored;
  EXPECT_EQ(fs::status(Dir / "state" / "services").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(Dir / "state" / "services.secrets").permissions(), fs::perms(0600));
  ASSERT_EQ(Manager.QueryServiceConfig("SvcULVO", read), 0u);
  EXPECT_EQ(read.Description, "décrit");
  EXPECT_TRUE(CheckServicePassword("ancien secret", read.PasswordHash));
}

// Whoever starts a service, it gets the fixed environment and what its registration
// stores: nothing of the caller's (its PUBLIC would move the data folder).
TEST_F(ServiceManagerTest, AStartedServiceHasTheEnvironmentOfItsRegistrationNotTheCallers) {
  const std::string envFile = (Dir / "env").string();
  TServiceConfig c;
  c.Name = "Env";
  c.Command = {ULVO_TEST_SERVICE, "--env-file", envFile};
  c.Environment = {"PUBLIC=/srv/enregistré"};
  ASSERT_EQ(Manager.CreateService(c), 0u);
  ::setenv("ULVO_CALLER_ONLY", "de l'appelant", 1);
  ::setenv("PUBLIC", "/home/appelant", 1);
  const uint32_t started = Manager.StartService("Env");
  ::unsetenv("ULVO_CALLER_ONLY");
  ::unsetenv("PUBLIC");
  ASSERT_EQ(started, 0u);
  ASSERT_TRUE(Eventually([&] { return fs::exists(envFile); }));
  const std::vector<std::string> env = Lines(envFile);
  auto has = [&](const std::string& Entry) { return std::find(env.begin(), env.end(), Entry) != env.end(); };
  EXPECT_TRUE(has("PUBLIC=/srv/enregistré"));
  EXPECT_TRUE(has(std::string("PATH=") + kServicePath));
  EXPECT_TRUE(has(std::string("ULVO_SERVICE_NAME=Env")));
  EXPECT_TRUE(has("ULVO_SC_STATE=" + Manager.StateFolder()));
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("ULVO_CALLER_ONLY=", 0), 0u) << e;
    EXPECT_NE(e, "PUBLIC=/home/appelant");
  }
}

// ulvoSc run by an ordinary account: it reads a service's configuration and status, and
// every control is refused with 5 (access denied); an older registry it may not read at
// all is access denied too, never "no such service".
TEST_F(ServiceManagerTest, AnOrdinaryAccountReadsTheConfigurationAndIsRefusedTheControls) {
  testsupport::TestAccount account("r");
  if (!account.User()) {
    std::printf("skipped: %s\n", account.SkipReason().c_str());
    GTEST_SKIP() << account.SkipReason();
  }
  if (const std::string why = account.CannotRun(ULVO_SC_PROGRAM); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    GTEST_SKIP() << why;
  }
  fs::permissions(Dir.path(), fs::perms(0755));  // the state folder must be reachable
  TServiceConfig c;
  c.Name = "SvcULVO";
  c.DisplayName = "Ulvo";
  c.Command = {ULVO_TEST_SERVICE};
  ASSERT_EQ(Manager.CreateService(c, "secret"), 0u);
  const std::string state = Manager.StateFolder();
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  std::string out;
  auto sc = [&](std::vector<std::string> Args) {
    Args.insert(Args.begin(), {ULVO_SC_PROGRAM, "--state", state});
    return account.RunAs(Args, env, out);
  };
  ASSERT_EQ(sc({"qc", "SvcULVO"}), 0) << out;
  EXPECT_NE(out.find("START_TYPE         : 2   AUTO_START"), std::string::npos) << out;
  EXPECT_NE(out.find("SERVICE_START_NAME : LocalSystem  (root, uid 0)"), std::string::npos) << out;
  ASSERT_EQ(sc({"query", "SvcULVO"}), 0) << out;
  EXPECT_NE(out.find("1  STOPPED"), std::string::npos) << out;
  const std::vector<std::vector<std::string>> controls = {
      {"start", "SvcULVO"}, {"stop", "SvcULVO"}, {"pause", "SvcULVO"}, {"config", "SvcULVO", "--display", "x"},
      {"delete", "SvcULVO"}, {"create", "Autre", "--", "/bin/true"}};
  for (const auto& args : controls) {
    EXPECT_EQ(sc(args), 5) << args[0] << ": " << out;
    EXPECT_NE(out.find("Accès refusé."), std::string::npos) << args[0] << ": " << out;
  }
  TServiceConfig still;
  ASSERT_EQ(Manager.QueryServiceConfig("SvcULVO", still), 0u);
  EXPECT_EQ(still.DisplayName, "Ulvo");

  // The older single file is root's only: its refusal is said as such.
  fs::remove(Dir / "state" / "services.secrets");
  fs::permissions(Dir / "state" / "services", fs::perms(0600));
  EXPECT_EQ(sc({"qc", "SvcULVO"}), 5) << out;
  EXPECT_EQ(sc({"query", "SvcULVO"}), 5) << out;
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
