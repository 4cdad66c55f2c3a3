/*
 * Runs a service on three threads that meet in queues guarded by FLock. The signal thread turns
 * signals into controls, the service thread takes them one by one, calls the start, stop, pause
 * and continue hooks and publishes each state, and the main thread runs timers and posted work
 * until the service thread ends. Run parses the command line first and either registers or removes
 * the service through a manager or enters RunService. The stopped state is written last, after the
 * threads have joined and the posted queue is empty.
 */
#include "ServiceHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "WinError.h"

TServiceHost::TServiceHost() = default;

TServiceHost::~TServiceHost() {
  if (FWakeFd >= 0) ::close(FWakeFd);
}

// The id is the index into FTimers, which stays valid because timers are appended and not removed.
// The notify makes the main loop work out its wait again, as the new timer may be due sooner.
int TServiceHost::AddTimer(std::chrono::milliseconds Interval, bool Enabled, std::function<void()> Handler) {
  std::lock_guard<std::mutex> g(FLock);
  FTimers.push_back({Interval, Enabled, std::move(Handler), std::chrono::steady_clock::now() + Interval});
  FMainWake.notify_all();
  return static_cast<int>(FTimers.size()) - 1;
}

void TServiceHost::SetTimerEnabled(int Id, bool Enabled) {
  std::lock_guard<std::mutex> g(FLock);
  if (Id < 0 || static_cast<size_t>(Id) >= FTimers.size()) return;
  TTimer& t = FTimers[static_cast<size_t>(Id)];
  // Only the change from disabled to enabled starts a fresh interval; enabling a running timer
  // again does not postpone its tick.
  if (Enabled && !t.Enabled) t.Next = std::chrono::steady_clock::now() + t.Interval;
  t.Enabled = Enabled;
  FMainWake.notify_all();
}

void TServiceHost::Post(std::function<void()> Work) {
  std::lock_guard<std::mutex> g(FLock);
  FPosted.push_back(std::move(Work));
  FMainWake.notify_all();
}

// Only queues the request: the hooks run later on the service thread, in the order the controls
// arrived.
void TServiceHost::Control(TServiceControl C) {
  std::lock_guard<std::mutex> g(FLock);
  FControls.push_back(C);
  FControlWake.notify_all();
}

void TServiceHost::SetState(uint32_t State, uint32_t CheckPoint) {
  FState.store(State);
  if (FStatusFile.empty()) return;
  TServiceStatus s;
  s.CurrentState = State;
  s.ControlsAccepted = svc::SERVICE_ACCEPT_STOP | (AcceptPause ? svc::SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
  s.CheckPoint = CheckPoint;
  const bool pending = State == svc::SERVICE_START_PENDING || State == svc::SERVICE_STOP_PENDING ||
                       State == svc::SERVICE_PAUSE_PENDING || State == svc::SERVICE_CONTINUE_PENDING;
  // A wait hint goes out only with the four pending states; a settled state reports 0.
  s.WaitHint = pending ? WaitHint : 0;
  // Written beside and renamed, so the manager never reads half a line.
  const std::string temp = FStatusFile + ".host";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the file in
    // place.
    std::ofstream out(temp, std::ios::trunc);
    out << FormatServiceStatus(s);
  }
  std::rename(temp.c_str(), FStatusFile.c_str());
}

