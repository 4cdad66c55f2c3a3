/*
 * Finds processes by executable name and signals them, launches command lines, and drives services
 * to a wanted state by polling. The name-based calls start from Matches, which takes a fresh
 * process list each time, and their signals leave through SignalProcess after a MaySignal check. A
 * launched command gets its own process group, so that a wait cut short can end the whole group.
 * The service calls send one request, read the status, and hand it to WaitServiceState, which sees
 * the manager and the clock only through the callbacks in TServiceWaitOps.
 */
#include "vlkProcessUtils.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "WinError.h"

namespace {

// Turns a failure of the listing into EProcessError with a fixed text, so callers meet one
// exception type; the original message is dropped.
std::vector<TProcessEntry> ProcessList() {
  try {
    return ListProcesses();
  } catch (const std::exception&) {
    throw EProcessError(kErrCannotListProcesses);
  }
}

// Leaves out the calling process, so ending programs by name cannot end the caller, and asking
// whether a program runs means another instance of it.
std::vector<TProcessEntry> Matches(const std::string& ExeName) {
  std::vector<TProcessEntry> out;
  const pid_t self = ::getpid();
  for (auto& p : ProcessList())
    if (p.Pid != self && SameProgramName(p.ExeName, ExeName)) out.push_back(std::move(p));
  return out;
}

}  // namespace

bool IsProcessRunning(const std::string& ExeName, const std::optional<TActingUser>& User) {
  // An unset User or uid 0 accepts a process of any owner; another user matches only their own.
  for (const auto& p : Matches(ExeName))
    if (!User || User->Uid == 0 || p.Uid == User->Uid) return true;
  return false;
}

void KillProcess(const TProcessEntry& Process, const std::optional<TActingUser>& User) {
  // SignalProcess is not told about User, so the check on the acting user's rights has to happen
  // here, before the signal.
  if (!MaySignal(User, Process.Uid)) throw EOSError(winerr::ERROR_ACCESS_DENIED);
  const uint32_t err = SignalProcess(Process, SIGKILL);
  if (err == winerr::ERROR_ACCESS_DENIED) throw EOSError(err);
  if (err != 0) throw EProcessError(kErrCannotTerminate);
}

void KillProcess(pid_t ProcessId, const std::optional<TActingUser>& User) {
  // Reading the entry first lets the id form share the checks of the other overload; an id that
  // cannot be read is reported like a failed kill.
  const auto p = ReadProcess(ProcessId);
  if (!p) throw EProcessError(kErrCannotTerminate);
  KillProcess(*p, User);
}

bool TerminateProcessesByName(const std::string& ExeName, bool All, const std::optional<TActingUser>& User) {
  bool result = false;
  for (const auto& p : Matches(ExeName)) {
    // With three matches and the second one refusing, the first is already gone, the third is
    // untouched and the result is false. A failure to list the processes arises outside this try
    // and reaches the caller.
    try {
      KillProcess(p, User);
      result = true;
      if (!All) break;
    } catch (const std::exception&) {
      return false;
    }
  }
  return result;
}

void SendMessageToProcess(const std::string& ExeName, bool All, uint32_t Msg, const std::optional<TActingUser>& User) {
  if (Msg != WM_CLOSE) return;
  for (const auto& p : Matches(ExeName)) {
    if (MaySignal(User, p.Uid)) (void)SignalProcess(p, SIGTERM);
    if (!All) break;
  }
}

