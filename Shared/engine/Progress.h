// Progress reporting of the backup and restore clients: the throttle that lets at most one
// report per 250 ms reach the host, and the delivery of reports either on the thread that
// runs the work or, through a progress thread, on the program's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Classes.h"

class TnvClient;
class TProgressReporter;

// The host's handler. Its texts are in the ANSI code page; the engine reports program text
// (UTF-8), converted on delivery.
using TBackupClientProgressEvent =
    std::function<void(TnvClient* Sender, int32_t TotalFileCount, int32_t TotalFileIndex, int64_t TotalFilesSize,
                       int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet, const std::string& CurrentFile,
                       const std::string& Info)>;

// ---- Main-thread calls -------------------------------------------------------------------
// Another thread hands a call to the main thread and waits until it has run there; the main
// thread runs pending calls when it polls (CheckSynchronize), as a window loop does between
// its messages. An exception raised by the call reaches the waiting thread.

// The thread that counts as the main one: the thread that started the program, unless set.
void SetMainThreadId(std::thread::id Id);
bool IsMainThread();
// Runs Call on the main thread and waits for it; runs it at once on the main thread itself.
void Synchronize(const std::function<void()>& Call);
// Runs the calls waiting for the main thread, waiting up to Timeout for a first one; true
// when at least one ran. Call it from the main thread only.
bool CheckSynchronize(std::chrono::milliseconds Timeout = std::chrono::milliseconds(0));

// ---- Progress thread -----------------------------------------------------------------------
// A worker thread that can also carry progress to the main thread. Execute is left to the
// workers (the backup and restore workers). The owner waits for the end (WaitFor) before it
// frees a worker.
class ThreadNV {
 public:
  ThreadNV() = default;
  virtual ~ThreadNV();
  ThreadNV(const ThreadNV&) = delete;
  ThreadNV& operator=(const ThreadNV&) = delete;

  // Starts Execute on a thread of its own.
  void Start();
  // Waits for the end of Execute; on the main thread it keeps running the calls handed to
  // it meanwhile, so a worker waiting in Maj cannot deadlock its owner.
  void WaitFor();
  void Terminate() { FTerminated = true; }
  bool isTerminated() const { return FTerminated; }

  // Delivers one report through Client.ExecuteProgress on the main thread and returns once
  // the handler has returned.
  virtual void Maj(TProgressReporter& Client, int32_t value1, int32_t value2, int64_t value3, int64_t value4,
                   const std::string& str1, const std::string& str2, const std::string& str3);

 protected:
  virtual void Execute() = 0;

 private:
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
};

// ---- The throttle --------------------------------------------------------------------------
enum class TProgressDelivery {
  Throttled,  // dropped when it follows the last delivered report within 250 ms
  Always,     // the last report of a run: delivered whatever the time
};

// The progress half of the session client, usable on its own: TnvClient is one.
class TProgressReporter {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds ProgressInterval{250};

  TProgressReporter();
  virtual ~TProgressReporter() = default;

  void SetOnProgress(TBackupClientProgressEvent Handler) { FOnProgress = std::move(Handler); }
  const TBackupClientProgressEvent& OnProgress() const { return FOnProgress; }
  // The progress thread; none by default (reports are delivered on the reporting thread).
  ThreadNV* thread = nullptr;
  // For tests: the clock the throttle reads (steady, so a clock change cannot stall it).
  void SetClock(TClock Clock) { FClock = std::move(Clock); }

  // The only entry point of reports. A report that follows the last delivered one by 250
  // whole milliseconds or less is dropped and kept in progressList, unless Delivery says
  // Always; the others are delivered, on the main thread when a progress thread is set
  // and ThreadSafe is true, else on the calling thread.
  virtual void DoProgress(int32_t TotalFileCount, int32_t TotalFileIndex, int64_t TotalFilesSize,
                          int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet,
                          const std::string& CurrentFile, const std::string& Info, bool ThreadSafe,
                          TProgressDelivery Delivery = TProgressDelivery::Throttled);
  // Calls the handler, when set, with the three texts turned into the ANSI code page when
  // they are UTF-8 text (Utf8TextToAnsi).
  void ExecuteProgress(int32_t TotalFileCount, int32_t TotalFileIndex, int64_t TotalFilesSize,
                       int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet, const std::string& CurrentFile,
                       const std::string& Info);
  // The report of a file found while counting (the scanner's per-file event, after its
  // display path is known).
  void ReportScannedFile(const std::string& DisplayPath);

  // The seven values of the last dropped report as text lines: count, index, size, size
  // done, set text, current file, info.
  const TStringList& progressList() const;
  // When the last report was delivered; none before the first.
  std::optional<std::chrono::steady_clock::time_point> DateLastFrame() const { return FDateLastFrame; }

 protected:
  // The Sender the handler receives.
  virtual TnvClient* ProgressSender() { return nullptr; }

 private:
  TBackupClientProgressEvent FOnProgress;
  // The last dropped report, kept as it came: a scan of a million files drops nearly every
  // report, and the lines of progressList are only made when asked for. The texts reuse their
  // memory from one report to the next.
  struct TDroppedReport {
    bool Any = false;
    int32_t Count = 0;
    int32_t Index = 0;
    int64_t Size = 0;
    int64_t SizeDone = 0;
    std::string Set;
    std::string File;
    std::string Info;
  };
  TDroppedReport FDropped;
  mutable TStringList FProgressList;
  mutable bool FProgressListMade = true;
  std::optional<std::chrono::steady_clock::time_point> FDateLastFrame;
  TClock FClock;
};

// The Info of the reports made while counting.
inline constexpr const char* CountingFilesText = "Comptage des fichiers à sauvegarder...";
