// The local service manager with a real service program: registration, start, status,
// stop, a stop that never ends, a start that fails, the error codes, and the service host;
// the names and registry values it refuses, and the accounts that try to turn its files,
// its lock and its descriptors against it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Processes.h"
#include "ServiceHost.h"
#include "ServiceManager.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "WinError.h"

namespace fs = std::filesystem;

namespace {

// Why a test cannot use Account here (it could not be made, or cannot reach Program, when one
// is given, to run it: a build inside a 0700 folder); empty when it can.
std::string WhyUnusable(const testsupport::TestAccount& Account, const char* Program = nullptr) {
  if (!Account.User()) return Account.SkipReason();
  return Program ? Account.CannotRun(Program) : std::string();
}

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
  // The account must reach the program to run it (a build inside a 0700 folder does not).
  if (const std::string why = WhyUnusable(account, ULVO_TEST_SERVICE); !why.empty()) GTEST_SKIP() << why;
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
  if (const std::string why = WhyUnusable(account); !why.empty()) GTEST_SKIP() << why;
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
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("User="), std::string::npos);  // LocalSystem runs as root
  // Three restarts a day after a failure: a failure starts the restart unit, whose own start
  // limit counts the restarts; systemd's limit on the service itself would count every
  // start, the administrator's too, and refuse the fourth of the day.
  EXPECT_NE(unit.find("OnFailure=" + SystemdRestartUnitName("SvcULVO") + "\n"), std::string::npos) << unit;
  EXPECT_EQ(SystemdRestartUnitName("SvcULVO"), "svculvo-restart.service");
  EXPECT_EQ(unit.find("StartLimit"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("Restart="), std::string::npos) << unit;
  std::string restart;
  ASSERT_EQ(again.ExportSystemdRestartUnit("SvcULVO", restart), 0u);
  EXPECT_NE(restart.find("\nStartLimitIntervalSec=86400\nStartLimitBurst=3\n"), std::string::npos) << restart;
  EXPECT_NE(restart.find("\nType=oneshot\nExecStart=/bin/sleep 60\nExecStart=/bin/systemctl --no-block start " +
                         SystemdUnitName("SvcULVO") + "\n"),
            std::string::npos)
      << restart;
  EXPECT_EQ(SystemdUnitName("SvcULVO"), "svculvo.service");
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
  if (const std::string why = WhyUnusable(account, ULVO_SC_PROGRAM); !why.empty()) GTEST_SKIP() << why;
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
      {"delete", "SvcULVO"}, {"create", "Autre", "--", "/bin/true"}, {"startwait", "SvcULVO"},
      {"stopwait", "SvcULVO"}};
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

