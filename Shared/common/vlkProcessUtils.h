// Acting on other programs and services of the machine around a backup: stop a service and
// wait until it has stopped, start one and wait until it runs, ask a program to close
// (SIGTERM), end it by force (SIGKILL), run a command and wait for it.
//
// Programs are found by the base name of their executable, compared without case for the
// ASCII letters only. Every signal goes through a pidfd after checking that the process id
// still names the program that was found. Every wait is bounded and sleeps between checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Processes.h"
#include "ServiceManager.h"

// A process could not be ended ("Cannot terminate the process") or the process list could
// not be read.
class EProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kErrCannotTerminate = "Cannot terminate the process";
inline constexpr const char* kErrCannotListProcesses = "Cannot read the process list";
// The close message of a window: sent to a program as SIGTERM.
inline constexpr uint32_t WM_CLOSE = 16;

// Some process of that name runs (for User: some process of that user; unset: any).
// Raises EProcessError when the process list cannot be read.
bool IsProcessRunning(const std::string& ExeName, const std::optional<TActingUser>& User = std::nullopt);

// Ends the process by force (SIGKILL). Raises EProcessError "Cannot terminate the process"
// when it is gone or its id now names another program, and EOSError (5, access denied) when
// User, or this process, may not end it. There is no attempt to gain more rights.
void KillProcess(pid_t ProcessId, const std::optional<TActingUser>& User = std::nullopt);
void KillProcess(const TProcessEntry& Process, const std::optional<TActingUser>& User = std::nullopt);

// Ends the processes of that name (all, or only the first in process-id order). True when
// the last one tried was ended; false when none matched or one could not be ended (the walk
// stops there).
bool TerminateProcessesByName(const std::string& ExeName, bool All,
                              const std::optional<TActingUser>& User = std::nullopt);

// Sends Msg to every process of that name (or the first): WM_CLOSE becomes SIGTERM, other
// messages have no meaning here and send nothing. Failures for one process are ignored.
// Processes that User may not signal are left alone.
void SendMessageToProcess(const std::string& ExeName, bool All, uint32_t Msg,
                          const std::optional<TActingUser>& User = std::nullopt);

struct TLaunchOptions {
  std::optional<TActingUser> User;                     // run under this account
  std::optional<std::chrono::milliseconds> Timeout;    // no limit when unset
  std::function<bool()> StopRequested;                 // checked while waiting
};

struct TLaunchResult {
  pid_t Pid = 0;                 // 0: it did not start
  uint32_t Error = 0;            // why it did not start (Windows code)
  std::string ErrorText;         // the same for a log line
  bool Ended = false;            // it ended by itself while waited for
  int ExitCode = -1;             // its exit code when Ended (128 + signal when killed)
  bool Killed = false;           // the wait was cut short (stop or time limit): it was ended
};

// Runs a command line (split as Windows splits one; no shell) and, when Wait, waits for its
// end. A program that cannot start gives 0 and never waits. Hidden has no meaning here.
pid_t LaunchProcess(const std::string& CommandLine, bool Wait, bool Hidden);
// The same with an account, a time limit and a stop check: a command still running when the
// wait is cut short is ended (SIGTERM to its process group, then SIGKILL after 5 s).
TLaunchResult LaunchProcess(const std::string& CommandLine, bool Wait, const TLaunchOptions& Options);

// ---- Services -------------------------------------------------------------------------------

// What the service waits read and how they sleep: a seam so the wait rules can be tested
// with a controlled clock.
struct TServiceWaitOps {
  std::function<bool(TServiceStatus&)> Query;  // false: the query failed
  std::function<void(uint32_t Ms)> Sleep;
  std::function<uint64_t()> NowMs;
};

// The manager's status of Name, a real sleep and the monotonic clock.
TServiceWaitOps RealWaitOps(TServiceManager& Manager, const std::string& Name);

// The longest wait for a service to reach the wanted state.
inline constexpr uint32_t kServiceWaitLimitMs = 60000;

// Waits from Status (the status read after the start or stop) until the state is Wanted:
// each round sleeps the service's wait hint (for a stop, 2000 ms instead of a hint above
// 5000; never less than 100 ms, never past the limit) and queries again. It ends when the
// query fails, the check point falls, the service settles in a state it cannot leave by
// itself (stopped while starting, running while stopping) or LimitMs pass. True when the
// last state read is Wanted.
bool WaitServiceState(TServiceWaitOps& Ops, TServiceStatus Status, uint32_t Wanted, uint32_t LimitMs = kServiceWaitLimitMs);

// Why a start waited for did not end running, read again into Status: the code the service
// stopped with, else 1053 (it did not run in time).
uint32_t StartFailureCode(TServiceManager& Manager, const std::string& Name, TServiceStatus& Status);

// Starts the service and waits until it runs; Machine must be empty (this machine). False on
// any failure or when it does not run within the limit.
bool StartServiceAndWait(const std::string& Machine, const std::string& ServiceName);
bool StartServiceAndWait(TServiceManager& Manager, const std::string& ServiceName,
                         uint32_t LimitMs = kServiceWaitLimitMs);
// Stops the service and waits until it has stopped; a service that is not running counts as
// stopped at once.
bool StopServiceAndWait(const std::string& Machine, const std::string& ServiceName);
bool StopServiceAndWait(TServiceManager& Manager, const std::string& ServiceName,
                        uint32_t LimitMs = kServiceWaitLimitMs);