void TServiceHost::ServiceThread() {
  SetState(svc::SERVICE_START_PENDING, 1);
  bool started = true;
  try {
    // A missing hook counts as success, while false or an exception ends the service without it
    // ever reporting running.
    if (OnStart) started = OnStart();
  } catch (const std::exception&) {
    started = false;
  }
  if (!started) {
    FExitCode = static_cast<int>(svc::ERROR_SERVICE_REQUEST_TIMEOUT);
  } else {
    SetState(svc::SERVICE_RUNNING);
    for (;;) {
      TServiceControl c;
      {
        std::unique_lock<std::mutex> g(FLock);
        // The predicate also catches controls queued while OnStart was still running, so an early
        // stop is handled once the start is over.
        FControlWake.wait(g, [this] { return !FControls.empty(); });
        c = FControls.front();
        FControls.pop_front();
      }
      // Kept so that a refused stop can restore it: a paused service goes paused, stop pending,
      // then paused again.
      const uint32_t state = FState.load();
      if (c == TServiceControl::Stop) {
        SetState(svc::SERVICE_STOP_PENDING, 1);
        bool ok = true;
        try {
          if (OnStop) ok = OnStop();
        } catch (const std::exception&) {
        }
        // Only a returned false refuses the stop. An exception leaves ok true, so the service
        // still ends.
        if (ok) break;
        SetState(state);
      } else if (c == TServiceControl::Pause && AcceptPause && state == svc::SERVICE_RUNNING) {
        SetState(svc::SERVICE_PAUSE_PENDING, 1);
        bool ok = true;
        try {
          if (OnPause) ok = OnPause();
        } catch (const std::exception&) {
          ok = false;
        }
        SetState(ok ? svc::SERVICE_PAUSED : svc::SERVICE_RUNNING);
      } else if (c == TServiceControl::Continue && AcceptPause && state == svc::SERVICE_PAUSED) {
        SetState(svc::SERVICE_CONTINUE_PENDING, 1);
        bool ok = true;
        try {
          if (OnContinue) ok = OnContinue();
        } catch (const std::exception&) {
          ok = false;
        }
        SetState(ok ? svc::SERVICE_RUNNING : svc::SERVICE_PAUSED);
      } else {
        SetState(state);  // refused or interrogated: the state is reported again
      }
    }
  }
  std::lock_guard<std::mutex> g(FLock);
  // Set under the lock, so the main loop cannot miss the notify between testing the flag and going
  // to sleep.
  FStopping = true;
  FMainWake.notify_all();
}

void TServiceHost::SignalThread(int SignalFd) {
  for (;;) {
    pollfd p[2] = {{SignalFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is tested first, so a request to end wins over a signal that is pending
    // at the same time.
    if (p[1].revents) return;
    signalfd_siginfo info{};
    if (::read(SignalFd, &info, sizeof info) != sizeof info) continue;
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
        Control(TServiceControl::Stop);
        break;
      case SIGUSR1:
        Control(TServiceControl::Pause);
        break;
      case SIGUSR2:
        Control(TServiceControl::Continue);
        break;
      default:
        break;
    }
  }
}

int TServiceHost::RunService(bool Signals) {
  int signalFd = -1;
  std::thread signals;
  if (Signals) {
    // Blocked before any thread starts, so every thread leaves them to the signal thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    FWakeFd = ::eventfd(0, EFD_CLOEXEC);
    signals = std::thread([this, signalFd] { SignalThread(signalFd); });
  }
  std::thread service([this] { ServiceThread(); });

  // The main thread: timers and posted work until the service thread has ended.
  std::unique_lock<std::mutex> g(FLock);
  while (!FStopping) {
    // Posted work goes before timers, one item per pass. The lock is released around the call so
    // that the work may itself post, send controls or change timers.
    if (!FPosted.empty()) {
      auto work = std::move(FPosted.front());
      FPosted.pop_front();
      g.unlock();
      try {
        work();
      } catch (const std::exception&) {
      }
      g.lock();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    int due = -1;
    for (size_t i = 0; i < FTimers.size(); ++i) {
      if (!FTimers[i].Enabled) continue;
      // The first due timer in order of registration is taken; others that are due wait for the
      // following passes.
      if (FTimers[i].Next <= now && due < 0) due = static_cast<int>(i);
      next = std::min(next, FTimers[i].Next);
    }
    if (due >= 0) {
      TTimer& t = FTimers[static_cast<size_t>(due)];
      // Counted from now and not from the missed time, so late ticks do not pile up: with a 1000
      // ms interval, a tick due at 5000 but seen at 5300 is next due at 6300.
      t.Next = now + t.Interval;
      // Copied because the handler runs unlocked: an AddTimer meanwhile may reallocate FTimers and
      // leave t dangling.
      auto handler = t.Handler;
      g.unlock();
      try {
        if (handler) handler();
      } catch (const std::exception&) {
        // A failed tick is reported by its own handler; the next one starts afresh.
      }
      g.lock();
      continue;
    }
    FMainWake.wait_until(g, next);
  }
  // The drain below locks FLock again, and this mutex is not recursive.
  g.unlock();
  service.join();
  // Posted work that the main thread still owes is done before the end.
  for (;;) {
    // Items are taken singly, so work posted by other work during the drain is run too.
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> l(FLock);
      if (FPosted.empty()) break;
      work = std::move(FPosted.front());
      FPosted.pop_front();
    }
    try {
      work();
    } catch (const std::exception&) {
    }
  }
  if (signals.joinable()) {
    // A nonzero eventfd counter makes the descriptor readable, which ends the poll in
    // SignalThread.
    const uint64_t one = 1;
    (void)!::write(FWakeFd, &one, sizeof one);
    signals.join();
    ::close(signalFd);
  }
  TServiceStatus last;
  FState.store(svc::SERVICE_STOPPED);
  if (!FStatusFile.empty()) {
    last.CurrentState = svc::SERVICE_STOPPED;
    last.Win32ExitCode = static_cast<uint32_t>(FExitCode);
    const std::string temp = FStatusFile + ".host";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << FormatServiceStatus(last);
    }
    std::rename(temp.c_str(), FStatusFile.c_str());
  }
  return FExitCode;
}

