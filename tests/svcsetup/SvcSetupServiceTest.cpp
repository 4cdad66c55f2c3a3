// svcsetup against the local service manager with the test service: a new account that takes
// effect, a wrong password that falls back to the built-in account, a stop that never ends,
// and the program itself with the password on its standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DisplayProbe.h"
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
  // The tool shows a window on a display it can open: the terminal form unless Env names one.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env.emplace_back(*e);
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

TEST_F(SvcSetupServiceTest, OnlyAnAccountWithoutAPasswordIsSaidToTakeAnyPassword) {
  testsupport::TestAccount locked("v");
  testsupport::TestAccount withPassword("w", "bon mot de passe");
  if (!locked.User()) GTEST_SKIP() << locked.SkipReason();
  if (!withPassword.User()) GTEST_SKIP() << withPassword.SkipReason();
  EXPECT_TRUE(Control.AccountWithoutPassword(".\\" + locked.Name()));
  EXPECT_FALSE(Control.AccountWithoutPassword(".\\" + withPassword.Name()));
  EXPECT_FALSE(Control.AccountWithoutPassword("LocalSystem"));
  EXPECT_FALSE(Control.AccountWithoutPassword(".\\ulvo-nobody-like-this"));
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

TEST_F(SvcSetupServiceTest, TheProgramRefusesWhatItDoesNotKnowAndStaysInTheTerminalWithoutADisplay) {
  const std::string out = (Dir / "out").string();
  const std::vector<std::string> env{"ULVO_SC_STATE=" + Manager.StateFolder()};
  const struct {
    std::vector<std::string> Args;
    int Status;
  } lines[] = {
      {{SVCSETUP_PROGRAM, "--help"}, 0},
      {{SVCSETUP_PROGRAM, "-h"}, 0},
      {{SVCSETUP_PROGRAM, "--bogus"}, 2},
      {{SVCSETUP_PROGRAM, "--service"}, 2},
      {{SVCSETUP_PROGRAM, "jean", "mot", "de", "passe"}, 2},
  };
  for (const auto& k : lines) {
    SCOPED_TRACE(k.Args[1]);
    const TRun run = RunProgram(k.Args, "", env, out);
    EXPECT_EQ(run.Status, k.Status);
    EXPECT_NE(run.Output.find("usage: svcsetup [--service NAME] ACCOUNT PASSWORD"), std::string::npos)
        << run.Output;
    EXPECT_EQ(run.Output.find("Configuration du service en cours"), std::string::npos);
  }

  // Displays named but none that answers: the terminal form, its lines and its code, as without.
  const std::string runtime = (Dir / "run").string();
  std::filesystem::create_directories(runtime);
  for (const std::vector<std::string>& display :
       {std::vector<std::string>{}, {"DISPLAY=:7919", "WAYLAND_DISPLAY=wayland-7919", "XDG_RUNTIME_DIR=" + runtime}}) {
    SCOPED_TRACE(display.empty() ? "no display" : "displays that do not answer");
    std::vector<std::string> e = env;
    e.insert(e.end(), display.begin(), display.end());
    const TRun run = RunProgram({SVCSETUP_PROGRAM, "--service", "SvcAbsent", "jean", "-"}, "x\n", e, out);
    const uint32_t code = ::geteuid() == 0 ? 1060u : 5u;  // no such service; no right to open the manager
    EXPECT_EQ(run.Status, static_cast<int>(code % 256)) << run.Output;
    EXPECT_EQ(run.Output.rfind("Configuration du service en cours...\n", 0), 0u) << run.Output;
    EXPECT_NE(run.Output.find("*****FINI AVEC DES ERREURS*****\nConfiguration échoué : \n"), std::string::npos)
        << run.Output;
  }
}

namespace {

// A virtual X server of the test's own, on a display number it picks itself (local socket
// only), stopped at the end.
class TVirtualDisplay {
 public:
  TVirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd 3: the number, once ready
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: a server that resets when its last client leaves refuses connections meanwhile.
    std::vector<std::string> args{"Xvfb",     "-displayfd", "3", "-nolisten",  "tcp",
                                  "-noreset", "-screen",    "0", "800x600x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = ::posix_spawnp(&FPid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
      FPid = -1;
      ::close(fds[0]);
      return;
    }
    // The server writes its number once it accepts clients; end of file: it failed.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) FDisplay = ":" + number;
  }
  ~TVirtualDisplay() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
  const std::string& Display() const { return FDisplay; }

 private:
  pid_t FPid = -1;
  std::string FDisplay;
};

// The top-level window whose title is Title (0: none yet).
xcb_window_t FindWindow(xcb_connection_t* C, const std::string& Title) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(C)).data;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(C, xcb_query_tree(C, screen->root), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    xcb_get_property_reply_t* name = xcb_get_property_reply(
        C, xcb_get_property(C, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    if (!name) continue;
    const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                           static_cast<size_t>(xcb_get_property_value_length(name)));
    if (text == Title) found = children[i];
    std::free(name);
  }
  std::free(tree);
  return found;
}

