// Finding the active desktop session (login records, then the display sockets a user owns),
// the environment a program gets there, and the start of a program with a user's rights.
#include "ConsoleSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "TestAccount.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Leaves a socket file on disk: closing the descriptor does not remove it, and the finder needs
// only its type and owner. The ASSERTs leave this helper alone, not the calling test.
void MakeSocket(const fs::path& Path, const TUserAccount& Owner) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to keep one byte for the zero that strcpy adds after the path.
  ASSERT_LT(Path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, Path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Only root may give a file away; otherwise the socket stays with the current account, which is
  // then also the owner the tests pass.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Path.c_str(), Owner.Uid, Owner.Gid), 0);
  }
}

// Builds one login record. Starting from zeroed memory, the fields not set here have a known
// value.
utmp Record(short Type, const std::string& User, const std::string& Line, const std::string& Host, pid_t Pid,
            time_t When) {
  utmp r{};
  r.ut_type = Type;
  r.ut_pid = Pid;
  // utmp text fields need no final zero when full, so strncpy with the whole field size is right
  // here; it pads shorter texts with zeros.
  std::strncpy(r.ut_user, User.c_str(), sizeof r.ut_user);
  std::strncpy(r.ut_line, Line.c_str(), sizeof r.ut_line);
  std::strncpy(r.ut_host, Host.c_str(), sizeof r.ut_host);
  r.ut_tv.tv_sec = static_cast<int32_t>(When);
  return r;
}

void WriteRecords(const fs::path& Path, const std::vector<utmp>& Records) {
  // A utmp file is simply its structures one after the other, so the vector's memory is written as
  // it stands.
  WriteFile(Path, std::string_view(reinterpret_cast<const char*>(Records.data()), Records.size() * sizeof(utmp)));
}

// A process id that no longer runs.
pid_t DeadPid() {
  // The child leaves through _exit, which skips the exit handlers and buffered output inherited
  // from the test. Reaping it matters too: until then its process id would still exist as a
  // zombie.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Compares whole NAME=value entries, so a right name with a wrong value does not count.
bool Has(const std::vector<std::string>& Env, const std::string& Entry) {
  return std::find(Env.begin(), Env.end(), Entry) != Env.end();
}

class ConsoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In order: the login records, the folder of X display sockets and the parent of the users'
    // runtime folders. All lie in the temporary folder, so sessions open on the machine do not
    // affect the result.
    FFinder = {(FDir / "utmp").string(), (FDir / "x11").string(), (FDir / "run").string()};
    fs::create_directories(FDir / "x11");
    fs::create_directories(FDir / "run");
    // An account other than root owns the displays (root's own processes can only make
    // sockets of their own account when not root).
    FUser = ::geteuid() == 0 ? *FindUserAccount("daemon") : *CurrentUserAccount();
  }
  TempDir FDir;
  TConsoleSessionFinder FFinder;
  TUserAccount FUser;
};

TEST_F(ConsoleSessionTest, LoginRecordsNameTheNewestGraphicalLogin) {
  // The folders exist but are empty, and there is no login record file yet.
  EXPECT_FALSE(FFinder.Find().has_value()) << "no records, no display: no session";
  const time_t now = ::time(nullptr);
  const std::string me = CurrentUserAccount()->Name;
  // Two records qualify: daemon on :0, a minute old, and the current user, whose display :1 stands
  // in the host field because the line is tty7. The newer wins. The four unusable records dated
  // now + 5 would win on time alone, so each must be rejected for its own defect: dead process,
  // wrong type, malformed display, unknown account.
  WriteRecords(FDir / "utmp", {
                                  Record(USER_PROCESS, "root", "pts/0", "10.0.0.1", ::getpid(), now),  // a terminal
                                  Record(USER_PROCESS, "nobody", ":2", "", DeadPid(), now + 5),       // stale
                                  Record(DEAD_PROCESS, "nobody", ":3", "", ::getpid(), now + 5),
                                  Record(USER_PROCESS, "nobody", ":.", "", ::getpid(), now + 5),
                                  Record(USER_PROCESS, "no-such-account-x", ":4", "", ::getpid(), now + 5),
                                  Record(USER_PROCESS, "daemon", ":0", "", ::getpid(), now - 60),
                                  Record(USER_PROCESS, me, "tty7", ":1", ::getpid(), now),
                              });
  auto session = FFinder.Find();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->User.Name, me);
  EXPECT_EQ(session->Display, ":1");

  // The login records come before any display socket.
  MakeSocket(FDir / "x11" / "X5", FUser);
  session = FFinder.Find();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Display, ":1");
}

