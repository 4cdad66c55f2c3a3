// Process and service helpers with real child processes: found by name, ended politely and
// by force, launched and waited for; and the service wait rules with a controlled clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ServiceManager.h"
#include "TestSupport.h"
#include "WinError.h"
#include "vlkProcessUtils.h"

namespace {

namespace fs = std::filesystem;

// The programs started with --deaf have said that they ignore SIGTERM (at most 10 s).
bool DeafLines(const std::string& Log, size_t Count) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(Log);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += line == "deaf";
    if (n >= Count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Copies of the test service program under names of the test's own, started as children.
class ProcessUtilsTest : public ::testing::Test {
 protected:
  std::string Program(const std::string& Name) {
    const fs::path p = Dir / Name;
    if (!fs::exists(p)) fs::copy_file(ULVO_TEST_SERVICE, p);
    return p.string();
  }
  pid_t Start(const std::string& Name, std::vector<std::string> Args) {
    Args.insert(Args.begin(), Program(Name));
    const TSpawnResult r = SpawnProcess(Args, {});
    EXPECT_GT(r.Pid, 0);
    Children.push_back(r.Pid);
    return r.Pid;
  }
  // The child has ended (and is reaped), waiting at most 10 s.
  bool Ended(pid_t Pid) { return WaitChild(Pid, std::chrono::milliseconds(10000)).has_value(); }
  void TearDown() override {
    for (pid_t p : Children) {
      ::kill(p, SIGKILL);
      (void)WaitChild(p, std::chrono::milliseconds(5000));
    }
  }
  testsupport::TempDir Dir;
  std::vector<pid_t> Children;
  // Program names of this test process's own: other test processes end programs by name.
  const std::string S = std::to_string(::getpid());
};

TEST_F(ProcessUtilsTest, FindsProcessesByNameIgnoringTheCaseOfAsciiLetters) {
  const pid_t pid = Start("UlvoProbeÉ" + S, {"--deaf"});
  ASSERT_TRUE(IsProcessRunning("ulvoprobeÉ" + S));
  EXPECT_TRUE(IsProcessRunning("ULVOPROBEÉ" + S));
  EXPECT_FALSE(IsProcessRunning("ulvoprobeé" + S));  // only A to Z ignore case
  EXPECT_FALSE(IsProcessRunning("UlvoProbe" + S));
  KillProcess(pid);
  ASSERT_TRUE(Ended(pid));
  EXPECT_FALSE(IsProcessRunning("UlvoProbeÉ" + S));
  EXPECT_THROW(KillProcess(pid), EProcessError);
}

TEST_F(ProcessUtilsTest, TheCloseMessageEndsAPoliteProgramAndTheKillAStubbornOne) {
  const pid_t polite = Start("ulvoPolite" + S, {"--log", (Dir / "log").string()});
  const std::string log = (Dir / "sourds").string();
  const pid_t deaf1 = Start("ulvoDeaf" + S, {"--log", log, "--deaf"});
  const pid_t deaf2 = Start("ulvoDeaf" + S, {"--log", log, "--deaf"});
  ASSERT_TRUE(DeafLines(log, 2));
  SendMessageToProcess("ulvopolite" + S, true, WM_CLOSE);
  EXPECT_TRUE(Ended(polite));
  SendMessageToProcess("ulvoDeaf" + S, true, WM_CLOSE);
  EXPECT_FALSE(WaitChild(deaf1, std::chrono::milliseconds(300)).has_value());
  // Only the first in id order when All is false.
  EXPECT_TRUE(TerminateProcessesByName("ULVODEAF" + S, false));
  EXPECT_TRUE(Ended(std::min(deaf1, deaf2)));
  EXPECT_TRUE(IsProcessRunning("ulvoDeaf" + S));
  EXPECT_TRUE(TerminateProcessesByName("ulvoDeaf" + S, true));
  EXPECT_TRUE(Ended(std::max(deaf1, deaf2)));
  EXPECT_FALSE(TerminateProcessesByName("ulvoDeaf" + S, true));  // none left
}

TEST_F(ProcessUtilsTest, AnotherUsersProgramIsNeitherSignalledNorKilled) {
  const pid_t pid = Start("ulvoOwned" + S, {"--deaf"});
  const std::optional<TActingUser> stranger = TActingUser{4242, 4242};
  EXPECT_FALSE(IsProcessRunning("ulvoOwned" + S, stranger));
  EXPECT_THROW(KillProcess(pid, stranger), EOSError);
  EXPECT_FALSE(TerminateProcessesByName("ulvoOwned" + S, true, stranger));
  EXPECT_TRUE(IsProcessRunning("ulvoOwned" + S));
}

TEST_F(ProcessUtilsTest, LaunchRunsWaitsAndReportsWhatCannotStart) {
  const std::string marker = (Dir / "marqueur").string();
  TLaunchResult r = LaunchProcess("\"" + Program("ulvo outil" + S) + "\" --log \"" + marker + "\" --exit 3", true, TLaunchOptions{});
  EXPECT_GT(r.Pid, 0);
  EXPECT_TRUE(r.Ended);
  EXPECT_EQ(r.ExitCode, 3);

  // No shell: the metacharacters are arguments, the missing program is an error at once.
  EXPECT_EQ(LaunchProcess((Dir / "absent").string() + " ; touch " + marker, true, false), 0);
  r = LaunchProcess((Dir / "absent").string(), true, TLaunchOptions{});
  EXPECT_EQ(r.Pid, 0);
  EXPECT_EQ(r.Error, winerr::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(marker));

  // A hung command is ended when the stop comes.
  std::atomic<bool> stop{false};
  TLaunchOptions options;
  options.StopRequested = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  r = LaunchProcess(Program("ulvoHung" + S) + " --deaf", true, options);
  stopper.join();
  EXPECT_TRUE(r.Killed);
  EXPECT_FALSE(IsProcessRunning("ulvoHung" + S));

  EXPECT_EQ(SplitCommandLine(R"(a "b c" d\"e "f\\" g)"), (std::vector<std::string>{"a", "b c", "d\"e", "f\\", "g"}));
}

// A command gets the standard streams and no other descriptor of its launcher: the write end
// of a pipe the launcher holds must not stay open as long as the command runs.
TEST_F(ProcessUtilsTest, ALaunchedCommandGetsOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a shell's are
  const std::string log = (Dir / "log").string();
  const TLaunchResult r = LaunchProcess(Program("ulvoHeld" + S) + " --deaf --log " + log, false, TLaunchOptions{});
  ::close(fds[1]);
  ASSERT_GT(r.Pid, 0);
  ASSERT_TRUE(DeafLines(log, 1));  // it runs
  pollfd p{fds[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 10000);
  char c = 0;
  const ssize_t n = ready == 1 ? ::read(fds[0], &c, 1) : -1;
  ::close(fds[0]);
  ::kill(r.Pid, SIGKILL);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(n, 0);
}

// The wait rules, read from a table of statuses with a controlled clock.
struct WaitCase {
  const char* Name;
  uint32_t Wanted;
  TServiceStatus First;
  std::vector<std::optional<TServiceStatus>> Queries;  // nullopt: the query fails
  bool Expected;
  std::vector<uint32_t> Sleeps;
};

TServiceStatus St(uint32_t State, uint32_t CheckPoint, uint32_t WaitHint) {
  TServiceStatus s;
  s.CurrentState = State;
  s.CheckPoint = CheckPoint;
  s.WaitHint = WaitHint;
  return s;
}

TEST(ServiceWaitTest, EndsOnTheWantedStateAFallingCheckPointAFailedQueryOrTheLimit) {
  using namespace svc;
  const std::vector<WaitCase> cases = {
      {"running at once", SERVICE_RUNNING, St(SERVICE_RUNNING, 0, 0), {}, true, {}},
      {"start pending then running", SERVICE_RUNNING, St(SERVICE_START_PENDING, 1, 3000),
       {St(SERVICE_START_PENDING, 2, 3000), St(SERVICE_RUNNING, 0, 0)}, true, {3000, 3000}},
      {"check point falls", SERVICE_RUNNING, St(SERVICE_START_PENDING, 5, 1000),
       {St(SERVICE_START_PENDING, 4, 1000), St(SERVICE_RUNNING, 0, 0)}, false, {1000}},
      {"query fails", SERVICE_STOPPED, St(SERVICE_STOP_PENDING, 1, 1000), {std::nullopt}, false, {1000}},
      {"stop hint above 5000 sleeps 2000", SERVICE_STOPPED, St(SERVICE_STOP_PENDING, 1, 5001),
       {St(SERVICE_STOPPED, 0, 0)}, true, {2000}},
      {"stop hint of 5000 is slept", SERVICE_STOPPED, St(SERVICE_STOP_PENDING, 1, 5000),
       {St(SERVICE_STOPPED, 0, 0)}, true, {5000}},
      {"start hint above 5000 is slept", SERVICE_RUNNING, St(SERVICE_START_PENDING, 1, 8000),
       {St(SERVICE_RUNNING, 0, 0)}, true, {8000}},
      {"hint 0 never spins", SERVICE_RUNNING, St(SERVICE_START_PENDING, 1, 0), {St(SERVICE_RUNNING, 0, 0)}, true, {100}},
      {"stopped while starting", SERVICE_RUNNING, St(SERVICE_START_PENDING, 1, 1000), {St(SERVICE_STOPPED, 0, 0)},
       false, {1000}},
      {"stuck check point ends at the limit", SERVICE_STOPPED, St(SERVICE_STOP_PENDING, 3, 4000),
       std::vector<std::optional<TServiceStatus>>(10, St(SERVICE_STOP_PENDING, 3, 4000)), false,
       {4000, 4000, 2000}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    uint64_t now = 0;
    size_t next = 0;
    std::vector<uint32_t> sleeps;
    TServiceWaitOps ops;
    ops.NowMs = [&] { return now; };
    ops.Sleep = [&](uint32_t Ms) {
      sleeps.push_back(Ms);
      now += Ms;
    };
    ops.Query = [&](TServiceStatus& S) {
      if (next >= c.Queries.size() || !c.Queries[next]) return ++next, false;
      S = *c.Queries[next++];
      return true;
    };
    EXPECT_EQ(WaitServiceState(ops, c.First, c.Wanted, 10000), c.Expected);
    EXPECT_EQ(sleeps, c.Sleeps);
  }
}

// Start and stop through the manager, with the service program.
TEST(ServiceAndWaitTest, StartAndStopWaitForTheStateOrGiveUp) {
  testsupport::TempDir dir;
  TServiceManager manager{(dir / "state").string()};
  auto add = [&](const std::string& Name, std::vector<std::string> Args) {
    TServiceConfig c;
    c.Name = Name;
    c.Command = {ULVO_TEST_SERVICE};
    for (auto& a : Args) c.Command.push_back(a);
    ASSERT_EQ(manager.CreateService(c), 0u);
  };
  add("Lent", {"--start-ms", "400"});
  add("Refuse", {"--fail-start"});
  const std::string log = (dir / "sourd").string();
  add("Sourd", {"--log", log, "--deaf"});
  EXPECT_TRUE(StartServiceAndWait(manager, "lent"));
  EXPECT_TRUE(StopServiceAndWait(manager, "Lent"));
  EXPECT_TRUE(StopServiceAndWait(manager, "Lent"));  // not running: stopped at once
  EXPECT_FALSE(StopServiceAndWait(manager, "Absent"));
  EXPECT_FALSE(StartServiceAndWait(manager, "Absent"));
  EXPECT_FALSE(StartServiceAndWait(manager, "Refuse"));
  EXPECT_FALSE(StartServiceAndWait("autre-machine", "Lent"));
  ASSERT_TRUE(StartServiceAndWait(manager, "Sourd"));
  ASSERT_TRUE(DeafLines(log, 1));
  EXPECT_FALSE(StopServiceAndWait(manager, "Sourd", 1500));  // the stop times out
  TServiceStatus s;
  ASSERT_EQ(manager.QueryServiceStatus("Sourd", s), 0u);
  if (auto p = ReadProcess(s.ProcessId)) {
    SignalProcess(*p, SIGKILL);
    WaitProcessEnd(*p, std::chrono::milliseconds(5000));
  }
}

}  // namespace
