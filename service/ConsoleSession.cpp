/*
 * Finds the desktop session a user has open on this machine and starts a program inside it on
 * behalf of a service. RunInConsoleSession drives the path: the finder picks a session from login
 * records, X sockets or Wayland sockets, in that order, then turns it into an environment, and the
 * launcher forks, takes the user's account and executes the program. The launcher reports back
 * through a pipe, so a failure in the new process still reaches the caller as text. Switching to
 * another account needs root.
 */
#include "ConsoleSession.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Paths.h"
#include "WinError.h"

extern char** environ;

namespace {

// lstat does not follow links, so a link to a socket is refused; a missing path is simply false.
bool IsSocketOwnedBy(const std::string& Path, uid_t Uid) {
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == Uid;
}

// Unlike the two ownership checks around it, this follows links: a link to a regular file counts.
bool IsRegularFile(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolderOwnedBy(const std::string& Path, uid_t Uid) {
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == Uid;
}

// ":0" or ":1.0": an X display (a login record's line or host).
bool IsXDisplay(std::string_view Text) {
  // The length test comes first because Text[1] is read next: ":" alone fails here, and so does
  // "tty2".
  if (Text.size() < 2 || Text[0] != ':' || Text[1] < '0' || Text[1] > '9') return false;
  for (char c : Text.substr(1))
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

// A login record's text fields have no terminating zero when full, so the length is bounded by the
// field's size.
std::string FixedText(const char* Field, size_t Size) { return std::string(Field, ::strnlen(Field, Size)); }

std::optional<TUserAccount> AccountOfUid(uid_t Uid) {
  struct passwd pw {}, *found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result for an unknown uid, hence both tests.
  if (::getpwuid_r(Uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return FindUserAccount(found->pw_name);
}

std::string ShellOf(const TUserAccount& User) {
  struct passwd pw {}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(User.Uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_shell ||
      !*found->pw_shell)
    return "/bin/sh";
  // pw_shell points into buf; the returned string copies it before buf is released.
  return found->pw_shell;
}

// The first Wayland socket of the user's runtime folder.
std::string WaylandSocketOf(const std::string& RuntimeFolder, uid_t Uid) {
  if (RuntimeFolder.empty()) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(RuntimeFolder.c_str()), ::closedir);
  if (!dir) return {};
  std::string best;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.rfind("wayland-", 0) != 0 || name.find('.') != std::string::npos) continue;  // not ".lock"
    if (!IsSocketOwnedBy(RuntimeFolder + "/" + name, Uid)) continue;
    // readdir gives no useful order, so the smallest name wins. The comparison is textual:
    // "wayland-10" comes before "wayland-2".
    if (best.empty() || name < best) best = name;
  }
  return best;
}

}  // namespace

// Tries the three sources in turn and returns at the first that yields a session with a known
// account; a source that is missing or yields nothing falls through to the next.
std::optional<TDesktopSession> TConsoleSessionFinder::Find() const {
  std::optional<TDesktopSession> found;
  auto complete = [this](TDesktopSession S) {
    const std::string runtime = ExcludeTrailingPathDelimiter(RuntimeRoot) + "/" + std::to_string(S.User.Uid);
    // RuntimeFolder stays empty unless the folder belongs to the user; the Wayland lookup then
    // returns empty too, and EnvironmentOf leaves out the variables that depend on it.
    if (IsFolderOwnedBy(runtime, S.User.Uid)) S.RuntimeFolder = runtime;
    if (S.WaylandDisplay.empty()) S.WaylandDisplay = WaylandSocketOf(S.RuntimeFolder, S.User.Uid);
    if (!S.Display.empty()) {
      // The display manager's authority file is tried before the one in the home folder; if
      // neither exists, XAuthority stays empty.
      for (const std::string& candidate : {S.RuntimeFolder.empty() ? std::string() : S.RuntimeFolder + "/gdm/Xauthority",
                                           S.User.Home.empty() ? std::string() : S.User.Home + "/.Xauthority"})
        if (!candidate.empty() && IsRegularFile(candidate)) {
          S.XAuthority = candidate;
          break;
        }
    }
    return S;
  };

  // Login records: the newest login on an X display whose process still runs.
  if (FILE* f = std::fopen(LoginRecords.c_str(), "rbe")) {
    struct utmp record {};
    int64_t newest = -1;
    TDesktopSession best;
    while (std::fread(&record, sizeof record, 1, f) == 1) {
      if (record.ut_type != USER_PROCESS) continue;
      std::string display = FixedText(record.ut_line, sizeof record.ut_line);
      // The display may be in either field: a line of "tty2" with a host of ":0" gives ":0".
      if (!IsXDisplay(display)) display = FixedText(record.ut_host, sizeof record.ut_host);
      if (!IsXDisplay(display)) continue;
      // Signal 0 only tests for existence. EPERM means the process exists under another account,
      // so only ESRCH drops the record; a pid of 0 or less would address process groups.
      if (record.ut_pid <= 0 || (::kill(record.ut_pid, 0) != 0 && errno == ESRCH)) continue;  // a stale record
      const auto account = FindUserAccount(FixedText(record.ut_user, sizeof record.ut_user));
      if (!account) continue;
      const int64_t when = static_cast<int64_t>(record.ut_tv.tv_sec) * 1000000 + record.ut_tv.tv_usec;
      // Compared after the account lookup, so a record of an unknown account cannot displace a
      // usable one. On equal times the first read stays.
      if (when <= newest) continue;
      newest = when;
      best = TDesktopSession{*account, display, {}, {}, {}};
    }
    std::fclose(f);
    if (newest >= 0) return complete(best);
  }

  // An X server run by the user (rootless): its socket "X<n>" belongs to the user.
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(X11SocketFolder.c_str()), ::closedir); dir) {
    long lowest = -1;
    TDesktopSession best;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      // "X0" is accepted as display ":0"; a name with a dot, which IsXDisplay alone would allow,
      // is skipped.
      if (name.size() < 2 || name[0] != 'X' || !IsXDisplay(":" + name.substr(1)) ||
          name.find('.') != std::string::npos)
        continue;
      struct stat st {};
      const std::string path = ExcludeTrailingPathDelimiter(X11SocketFolder) + "/" + name;
      // A socket owned by root does not tell which user is at the screen, so it is passed over.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid == 0) continue;
      const long number = std::strtol(name.c_str() + 1, nullptr, 10);
      // Numbers are compared, not names: X2 is preferred to X10.
      if (lowest >= 0 && number >= lowest) continue;
      const auto account = AccountOfUid(st.st_uid);
      if (!account) continue;
      lowest = number;
      best = TDesktopSession{*account, ":" + name.substr(1), {}, {}, {}};
    }
    if (lowest >= 0) return complete(best);
  }

  // A Wayland compositor alone: a "wayland-<n>" socket in a user's runtime folder.
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(RuntimeRoot.c_str()), ::closedir); dir) {
    long lowestUid = -1;
    TDesktopSession best;
    while (const dirent* e = ::readdir(dir.get())) {
      char* end = nullptr;
      const long uid = std::strtol(e->d_name, &end, 10);
      // The whole name must be a positive number: ".", "1000x" and root's "0" are skipped.
      if (end == e->d_name || *end || uid <= 0) continue;
      const std::string runtime = ExcludeTrailingPathDelimiter(RuntimeRoot) + "/" + e->d_name;
      if (!IsFolderOwnedBy(runtime, static_cast<uid_t>(uid))) continue;
      const std::string socket = WaylandSocketOf(runtime, static_cast<uid_t>(uid));
      if (socket.empty() || (lowestUid >= 0 && uid >= lowestUid)) continue;
      const auto account = AccountOfUid(static_cast<uid_t>(uid));
      if (!account) continue;
      lowestUid = uid;
      best = TDesktopSession{*account, {}, socket, {}, {}};
    }
    if (lowestUid >= 0) return complete(best);
  }
  return found;
}

