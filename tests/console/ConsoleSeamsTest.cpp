// The seams' own behaviour: the scripted boxes refuse an unscripted question, the hand-run
// main-thread queue fires timers in time order, the system clock wakes on a signal, and the
// launcher starts programs without a shell.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ConsoleTestDoubles.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(ConsoleSeamsTest, ScriptedDialogsRecordEveryBoxAndRefuseUnscriptedQuestions) {
  TScriptedDialogs d;
  d.AnswerNext(true);
  d.AnswerNext(false);
  EXPECT_TRUE(d.Ask("Q1 ?"));
  d.Inform("info");
  EXPECT_FALSE(d.Ask("Q2 ?"));
  d.Warn("warn");
  d.Error("err");
  EXPECT_THROW(d.Ask("Q3 ?"), std::logic_error);
  std::vector<std::string> folders;
  EXPECT_THROW(d.PickFolders("T", "/", folders), std::logic_error);
  using K = TShownDialog::TKind;
  EXPECT_EQ(d.Shown(), (std::vector<TShownDialog>{{K::Ask, "Q1 ?"},
                                                   {K::Inform, "info"},
                                                   {K::Ask, "Q2 ?"},
                                                   {K::Warn, "warn"},
                                                   {K::Error, "err"},
                                                   {K::Ask, "Q3 ?"},
                                                   {K::PickFolders, "T"}}));
  EXPECT_TRUE(d.Scripted());
}

TEST(ConsoleSeamsTest, TheManualDispatcherFiresTimersInTimeOrderAndRunsPostedWork) {
  TManualDispatcher m;
  std::vector<std::string> log;
  const auto fast = m.StartTimer(300ms, [&] { log.push_back("fast"); });
  m.StartTimer(1000ms, [&] {
    log.push_back("slow");
    m.Post([&] { log.push_back("posted by slow"); });
  });
  std::thread([&] { m.Post([&] { log.push_back("from a thread"); }); }).join();
  EXPECT_TRUE(log.empty()) << "nothing runs until the main thread runs it";
  m.Advance(1000ms);
  EXPECT_EQ(log, (std::vector<std::string>{"from a thread", "fast", "fast", "fast", "slow", "posted by slow"}));
  log.clear();
  m.StopTimer(fast);
  m.Advance(1000ms);
  EXPECT_EQ(log, (std::vector<std::string>{"slow", "posted by slow"}));
  EXPECT_EQ(m.TimerCount(), 1u);
}

TEST(ConsoleSeamsTest, TheSystemClockWakesWhenTheSignalIsSet) {
  TSignal signal;
  IClock& clock = SystemClock();
  EXPECT_FALSE(clock.WaitFor(signal, 1ms));
  std::thread setter([&] { signal.Set(); });
  EXPECT_TRUE(clock.WaitFor(signal, 60s));
  setter.join();
  EXPECT_TRUE(signal.IsSet());
}

TEST(ConsoleSeamsTest, TheLauncherStartsProgramsWithTheirArgumentsAndNoShell) {
  testsupport::TempDir dir;
  const std::string marker = (dir / "a b;touch x").string();
  TSystemLauncher launcher;
  ASSERT_TRUE(launcher.StartProgram("/usr/bin/touch", {marker}));
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "one argument, blanks and ';' included";
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(launcher.StartProgram((dir / "no-such-program").string(), {}));
}

}  // namespace
