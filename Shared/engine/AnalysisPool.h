// Content analysis of several files at once. Worker threads run ScanFile on the files ahead of
// the session's thread, each with a chunk buffer of its own; the session's thread takes the
// files back one by one in the order it gave them and does there everything the run shows
// (error lines, counters, progress reports, keep-alive and stop checks): the workers never
// call the host or the session.
//
// Bounds: at most Threads files are open at any time (a scan closes its file when it ends), and
// workers run at most LookAhead files ahead of the session's thread. A file waiting to be
// taken back holds no descriptor and no buffer, only the digests the inventory keeps anyway;
// a long look-ahead keeps the workers busy past a large file and spares the session's thread
// a wake-up for each small one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "ClientFile.h"
#include "WorkerPool.h"

class TAnalysisPool {
 public:
  // The progress of the file being waited for: bytes read and the size it was opened with.
  using TWaitProgress = std::function<void(int64_t BytesDone, int64_t TotalByte)>;
  // How often the waiting thread reports on the file it waits for.
  static constexpr std::chrono::milliseconds ReportInterval{200};
  static constexpr size_t LookAhead = 1024;

  // Files are scanned in this order; each one must be left alone by the caller until Next
  // hands it back (its name excepted, which a scan never writes). Threads 0: each file is
  // scanned by Next, on the caller's thread, with ScanFile's own progress.
  TAnalysisPool(std::vector<TClientFile*> Files, int Threads);
  // Stops the workers (a scan in progress ends after its current chunk, its file closed)
  // and waits for them.
  ~TAnalysisPool();
  TAnalysisPool(const TAnalysisPool&) = delete;
  TAnalysisPool& operator=(const TAnalysisPool&) = delete;

  // Waits until the next file in order has been scanned and hands it back. While it waits it
  // calls Progress every ReportInterval with what the scan has read (0 bytes of the size
  // known before, until its first read), then once with the scan's last progress when the
  // scan made any. What Progress raises ends the wait. A failure of the scan other than a
  // read error (those stay in the file) is raised here once the workers are stopped.
  TClientFile& Next(const TWaitProgress& Progress);

  int Threads() const { return FWorkers ? FWorkers->Threads() : 0; }

 private:
  // One file handed to the workers: what its scan has published so far.
  struct TScan {
    TClientFile* File = nullptr;
    std::atomic<int64_t> BytesDone{0};
    std::atomic<int64_t> TotalByte{0};
    std::atomic<bool> Reported{false};  // the scan made at least one progress call
    std::future<void> Done;
  };
  // A scan ended because the pool is stopping.
  struct TStopped {};

  void StartNext();
  // On a worker.
  void Work(TScan& Scan);
  void Stop();

  const std::vector<TClientFile*> FFiles;
  size_t FStarted = 0;  // files handed to the workers
  size_t FTaken = 0;    // files handed back by Next
  std::deque<std::unique_ptr<TScan>> FScans;  // handed to the workers, not yet taken back
  std::atomic<bool> FStop{false};
  // The buffers of the scans: one per worker at most, each lent to one scan at a time.
  std::mutex FBufferLock;
  std::vector<std::unique_ptr<TChunkBuffer>> FFreeBuffers;
  TChunkBuffer FCallerBuffer;  // the caller's thread's when there are no workers
  // Last: the workers stop before the scans they run go away.
  std::unique_ptr<TWorkerPool> FWorkers;
};
