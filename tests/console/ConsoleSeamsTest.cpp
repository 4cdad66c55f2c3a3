// The seams' own behaviour: the scripted boxes refuse an unscripted question, the hand-run
// main-thread queue fires timers in time order, the system clock wakes on a signal, and the
// launcher starts programs without a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A folder that cannot be opened says why: the opener absent (the usual case on a machine
// without a desktop's tools), or refused by the system.
TEST(ConsoleSeamsTest, AFolderThatCannotBeOpenedSaysWhy) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "not-a-program", "x");  // not executable
  const struct {
    const char* Name;
    std::string Opener;
    std::string Why;
  } cases[] = {
      {"opener present", "/bin/true", ""},
      {"opener absent", "ulvo-no-such-opener", "le programme ulvo-no-such-opener est absent de cette machine (paquet xdg-utils)."},
      {"opener refused", (dir / "not-a-program").string(),
       (dir / "not-a-program").string() + " ne peut pas être lancé : Permission non accordée."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSystemLauncher launcher;
    launcher.FolderOpener = c.Opener;
    EXPECT_EQ(launcher.OpenFolder(dir.str()), c.Why);
  }
}

// The updater is started with administrator rights: the elevator asks for them, then becomes
// the program. The start comes back once the program runs with them (it does not wait for its
// end), or says why it does not. A stand-in plays the elevator; the program waits on a pipe.
TEST(ConsoleSeamsTest, AnElevatedStartReturnsOnceTheProgramRunsOrSaysWhyNot) {
  testsupport::TempDir dir;
  const std::filesystem::path end = dir / "fin", elevator = dir / "elevateur", program = dir / "ulvoUpdater";
  ASSERT_EQ(::mkfifo(end.c_str(), 0600), 0);
  testsupport::WriteFile(program, "#!/bin/sh\nread x < '" + end.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  const struct {
    const char* Name;
    const char* Elevator;  // nullptr: none
    TElevatedResult Result;
  } cases[] = {
      {"granted", "exec \"$@\"", {TElevationStatus::Ran, 0, {}}},
      {"refused after the password", "sleep 0.2; exit 127", {TElevationStatus::Refused, -1, std::string(kElevationRefused)}},
      {"dismissed", "exit 126", {TElevationStatus::Dismissed, -1, {}}},
      {"no elevator", nullptr, {TElevationStatus::NoElevator, -1, std::string(kElevatorMissing)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(elevator);
    if (c.Elevator) {
      testsupport::WriteFile(elevator, std::string("#!/bin/sh\n") + c.Elevator + "\n");
      ::chmod(elevator.c_str(), 0755);
    }
    TSystemLauncher launcher;
    launcher.AsRoot = false;
    launcher.Elevator = elevator.string();
    EXPECT_EQ(launcher.StartElevated(program.string(), {}), c.Result);
    if (c.Result.Status != TElevationStatus::Ran) continue;
    // The program runs on: it is let go (a bounded wait for it to reach its pipe).
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = ::open(end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0) << "the program does not run";
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
}

}  // namespace
