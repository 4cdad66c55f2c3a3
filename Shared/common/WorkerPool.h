// A fixed set of threads that run tasks in the order they were given. Each task's outcome (its
// return or the exception it raised) comes back through the future Run returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class TWorkerPool {
 public:
  explicit TWorkerPool(int Threads);
  // Waits for the running tasks; the queued ones are dropped (their futures then report a
  // broken promise).
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  std::future<void> Run(std::function<void()> Task);
  // Queues a task like Run, but wakes a sleeping worker only once Batch tasks or more wait:
  // a caller that hands over many small tasks pays a wake-up for several of them, not for
  // each (workers already awake take every queued task anyway). Whoever waits for a task
  // handed over this way calls Wake first, or it may wait for a worker that sleeps.
  std::future<void> Hand(std::function<void()> Task, size_t Batch);
  // Wakes as many sleeping workers as tasks wait (up to every worker).
  void Wake();
  int Threads() const { return static_cast<int>(FThreads.size()); }

 private:
  void Work();

  std::mutex FLock;
  std::condition_variable FWork;
  std::deque<std::packaged_task<void()>> FQueue;
  bool FStop = false;
  std::vector<std::thread> FThreads;
};
