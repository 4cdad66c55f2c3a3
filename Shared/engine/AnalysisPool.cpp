#include "AnalysisPool.h"

#include <algorithm>
#include <stdexcept>

TAnalysisPool::TAnalysisPool(std::vector<TClientFile*> Files, int Threads) : FFiles(std::move(Files)) {
  const auto threads = static_cast<size_t>(std::max(Threads, 0));
  const size_t workers = std::min(threads, FFiles.size());
  if (workers == 0) return;
  FSlots = std::vector<TSlot>(LookAhead);
  try {
    for (size_t i = 0; i < workers; ++i) FThreads.emplace_back([this] { Work(); });
  } catch (...) {
    Stop();
    throw;
  }
}

TAnalysisPool::~TAnalysisPool() { Stop(); }

void TAnalysisPool::Stop() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FWork.notify_all();
  for (std::thread& t : FThreads)
    if (t.joinable()) t.join();
}

void TAnalysisPool::Work() {
  TChunkBuffer buffer;
  std::unique_lock lock(FLock);
  for (;;) {
    FWork.wait(lock, [this] { return FStop || FStarted >= FFiles.size() || FStarted < FTaken + FSlots.size(); });
    if (FStop || FStarted >= FFiles.size()) return;
    const size_t index = FStarted++;
    TClientFile& file = *FFiles[index];
    TSlot& slot = SlotOf(index);
    slot.TotalByte = file.FileSize();
    slot.BytesDone = 0;
    slot.Reported = false;
    slot.Finished = false;
    slot.Error = nullptr;
    lock.unlock();

    std::exception_ptr error;
    try {
      file.ScanFile(
          false,
          [&](TClientFile&, const std::string&, int64_t BytesDone, int64_t TotalByte) {
            // The size first: whoever sees the bytes done sees the size they belong to.
            slot.TotalByte.store(TotalByte, std::memory_order_relaxed);
            slot.BytesDone.store(BytesDone, std::memory_order_release);
            slot.Reported.store(true, std::memory_order_release);
            if (FStop) throw TStopped();
          },
          buffer);
    } catch (const TStopped&) {
      // The run is ending: the file is closed and nobody will take it back.
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    slot.Error = error;
    slot.Finished = true;
    // Only the file the session's thread waits for may wake it.
    if (index == FTaken) FDone.notify_one();
  }
}

TClientFile& TAnalysisPool::Next(const TWaitProgress& Progress) {
  // FTaken changes only here, on the caller's thread.
  const size_t index = FTaken;
  if (index >= FFiles.size()) throw std::logic_error("TAnalysisPool::Next: every file was taken back");
  if (FThreads.empty()) {
    TClientFile& file = *FFiles[index];
    FTaken = index + 1;
    file.ScanFile(
        false,
        [&](TClientFile&, const std::string&, int64_t BytesDone, int64_t TotalByte) {
          if (Progress) Progress(BytesDone, TotalByte);
        },
        FCallerBuffer);
    return file;
  }

  std::unique_lock lock(FLock);
  TSlot& slot = SlotOf(index);
  // Until a worker starts the file, its slot still holds a file taken back earlier.
  const auto started = [&] { return FStarted > index; };
  while (!FDone.wait_for(lock, ReportInterval, [&] { return started() && slot.Finished; })) {
    // A file no worker has started is touched by none until the lock is released.
    const bool isStarted = started();
    const int64_t done = isStarted ? slot.BytesDone.load(std::memory_order_acquire) : 0;
    const int64_t total = isStarted ? slot.TotalByte.load(std::memory_order_relaxed) : FFiles[index]->FileSize();
    lock.unlock();
    if (Progress) Progress(done, total);
    lock.lock();
  }
  const std::exception_ptr error = slot.Error;
  const bool reported = slot.Reported;
  const int64_t done = slot.BytesDone;
  const int64_t total = slot.TotalByte;
  FTaken = index + 1;
  lock.unlock();
  FWork.notify_one();  // room for one more file

  if (error) {
    Stop();
    std::rethrow_exception(error);
  }
  if (reported && Progress) Progress(done, total);
  return *FFiles[index];
}
