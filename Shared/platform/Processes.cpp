#include "Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "WinError.h"

extern char** environ;

namespace {

int PidfdOpen(pid_t Pid) { return static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0)); }

std::string ReadSmallFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Fields of /proc/<pid>/stat after the command (which may hold blanks and parentheses).
bool ReadStat(pid_t Pid, char& State, uint64_t& StartTime, std::string& Comm) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  Comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  rest >> State;
  // Fields 4 to 21, then the start time (field 22).
  for (int i = 4; i <= 21; ++i)
    if (!(rest >> field)) return false;
  return static_cast<bool>(rest >> StartTime);
}

uid_t ReadRealUid(pid_t Pid) {
  std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
  return static_cast<uid_t>(-1);
}

std::string ExeBaseName(pid_t Pid, const std::string& Comm) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(Pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return Comm;
  std::string path(buf, static_cast<size_t>(n));
  // A replaced or deleted executable keeps its name with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<TActingUser> LookupActingUser(const std::string& Name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(Name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return TActingUser{found->pw_uid, found->pw_gid};
}

std::optional<TProcessEntry> ReadProcess(pid_t Pid) {
  char state = 0;
  uint64_t start = 0;
  std::string comm;
  if (!ReadStat(Pid, state, start, comm) || state == 'Z' || state == 'X') return std::nullopt;
  TProcessEntry e;
  e.Pid = Pid;
  e.StartTime = start;
  e.Uid = ReadRealUid(Pid);
  e.ExeName = ExeBaseName(Pid, comm);
  return e;
}

std::vector<TProcessEntry> ListProcesses() {
  DIR* d = ::opendir("/proc");
  if (!d) RaiseOSErrorFromErrno(errno);
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  std::vector<TProcessEntry> out;
  for (pid_t pid : pids)
    if (auto entry = ReadProcess(pid)) out.push_back(std::move(*entry));
  return out;
}

bool SameProgramName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

uint32_t SignalProcess(const TProcessEntry& Entry, int Signal) {
  const int fd = PidfdOpen(Entry.Pid);
  if (fd < 0) return errno == ESRCH ? winerr::ERROR_INVALID_PARAMETER : WinErrorFromErrno(errno);
  // The pidfd pins the process: once it is open, the checks below cannot be fooled by a
  // reused id.
  const auto now = ReadProcess(Entry.Pid);
  uint32_t result = 0;
  if (!now || now->StartTime != Entry.StartTime || now->ExeName != Entry.ExeName) {
    result = winerr::ERROR_INVALID_PARAMETER;
  } else if (::syscall(SYS_pidfd_send_signal, fd, Signal, nullptr, 0) != 0) {
    result = errno == ESRCH ? winerr::ERROR_INVALID_PARAMETER : WinErrorFromErrno(errno);
  }
  ::close(fd);
  return result;
}

bool WaitProcessEnd(const TProcessEntry& Entry, std::chrono::milliseconds Timeout) {
  const int fd = PidfdOpen(Entry.Pid);
  if (fd < 0) return true;
  const auto now = ReadProcess(Entry.Pid);
  if (!now || now->StartTime != Entry.StartTime) {
    ::close(fd);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) {
      ended = true;
      break;
    }
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  ::close(fd);
  // A process that is not our child is readable once it is a zombie: that counts as ended.
  return ended || !ReadProcess(Entry.Pid);
}

bool MaySignal(const std::optional<TActingUser>& User, uid_t Owner) {
  if (!User) return true;  // the kernel decides for this process's own rights
  return User->Uid == 0 || User->Uid == Owner;
}

