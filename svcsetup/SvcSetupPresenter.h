// svcsetup's window without a toolkit: the verdict line and its tone, the picture shown (work,
// success, failure), the progress lines, "Détails" and OK.
//
// The work runs once, on a worker thread, so that the window stays alive through the service's
// waits (up to half a minute for a stop). Each progress line and the outcome reach the window
// through the main thread's queue, in the order they were made; everything else runs on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SvcSetup.h"

inline constexpr std::string_view kSetupCaption = "Ulvo Service Configuration";

enum class TSetupTone { Pending, Success, Failure };
enum class TSetupPicture { Work, Success, Failure };

struct TSetupOutcome {
  bool Success = false;
  uint32_t ExitCode = 0;
};

struct TSvcSetupWindowState {
  std::string Verdict{kVerdictPending};  // Label1
  TSetupTone Tone = TSetupTone::Pending;
  TSetupPicture Picture = TSetupPicture::Work;
  std::vector<std::string> Memo;  // MemoWrite
  bool Details = false;           // "Détails" ticked: the memo shows
  bool OkEnabled = false;
  bool Finished = false;
};

// The window's state once the work has ended with Outcome.
TSvcSetupWindowState FinishedState(TSvcSetupWindowState State, const TSetupOutcome& Outcome);

class TSvcSetupPresenter {
 public:
  using TMemo = std::function<void(const std::string&)>;
  // The work, on the worker thread; it reports each progress line through Memo (from that
  // thread) and ends with its closing line. An exception out of it is a failure.
  using TWork = std::function<TSetupOutcome(const TMemo& Memo)>;
  // Runs a task on the main thread; called from the worker; tasks run in the order posted.
  using TPost = std::function<void(std::function<void()>)>;

  TSvcSetupPresenter(TWork Work, TPost Post);
  // Waits for the worker: the service is never left half-configured by a closing window.
  ~TSvcSetupPresenter();
  TSvcSetupPresenter(const TSvcSetupPresenter&) = delete;
  TSvcSetupPresenter& operator=(const TSvcSetupPresenter&) = delete;

  std::function<void(const TSvcSetupWindowState&)> OnChanged;
  const TSvcSetupWindowState& State() const { return FState; }
  // 0 on success, else the error code the work recorded last: the process's exit code.
  uint32_t ExitCode() const { return FExitCode; }

  // The first tick of the window's timer: starts the work; later ticks do nothing.
  void Timer1Timer();
  void CheckBox1Click(bool Checked);
  // OK and the window's own close button end the program only once the work has ended.
  bool CanClose() const { return FState.Finished; }
  // Waits for the worker to end (its last task is then posted).
  void WaitForWorker();

 private:
  void AddMemo(const std::string& Line);
  void Finish(const TSetupOutcome& Outcome);
  void Changed();

  TWork FWork;
  TPost FPost;
  TSvcSetupWindowState FState;
  uint32_t FExitCode = 0;
  bool FStarted = false;
  std::thread FWorker;
  // Tasks still queued when the presenter is gone find this expired and do nothing.
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
