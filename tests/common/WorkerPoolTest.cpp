#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

// Tasks handed over in batches run once each, in the order given (one worker shows it), and
// Wake lets a waiter through when fewer than a batch wait.
TEST(WorkerPoolTest, HandedTasksRunInOrderOnceWoken) {
  TWorkerPool pool(1);
  std::mutex lock;
  std::vector<int> ran;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 10; ++i)
    done.push_back(pool.Hand(
        [&, i] {
          std::lock_guard guard(lock);
          ran.push_back(i);
        },
        100));
  pool.Wake();
  for (auto& d : done) d.get();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A full batch wakes a worker by itself; tasks from Run and Hand mix; a failure comes back
// through its own future only.
TEST(WorkerPoolTest, AFullBatchNeedsNoWakeAndFailuresStayWithTheirTask) {
  TWorkerPool pool(3);
  std::atomic<int> count{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    if (i % 10 == 7) {
      done.push_back(pool.Run([] { throw std::runtime_error("failed"); }));
      continue;
    }
    done.push_back(pool.Hand([&] { ++count; }, 1));
  }
  int failures = 0;
  for (auto& d : done) {
    try {
      d.get();
    } catch (const std::runtime_error&) {
      ++failures;
    }
  }
  EXPECT_EQ(count.load(), 36);
  EXPECT_EQ(failures, 4);
}

}  // namespace
