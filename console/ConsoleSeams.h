// What the console's screens reach of the outside world, each behind a small interface so
// that a screen's rules run and are tested without a display: the message boxes, the clock,
// the launching of programs and folders, the displays and their work areas, and the main
// thread's queue with its timers. The Qt program gives the real ones; the test doubles are in
// ConsoleTestDoubles.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// ---- Message boxes ------------------------------------------------------------------------

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A question with the Yes and No buttons; true for Yes.
  virtual bool Ask(const std::string& Text) = 0;
  // Boxes with one OK button: information, warning and error.
  virtual void Inform(const std::string& Text) = 0;
  virtual void Warn(const std::string& Text) = 0;
  virtual void Error(const std::string& Text) = 0;
  // The folder picker, several folders allowed: true and the chosen folders on confirmation.
  virtual bool PickFolders(const std::string& Title, const std::string& InitialFolder,
                           std::vector<std::string>& Folders) = 0;
};

// ---- Clock --------------------------------------------------------------------------------

// A flag one thread sets and another waits for.
class TSignal {
 public:
  void Set();
  bool IsSet() const;
  // Waits up to Timeout for the flag; true when it is set.
  bool WaitFor(std::chrono::milliseconds Timeout) const;

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FSet = false;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // Monotonic time, for delays and time-outs.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Calendar time, for dates shown and logged.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  virtual void Sleep(std::chrono::milliseconds Duration) = 0;
  // Waits up to Duration for Signal (returning as soon as it is set); true when it is set.
  virtual bool WaitFor(const TSignal& Signal, std::chrono::milliseconds Duration) = 0;
};

class TSystemClock : public IClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::milliseconds Duration) override;
  bool WaitFor(const TSignal& Signal, std::chrono::milliseconds Duration) override { return Signal.WaitFor(Duration); }
};
// The process's clock.
IClock& SystemClock();

// ---- Launcher -----------------------------------------------------------------------------

class ILauncher {
 public:
  virtual ~ILauncher() = default;
  // Starts a program with its arguments (no shell) and does not wait; false when it could
  // not be started.
  virtual bool StartProgram(const std::string& Program, const std::vector<std::string>& Arguments) = 0;
  // Opens a folder in the desktop's file manager; false when that could not be started.
  virtual bool OpenFolder(const std::string& Folder) = 0;
  // Runs a program with administrator rights (its arguments as separate elements, no shell),
  // Input on its standard input (where secrets go: a command line is visible to every user),
  // and waits for it without time limit. Its exit status, or -1 when it could not be started
  // or the elevation was refused.
  virtual int RunElevatedAndWait(const std::string& Program, const std::vector<std::string>& Arguments,
                                 const std::string& Input) {
    (void)Program;
    (void)Arguments;
    (void)Input;
    return -1;
  }
};

// The command line and environment of an elevated run. Without root it goes through pkexec,
// which keeps DISPLAY and XAUTHORITY (and nothing else) for a program whose polkit action
// allows a window, so that the program's window reaches the user's screen. A display whose
// authority file is the default one (XAUTHORITY unset) gets that file named: the default of
// the elevated program would be root's own.
struct TElevatedCommand {
  std::vector<std::string> Arguments;  // the program to run first
  std::vector<std::string> Environment;
};
TElevatedCommand ElevatedCommand(const std::string& Program, const std::vector<std::string>& Arguments,
                                 const std::vector<std::string>& Environment, bool AsRoot);

// Programs started with posix_spawn; folders through xdg-open; elevation through pkexec
// (none needed when the console already runs as root).
class TSystemLauncher : public ILauncher {
 public:
  bool StartProgram(const std::string& Program, const std::vector<std::string>& Arguments) override;
  bool OpenFolder(const std::string& Folder) override;
  int RunElevatedAndWait(const std::string& Program, const std::vector<std::string>& Arguments,
                         const std::string& Input) override;
};

// ---- Displays -----------------------------------------------------------------------------

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

struct TDisplay {
  TRect Bounds;    // the whole display, in desktop coordinates
  TRect WorkArea;  // without the panels and task bars
  bool Primary = false;
};

class IDisplays {
 public:
  virtual ~IDisplays() = default;
  // The displays of the desktop, the primary one first. Raises when they cannot be read.
  virtual std::vector<TDisplay> Displays() const = 0;
};

// ---- Main thread --------------------------------------------------------------------------

// The main thread's queue: work handed over from other threads, and timers. Everything it
// runs runs on the main thread, one task at a time.
class IDispatcher {
 public:
  using TTimerId = int;
  virtual ~IDispatcher() = default;
  // Runs Task on the main thread soon; may be called from any thread.
  virtual void Post(std::function<void()> Task) = 0;
  // Runs OnTick on the main thread every Interval until StopTimer; main thread only.
  virtual TTimerId StartTimer(std::chrono::milliseconds Interval, std::function<void()> OnTick) = 0;
  virtual void StopTimer(TTimerId Timer) = 0;
};
