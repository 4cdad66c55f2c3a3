// Processes of this machine: the /proc walk by executable base name, signals through a pidfd
// after re-checking that the id still names the same program, and spawning with an argument
// vector (no shell), optionally under another account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The account whose rights an action runs with. Unset (std::nullopt where it is taken)
// means the rights of this process.
struct TActingUser {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The account of a user name (nullopt when there is no such account).
std::optional<TActingUser> LookupActingUser(const std::string& Name);

struct TProcessEntry {
  pid_t Pid = 0;
  std::string ExeName;       // base name of the executable ("ulvoSvc")
  uid_t Uid = 0;             // real user id
  uint64_t StartTime = 0;    // clock ticks after boot; tells a reused id from the process
};

// Every process of the machine in /proc order (ascending ids), zombies left out. Processes
// whose executable cannot be read (kernel threads, other users' processes without the right
// to see their executable) get the name of their command ("comm"). Raises EOSError when /proc
// cannot be read.
std::vector<TProcessEntry> ListProcesses();
// One process, read again (nullopt when it has ended or is a zombie).
std::optional<TProcessEntry> ReadProcess(pid_t Pid);

// Names compared as the system compares program names: ASCII letters without case, every
// other byte exactly.
bool SameProgramName(const std::string& A, const std::string& B);

// Sends Signal to the process Entry describes, through a pidfd taken after checking that the
// id still names the same program started at the same time. Returns 0, or the Windows code
// of the failure (ERROR_INVALID_PARAMETER when the process is gone or the id was reused,
// ERROR_ACCESS_DENIED when not permitted).
uint32_t SignalProcess(const TProcessEntry& Entry, int Signal);

// Waits until the process ends or Timeout passes, without spinning (pidfd poll). True when
// it has ended (or was already gone).
bool WaitProcessEnd(const TProcessEntry& Entry, std::chrono::milliseconds Timeout);

// Whether User may signal a process of Owner: the same rule as kill(2) for an unprivileged
// sender (root may signal anything).
bool MaySignal(const std::optional<TActingUser>& User, uid_t Owner);

// The PATH of a login: the system's standard one.
inline constexpr const char* kLoginPath = "/usr/local/bin:/usr/bin:/bin";
// The environment of a login of an account: HOME (its home, "/" when it has none), USER,
// LOGNAME, SHELL (its shell, /bin/sh when it has none), the standard PATH and LANG (the
// caller's, C.UTF-8 when it has none).
std::vector<std::string> LoginEnvironment(const std::string& Name, const std::string& Home, const std::string& Shell);

struct TSpawnOptions {
  // Run under this account: its groups, and the environment of a login of it
  // (LoginEnvironment) instead of the caller's.
  std::optional<TActingUser> User;
  bool NewProcessGroup = true;
  bool Detach = false;              // its own session, not a child of the caller
  std::string WorkingFolder;        // empty: the caller's (or the account's home under User)
  std::vector<std::string> ExtraEnvironment;  // "NAME=value" added to (or replacing) the above
  bool CleanEnvironment = false;    // without User: nothing of the caller's, ExtraEnvironment only
  bool NullStdio = false;           // standard streams on /dev/null
};

struct TSpawnResult {
  pid_t Pid = 0;          // 0 when the program did not start
  uint32_t Error = 0;     // Windows code when it did not start
  int Errno = 0;
};

// Starts Argv[0] (searched in PATH when it has no "/") with the arguments, reporting a
// failed exec (missing program, no right, refused account change) instead of a child that
// dies. A detached process is reparented away from the caller and is never its child. Of the
// caller's descriptors the program gets the standard streams (0, 1, 2) only.
TSpawnResult SpawnProcess(const std::vector<std::string>& Argv, const TSpawnOptions& Options);

// Waits for a child of this process, at most Timeout (nullopt: no limit) and while
// StopRequested answers false (checked about every 200 ms). Returns the wait status, or
// nullopt when the wait ended without the child ending (the child is left running).
std::optional<int> WaitChild(pid_t Pid, std::optional<std::chrono::milliseconds> Timeout,
                             const std::function<bool()>& StopRequested = {});

// A command line split as Windows splits one: blanks separate arguments, double quotes group
// (and are removed), a backslash run before a quote is halved ("\"" gives a quote).
std::vector<std::string> SplitCommandLine(const std::string& CommandLine);