// Every path below Folder (relative), folders marked with a final "/".
std::vector<std::string> TreeOf(const fs::path& Folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(Folder); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), Folder).string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// A name is a folder's name below the state folder and a unit's name: it is checked before
// anything is touched, whatever the call.
TEST_F(ServiceManagerTest, ANameIsCheckedBeforeAnythingIsTouched) {
  ASSERT_EQ(Register("Gardien"), 0u);
  ASSERT_EQ(Manager.StartService("Gardien"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Gardien") == svc::SERVICE_RUNNING; }));
  TServiceStatus running;
  ASSERT_EQ(Manager.QueryServiceStatus("Gardien", running), 0u);
  const fs::path state = Dir / "state";
  const std::vector<std::string> tree = TreeOf(state);
  const std::string registry = testsupport::ReadFile(state / "services");

  const std::string bad[] = {"", ".", "..", "../state", "a/b", "run/..", "deux mots", "x%n", "$HOME", "nom\n[Autre]",
                             "é", std::string(kServiceNameMaxLength + 1, 'n'), std::string(300, 'n')};
  for (const std::string& name : bad) {
    SCOPED_TRACE("\"" + name + "\"");
    TServiceConfig c;
    c.Name = name;
    c.Command = {ULVO_TEST_SERVICE};
    TServiceConfigChange change;
    change.DisplayName = "changé";
    TServiceConfig read;
    TServiceStatus s;
    std::string unit;
    EXPECT_EQ(Manager.CreateService(c), winerr::ERROR_INVALID_NAME);
    EXPECT_NE(Manager.ErrorDetail().find("Nom de service non valide"), std::string::npos) << Manager.ErrorDetail();
    EXPECT_EQ(Manager.StartService(name), winerr::ERROR_INVALID_NAME);
    EXPECT_EQ(Manager.ControlService(name, TServiceControl::Stop, s), winerr::ERROR_INVALID_NAME);
    EXPECT_EQ(Manager.QueryServiceStatus(name, s), winerr::ERROR_INVALID_NAME);
    EXPECT_EQ(Manager.QueryServiceConfig(name, read), winerr::ERROR_INVALID_NAME);
    EXPECT_EQ(Manager.ChangeServiceConfig(name, change), winerr::ERROR_INVALID_NAME);
    EXPECT_EQ(Manager.ExportSystemdUnit(name, unit, "/opt/ulvo/ulvoSc"), winerr::ERROR_INVALID_NAME);
    EXPECT_EQ(Manager.DeleteService(name), winerr::ERROR_INVALID_NAME);
  }
  // Nothing moved, the registration is whole and the service still runs as it did.
  EXPECT_EQ(TreeOf(state), tree);
  EXPECT_EQ(testsupport::ReadFile(state / "services"), registry);
  TServiceStatus after;
  ASSERT_EQ(Manager.QueryServiceStatus("Gardien", after), 0u);
  EXPECT_EQ(after.CurrentState, svc::SERVICE_RUNNING);
  EXPECT_EQ(after.ProcessId, running.ProcessId);

  // The longest name and every kind of character allowed.
  for (const std::string& name : {std::string(kServiceNameMaxLength, 'L'), std::string("A_b-9")}) {
    TServiceConfig c;
    c.Name = name;
    c.Command = {ULVO_TEST_SERVICE};
    EXPECT_EQ(Manager.CreateService(c), 0u) << name;
    EXPECT_EQ(Manager.StartService(name), 0u) << name;
    EXPECT_TRUE(Eventually([&] { return State(name) == svc::SERVICE_RUNNING; })) << name;
  }
}

// A registry value that does not read as its key's is an error that names the line, for
// every call: the registry is never taken for another or saved over.
TEST_F(ServiceManagerTest, ARegistryValueThatIsNotValidIsAnErrorNamingItsLine) {
  const fs::path file = Dir / "state" / "services";
  fs::create_directories(file.parent_path());
  const std::string head = "[SvcULVO]\nDisplayName=Ulvo\nArg=/bin/true\n";
  const std::string bad[] = {"StartType=abc",    "StartType=9",          "StartType=-2",
                             "Pid=99999999999999999999999",             "Pid=2147483648",
                             "Pid=-5",           "StartTime=18446744073709551616", "ResetPeriod=1e3",
                             "ResetPeriod=4294967296", "Action=1:soixante", "Action=9:60000",
                             "Action=:60000",    "StopTimeout="};
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    testsupport::WriteFile(file, head + line + "\nAccount=LocalSystem\n");
    TServiceConfig read;
    TServiceStatus s;
    TServiceConfigChange change;
    change.Description = "écrit par-dessus";
    EXPECT_EQ(Manager.QueryServiceConfig("SvcULVO", read), winerr::ERROR_BADDB);
    EXPECT_NE(Manager.ErrorDetail().find("ligne 4 (service \"SvcULVO\") : " + line), std::string::npos)
        << Manager.ErrorDetail();
    EXPECT_EQ(Manager.QueryServiceStatus("SvcULVO", s), winerr::ERROR_BADDB);
    EXPECT_EQ(Manager.StartService("SvcULVO"), winerr::ERROR_BADDB);
    EXPECT_EQ(Manager.ChangeServiceConfig("SvcULVO", change), winerr::ERROR_BADDB);
    EXPECT_EQ(Manager.ControlService("SvcULVO", TServiceControl::Stop, s), winerr::ERROR_BADDB);
    EXPECT_TRUE(Manager.ListServices().empty());
    EXPECT_NE(Manager.ErrorDetail().find(line), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(file), head + line + "\nAccount=LocalSystem\n");
  }
  // ulvoSc says it with the line, and ends with the code.
  testsupport::WriteFile(file, head + "StartType=abc\n");
  const auto run = testsupport::RunCaptured({ULVO_SC_PROGRAM, "--state", (Dir / "state").string(), "qc", "SvcULVO"}, {}, 30);
  EXPECT_EQ(run.Status, static_cast<int>(winerr::ERROR_BADDB % 256)) << run.Err;
  EXPECT_NE(run.Err.find("FAILED 1009:"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("ligne 4 (service \"SvcULVO\") : StartType=abc"), std::string::npos) << run.Err;

  // The largest values of each key read.
  testsupport::WriteFile(file, head + "StartType=3\nPid=2147483647\nStartTime=18446744073709551615\n"
                                      "ResetPeriod=4294967295\nAction=3:4294967295\nStopTimeout=4294967295\n");
  TServiceConfig read;
  ASSERT_EQ(Manager.QueryServiceConfig("SvcULVO", read), 0u) << Manager.ErrorDetail();
  EXPECT_EQ(read.StartType, TServiceStartType::Demand);
  EXPECT_EQ(read.ResetPeriodSec, 4294967295u);
  ASSERT_EQ(read.FailureActions.size(), 1u);
  EXPECT_EQ(read.FailureActions[0].Type, TFailureAction::TType::RunCommand);
  EXPECT_EQ(read.StopTimeoutSec, 4294967295u);
}

// What a registration holds never breaks a unit's line: specifiers are doubled, line breaks
// escaped, so no value adds a line of its own (root runs what a unit says).
TEST_F(ServiceManagerTest, NoRegisteredValueAddsALineToTheUnits) {
  TServiceConfig c;
  c.Name = "Lignes";
  c.DisplayName = "Ulvo %n 100%\nExecStartPre=/bin/false";
  c.Command = {"/opt/ulvo/ulvoSvc", "x\nExecStartPre=/bin/false", "$HOME"};
  c.Environment = {"A=1\rExecStopPost=/bin/false"};
  c.FailureActions = {{TFailureAction::TType::Restart, 1000}};
  ASSERT_EQ(Manager.CreateService(c), 0u);
  std::string unit, restart;
  ASSERT_EQ(Manager.ExportSystemdUnit("Lignes", unit, "/opt/ulvo/ulvoSc"), 0u);
  ASSERT_EQ(Manager.ExportSystemdRestartUnit("Lignes", restart), 0u);
  for (const std::string* text : {&unit, &restart}) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_NE(line.rfind("ExecStartPre", 0), 0u) << *text;
      EXPECT_NE(line.rfind("ExecStopPost", 0), 0u) << *text;
      EXPECT_EQ(line.find('\r'), std::string::npos) << *text;
    }
  }
  EXPECT_NE(unit.find("Description=Ulvo %%n 100%% ExecStartPre=/bin/false\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\"x\\x0aExecStartPre=/bin/false\" \"$$HOME\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"A=1\\x0dExecStopPost=/bin/false\"\n"), std::string::npos) << unit;
  // One restart without a reset period: one restart, ever.
  EXPECT_NE(restart.find("StartLimitIntervalSec=infinity\nStartLimitBurst=1\n"), std::string::npos) << restart;
  EXPECT_NE(restart.find("ExecStart=/bin/sleep 1\n"), std::string::npos) << restart;

  // A service without restart actions has no restart unit and names none.
  ASSERT_EQ(Register("SansRelance"), 0u);
  ASSERT_EQ(Manager.ExportSystemdUnit("SansRelance", unit, "/opt/ulvo/ulvoSc"), 0u);
  EXPECT_EQ(unit.find("OnFailure="), std::string::npos) << unit;
  ASSERT_EQ(Manager.ExportSystemdRestartUnit("SansRelance", restart), 0u);
  EXPECT_TRUE(restart.empty()) << restart;
}

