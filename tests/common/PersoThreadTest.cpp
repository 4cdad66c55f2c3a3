/*
 * Checks the life of a TPersoThread: created suspended or running, polled with isTerminated, and
 * read through getErrorMessage, which carries the routine's returned text or the message of what
 * it threw. An atomic flag holds some routines back so that the running state can be observed.
 */
#include "PersoThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono;

// Polls as the hosts do, within a bound reached only on a hang.
bool WaitTerminated(const TPersoThread& Thread) {
  // 6000 rounds of 10 ms bound the wait to about a minute.
  for (int i = 0; i < 6000 && !Thread.isTerminated(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return Thread.isTerminated();
}

TEST(PersoThreadTest, TheRoutinesTextIsThereOnceTheThreadIsDone) {
  std::atomic<bool> release{false};
  TPersoThread thread(true, [&] {
    while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    return std::string("TestOK");
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(thread.isTerminated()) << "not started";
  thread.Start();
  thread.Start();  // a second start does nothing
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(thread.isTerminated());
  EXPECT_EQ(thread.getErrorMessage(), "");
  release.store(true);
  ASSERT_TRUE(WaitTerminated(thread));
  EXPECT_EQ(thread.getErrorMessage(), "TestOK");
}

TEST(PersoThreadTest, ARoutineThatRaisesLeavesItsMessageAndTheThreadDone) {
  TPersoThread failing(false, []() -> std::string { throw std::runtime_error("Support non trouvé."); });
  ASSERT_TRUE(WaitTerminated(failing));
  EXPECT_EQ(failing.getErrorMessage(), "Support non trouvé.");
  // An int is no std::exception and has no message, so a fixed text stands in.
  TPersoThread odd(false, []() -> std::string { throw 42; });
  ASSERT_TRUE(WaitTerminated(odd));
  EXPECT_EQ(odd.getErrorMessage(), "Erreur inconnue.");
}

TEST(PersoThreadTest, AnOwnerMayAskItToEndAndReadsWhateverIsThere) {
  std::atomic<bool> release{false};
  TPersoThread thread(false, [&] {
    while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    return std::string("late");
  });
  // Terminate makes isTerminated true while the routine still runs, so the text is final only
  // after WaitFor. The flag must be released before that call, or the wait would not end.
  thread.Terminate();
  EXPECT_TRUE(thread.isTerminated());
  EXPECT_EQ(thread.getErrorMessage(), "");
  release.store(true);
  thread.WaitFor();
  EXPECT_EQ(thread.getErrorMessage(), "late");
}

}  // namespace
