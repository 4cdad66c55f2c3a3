/*
 * Worker threads share one queue guarded by FLock and sleep on FWork until a task or the stop flag
 * appears. Tasks run outside the lock, and packaged_task stores their exceptions in the future, so
 * a failing task does not end its worker.
 */
#include "WorkerPool.h"

#include <algorithm>

TWorkerPool::TWorkerPool(int Threads) {
  for (int i = 0; i < Threads; ++i) FThreads.emplace_back([this] { Work(); });
}

TWorkerPool::~TWorkerPool() {
  {
    std::lock_guard lock(FLock);
    // Set under the lock so that a worker about to sleep cannot miss it.
    FStop = true;
    FQueue.clear();
  }
  FWork.notify_all();
  for (std::thread& t : FThreads) t.join();
}

std::future<void> TWorkerPool::Run(std::function<void()> Task) {
  std::packaged_task<void()> task(std::move(Task));
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(FLock);
    FQueue.push_back(std::move(task));
  }
  FWork.notify_one();
  return done;
}

std::future<void> TWorkerPool::Hand(std::function<void()> Task, size_t Batch) {
  std::packaged_task<void()> task(std::move(Task));
  std::future<void> done = task.get_future();
  bool wake;
  {
    std::lock_guard lock(FLock);
    FQueue.push_back(std::move(task));
    // The new task counts: with a Batch of 4, three waiting tasks wake nobody and the fourth does.
    wake = FQueue.size() >= Batch;
  }
  if (wake) FWork.notify_one();
  return done;
}

void TWorkerPool::Wake() {
  size_t waiting;
  {
    std::lock_guard lock(FLock);
    waiting = std::min(FQueue.size(), FThreads.size());
  }
  for (size_t i = 0; i < waiting; ++i) FWork.notify_one();
}

void TWorkerPool::Work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(FLock);
      FWork.wait(lock, [this] { return FStop || !FQueue.empty(); });
      if (FStop) return;
      task = std::move(FQueue.front());
      FQueue.pop_front();
    }
    task();
  }
}