namespace {

// What the child processes tell the caller through the pipe, one whole record per write (a
// pipe keeps such small writes whole, whichever process writes first): an exec failure
// {errno, 0}, or the detached program's id {0, pid}.
struct TSpawnReport {
  int32_t Err;
  int32_t Pid;
};

// Marks every descriptor from 3 up to be closed by the exec, so that the program gets its
// standard streams and nothing else of the caller's: a descriptor the caller inherited (the
// write end of a pipe someone waits on, a lock) would otherwise live as long as the program
// and whatever it starts in turn. MaxFd bounds the walk where the kernel lacks close_range.
// Async-signal-safe.
void CloseOthersOnExec(int MaxFd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < MaxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void ChildExec(const std::vector<char*>& Argv, const std::vector<char*>& Env, const TSpawnOptions& Options,
                            const char* Home, int ErrorPipe, int MaxFd) {
  auto fail = [&](int Err) {
    const TSpawnReport report{Err, 0};
    (void)!::write(ErrorPipe, &report, sizeof report);
    ::_exit(127);
  };
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  if (Options.Detach) {
    if (::setsid() < 0) fail(errno);
  } else if (Options.NewProcessGroup) {
    if (::setpgid(0, 0) != 0) fail(errno);
  }
  if (Options.NullStdio) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  if (Options.User && !(Options.User->Uid == ::geteuid() && Options.User->Gid == ::getegid())) {
    // The account's primary group only: the caller's supplementary groups must not leak.
    const gid_t gid = Options.User->Gid;
    if (::setgroups(1, &gid) != 0) fail(errno);
    if (::setgid(gid) != 0) fail(errno);
    if (::setuid(Options.User->Uid) != 0) fail(errno);
  }
  const char* folder = !Options.WorkingFolder.empty() ? Options.WorkingFolder.c_str() : Home;
  if (folder && ::chdir(folder) != 0) {
    if (!Options.WorkingFolder.empty()) fail(errno);
    if (::chdir("/") != 0) fail(errno);
  }
  CloseOthersOnExec(MaxFd);
  ::execvpe(Argv[0], Argv.data(), Env.data());
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> LoginEnvironment(const std::string& Name, const std::string& Home, const std::string& Shell) {
  std::vector<std::string> env = {
      "HOME=" + (Home.empty() ? std::string("/") : Home),
      "USER=" + Name,
      "LOGNAME=" + Name,
      "SHELL=" + (Shell.empty() ? std::string("/bin/sh") : Shell),
      std::string("PATH=") + kLoginPath,
  };
  const char* lang = std::getenv("LANG");
  env.push_back(std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8"));
  return env;
}

TSpawnResult SpawnProcess(const std::vector<std::string>& ArgvText, const TSpawnOptions& Options) {
  TSpawnResult result;
  if (ArgvText.empty() || ArgvText[0].empty()) {
    result.Errno = ENOENT;
    result.Error = winerr::ERROR_FILE_NOT_FOUND;
    return result;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> envText;
  std::string home;
  if (Options.User) {
    // The environment of a login of that account, not the caller's (a root service's PATH and
    // its manager's variables are none of the user's business).
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(Options.User->Uid, &pw, buf.data(), buf.size(), &found) == 0 && found) home = found->pw_dir;
    envText = LoginEnvironment(found ? found->pw_name : std::to_string(Options.User->Uid), home,
                               found && found->pw_shell ? found->pw_shell : "");
  } else if (!Options.CleanEnvironment) {
    for (char** e = environ; e && *e; ++e) envText.emplace_back(*e);
  }
  for (const auto& o : Options.ExtraEnvironment) {
    const std::string name = o.substr(0, o.find('='));
    std::erase_if(envText, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    envText.push_back(o);
  }
  std::vector<char*> argv, env;
  for (const auto& a : ArgvText) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const char* homePtr = (Options.User && !home.empty()) ? home.c_str() : nullptr;

  rlimit files {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                        : 1 << 20;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.Errno = errno;
    result.Error = WinErrorFromErrno(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.Errno = errno;
    result.Error = WinErrorFromErrno(errno);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return result;
  }
  if (pid == 0) {
    ::close(errPipe[0]);
    if (!Options.Detach) ChildExec(argv, env, Options, homePtr, errPipe[1], maxFd);
    // Detached: a middle process reports the grandchild's id and leaves at once, so the
    // program is reparented and never becomes the caller's zombie.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const TSpawnReport report{errno, 0};
      (void)!::write(errPipe[1], &report, sizeof report);
      ::_exit(127);
    }
    if (grandchild == 0) ChildExec(argv, env, Options, homePtr, errPipe[1], maxFd);
    const TSpawnReport report{0, grandchild};
    (void)!::write(errPipe[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(errPipe[1]);
  pid_t started = Options.Detach ? 0 : pid;
  int err = 0;
  if (Options.Detach) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Records until every writer has gone (exec or exit closes their end).
  for (;;) {
    TSpawnReport report{};
    ssize_t n;
    do n = ::read(errPipe[0], &report, sizeof report);
    while (n < 0 && errno == EINTR);
    if (n != sizeof report) break;
    if (report.Err != 0) err = report.Err;
    else if (report.Pid > 0) started = report.Pid;
  }
  if (err == 0 && started <= 0) err = ECHILD;
  if (err != 0 && !Options.Detach) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(errPipe[0]);
  if (err != 0) {
    result.Errno = err;
    result.Error = WinErrorFromErrno(err);
    return result;
  }
  result.Pid = started;
  return result;
}

std::optional<int> WaitChild(pid_t Pid, std::optional<std::chrono::milliseconds> Timeout,
                             const std::function<bool()>& StopRequested) {
  const int fd = PidfdOpen(Pid);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(Pid, &status, WNOHANG);
    if (r == Pid) {
      if (fd >= 0) ::close(fd);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    if (StopRequested && StopRequested()) break;
    int slice = 200;
    if (Timeout) {
      const auto left = *Timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) break;
      slice = static_cast<int>(std::min<int64_t>(slice, left.count()));
    }
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::usleep(static_cast<useconds_t>(slice) * 1000);
    }
  }
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

std::vector<std::string> SplitCommandLine(const std::string& Line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = Line.size();
  while (i < n) {
    while (i < n && (Line[i] == ' ' || Line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (Line[i] != ' ' && Line[i] != '\t'))) {
      if (Line[i] == '\\') {
        size_t run = 0;
        while (i < n && Line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < n && Line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
      } else if (Line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg += Line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}
