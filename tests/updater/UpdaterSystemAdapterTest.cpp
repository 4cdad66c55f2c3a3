// The updater's view of the machine against the real local service manager (a state folder
// of the test's own, the test service program), real processes and the invoking user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Processes.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "UpdaterSystem.h"
#include "WinError.h"

namespace fs = std::filesystem;

namespace {

// Waits (bounded) until the test program has written Text into Log.
bool LogSays(const fs::path& Log, const std::string& Text) {
  // 500 rounds of 20 ms give about 10 seconds. Running out returns false instead of failing here,
  // so the caller decides with its own assertion.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    // The log may not exist yet: the error_code overload keeps exists from throwing, and ReadFile
    // is reached only once the file is there. The whole file is read again each round, so a line
    // caught half written is found on a later one.
    if (fs::exists(Log, ec) && testsupport::ReadFile(Log).find(Text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Manager and System work on the same state folder, so a service registered through one is seen by
// the other, and a test can check what System did by asking Manager. GoogleTest builds a new
// fixture for each test, so no registration carries over.
class UpdaterSystemAdapterTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT and before the members are destroyed, so Manager can still
  // list what a test left running. SIGKILL is used because the "deaf" service ignores a stop
  // request; the wait lets each process end before Dir goes away.
  void TearDown() override {
    for (const auto& name : Manager.ListServices()) {
      TServiceStatus s;
      if (Manager.QueryServiceStatus(name, s) == 0 && s.ProcessId > 0)
        if (auto p = ReadProcess(s.ProcessId)) {
          SignalProcess(*p, SIGKILL);
          WaitProcessEnd(*p, std::chrono::milliseconds(5000));
        }
    }
  }
  // Only registers, without starting. A failed ASSERT here leaves this helper alone, and the
  // calling test carries on.
  void Register(const std::string& Name, std::vector<std::string> Args = {}) {
    TServiceConfig c;
    c.Name = Name;
    c.DisplayName = Name;
    c.Command = {ULVO_TEST_SERVICE};
    for (auto& a : Args) c.Command.push_back(a);
    ASSERT_EQ(Manager.CreateService(c), 0u);
  }

  // Must stay the first member: the initialisers of Manager and System build their paths from it,
  // and it is destroyed after them.
  testsupport::TempDir Dir;
  TServiceManager Manager{(Dir / "state").string()};
  std::unique_ptr<IUpdaterSystem> System = MakeUpdaterSystem((Dir / "state").string());
};

TEST_F(UpdaterSystemAdapterTest, StopsStartsAndQueriesTwoRegisteredServices) {
  Register("SvcULVO");
  Register("nvVss");
  const std::string program = ULVO_TEST_SERVICE;
  // The folder is expected with its closing slash: for "/opt/t/svc" the last slash is at 6, so
  // substr(0, 7) gives "/opt/t/".
  EXPECT_EQ(System->ServiceProgramFolder("SvcULVO"), program.substr(0, program.rfind('/') + 1));
  EXPECT_EQ(System->ServiceProgramFolder("absent"), "");

  std::string error;
  // Both services are left running at the end of the loop, which lets the next steps show that
  // stopping one does not touch the other.
  for (const char* name : {"SvcULVO", "nvVss"}) {
    EXPECT_FALSE(System->IsServiceRunning(name));
    // Not running: the stop counts as done.
    EXPECT_TRUE(System->StopServiceAndWait(name, 10000, error)) << error;
    ASSERT_TRUE(System->StartServiceAndWait(name, 10000, error)) << error;
    EXPECT_TRUE(System->IsServiceRunning(name));
    // Already running counts as started.
    EXPECT_TRUE(System->StartServiceAndWait(name, 10000, error)) << error;
  }
  ASSERT_TRUE(System->StopServiceAndWait("SvcULVO", 10000, error)) << error;
  EXPECT_FALSE(System->IsServiceRunning("SvcULVO"));
  EXPECT_TRUE(System->IsServiceRunning("nvVss"));
  ASSERT_TRUE(System->StopServiceAndWait("nvVss", 10000, error)) << error;
  TServiceStatus s;
  ASSERT_EQ(Manager.QueryServiceStatus("nvVss", s), 0u);
  EXPECT_EQ(s.CurrentState, svc::SERVICE_STOPPED);
}

TEST_F(UpdaterSystemAdapterTest, MissingServicesTimeOutsAndRefusedStartsAreFailures) {
  std::string error;
  EXPECT_FALSE(System->StopServiceAndWait("absent", 1000, error));
  // The expected text is looked up from the error code and only has to be contained, so the
  // message may carry more around it. Clearing error before the next call keeps an old message
  // from satisfying a later check.
  EXPECT_NE(error.find(SysErrorMessage(svc::ERROR_SERVICE_DOES_NOT_EXIST)), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(System->StartServiceAndWait("absent", 1000, error));
  EXPECT_NE(error.find(SysErrorMessage(svc::ERROR_SERVICE_DOES_NOT_EXIST)), std::string::npos) << error;
  EXPECT_FALSE(System->IsServiceRunning("absent"));

  // A start slower than the limit.
  Register("slow", {"--start-ms", "3000"});
  error.clear();
  // The limit of 300 ms runs out long before the 3000 ms start is done, and a start that timed out
  // must not count as running.
  EXPECT_FALSE(System->StartServiceAndWait("slow", 300, error));
  EXPECT_NE(error.find(SysErrorMessage(svc::ERROR_SERVICE_REQUEST_TIMEOUT)), std::string::npos) << error;
  EXPECT_FALSE(System->IsServiceRunning("slow"));

  // A start the service refuses.
  Register("refuses", {"--fail-start"});
  error.clear();
  EXPECT_FALSE(System->StartServiceAndWait("refuses", 10000, error));
  EXPECT_FALSE(error.empty());

  // A service that ignores the stop request.
  const std::string log = (Dir / "deaf.log").string();
  Register("deaf", {"--deaf", "--log", log});
  ASSERT_EQ(Manager.StartService("deaf"), 0u);
  // The stop must not be sent before the program has reported itself deaf, or it could still obey
  // and the expected failure would not come.
  ASSERT_TRUE(LogSays(log, "deaf"));
  error.clear();
  EXPECT_FALSE(System->StopServiceAndWait("deaf", 500, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(UpdaterSystemAdapterTest, EndsEveryProcessOfAProgramPolitelyThenByForce) {
  // Copies of the test program under a name of this test's own, one of them deaf to SIGTERM.
  const std::string name = "updEnd" + std::to_string(::getpid());
  const fs::path program = Dir / name;
  fs::copy_file(ULVO_TEST_SERVICE, program);
  std::vector<pid_t> children;
  for (auto args : {std::vector<std::string>{program.string()},
                    std::vector<std::string>{program.string(), "--deaf", "--log", (Dir / "d.log").string()}}) {
    const TSpawnResult r = SpawnProcess(args, {});
    ASSERT_NE(r.Pid, 0);
    children.push_back(r.Pid);
  }
  for (int i = 0; i < 500 && System->CountProcesses(name) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(System->CountProcesses(name), 2);
  // A SIGTERM arriving before the program is deaf would simply end it, and the step by force would
  // go untested.
  ASSERT_TRUE(LogSays(Dir / "d.log", "deaf"));

  // The deaf copy outlives the 500 ms allowed for a polite end, so success here needs the forced
  // one.
  EXPECT_TRUE(System->EndProcesses(name, 500));
  EXPECT_EQ(System->CountProcesses(name), 0);
  // Both were spawned directly and are children of the test process, so they are waited for here
  // rather than by a service manager.
  for (pid_t p : children) EXPECT_TRUE(WaitChild(p, std::chrono::milliseconds(5000)).has_value());
  // Nothing left of that name: nothing to do.
  EXPECT_TRUE(System->EndProcesses(name, 100));
}

TEST(InvokingUser, ComesFromSudoOrPkexecAndIsNeverRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "without root the updater's own user is the invoking one";
  testsupport::TempDir dir;
  // The three paths lie in a fresh folder where nothing has been created, so a session on the real
  // machine can't supply a user and only the two variables decide.
  TConsoleSessionFinder none;  // no login records, no display sockets
  none.LoginRecords = (dir / "utmp").string();
  none.X11SocketFolder = (dir / "x11").string();
  none.RuntimeRoot = (dir / "run").string();
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Kept in a named string because the table below stores pointers into it.
  const std::string nobodyUid = std::to_string(nobody->pw_uid);

  // Root's "0" in SUDO_UID is passed over and PKEXEC_UID is tried next; alone, it finds nobody.
  // "12x" must be refused as a whole, not read as 12.
  struct {
    const char* Sudo;
    const char* Pkexec;
    bool Found;
  } cases[] = {{nobodyUid.c_str(), nullptr, true}, {nullptr, nobodyUid.c_str(), true}, {"0", nobodyUid.c_str(), true},
               {"0", nullptr, false},            {nullptr, nullptr, false},          {"12x", nullptr, false}};
  for (const auto& c : cases) {
    std::string why;
    // The lookup is handed in as a function, so the rows need no change to the real environment.
    const auto user = FindInvokingUser(none, why, [&](const char* Name) -> const char* {
      return std::string(Name) == "SUDO_UID" ? c.Sudo : std::string(Name) == "PKEXEC_UID" ? c.Pkexec : nullptr;
    });
    ASSERT_EQ(user.has_value(), c.Found) << (c.Sudo ? c.Sudo : "-") << " " << (c.Pkexec ? c.Pkexec : "-");
    if (user) {
      EXPECT_EQ(user->Uid, nobody->pw_uid);
      EXPECT_EQ(user->Name, "nobody");
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

// The Gid and Groups lines of /proc/PID/status.
std::string GroupsOf(pid_t Pid) {
  // The kernel writes Gid before Groups, so the result begins with the Gid line; the caller's
  // check at position 0 depends on that.
  std::string out;
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(Pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) out += line + "\n";
  return out;
}

TEST_F(UpdaterSystemAdapterTest, StartsTheProgramAsTheSudoUserNeverAsRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a program for another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // A program of this test's own name that the other user may run.
  const std::string name = "updRun" + std::to_string(::getpid());
  const fs::path program = Dir / name;
  fs::copy_file(ULVO_TEST_SERVICE, program);
  // Others get execute on the folder, enough to pass through it to the program but not to list it.
  // Without it the other user could not reach the file.
  fs::permissions(Dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

  const char* before = std::getenv("SUDO_UID");
  // Copied because setenv may invalidate the pointer from getenv; afterwards before serves only to
  // tell set from unset.
  const std::string saved = before ? before : "";
  ::setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
  // The result is held until the variable is restored: an ASSERT at this point would return early
  // and leave SUDO_UID changed for later tests.
  const bool launched = System->LaunchAsInvokingUser(program.string());
  if (before) ::setenv("SUDO_UID", saved.c_str(), 1);
  else ::unsetenv("SUDO_UID");
  ASSERT_TRUE(launched);

  std::optional<TProcessEntry> started;
  // The launch returns no process id, so the program is looked for by its unique name, for about
  // 10 seconds at most.
  for (int i = 0; i < 500 && !started; ++i) {
    for (const auto& p : ListProcesses())
      if (p.ExeName == name) started = p;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Uid, uid);
  const std::string groups = GroupsOf(started->Pid);
  const std::string g = std::to_string(gid);
  // The line holds the real, effective, saved and file system group. All four must be the user's,
  // since a saved root group could be taken up again.
  EXPECT_EQ(groups.rfind("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n", 0), 0u) << groups;
  EXPECT_EQ(groups.find("\t0\n"), std::string::npos) << groups;  // root's group is not kept
  // The program is not a registered service, so TearDown would not find it and it has to be ended
  // here.
  EXPECT_TRUE(System->EndProcesses(name, 5000));
}

TEST(InvokingUser, NoInvokingUserStartsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "without root the updater's own user is the invoking one";
  // As root, without SUDO_UID or PKEXEC_UID and without a session on this machine's records,
  // nothing is started; with a session the program would be started for its user.
  const char* sudo = std::getenv("SUDO_UID");
  const char* pkexec = std::getenv("PKEXEC_UID");
  std::string why;
  // A variable that is set but empty counts as absent. The real session records are consulted too,
  // because the launch below would use them.
  if ((sudo && *sudo) || (pkexec && *pkexec) || FindInvokingUser(TConsoleSessionFinder{}, why))
    GTEST_SKIP() << "an invoking user exists here";
  testsupport::TempDir dir;
  const fs::path marker = dir / "started";
  auto system = MakeUpdaterSystem((dir / "state").string());
  EXPECT_FALSE(system->LaunchAsInvokingUser("/bin/touch"));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
