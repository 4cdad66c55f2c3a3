// The host a service program runs in: its start, stop, pause and continue handlers on a
// service thread of their own, its timers and posted work on the main thread, its status
// reported to the local service manager, and the install and uninstall switches.
//
// Controls arrive as signals (SIGTERM or SIGINT: stop; SIGUSR1: pause; SIGUSR2: continue)
// or through Control(). In foreground mode (--foreground, for tests and for running under
// another supervisor) it runs the same way without a status file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceManager.h"

class TServiceHost {
 public:
  // Registration values.
  std::string Name;
  std::string DisplayName;
  std::string Description;
  TServiceStartType StartType = TServiceStartType::Auto;
  std::string Account = kLocalSystemAccount;
  bool AcceptPause = true;
  uint32_t WaitHint = 5000;
  std::vector<std::string> Arguments;  // given to the program when the manager starts it
  // "NAME=value" entries the service starts with (the manager gives it nothing else of the
  // caller's environment); "-install" also keeps the installing shell's PUBLIC, the data
  // folder's parent, when it is set.
  std::vector<std::string> Environment;
  // How long a stop may take, for the supervisor's stop time-out (0: its default).
  uint32_t StopTimeoutSec = 0;

  // The command line: the program's name and the lines of its own options in the usage
  // text, and the program's own arguments that Run accepts beside the host's switches
  // (it returns how many arguments, from Args[Index], it takes; 0: not one of its own).
  std::string ProgramName;
  std::string UsageOptions;
  std::function<int(const std::vector<std::string>& Args, size_t Index)> OwnArguments;

  // Handlers on the service thread: false refuses (a refused start stops the service).
  std::function<bool()> OnStart;
  std::function<bool()> OnStop;
  std::function<bool()> OnPause;
  std::function<bool()> OnContinue;
  // After the switches registered or removed the service.
  std::function<void(TServiceManager&)> OnAfterInstall;
  std::function<void(TServiceManager&)> OnAfterUninstall;

  // The manager the switches register with (none: the machine's).
  TServiceManager* Manager = nullptr;

  TServiceHost();
  ~TServiceHost();
  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  // A timer whose handler runs on the main thread every Interval while enabled; a handler
  // that runs long delays the others (they never overlap).
  int AddTimer(std::chrono::milliseconds Interval, bool Enabled, std::function<void()> Handler);
  void SetTimerEnabled(int Id, bool Enabled);
  // Work handed to the main thread (run between timer handlers, in order).
  void Post(std::function<void()> Work);

  // The service's state (svc::SERVICE_...).
  uint32_t Status() const { return FState.load(); }
  // Queues a control as if the manager had sent it.
  void Control(TServiceControl Control);

  // The program's entry: "-install" / "/install" registers the service (the program itself,
  // with Arguments), "-uninstall" removes it, "-silent" prints nothing; "--foreground" runs
  // without a status file; otherwise runs the service until it stops. "--help" prints the
  // usage (0); any other argument prints it to stderr and ends with 2, before anything runs.
  // Returns the exit code.
  int Run(int argc, char** argv);
  std::string UsageText() const;
  // Runs the service until it stops (the main thread's loop); Signals: handle the control
  // signals (off for hosts inside tests).
  int RunService(bool Signals = true);

 private:
  struct TTimer {
    std::chrono::milliseconds Interval;
    bool Enabled;
    std::function<void()> Handler;
    std::chrono::steady_clock::time_point Next;
  };
  void ServiceThread();
  void SignalThread(int SignalFd);
  void SetState(uint32_t State, uint32_t CheckPoint = 0);
  void WakeMain();

  std::atomic<uint32_t> FState{svc::SERVICE_STOPPED};
  std::string FStatusFile;
  mutable std::mutex FLock;
  std::condition_variable FMainWake;
  std::condition_variable FControlWake;
  std::deque<TServiceControl> FControls;
  std::deque<std::function<void()>> FPosted;
  std::vector<TTimer> FTimers;
  bool FFinished = false;      // the service thread has ended: the main loop returns
  bool FStopping = false;
  int FExitCode = 0;
  int FWakeFd = -1;            // ends the signal thread
};