TEST_F(ConsoleSessionTest, DisplaySocketsTheUserOwns) {
  // An X server of root's names no user.
  if (::geteuid() == 0) {
    // Running as root, the current account is root itself. This X0 stays in place for the rest of
    // the test, where :1 is still expected.
    MakeSocket(FDir / "x11" / "X0", *CurrentUserAccount());
    EXPECT_FALSE(FFinder.Find().has_value());
  }
  WriteFile(FDir / "x11" / "X9", "");  // no socket
  // Two displays of one user: the expected answer is :1, and it must not depend on the order in
  // which the folder lists its entries.
  MakeSocket(FDir / "x11" / "X1", FUser);
  MakeSocket(FDir / "x11" / "X3", FUser);
  auto session = FFinder.Find();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->User.Uid, FUser.Uid);
  EXPECT_EQ(session->Display, ":1");
  // No runtime folder exists for this user yet, which must not prevent the session from being
  // found.
  EXPECT_TRUE(session->RuntimeFolder.empty());

  // With the user's runtime folder: Wayland, the session bus and the X authority file.
  const fs::path runtime = FDir / "run" / std::to_string(FUser.Uid);
  // Runtime folders are named after the user's numeric id, as under /run/user.
  fs::create_directories(runtime / "gdm");
  MakeSocket(runtime / "wayland-0", FUser);
  // Compositors keep a lock file beside their socket; it must not be taken for a second display.
  WriteFile(runtime / "wayland-0.lock", "");
  MakeSocket(runtime / "bus", FUser);
  WriteFile(runtime / "gdm" / "Xauthority", "");
  if (::geteuid() == 0) {
    // Made by root in this case, the folder is handed to the user, as a real runtime folder
    // belongs to its user.
    ASSERT_EQ(::chown(runtime.c_str(), FUser.Uid, FUser.Gid), 0);
  }
  session = FFinder.Find();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->RuntimeFolder, runtime.string());
  EXPECT_EQ(session->WaylandDisplay, "wayland-0");
  EXPECT_EQ(session->XAuthority, (runtime / "gdm" / "Xauthority").string());

  ::setenv("ULVO_SERVICE_ONLY", "secret", 1);
  // The marker variable exists in this process just around the call, so finding it in the result
  // would show that the caller's environment leaks into the user's program.
  const std::vector<std::string> env = FFinder.EnvironmentOf(*session);
  ::unsetenv("ULVO_SERVICE_ONLY");
  EXPECT_TRUE(Has(env, "DISPLAY=:1"));
  EXPECT_TRUE(Has(env, "USER=" + FUser.Name));
  EXPECT_TRUE(Has(env, "LOGNAME=" + FUser.Name));
  EXPECT_TRUE(Has(env, "HOME=" + FUser.Home));
  EXPECT_TRUE(Has(env, "XDG_RUNTIME_DIR=" + runtime.string()));
  EXPECT_TRUE(Has(env, "WAYLAND_DISPLAY=wayland-0"));
  // The bus address is derived from the socket named bus in the runtime folder.
  EXPECT_TRUE(Has(env, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string()));
  EXPECT_TRUE(Has(env, "XAUTHORITY=" + (runtime / "gdm" / "Xauthority").string()));
  for (const std::string& e : env) EXPECT_EQ(e.find("ULVO_SERVICE_ONLY"), std::string::npos) << e;

  // A Wayland compositor alone.
  fs::remove_all(FDir / "x11");
  // With the X socket folder gone altogether, the user can be found only through the runtime
  // folder, and Display stays empty.
  session = FFinder.Find();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->User.Uid, FUser.Uid);
  EXPECT_TRUE(session->Display.empty());
  EXPECT_EQ(session->WaylandDisplay, "wayland-0");
}

