/*
 * Runs calls from worker threads on the main thread, and thins out progress reports before they
 * take that route. Synchronize queues a call and sleeps until CheckSynchronize, polled on the main
 * thread (by WaitFor among others), has run it. DoProgress keeps a report that comes too soon as
 * the last dropped one; otherwise it passes it to ExecuteProgress, directly or through Maj, and
 * the handler is called there.
 */
#include "Progress.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "vlkDirScanW.h"

namespace {

// Recorded during static initialisation, which runs on the thread that starts the program.
std::atomic<std::thread::id> g_MainThread{std::this_thread::get_id()};

// Lives on the stack of the thread blocked in Synchronize; the queue holds only a pointer to it,
// valid until Done is seen.
struct TPendingCall {
  const std::function<void()>* Call;
  std::exception_ptr Error;
  bool Done = false;
};

std::mutex g_QueueLock;
std::condition_variable g_QueueChanged;
std::deque<TPendingCall*> g_Queue;

}  // namespace

void SetMainThreadId(std::thread::id Id) { g_MainThread = Id; }
bool IsMainThread() { return std::this_thread::get_id() == g_MainThread.load(); }

void Synchronize(const std::function<void()>& Call) {
  // Queueing from the main thread would leave it waiting for a call that only it can run.
  if (IsMainThread()) {
    Call();
    return;
  }
  TPendingCall pending{&Call, nullptr, false};
  std::unique_lock lock(g_QueueLock);
  g_Queue.push_back(&pending);
  // Callers and the polling thread share this condition variable, so waking a single waiter could
  // pick the wrong one.
  g_QueueChanged.notify_all();
  g_QueueChanged.wait(lock, [&] { return pending.Done; });
  if (pending.Error) std::rethrow_exception(pending.Error);
}

bool CheckSynchronize(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(g_QueueLock);
  if (g_Queue.empty() && Timeout.count() > 0)
    g_QueueChanged.wait_for(lock, Timeout, [] { return !g_Queue.empty(); });
  bool ran = false;
  while (!g_Queue.empty()) {
    TPendingCall* pending = g_Queue.front();
    g_Queue.pop_front();
    // The call runs unlocked, so other threads can queue meanwhile and the call may itself poll
    // without deadlocking on the mutex.
    lock.unlock();
    try {
      (*pending->Call)();
    } catch (...) {
      pending->Error = std::current_exception();
    }
    lock.lock();
    // Set under the lock and after Error: once the lock is released the waiter may return, and
    // pending no longer exists.
    pending->Done = true;
    ran = true;
    g_QueueChanged.notify_all();
  }
  return ran;
}

ThreadNV::~ThreadNV() { WaitFor(); }

void ThreadNV::Start() {
  FThread = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      // Workers keep their own outcome; nothing may escape a thread.
    }
    FFinished = true;
    {
      // Wakes an owner waiting in CheckSynchronize.
      std::lock_guard lock(g_QueueLock);
      g_QueueChanged.notify_all();
    }
  });
}

void ThreadNV::WaitFor() {
  // Never started, or already joined: a repeated wait, such as the destructor's, does nothing.
  if (!FThread.joinable()) return;
  // Joining at once would deadlock with a worker blocked in Synchronize. An idle poll lasts at
  // most 15 ms before FFinished is read again.
  if (IsMainThread())
    while (!FFinished) CheckSynchronize(std::chrono::milliseconds(15));
  FThread.join();
}

void ThreadNV::Maj(TProgressReporter& Client, int32_t value1, int32_t value2, int64_t value3, int64_t value4,
                   const std::string& str1, const std::string& str2, const std::string& str3) {
  // Capturing by reference is sound because Synchronize returns only after the call has run.
  Synchronize([&] { Client.ExecuteProgress(value1, value2, value3, value4, str1, str2, str3); });
}

TProgressReporter::TProgressReporter() : FClock([] { return std::chrono::steady_clock::now(); }) {}

void TProgressReporter::DoProgress(int32_t TotalFileCount, int32_t TotalFileIndex, int64_t TotalFilesSize,
                                   int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet,
                                   const std::string& CurrentFile, const std::string& Info, bool ThreadSafe,
                                   TProgressDelivery Delivery) {
  const auto now = FClock();
  // The cast drops fractions: 250.9 ms counts as 250 and is dropped, 251 ms passes. The first
  // report has no predecessor and passes.
  if (Delivery == TProgressDelivery::Throttled && FDateLastFrame &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *FDateLastFrame) <= ProgressInterval) {
    FDropped.Any = true;
    FDropped.Count = TotalFileCount;
    FDropped.Index = TotalFileIndex;
    FDropped.Size = TotalFilesSize;
    FDropped.SizeDone = TotalFilesSizeDone;
    FDropped.Set = ActiveBackupSet;
    FDropped.File = CurrentFile;
    FDropped.Info = Info;
    FProgressListMade = false;
    return;
  }
  // Stamped before delivery, so the handler's own time counts: after a 300 ms handler the next
  // report passes at once. Dropped reports leave the stamp alone, so a steady stream still gets
  // through.
  FDateLastFrame = now;
  if (thread && ThreadSafe)
    thread->Maj(*this, TotalFileCount, TotalFileIndex, TotalFilesSize, TotalFilesSizeDone, ActiveBackupSet,
                CurrentFile, Info);
  else
    ExecuteProgress(TotalFileCount, TotalFileIndex, TotalFilesSize, TotalFilesSizeDone, ActiveBackupSet,
                    CurrentFile, Info);
}

void TProgressReporter::ExecuteProgress(int32_t TotalFileCount, int32_t TotalFileIndex, int64_t TotalFilesSize,
                                        int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet,
                                        const std::string& CurrentFile, const std::string& Info) {
  if (!FOnProgress) return;
  FOnProgress(ProgressSender(), TotalFileCount, TotalFileIndex, TotalFilesSize, TotalFilesSizeDone,
              Utf8TextToAnsi(ActiveBackupSet), Utf8TextToAnsi(CurrentFile), Utf8TextToAnsi(Info));
}

// Rebuilt only after a new drop. A delivery doesn't clear FDropped, so the lines may be older than
// the last delivered report.
const TStringList& TProgressReporter::progressList() const {
  if (!FProgressListMade) {
    FProgressList.Clear();
    if (FDropped.Any) {
      FProgressList.Add(std::to_string(FDropped.Count));
      FProgressList.Add(std::to_string(FDropped.Index));
      FProgressList.Add(std::to_string(FDropped.Size));
      FProgressList.Add(std::to_string(FDropped.SizeDone));
      FProgressList.Add(FDropped.Set);
      FProgressList.Add(FDropped.File);
      FProgressList.Add(FDropped.Info);
    }
    FProgressListMade = true;
  }
  return FProgressList;
}

void TProgressReporter::ReportScannedFile(const std::string& DisplayPath) {
  static const std::string counting(CountingFilesText);  // made once, not once per file
  DoProgress(0, 0, 0, 0, std::string(), DisplayPath, counting, true);
}