TLaunchResult LaunchProcess(const std::string& CommandLine, bool Wait, const TLaunchOptions& Options) {
  TLaunchResult result;
  const std::vector<std::string> argv = SplitCommandLine(CommandLine);
  TSpawnOptions spawn;
  spawn.User = Options.User;
  // The child leads its own group, so its process id is also the group id that the negative ids in
  // the kill calls below rely on.
  spawn.NewProcessGroup = true;
  const TSpawnResult started = SpawnProcess(argv, spawn);
  if (!started.Pid) {
    // The fallbacks make sure a failed start carries a nonzero Error and a text even when the
    // spawn gave no code.
    result.Error = started.Error ? started.Error : winerr::ERROR_FILE_NOT_FOUND;
    result.ErrorText = ErrnoMessage(started.Errno ? started.Errno : ENOENT);
    return result;
  }
  result.Pid = started.Pid;
  std::optional<int> status;
  // The detached thread may outlive this call, so it captures the process id by value. The result
  // then has Pid set while Ended and Killed stay false.
  if (!Wait) {
    // Not waited for: a thread of its own reaps it so that it leaves no zombie.
    std::thread([pid = started.Pid] { (void)WaitChild(pid, std::nullopt); }).detach();
    return result;
  }
  status = WaitChild(started.Pid, Options.Timeout, Options.StopRequested);
  if (!status) {
    // Cut short: the command and whatever it started in its group are ended.
    result.Killed = true;
    ::kill(-started.Pid, SIGTERM);
    // The group gets five seconds to react to SIGTERM. Even if the command exits in that time, the
    // result stays Killed, with Ended false and ExitCode -1.
    status = WaitChild(started.Pid, std::chrono::milliseconds(5000));
    if (!status) {
      ::kill(-started.Pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait has no limit; it is still needed to reap
      // the child.
      status = WaitChild(started.Pid, std::nullopt);
    }
    return result;
  }
  result.Ended = true;
  // An exit with code 3 gives 3; an end by signal 9 gives 137.
  result.ExitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return result;
}

pid_t LaunchProcess(const std::string& CommandLine, bool Wait, bool /*Hidden*/) {
  return LaunchProcess(CommandLine, Wait, TLaunchOptions{}).Pid;
}

bool WaitServiceState(TServiceWaitOps& Ops, TServiceStatus Status, uint32_t Wanted, uint32_t LimitMs) {
  const uint64_t start = Ops.NowMs();
  while (Status.CurrentState != Wanted) {
    // A state the service does not leave without another control: the answer is known.
    if (Wanted == svc::SERVICE_RUNNING && Status.CurrentState == svc::SERVICE_STOPPED) break;
    if (Wanted == svc::SERVICE_STOPPED && Status.CurrentState == svc::SERVICE_RUNNING) break;
    // Time is measured from the start of the wait, so slow queries count against the limit as well
    // as the sleeps.
    const uint64_t spent = Ops.NowMs() - start;
    if (spent >= LimitMs) break;
    const uint32_t checkPoint = Status.CheckPoint;
    uint32_t sleep = Status.WaitHint;
    // A hint of 30000 becomes 2000 for a stop but 10000 for a start; a hint of 0 becomes 100 for
    // both.
    if (Wanted == svc::SERVICE_STOPPED && sleep > 5000) sleep = 2000;
    sleep = std::clamp<uint32_t>(sleep, 100, 10000);
    // This comes after the clamp so that the limit wins over the 100 ms floor: with 59950 of 60000
    // ms spent, the sleep is 50.
    sleep = static_cast<uint32_t>(std::min<uint64_t>(sleep, LimitMs - spent));
    Ops.Sleep(sleep);
    if (!Ops.Query(Status)) break;
    // An unchanged check point keeps the loop going. A drop also occurs when a service finishes
    // and resets it, say from 3 to 0, so success is decided by the state compared below and not by
    // how the loop ended.
    if (Status.CheckPoint < checkPoint) break;
  }
  return Status.CurrentState == Wanted;
}

TServiceWaitOps RealWaitOps(TServiceManager& Manager, const std::string& Name) {
  TServiceWaitOps ops;
  // Name is copied but Manager is held by reference, so the manager must outlive the returned
  // callbacks.
  ops.Query = [&Manager, Name](TServiceStatus& S) { return Manager.QueryServiceStatus(Name, S) == 0; };
  ops.Sleep = [](uint32_t Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); };
  // The steady clock keeps changes of the system time from stretching or shortening a wait.
  ops.NowMs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  return ops;
}

uint32_t StartFailureCode(TServiceManager& Manager, const std::string& Name, TServiceStatus& Status) {
  if (Manager.QueryServiceStatus(Name, Status) == 0 && Status.CurrentState == svc::SERVICE_STOPPED &&
      Status.Win32ExitCode != 0)
    return Status.Win32ExitCode;
  return svc::ERROR_SERVICE_REQUEST_TIMEOUT;
}

bool StartServiceAndWait(TServiceManager& Manager, const std::string& ServiceName, uint32_t LimitMs) {
  if (Manager.StartService(ServiceName) != 0) return false;
  TServiceStatus status;
  // The status read here seeds the wait; the time spent in the start request itself is not part of
  // LimitMs.
  if (Manager.QueryServiceStatus(ServiceName, status) != 0) return false;
  TServiceWaitOps ops = RealWaitOps(Manager, ServiceName);
  return WaitServiceState(ops, status, svc::SERVICE_RUNNING, LimitMs);
}

bool StopServiceAndWait(TServiceManager& Manager, const std::string& ServiceName, uint32_t LimitMs) {
  TServiceStatus status;
  const uint32_t err = Manager.ControlService(ServiceName, TServiceControl::Stop, status);
  // No wait is needed when the service was not active; the status filled in by the control call
  // decides the answer.
  if (err == svc::ERROR_SERVICE_NOT_ACTIVE) return status.CurrentState == svc::SERVICE_STOPPED;
  if (err != 0) return false;
  if (Manager.QueryServiceStatus(ServiceName, status) != 0) return false;
  TServiceWaitOps ops = RealWaitOps(Manager, ServiceName);
  return WaitServiceState(ops, status, svc::SERVICE_STOPPED, LimitMs);
}

bool StartServiceAndWait(const std::string& Machine, const std::string& ServiceName) {
  if (!Machine.empty()) return false;  // only this machine's services are reachable
  // The local manager lives until the wait has returned, which the reference held by the callbacks
  // requires.
  TServiceManager manager;
  return StartServiceAndWait(manager, ServiceName);
}

bool StopServiceAndWait(const std::string& Machine, const std::string& ServiceName) {
  if (!Machine.empty()) return false;
  TServiceManager manager;
  return StopServiceAndWait(manager, ServiceName);
}
