// Stand-ins for the console's seams (ConsoleSeams.h) that the tests of the screens drive: boxes
// answered from a script, a clock that moves only when told, a launcher that records, a fixed
// set of displays and a main-thread queue run by hand.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConsoleSeams.h"

// A box shown through TScriptedDialogs.
struct TShownDialog {
  enum class TKind { Ask, Inform, Warn, Error, PickFolders };
  TKind Kind;
  std::string Text;  // the question or message; the title for the folder picker
  bool operator==(const TShownDialog&) const = default;
};

// Records every box; answers questions and folder picks from queues filled beforehand. A
// question or a pick that was not scripted raises std::logic_error, so a test never passes
// on an answer it did not choose.
class TScriptedDialogs : public IDialogs {
 public:
  void AnswerNext(bool Yes) { FAnswers.push_back(Yes); }
  // The next pick confirms these folders, or (CancelNextPick) is cancelled.
  void PickNext(std::vector<std::string> Folders) { FPicks.push_back({true, std::move(Folders)}); }
  void CancelNextPick() { FPicks.push_back({false, {}}); }

  const std::vector<TShownDialog>& Shown() const { return FShown; }
  bool Scripted() const { return FAnswers.empty() && FPicks.empty(); }  // every answer used

  // Runs while a box is up (for a question, before its scripted answer is given): what the
  // main thread handles meanwhile. A question closed then (CloseQuestion) answers No.
  std::function<void(const TShownDialog& Box)> WhileOpen;
  // The questions closed by the program while they were open.
  const std::vector<std::string>& ClosedQuestions() const { return FClosed; }

  bool Ask(const std::string& Text) override;
  void CloseQuestion(const std::string& Text) override;
  void Inform(const std::string& Text) override { Show({TShownDialog::TKind::Inform, Text}); }
  void Warn(const std::string& Text) override { Show({TShownDialog::TKind::Warn, Text}); }
  void Error(const std::string& Text) override { Show({TShownDialog::TKind::Error, Text}); }
  bool PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) override;

 private:
  void Show(const TShownDialog& Box) {
    FShown.push_back(Box);
    if (WhileOpen) WhileOpen(Box);
  }
  struct TPick {
    bool Confirmed;
    std::vector<std::string> Folders;
  };
  std::vector<TShownDialog> FShown;
  std::vector<std::pair<std::string, bool>> FOpen;  // the questions up now, and whether closed
  std::vector<std::string> FClosed;
  std::deque<bool> FAnswers;
  std::deque<TPick> FPicks;
};

// Time that moves only through Sleep, WaitFor and Advance. WaitFor looks at the signal for at
// most RealPatience of real time (0: only whether it is set already), then moves the clock by
// the whole duration, as a sleep followed by a look would. OnWait runs before every Sleep
// and WaitFor with the clock's time at that moment, so a test can act at a chosen instant.
class TFakeClock : public IClock {
 public:
  TFakeClock();
  std::chrono::steady_clock::time_point Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  void Sleep(std::chrono::milliseconds Duration) override;
  bool WaitFor(const TSignal& Signal, std::chrono::milliseconds Duration) override;

  void Advance(std::chrono::milliseconds Duration);
  // Time passed since the clock was made.
  std::chrono::milliseconds Elapsed() const;
  int WaitCount() const { return FWaits.load(); }

  std::chrono::milliseconds RealPatience{0};
  std::function<void(std::chrono::milliseconds Elapsed)> OnWait;

 private:
  const std::chrono::steady_clock::time_point FStart;
  const std::chrono::system_clock::time_point FWallStart;
  std::atomic<int64_t> FElapsedMs{0};
  std::atomic<int> FWaits{0};
};

class TRecordingLauncher : public ILauncher {
 public:
  struct TLaunch {
    std::string Program;  // the folder for OpenFolder
    std::vector<std::string> Arguments;
    bool Folder = false;
    bool operator==(const TLaunch&) const = default;
  };
  bool Succeed = true;
  // What OpenFolder answers when Succeed is false.
  std::string FolderFailure = "le programme xdg-open est absent de cette machine (paquet xdg-utils).";
  const std::vector<TLaunch>& Launches() const { return FLaunches; }
  bool StartProgram(const std::string& Program, const std::vector<std::string>& Arguments) override {
    FLaunches.push_back({Program, Arguments, false});
    return Succeed;
  }
  std::string OpenFolder(const std::string& Folder) override {
    FLaunches.push_back({Folder, {}, true});
    return Succeed ? std::string() : FolderFailure;
  }

  // Elevated runs (waited for, from any thread) and starts: recorded with their input and
  // answered with ElevatedResult. While Hold is set and not signalled, a run waits for it (at
  // most 30 s), as while the program's window is open.
  struct TElevatedRun {
    std::string Program;
    std::vector<std::string> Arguments;
    std::string Input;
    bool Waited = true;  // false for StartElevated
    bool operator==(const TElevatedRun&) const = default;
  };
  TElevatedResult ElevatedResult{TElevationStatus::Ran, 0, {}};
  const TSignal* Hold = nullptr;
  std::vector<TElevatedRun> ElevatedRuns() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FElevated;
  }
  TElevatedResult RunElevatedAndWait(const std::string& Program, const std::vector<std::string>& Arguments,
                                     const std::string& Input) override {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FElevated.push_back({Program, Arguments, Input, true});
    }
    if (Hold) Hold->WaitFor(std::chrono::seconds(30));
    std::lock_guard<std::mutex> lock(FLock);
    return ElevatedResult;
  }
  TElevatedResult StartElevated(const std::string& Program, const std::vector<std::string>& Arguments) override {
    std::lock_guard<std::mutex> lock(FLock);
    FElevated.push_back({Program, Arguments, {}, false});
    return ElevatedResult;
  }

 private:
  mutable std::mutex FLock;
  std::vector<TLaunch> FLaunches;
  std::vector<TElevatedRun> FElevated;
};

// The displays given; Fail makes the query raise.
class TFixedDisplays : public IDisplays {
 public:
  explicit TFixedDisplays(std::vector<TDisplay> Displays) : FDisplays(std::move(Displays)) {}
  bool Fail = false;
  std::vector<TDisplay> Displays() const override {
    if (Fail) throw std::runtime_error("displays unavailable");
    return FDisplays;
  }

 private:
  std::vector<TDisplay> FDisplays;
};

// Posted work waits until RunPending; timers fire as Advance moves their own time.
class TManualDispatcher : public IDispatcher {
 public:
  void Post(std::function<void()> Task) override;
  TTimerId StartTimer(std::chrono::milliseconds Interval, std::function<void()> OnTick) override;
  void StopTimer(TTimerId Timer) override;

  // Runs the posted work, including work posted meanwhile; returns how many ran.
  int RunPending();
  // Moves the timers' time on, firing each due tick in time order (posted work runs after
  // each tick).
  void Advance(std::chrono::milliseconds Duration);
  size_t TimerCount() const { return FTimers.size(); }

 private:
  struct TTimer {
    std::chrono::milliseconds Interval;
    std::chrono::milliseconds Due;
    std::function<void()> OnTick;
  };
  std::mutex FLock;
  std::deque<std::function<void()>> FPosted;
  std::map<TTimerId, TTimer> FTimers;
  TTimerId FNextId = 1;
  std::chrono::milliseconds FNow{0};
};
