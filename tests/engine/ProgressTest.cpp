/*
 * Checks when progress reports reach the handler, in which encoding and on which thread. Most
 * tests use a fixture whose reporter takes the time from a variable, so a test moves the clock by
 * adding to it and then counts the calls recorded in a vector. The later ones start a worker that
 * reports from its own thread, while the test's thread is declared the main one and must serve the
 * calls handed to it, or the worker goes on waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CodePage.h"
#include "Progress.h"

using namespace std::chrono_literals;

namespace {

// One call of the handler as it arrived, with the thread it ran on.
struct TReport {
  int32_t Count, Index;
  int64_t Size, Done;
  std::string Set, File, Info;
  std::thread::id Thread;
};

// A reporter on a clock the test moves by hand.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    // The reporter reads the fixture's variable through this callback, so a change to it takes
    // effect at the next report.
    reporter.SetClock([this] { return now; });
    reporter.SetOnProgress([this](TnvClient*, int32_t c, int32_t i, int64_t s, int64_t d, const std::string& set,
                                  const std::string& file, const std::string& info) {
      reports.push_back({c, i, s, d, set, file, info, std::this_thread::get_id()});
    });
  }
  void Report(const std::string& Info, TProgressDelivery Delivery = TProgressDelivery::Throttled) {
    reporter.DoProgress(1, 2, 3, 4, "set", "file", Info, true, Delivery);
  }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TProgressReporter reporter;
  std::vector<TReport> reports;
};

// A throttled report is delivered when more than 250 whole milliseconds have gone by since the
// last delivered one. At exactly 250 it is dropped.
TEST_F(ProgressTest, ThrottleKeepsOneReportPer250Milliseconds) {
  EXPECT_FALSE(reporter.DateLastFrame());
  Report("first");  // the first report of a new client is always delivered
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reporter.DateLastFrame(), now);

  now += 100ms;
  Report("dropped");
  now += 150ms;  // 250 ms after the delivered one: still dropped
  Report("dropped too");
  EXPECT_EQ(reports.size(), 1u);
  // The list holds the seven values of the latest report, the dropped ones included: four numbers,
  // then set, file and info at index 6.
  EXPECT_EQ(reporter.progressList().Count(), 7);
  EXPECT_EQ(reporter.progressList().Strings(0), "1");
  EXPECT_EQ(reporter.progressList().Strings(3), "4");
  EXPECT_EQ(reporter.progressList().Strings(6), "dropped too");

  now += 999us;  // 250.999 ms: whole milliseconds are 250
  Report("still dropped");
  now += 1us;  // 251 ms
  Report("delivered");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].Info, "delivered");

  // Dropped reports do not move the reference point.
  now += 200ms;
  Report("x");
  now += 60ms;
  Report("y");
  // The report after 200 ms was dropped and the one at 260 ms delivered. Had the dropped one moved
  // the reference, the second would have been just 60 ms old and lost.
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(ProgressTest, TheLastReportOfARunIsAlwaysDelivered) {
  Report("first");
  now += 100ms;
  Report("Sauvegarde terminée.", TProgressDelivery::Always);
  ASSERT_EQ(reports.size(), 2u);
  // The literal is split after E9 because a hexadecimal escape would otherwise take the following
  // "e" as one more digit.
  EXPECT_EQ(reports[1].Info, "Sauvegarde termin\xE9""e.");
}

TEST_F(ProgressTest, TextsReachTheHandlerInTheCodePage) {
  reporter.DoProgress(0, 0, 0, 0, "Etape 2/2 : Transfert des parties modifiées des fichiers...",
                      "/home/anna/r\xC3\xA9sum\xC3\xA9.doc", "plain", true);
  // Moves past the throttle, without which the second report would be dropped.
  now += 1s;
  reporter.DoProgress(0, 0, 0, 0, "", "/home/anna/plain.doc", "", true);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Set, "Etape 2/2 : Transfert des parties modifi\xE9""es des fichiers...");
  EXPECT_EQ(reports[0].File, "/home/anna/r\xE9sum\xE9.doc");
  EXPECT_EQ(reports[1].File, "/home/anna/plain.doc");
}

TEST_F(ProgressTest, ScannedFileReport) {
  reporter.ReportScannedFile("/srv/data/a.txt");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Count, 0);
  EXPECT_EQ(reports[0].Done, 0);
  EXPECT_EQ(reports[0].Set, "");
  EXPECT_EQ(reports[0].File, "/srv/data/a.txt");
  EXPECT_EQ(reports[0].Info, "Comptage des fichiers \xE0 sauvegarder...");
}

TEST_F(ProgressTest, RealClockThrottlesToo) {
  TProgressReporter real;
  int delivered = 0;
  real.SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                         const std::string&) { ++delivered; });
  for (int i = 0; i < 1000; ++i) real.DoProgress(0, 0, 0, 0, "", "", "", true);
  // How many get through depends on the speed of the machine, so the test asks for one at least
  // and for some to be dropped.
  EXPECT_GE(delivered, 1);
  EXPECT_LT(delivered, 1000);
}

// A worker that reports from its own thread while the test's thread plays the main thread.
class TReportingWorker : public ThreadNV {
 public:
  TReportingWorker(TProgressReporter& Reporter, bool ThreadSafe) : FReporter(Reporter), FThreadSafe(ThreadSafe) {}
  std::thread::id WorkerId;
  bool HandlerReturnedBeforeDoProgressDid = false;
  // Atomic because the handler sets it on the main thread while the worker reads it.
  std::atomic<bool> InHandler{false};

 protected:
  void Execute() override {
    WorkerId = std::this_thread::get_id();
    FReporter.DoProgress(5, 1, 100, 10, "set", "f", "from worker", FThreadSafe, TProgressDelivery::Always);
    // If DoProgress came back while the handler was still asleep, the flag would still be set and
    // this would record false.
    HandlerReturnedBeforeDoProgressDid = !InHandler;
    // Ends the owner's loop, which polls isTerminated.
    Terminate();
  }

 private:
  TProgressReporter& FReporter;
  bool FThreadSafe;
};

TEST_F(ProgressTest, ProgressThreadDeliversOnTheMainThreadAndWaits) {
  // Has to name this thread before the worker starts, since the report is expected to run on it.
  SetMainThreadId(std::this_thread::get_id());
  TReportingWorker worker(reporter, true);
  reporter.thread = &worker;
  reporter.SetOnProgress([&](TnvClient*, int32_t c, int32_t i, int64_t s, int64_t d, const std::string& set,
                             const std::string& file, const std::string& info) {
    worker.InHandler = true;
    std::this_thread::sleep_for(50ms);  // the worker must still be waiting after this
    reports.push_back({c, i, s, d, set, file, info, std::this_thread::get_id()});
    worker.InHandler = false;
  });
  // The loop is bounded: 400 rounds of 15 ms make about 6 seconds.
  worker.Start();
  // The owner's loop: run the calls handed to the main thread until the worker is over.
  for (int i = 0; i < 400 && !worker.isTerminated(); ++i) CheckSynchronize(15ms);
  worker.WaitFor();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Thread, std::this_thread::get_id());
  EXPECT_NE(reports[0].Thread, worker.WorkerId);
  EXPECT_EQ(reports[0].Info, "from worker");
  EXPECT_EQ(reports[0].Count, 5);
  EXPECT_TRUE(worker.HandlerReturnedBeforeDoProgressDid);
}

// With the flag false the handler runs directly on the worker, so no loop has to serve calls here.
// The report is read after WaitFor, once the worker is done writing it.
TEST_F(ProgressTest, ReportsThatAreNotThreadSafeStayOnTheCallingThread) {
  SetMainThreadId(std::this_thread::get_id());
  TReportingWorker worker(reporter, false);
  reporter.thread = &worker;
  worker.Start();
  worker.WaitFor();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Thread, worker.WorkerId);
}

TEST(SynchronizeTest, ExceptionsReachTheWaitingThreadAndWaitForServesCalls) {
  SetMainThreadId(std::this_thread::get_id());
  struct TThrowing : ThreadNV {
    bool Caught = false;
    void Execute() override {
      try {
        // The exception is thrown on the main thread and must come out of Synchronize on the
        // worker, where it can be caught.
        Synchronize([] { throw std::runtime_error("handler failed"); });
      } catch (const std::runtime_error& e) {
        Caught = std::string(e.what()) == "handler failed";
      }
    }
  } worker;
  worker.Start();
  worker.WaitFor();  // on the main thread: serves the worker's call while waiting
  EXPECT_TRUE(worker.Caught);
}

}  // namespace