// Builds the environment from scratch instead of passing on the service's own; LANG is the one
// variable taken over.
std::vector<std::string> TConsoleSessionFinder::EnvironmentOf(const TDesktopSession& Session) const {
  std::vector<std::string> env = {
      "HOME=" + (Session.User.Home.empty() ? std::string("/") : Session.User.Home),
      "USER=" + Session.User.Name,
      "LOGNAME=" + Session.User.Name,
      "SHELL=" + ShellOf(Session.User),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  if (const char* lang = std::getenv("LANG"); lang && *lang) env.push_back(std::string("LANG=") + lang);
  if (!Session.Display.empty()) env.push_back("DISPLAY=" + Session.Display);
  if (!Session.XAuthority.empty()) env.push_back("XAUTHORITY=" + Session.XAuthority);
  if (!Session.RuntimeFolder.empty()) {
    env.push_back("XDG_RUNTIME_DIR=" + Session.RuntimeFolder);
    // The Wayland name is relative to XDG_RUNTIME_DIR, so it is set only together with it.
    if (!Session.WaylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + Session.WaylandDisplay);
    if (IsSocketOwnedBy(Session.RuntimeFolder + "/bus", Session.User.Uid))
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + Session.RuntimeFolder + "/bus");
  }
  return env;
}

