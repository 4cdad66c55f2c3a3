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
#include <optional>
#include <string>
#include <string_view>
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
  // Closes the question with this text if one is open now, as if answered No: what it asked
  // about is over (a run that ended while the box was up).
  virtual void CloseQuestion(const std::string& Text) { (void)Text; }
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

// Why a run with administrator rights did not happen, for the user.
inline constexpr std::string_view kElevatorMissing =
    "Les droits d'administrateur ne peuvent pas être demandés : le programme pkexec est absent de cette machine "
    "(paquet pkexec). Faites installer pkexec, ou faites ce réglage dans la console lancée par root.";
inline constexpr std::string_view kElevationRefused =
    "Les droits d'administrateur n'ont pas été accordés : authentification refusée, ou aucun agent "
    "d'authentification dans cette session.";
// Followed by the program's path, " : " and the system's reason.
inline constexpr std::string_view kProgramNotStarted = "Le programme ne peut pas être lancé : ";

// How a run with administrator rights went.
enum class TElevationStatus {
  Ran,         // the program ran with the rights (ExitCode: its status, when waited for)
  Dismissed,   // the user closed the authentication dialog: nothing to say
  Refused,     // no authentication was obtained
  NoElevator,  // nothing here can ask for the rights (pkexec absent)
  NotStarted,  // the program (or pkexec) could not be started
};

struct TElevatedResult {
  TElevationStatus Status = TElevationStatus::NotStarted;
  int ExitCode = -1;
  std::string Reason;  // why it did not run, for the user (empty when it ran or was dismissed)
  bool operator==(const TElevatedResult&) const = default;
};

class ILauncher {
 public:
  virtual ~ILauncher() = default;
  // Starts a program with its arguments (no shell) and does not wait; false when it could
  // not be started.
  virtual bool StartProgram(const std::string& Program, const std::vector<std::string>& Arguments) = 0;
  // Opens a folder in the desktop's file manager: empty when that was started, else why not,
  // for the user.
  virtual std::string OpenFolder(const std::string& Folder) = 0;
  // Runs a program with administrator rights (its arguments as separate elements, no shell),
  // Input on its standard input (where secrets go: a command line is visible to every user),
  // and waits for it without time limit, on the calling thread.
  virtual TElevatedResult RunElevatedAndWait(const std::string& Program, const std::vector<std::string>& Arguments,
                                             const std::string& Input) {
    (void)Program;
    (void)Arguments;
    (void)Input;
    return {};
  }
  // Starts a program with administrator rights and returns once it runs with them (after the
  // authentication the elevation asks for) or could not get them; never waits for its end.
  virtual TElevatedResult StartElevated(const std::string& Program, const std::vector<std::string>& Arguments) {
    (void)Program;
    (void)Arguments;
    return {};
  }
};

// Opens Folder through Launcher; when that cannot be done, says why in an error box.
void OpenFolderOrSay(ILauncher& Launcher, IDialogs& Dialogs, const std::string& Folder);

// The command line and environment of an elevated run. Without root it goes through Elevator
// (pkexec), which keeps DISPLAY and XAUTHORITY (and nothing else) for a program whose polkit
// action allows a window, so that the program's window reaches the user's screen. A display
// whose authority file is the default one (XAUTHORITY unset) gets that file named: the default
// of the elevated program would be root's own.
struct TElevatedCommand {
  std::vector<std::string> Arguments;  // the program to run first
  std::vector<std::string> Environment;
};
TElevatedCommand ElevatedCommand(const std::string& Program, const std::vector<std::string>& Arguments,
                                 const std::vector<std::string>& Environment, bool AsRoot,
                                 const std::string& Elevator = "pkexec");

// Programs started with posix_spawn; folders through xdg-open; elevation through pkexec
// (none needed when the console already runs as root).
class TSystemLauncher : public ILauncher {
 public:
  bool StartProgram(const std::string& Program, const std::vector<std::string>& Arguments) override;
  std::string OpenFolder(const std::string& Folder) override;
  TElevatedResult RunElevatedAndWait(const std::string& Program, const std::vector<std::string>& Arguments,
                                     const std::string& Input) override;
  TElevatedResult StartElevated(const std::string& Program, const std::vector<std::string>& Arguments) override;

  // Seams: the program that asks for the rights (looked up in PATH when it has no "/"),
  // whether this process counts as root (unset: its effective id decides), and the folder
  // opener.
  std::string Elevator = "pkexec";
  std::optional<bool> AsRoot;
  std::string FolderOpener = "xdg-open";

 private:
  struct TSpawned;
  TSpawned Spawn(const std::string& Program, const std::vector<std::string>& Arguments, const std::string* Input);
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