std::string TServiceHost::UsageText() const {
  const std::string program = ProgramName.empty() ? Name : ProgramName;
  return "usage: " + program + " [--foreground]" + (UsageOptions.empty() ? "" : " [OPTIONS...]") +
         "    run the service (under the service manager, or in the foreground until SIGTERM)\n"
         "       " + program + " -install [-silent]      register the service \"" + Name + "\"\n"
         "       " + program + " -uninstall [-silent]    remove it\n"
         "       " + program + " --help                  this text\n" +
         (UsageOptions.empty() ? "" : "options:\n" + UsageOptions);
}

int TServiceHost::Run(int argc, char** argv) {
  bool install = false, uninstall = false, silent = false, foreground = false;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--foreground" || a == "-foreground") {
      foreground = true;
      continue;
    }
    if (a == "--help" || a == "-help" || a == "-h" || a == "/?") {
      // Returns before any action, even when an install switch came earlier, since the switches
      // only set flags in this loop.
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    }
    if (OwnArguments) {
      if (const int taken = OwnArguments(args, i); taken > 0) {
        // The loop adds the last step itself: 2 arguments taken at index 3 move i to 4, and the
        // next pass looks at 5.
        i += static_cast<size_t>(taken) - 1;
        continue;
      }
    }
    // The framework's switches, after "-" or "/" and without case.
    std::string s = a.size() > 1 && (a[0] == '-' || a[0] == '/') ? a.substr(1) : std::string();
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // "/Install" and "-install" both arrive here as "INSTALL". "--install" becomes "-INSTALL" and
    // a bare word becomes empty, so both are refused.
    if (s == "INSTALL") install = true;
    else if (s == "UNINSTALL") uninstall = true;
    else if (s == "SILENT") silent = true;
    else {
      // Anything else is refused before the service runs: a typo must not start it.
      const std::string program = ProgramName.empty() ? Name : ProgramName;
      std::fprintf(stderr, "%s: unknown argument \"%s\"\n%s", program.c_str(), a.c_str(), UsageText().c_str());
      return 2;
    }
  }
  if (install || uninstall) {
    TServiceManager own;
    TServiceManager& manager = Manager ? *Manager : own;
    uint32_t err = 0;
    // Install wins when both switches are given.
    if (install) {
      TServiceConfig c;
      c.Name = Name;
      c.DisplayName = DisplayName;
      c.Description = Description;
      char exe[4096];
      const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
      // readlink adds no terminating zero, so the string is built from the returned length;
      // argv[0] is the fallback when the link cannot be read.
      c.Command.push_back(n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv[0]));
      for (const auto& arg : Arguments) c.Command.push_back(arg);
      c.StartType = StartType;
      c.Account = Account;
      c.Environment = Environment;
      const char* dataParent = std::getenv("PUBLIC");
      // Carries the installing process's PUBLIC value into the environment registered for the
      // service.
      if (dataParent && *dataParent) SetEnvironmentEntry(c.Environment, std::string("PUBLIC=") + dataParent);
      c.StopTimeoutSec = StopTimeoutSec;
      err = manager.CreateService(c);
      if (err == 0 && OnAfterInstall) OnAfterInstall(manager);
    } else {
      err = manager.DeleteService(Name);
      if (err == 0 && OnAfterUninstall) OnAfterUninstall(manager);
    }
    if (!silent) {
      if (err == 0) std::printf("%s: %s\n", Name.c_str(), install ? "installed" : "uninstalled");
      else std::fprintf(stderr, "%s: error %u: %s\n", Name.c_str(), err, SysErrorMessage(err).c_str());
    }
    return static_cast<int>(err);
  }
  // In the foreground FStatusFile stays unset here, so state changes are kept in memory without a
  // file being written.
  if (!foreground) {
    const char* status = std::getenv(kServiceStatusEnv);
    if (status && *status) FStatusFile = status;
  }
  return RunService(true);
}