// Returns true once the program has been executed, without waiting for it to end; otherwise Error
// holds the reason. Arguments[0] must be the program's path, as execve does not search PATH.
bool TUserProcessLauncher::Launch(const TLaunchRequest& Request, std::string& Error) {
  if (Request.Arguments.empty()) {
    Error = "aucun programme";
    return false;
  }
  const bool root = ::geteuid() == 0;
  if (!root && Request.User.Uid != ::getuid()) {
    Error = "un programme ne peut être démarré pour " + Request.User.Name + " qu'avec les droits de root";
    return false;
  }
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<gid_t> groups(64);
  if (root) {
    int count = static_cast<int>(groups.size());
    // When the array is too small, the call fails and sets count to the size needed: a user in 70
    // groups fails at 64, then succeeds at 70. If the second call fails too, only the primary
    // group is kept.
    if (::getgrouplist(Request.User.Name.c_str(), Request.User.Gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(Request.User.Name.c_str(), Request.User.Gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(Request.User.Gid);
  }
  // The pointers refer to the strings of args and env, which must stay unchanged until the fork.
  std::vector<char*> argv, envp;
  std::vector<std::string> args = Request.Arguments, env = Request.Environment;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string folder = Request.WorkingFolder.empty() ? std::string("/") : Request.WorkingFolder;

  // Close-on-exec makes the pipe tell the outcome: a successful exec closes the write end and the
  // parent reads end of file, while a failure writes a report first.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Error = std::string("pipe : ") + ErrnoMessage(errno);
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    Error = std::string("fork : ") + ErrnoMessage(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    // The intermediate child leaves the program to init, so the service keeps no zombie.
    ::close(fds[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    // Exits at once so that the parent's waitpid returns quickly; code 1 tells it that the second
    // fork failed.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    auto fail = [&](int Step) {
      const int report[2] = {Step, errno};
      [[maybe_unused]] ssize_t w = ::write(fds[1], report, sizeof report);
      ::_exit(127);
    };
    if (root) {
      // The groups must change before the uid: once the uid is the user's, the process may no
      // longer change them.
      if (::setgroups(groups.size(), groups.data()) != 0) fail(1);
      if (::setresgid(Request.User.Gid, Request.User.Gid, Request.User.Gid) != 0) fail(1);
      if (::setresuid(Request.User.Uid, Request.User.Uid, Request.User.Uid) != 0) fail(1);
    }
    if (::chdir(folder.c_str()) != 0) fail(2);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(3);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(null, fd) < 0) fail(3);
    if (null > 2) ::close(null);
    // No descriptor of the service reaches the program (the report pipe closes at exec).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A blocked signal mask and ignored signals survive execve, so both are reset for the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    fail(4);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Blocks until the program's exec or its failure; the parent's own write end had to be closed
  // first, or end of file would never come.
  int report[2] = {0, 0};
  ssize_t got;
  do got = ::read(fds[0], report, sizeof report);
  while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Error = "fork du programme impossible";
    return false;
  }
  // A full report means a step failed: {2, ENOENT} names the working folder followed by the
  // system's message.
  if (got == static_cast<ssize_t>(sizeof report)) {
    static const char* const steps[] = {"", "changement de compte", "dossier de travail", "/dev/null", "exécution"};
    Error = std::string(steps[report[0] >= 1 && report[0] <= 4 ? report[0] : 4]) + " : " + ErrnoMessage(report[1]);
    return false;
  }
  return true;
}

// False means only that ProgramPath is not a regular file. Having no session or failing to launch
// still returns true and is just logged, so callers cannot take true as proof that the program
// started.
bool RunInConsoleSession(const std::string& ProgramPath, const std::vector<std::string>& Arguments,
                         IConsoleLauncher& Launcher, const TConsoleSessionFinder& Finder, const TServiceLog& Log) {
  if (!IsRegularFile(ProgramPath)) return false;
  auto log = [&Log](const std::string& Line) {
    if (Log) Log(Line);
  };
  const std::optional<TDesktopSession> session = Finder.Find();
  if (!session) {
    log("Aucune session utilisateur active : " + ProgramPath + " n'est pas démarré.");
    return true;
  }
  TLaunchRequest request;
  request.User = session->User;
  request.Arguments.push_back(ProgramPath);
  request.Arguments.insert(request.Arguments.end(), Arguments.begin(), Arguments.end());
  request.Environment = Finder.EnvironmentOf(*session);
  request.WorkingFolder = ExtractFilePath(ProgramPath);
  std::string error;
  if (!Launcher.Launch(request, error))
    log("Démarrage de " + ProgramPath + " pour " + session->User.Name + " impossible : " + error);
  return true;
}
