#include "ConsoleTestDoubles.h"

#include <thread>

bool TScriptedDialogs::Ask(const std::string& Text) {
  FShown.push_back({TShownDialog::TKind::Ask, Text});
  if (FAnswers.empty()) throw std::logic_error("question without a scripted answer: " + Text);
  const bool yes = FAnswers.front();
  FAnswers.pop_front();
  FOpen.emplace_back(Text, false);
  if (WhileOpen) WhileOpen({TShownDialog::TKind::Ask, Text});
  const bool closed = FOpen.back().second;
  FOpen.pop_back();
  return yes && !closed;
}

void TScriptedDialogs::CloseQuestion(const std::string& Text) {
  for (auto& [text, closed] : FOpen) {
    if (text != Text || closed) continue;
    closed = true;
    FClosed.push_back(Text);
  }
}

bool TScriptedDialogs::PickFolders(const std::string& Title, const std::string&, std::vector<std::string>& Folders) {
  FShown.push_back({TShownDialog::TKind::PickFolders, Title});
  if (FPicks.empty()) throw std::logic_error("folder pick without a scripted answer: " + Title);
  TPick pick = std::move(FPicks.front());
  FPicks.pop_front();
  Folders = std::move(pick.Folders);
  return pick.Confirmed;
}

TFakeClock::TFakeClock() : FStart(std::chrono::steady_clock::now()), FWallStart(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point TFakeClock::Now() const { return FStart + Elapsed(); }

std::chrono::system_clock::time_point TFakeClock::WallNow() const { return FWallStart + Elapsed(); }

std::chrono::milliseconds TFakeClock::Elapsed() const { return std::chrono::milliseconds(FElapsedMs.load()); }

void TFakeClock::Advance(std::chrono::milliseconds Duration) { FElapsedMs.fetch_add(Duration.count()); }

void TFakeClock::Sleep(std::chrono::milliseconds Duration) {
  FWaits.fetch_add(1);
  if (OnWait) OnWait(Elapsed());
  Advance(Duration);
}

bool TFakeClock::WaitFor(const TSignal& Signal, std::chrono::milliseconds Duration) {
  FWaits.fetch_add(1);
  if (OnWait) OnWait(Elapsed());
  const bool set = RealPatience.count() > 0 ? Signal.WaitFor(RealPatience) : Signal.IsSet();
  Advance(Duration);
  return set;
}

void TManualDispatcher::Post(std::function<void()> Task) {
  std::lock_guard<std::mutex> lock(FLock);
  FPosted.push_back(std::move(Task));
}

IDispatcher::TTimerId TManualDispatcher::StartTimer(std::chrono::milliseconds Interval, std::function<void()> OnTick) {
  if (Interval.count() <= 0) Interval = std::chrono::milliseconds(1);
  const TTimerId id = FNextId++;
  FTimers[id] = {Interval, FNow + Interval, std::move(OnTick)};
  return id;
}

void TManualDispatcher::StopTimer(TTimerId Timer) { FTimers.erase(Timer); }

int TManualDispatcher::RunPending() {
  int count = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FPosted.empty()) return count;
      task = std::move(FPosted.front());
      FPosted.pop_front();
    }
    task();
    ++count;
  }
}

void TManualDispatcher::Advance(std::chrono::milliseconds Duration) {
  const std::chrono::milliseconds end = FNow + Duration;
  RunPending();
  for (;;) {
    // The earliest due timer; a tick may start or stop timers, so look again after each.
    auto next = FTimers.end();
    for (auto it = FTimers.begin(); it != FTimers.end(); ++it)
      if (it->second.Due <= end && (next == FTimers.end() || it->second.Due < next->second.Due)) next = it;
    if (next == FTimers.end()) break;
    FNow = next->second.Due;
    next->second.Due += next->second.Interval;
    const std::function<void()> tick = next->second.OnTick;  // the tick may stop its own timer
    tick();
    RunPending();
  }
  FNow = end;
}
