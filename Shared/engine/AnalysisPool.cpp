/*
 * Scans a list of files ahead of the thread that uses them and gives them back in list order. The
 * constructor queues the first scans; each call of Next then waits for the oldest one, takes it
 * off the queue and queues one more. A scan reports through the atomic fields of its record and
 * ends through its future. Without workers, Next scans the file itself.
 */
#include "AnalysisPool.h"

#include <algorithm>
#include <stdexcept>

TAnalysisPool::TAnalysisPool(std::vector<TClientFile*> Files, int Threads) : FFiles(std::move(Files)) {
  // A negative count means no workers, and there are at most as many as files: 8 threads for 3
  // files give 3.
  const size_t workers = std::min(static_cast<size_t>(std::max(Threads, 0)), FFiles.size());
  if (workers == 0) return;
  FWorkers = std::make_unique<TWorkerPool>(static_cast<int>(workers));
  while (FStarted < std::min(FFiles.size(), LookAhead)) StartNext();
}

TAnalysisPool::~TAnalysisPool() { Stop(); }

void TAnalysisPool::Stop() {
  // Set before the wait below, so that running scans end at their next progress call instead of
  // reading on to the end.
  FStop = true;
  FWorkers.reset();  // waits for the scans in progress; the queued ones are dropped
}

void TAnalysisPool::StartNext() {
  auto scan = std::make_unique<TScan>();
  scan->File = FFiles[FStarted];
  // No worker has the file yet.
  scan->TotalByte = scan->File->FileSize();
  // The record is on the heap, so this reference holds while the deque around it changes.
  TScan& started = *scan;
  FScans.push_back(std::move(scan));
  ++FStarted;
  started.Done = FWorkers->Run([this, &started] { Work(started); });
}

void TAnalysisPool::Work(TScan& Scan) {
  std::unique_ptr<TChunkBuffer> buffer;
  {
    std::lock_guard lock(FBufferLock);
    if (!FFreeBuffers.empty()) {
      buffer = std::move(FFreeBuffers.back());
      FFreeBuffers.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<TChunkBuffer>();
  // Declared after the buffer, so destroyed before it: the buffer goes back on every way out,
  // exceptions included.
  struct TGiveBack {
    TAnalysisPool& Pool;
    std::unique_ptr<TChunkBuffer>& Buffer;
    ~TGiveBack() {
      std::lock_guard lock(Pool.FBufferLock);
      Pool.FFreeBuffers.push_back(std::move(Buffer));
    }
  } giveBack{*this, buffer};

  if (FStop) return;
  try {
    Scan.File->ScanFile(
        false,
        [&](TClientFile&, const std::string&, int64_t BytesDone, int64_t TotalByte) {
          // The size first: whoever sees the bytes done sees the size they belong to.
          Scan.TotalByte.store(TotalByte, std::memory_order_relaxed);
          Scan.BytesDone.store(BytesDone, std::memory_order_release);
          Scan.Reported.store(true, std::memory_order_release);
          if (FStop) throw TStopped();
        },
        *buffer);
  } catch (const TStopped&) {
    // The run is ending: the file is closed and nobody will take it back.
  }
}

TClientFile& TAnalysisPool::Next(const TWaitProgress& Progress) {
  if (FTaken >= FFiles.size()) throw std::logic_error("TAnalysisPool::Next: every file was taken back");
  if (!FWorkers) {
    TClientFile& file = *FFiles[FTaken++];
    file.ScanFile(
        false,
        [&](TClientFile&, const std::string&, int64_t BytesDone, int64_t TotalByte) {
          if (Progress) Progress(BytesDone, TotalByte);
        },
        FCallerBuffer);
    return file;
  }

  TScan& scan = *FScans.front();
  while (scan.Done.wait_for(ReportInterval) != std::future_status::ready) {
    // Loaded before the size: the acquire pairs with the release in Work, so the size is at least
    // as recent as the bytes.
    const int64_t done = scan.BytesDone.load(std::memory_order_acquire);
    const int64_t total = scan.TotalByte.load(std::memory_order_relaxed);
    if (Progress) Progress(done, total);
  }
  const std::unique_ptr<TScan> taken = std::move(FScans.front());
  FScans.pop_front();
  ++FTaken;
  try {
    taken->Done.get();
  } catch (...) {
    Stop();
    throw;
  }
  // Keeps the window full: of 3000 files 1024 are queued at first, and the first call queues the
  // 1025th.
  if (FStarted < FFiles.size()) StartNext();
  if (taken->Reported && Progress) Progress(taken->BytesDone, taken->TotalByte);
  return *taken->File;
}
