#include "SvcSetupPresenter.h"

#include <exception>

#include "WinError.h"

TSvcSetupWindowState FinishedState(TSvcSetupWindowState State, const TSetupOutcome& Outcome) {
  State.Verdict = SetupVerdict(Outcome.Success, Outcome.ExitCode);
  State.Tone = Outcome.Success ? TSetupTone::Success : TSetupTone::Failure;
  State.Picture = Outcome.Success ? TSetupPicture::Success : TSetupPicture::Failure;
  State.OkEnabled = true;
  State.Finished = true;
  return State;
}

TSvcSetupPresenter::TSvcSetupPresenter(TWork Work, TPost Post) : FWork(std::move(Work)), FPost(std::move(Post)) {}

TSvcSetupPresenter::~TSvcSetupPresenter() { WaitForWorker(); }

void TSvcSetupPresenter::WaitForWorker() {
  if (FWorker.joinable()) FWorker.join();
}

void TSvcSetupPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TSvcSetupPresenter::Timer1Timer() {
  if (FStarted) return;
  FStarted = true;
  FState.Memo.clear();
  Changed();
  std::weak_ptr<int> alive = FAlive;
  // The worker touches nothing of the presenter but its work and the queue: every change of
  // state is a task on the main thread.
  FWorker = std::thread([this, alive] {
    const TPost& post = FPost;
    auto memo = [&post, this, alive](const std::string& Line) {
      post([this, alive, Line] {
        if (alive.lock()) AddMemo(Line);
      });
    };
    TSetupOutcome outcome;
    try {
      outcome = FWork(memo);
    } catch (...) {
      // Whatever escaped, the run failed: never the success code, and OK still comes on.
      outcome.Success = false;
      if (outcome.ExitCode == 0) outcome.ExitCode = winerr::ERROR_GEN_FAILURE;
      memo(std::string(kMemoFinishedErrors));
    }
    post([this, alive, outcome] {
      if (alive.lock()) Finish(outcome);
    });
  });
}

void TSvcSetupPresenter::AddMemo(const std::string& Line) {
  FState.Memo.push_back(Line);
  Changed();
}

void TSvcSetupPresenter::Finish(const TSetupOutcome& Outcome) {
  FExitCode = Outcome.Success ? 0 : Outcome.ExitCode;
  FState = FinishedState(std::move(FState), Outcome);
  Changed();
}

void TSvcSetupPresenter::CheckBox1Click(bool Checked) {
  FState.Details = Checked;
  Changed();
}