// Waits for a file the started program writes last (the bound is reached only on a hang).
std::string WaitForOutput(const fs::path& File) {
  // 3000 turns of 20 ms make about a minute; after that the caller gets an empty text, which its
  // comparison reports.
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(File)) {
      const std::string text = ReadFile(File);
      // The final newline marks a complete line; a file seen earlier is read again on the next
      // turn.
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Starts a shell for Account in a folder of its own and returns what it saw.
std::string LaunchShell(const TUserAccount& Account, const fs::path& Folder, bool& Started, std::string& Error) {
  // The folder is given to the account with mode 0700, so the shell can write its result there
  // only if it really has that account's rights.
  fs::create_directories(Folder);
  ::chown(Folder.c_str(), Account.Uid, Account.Gid);
  ::chmod(Folder.c_str(), 0700);
  TLaunchRequest request;
  request.User = Account;
  // The line is written under another name and then renamed in the same folder, so out never
  // appears half written. ${HOME:-none} prints none when HOME was not passed on.
  request.Arguments = {"/bin/sh", "-c",
                       "echo \"$(id -u) $(id -g) $(pwd) $ULVO_MARK ${HOME:-none} $(ls /proc/self/fd | wc -l)\" > out.tmp"
                       " && mv out.tmp out"};
  // The whole environment of the child. PATH is needed for id, ls, wc and mv; HOME is left out on
  // purpose, so that an inherited one would show.
  request.Environment = {"ULVO_MARK=marque", "PATH=/usr/bin:/bin"};
  request.WorkingFolder = Folder.string();
  Started = TUserProcessLauncher().Launch(request, Error);
  return Started ? WaitForOutput(Folder / "out") : std::string();
}

TEST(UserProcessLauncherTest, StartsWithTheUsersRightsAndTheGivenEnvironmentOnly) {
  // Opened to mode 0755 because the second account used below must pass through it to reach its
  // own working folder.
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const TUserAccount me = *CurrentUserAccount();
  bool started = false;
  std::string error;
  // The shell sees its own three standard descriptors and the one ls opens: nothing of ours.
  EXPECT_EQ(LaunchShell(me, dir / "moi", started, error),
            std::to_string(me.Uid) + " " + std::to_string(me.Gid) + " " + (dir / "moi").string() + " marque none 4\n")
      << error;

  testsupport::TestAccount account;
  if (::geteuid() != 0) {
    // Without root another account cannot be served.
    TUserAccount other = me;
    // Any user id other than ours will do: without root the launcher cannot switch to it and must
    // say so, naming root.
    other.Uid = me.Uid + 1;
    LaunchShell(other, dir / "autre", started, error);
    EXPECT_FALSE(started);
    EXPECT_NE(error.find("root"), std::string::npos) << error;
    // Skips only after the checks above have run, so a failure in them is still reported.
    GTEST_SKIP() << account.SkipReason();
  }
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const TUserAccount user = *FindUserAccount(account.Name());
  const std::string out = LaunchShell(user, dir / "user", started, error);
  EXPECT_TRUE(started) << error;
  // Same line as for our own account, with the other user's ids: the trailing 4 shows that no
  // descriptor of the test process reached the shell here either.
  EXPECT_EQ(out, std::to_string(user.Uid) + " " + std::to_string(user.Gid) + " " + (dir / "user").string() +
                     " marque none 4\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "user" / "out").c_str(), &st), 0);
  // The kernel sets a new file's owner from the writing process, a proof of the rights that does
  // not rely on what the shell printed.
  EXPECT_EQ(st.st_uid, user.Uid);
}

TEST(UserProcessLauncherTest, FailuresAreReportedNotIgnored) {
  TempDir dir;
  const TUserAccount me = *CurrentUserAccount();
  std::string error;
  // The working folder is valid and only the program is absent, so the error has to come from the
  // execution step.
  TLaunchRequest request{me, {(dir / "absent").string()}, {}, dir.str()};
  EXPECT_FALSE(TUserProcessLauncher().Launch(request, error));
  EXPECT_NE(error.find("exécution"), std::string::npos) << error;
  // Now the program exists and the folder does not, which isolates the other failure.
  request.Arguments = {"/bin/true"};
  request.WorkingFolder = (dir / "nowhere").string();
  EXPECT_FALSE(TUserProcessLauncher().Launch(request, error));
  EXPECT_NE(error.find("dossier de travail"), std::string::npos) << error;
  // The program is the first argument, so an empty list leaves nothing to start.
  request.Arguments.clear();
  EXPECT_FALSE(TUserProcessLauncher().Launch(request, error));
}

TEST(RunInConsoleSessionTest, OnlyAMissingProgramIsFalse) {
  TempDir dir;
  // Named for its first use: nothing exists at these paths until a login record is written further
  // down.
  TConsoleSessionFinder none{(dir / "utmp").string(), (dir / "x11").string(), (dir / "run").string()};
  // Stands in for the real launcher: it keeps each request for inspection and starts nothing.
  struct TRecorder : IConsoleLauncher {
    std::vector<TLaunchRequest> Requests;
    bool Result = true;
    bool Launch(const TLaunchRequest& Request, std::string& Error) override {
      Requests.push_back(Request);
      // Filled in even on success, so a log line that carries it must come from the returned
      // false.
      Error = "refusé";
      return Result;
    }
  } launcher;
  std::vector<std::string> log;
  auto Log = [&log](std::string_view Line) { log.emplace_back(Line); };
  const std::string program = (dir / "bin" / "ulvoMui").string();

  EXPECT_FALSE(RunInConsoleSession(program, {"-update"}, launcher, none, Log));
  fs::create_directories(dir / "bin" / "ulvoMui");  // a folder is no program
  EXPECT_FALSE(RunInConsoleSession(program, {"-update"}, launcher, none, Log));
  // With no program there is neither a launch nor a log line; the false result is the only sign.
  EXPECT_TRUE(launcher.Requests.empty());
  EXPECT_TRUE(log.empty());
  fs::remove(dir / "bin" / "ulvoMui");
  // An empty file without execute permission is enough here, since the recorder never runs it.
  WriteFile(program, "");

  // True although nothing was started: the missing session is told in the log, not in the result.
  EXPECT_TRUE(RunInConsoleSession(program, {"-update"}, launcher, none, Log));
  EXPECT_TRUE(launcher.Requests.empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Aucune session utilisateur active : " + program + " n'est pas démarré.");

  const std::string me = CurrentUserAccount()->Name;
  // Our own process id makes the record a live one, so the finder now has a session to offer.
  WriteRecords(dir / "utmp", {Record(USER_PROCESS, me, ":0", "", ::getpid(), ::time(nullptr))});
  launcher.Result = false;
  // A refused launch is also true, with the launcher's error in the log.
  EXPECT_TRUE(RunInConsoleSession(program, {"-update", "deux mots"}, launcher, none, Log));
  ASSERT_EQ(launcher.Requests.size(), 1u);
  // The program comes first, and the argument with a space stays a single entry, with no splitting
  // or quoting.
  EXPECT_EQ(launcher.Requests[0].Arguments, (std::vector<std::string>{program, "-update", "deux mots"}));
  // The program's own folder, with its trailing slash kept.
  EXPECT_EQ(launcher.Requests[0].WorkingFolder, (dir / "bin").string() + "/");
  EXPECT_EQ(launcher.Requests[0].User.Name, me);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "Démarrage de " + program + " pour " + me + " impossible : refusé");
}

}  // namespace