xcb_atom_t Atom(xcb_connection_t* C, const char* Name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, std::strlen(Name), Name), nullptr);
  const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

// What a window manager sends when the user closes the window.
void AskToClose(xcb_connection_t* C, xcb_window_t Window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = Window;
  event.type = Atom(C, "WM_PROTOCOLS");
  event.data.data32[0] = Atom(C, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(C, 0, Window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(C);
}

}  // namespace

// On a display that answers the tool opens its window instead of writing to the terminal, does
// not let it close before the work has ended, and then ends with the work's code.
TEST_F(SvcSetupServiceTest, OnADisplayTheToolShowsItsWindowAndEndsWithTheWorksCodeOnceClosed) {
  TVirtualDisplay display;
  if (display.Display().empty()) GTEST_SKIP() << "no virtual X server (Xvfb) could be started";
  EXPECT_TRUE(XDisplayReachable(display.Display()));
  xcb_connection_t* c = xcb_connect(display.Display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  struct TConnection {
    xcb_connection_t* C;
    ~TConnection() { xcb_disconnect(C); }
  } connection{c};

  const std::string out = (Dir / "out").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 &&
        std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
      env.emplace_back(*e);
  env.push_back("DISPLAY=" + display.Display());
  env.push_back("ULVO_SC_STATE=" + Manager.StateFolder());
  // Under the leak checker: the desktop bus library that Qt's X platform loads keeps a buffer
  // to the end, which is not the program's to free.
  const std::string suppressions = (Dir / "lsan.supp").string();
  {
    std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  }
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{SVCSETUP_PROGRAM, "--service", "SvcAbsent", "jean", "mot"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Whatever fails below, the program does not outlive the test.
  int status = -1;
  bool ended = false;
  struct TChild {
    pid_t Pid;
    bool& Ended;
    ~TChild() {
      if (Ended) return;
      ::kill(Pid, SIGKILL);
      int st = 0;
      ::waitpid(Pid, &st, 0);
    }
  } child{pid, ended};

  xcb_window_t window = 0;
  ASSERT_TRUE(Eventually([&] { return (window = FindWindow(c, "Ulvo Service Configuration")) != 0; }, 20000))
      << testsupport::ReadFile(out);
  // Asked to close again and again: the window stays until the work has ended, then goes.
  ended = Eventually(
      [&] {
        AskToClose(c, window);
        return ::waitpid(pid, &status, WNOHANG) == pid;
      },
      30000);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  const uint32_t code = ::geteuid() == 0 ? 1060u : 5u;  // no such service; no right to open the manager
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(code % 256)) << testsupport::ReadFile(out);
  // Nothing of the terminal form.
  EXPECT_EQ(testsupport::ReadFile(out).find("Configuration du service en cours"), std::string::npos);
}