// The service's account owns the report folder of its run and nothing else there: what it
// plants in it (a link to a root-only file, a pipe, a link to an endless device, a file too
// large for a status) neither receives root's writes nor holds up, fills or fools root's
// reads, and the manager's own files are out of its reach.
TEST_F(ServiceManagerTest, TheServiceAccountCannotTurnTheRunFolderAgainstRoot) {
  testsupport::TestAccount account("h");
  if (const std::string why = WhyUnusable(account, ULVO_TEST_SERVICE); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(Dir.path(), fs::perms(0755));  // the account reaches the state folder
  TServiceConfig c;
  c.Name = "Hostile";
  c.Command = {ULVO_TEST_SERVICE};
  c.Account = ".\\" + account.Name();
  ASSERT_EQ(Manager.CreateService(c, ""), 0u);
  ASSERT_EQ(Manager.StartService("Hostile"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Hostile") == svc::SERVICE_RUNNING; }));

  // A root-only file whose text reads as a status ("paused"): following a link to it shows.
  const std::string secret = (Dir / "secret").string();
  const std::string secretText = "7 3 0 0 0\n";
  testsupport::WriteFile(secret, secretText);
  fs::permissions(secret, fs::perms(0600));
  const std::string state = Manager.StateFolder();
  const std::string run = state + "/run/hostile";
  const std::string report = Manager.ReportFile("Hostile");
  ASSERT_EQ(report, run + "/report/status");
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  std::string out;
  for (const char* name : {"status", "status.new", "status.mgr", "pid"})
    EXPECT_NE(account.RunAs({"/bin/ln", "-sfn", secret, run + "/" + name}, env, out), 0) << name << ": " << out;

  const struct {
    const char* What;
    std::string Plant;
  } plants[] = {
      {"a link to a root-only file", "ln -s '" + secret + "' '" + report + "'"},
      {"a pipe", "mkfifo '" + report + "'"},
      {"a link to an endless device", "ln -s /dev/zero '" + report + "'"},
      {"a file too large for a status",
       "{ echo '7 3 0 0 0'; head -c 1048576 /dev/zero | tr '\\0' ' '; } > '" + report + "'"},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.What);
    ASSERT_EQ(account.RunAs({"/bin/sh", "-c", "rm -f '" + report + "' && " + p.Plant}, env, out), 0) << out;
    const auto query = testsupport::RunCaptured({ULVO_SC_PROGRAM, "--state", state, "query", "Hostile"}, {}, 20);
    EXPECT_EQ(query.Status, 0) << query.Err;
    EXPECT_EQ(query.Out.find("PAUSED"), std::string::npos) << query.Out;
    EXPECT_NE(query.Out.find("PID                : "), std::string::npos) << query.Out;
  }
  // Root's stop with the link in place: it writes the pending state in its own folder.
  ASSERT_EQ(account.RunAs({"/bin/sh", "-c", "rm -f '" + report + "' && ln -s '" + secret + "' '" + report + "'"}, env, out), 0);
  const auto stop = testsupport::RunCaptured({ULVO_SC_PROGRAM, "--state", state, "stopwait", "Hostile"}, {}, 60);
  EXPECT_EQ(stop.Status, 0) << stop.Err;
  EXPECT_EQ(State("Hostile"), svc::SERVICE_STOPPED);
  EXPECT_EQ(testsupport::ReadFile(secret), secretText);
  struct stat st {};
  ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A run folder the service's account owns (as an older layout made it) is taken back at the
  // next start, and whatever the account left in it goes with it.
  ASSERT_EQ(::chown(run.c_str(), account.User()->Uid, account.User()->Gid), 0);
  ASSERT_EQ(account.RunAs({"/bin/sh", "-c", "mkdir -p '" + run + "/a/b' && ln -s '" + secret + "' '" + run + "/a/b/c'"},
                          env, out),
            0)
      << out;
  ASSERT_EQ(Manager.StartService("Hostile"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Hostile") == svc::SERVICE_RUNNING; }));
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fs::exists(fs::symlink_status(run + "/a")));
  ASSERT_EQ(::lstat((run + "/report").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.User()->Uid);
  EXPECT_EQ(testsupport::ReadFile(secret), secretText);
  TServiceStatus s;
  ASSERT_EQ(Manager.ControlService("Hostile", TServiceControl::Stop, s), 0u);
  EXPECT_TRUE(Eventually([&] { return State("Hostile") == svc::SERVICE_STOPPED; }));
}

// No lock root waits on opens for another account: one that takes every file and folder of
// the state folder it can open (the lock too, left open to others as an older installation
// had it) holds up none of root's calls.
TEST_F(ServiceManagerTest, AnotherAccountCannotHoldUpRootsCalls) {
  testsupport::TestAccount account("l");
  if (const std::string why = WhyUnusable(account); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(Dir.path(), fs::perms(0755));
  ASSERT_EQ(Register("Verrou"), 0u);
  ASSERT_EQ(Manager.StartService("Verrou"), 0u);
  ASSERT_TRUE(Eventually([&] { return State("Verrou") == svc::SERVICE_RUNNING; }));
  const fs::path state = Dir / "state";
  for (const auto& e : fs::directory_iterator(state))
    if (e.is_regular_file() && e.path().filename().string().find("lock") != std::string::npos)
      fs::permissions(e.path(), fs::perms(0644));
  std::vector<std::string> paths{state.string()};
  for (const auto& e : fs::recursive_directory_iterator(state)) paths.push_back(e.path().string());

  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const TActingUser user = *account.User();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The account: every lock it can take, held until the test lets go (at most 60 s).
    ::close(ready[0]);
    ::close(release[1]);
    const gid_t gid = user.Gid;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(user.Uid) != 0) ::_exit(1);
    int held = 0;
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    (void)!::write(ready[1], &held, sizeof held);
    pollfd p{release[0], POLLIN, 0};
    ::poll(&p, 1, 60000);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  ASSERT_GT(pid, 0);
  int held = -1;
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_EQ(::read(ready[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
  const std::vector<std::vector<std::string>> calls = {
      {"query", "Verrou"}, {"qc", "Verrou"}, {"list"}, {"config", "Verrou", "--display", "Toujours là"}, {"stopwait", "Verrou"}};
  for (const auto& call : calls) {
    std::vector<std::string> argv{ULVO_SC_PROGRAM, "--state", state.string()};
    argv.insert(argv.end(), call.begin(), call.end());
    const auto r = testsupport::RunCaptured(argv, {}, 20);
    EXPECT_EQ(r.Status, 0) << call[0] << ": " << r.Err;
  }
  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  // What root locks is its own again, and closed to others.
  for (const auto& e : fs::directory_iterator(state)) {
    const std::string name = e.path().filename().string();
    if (name.find("lock") == std::string::npos || name == "services.lock") continue;
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms(0600)) << e.path();
  }
}

// A service gets the standard streams of whoever starts it and no other descriptor: the
// write end of a pipe its starter holds (a script waiting for its output's end) must not
// stay open as long as the service, nor reach what the service runs.
TEST_F(ServiceManagerTest, AServiceStartsWithOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a shell's are
  ASSERT_EQ(Register("Descripteurs"), 0u);
  const uint32_t started = Manager.StartService("Descripteurs");
  ::close(fds[1]);
  ASSERT_EQ(started, 0u);
  ASSERT_TRUE(Eventually([&] { return State("Descripteurs") == svc::SERVICE_RUNNING; }));
  // The end of the pipe comes as soon as the service runs: nobody else holds the write end.
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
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
