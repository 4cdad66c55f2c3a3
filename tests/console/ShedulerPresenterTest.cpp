// The weekly schedule screen: what a load shows from the settings file and what each change
// writes, the due-today request included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "IniFile.h"
#include "ShedulerPresenter.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;

class ShedulerPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    P.SecondsOfDayNow = [this] { return Now; };
  }
  std::string Key(const std::string& Name) { return TIniFile(G.SettingsFileName()).ReadString("CALENDAR", Name, "(none)"); }
  void Put(const std::string& Name, const std::string& Value) { G.IniWrite("CALENDAR", Name, Value); }
  std::string Days() {
    std::string d;
    for (int i = 1; i <= 7; ++i) d += Key("JOUR" + std::to_string(i));
    return d;
  }
  static std::string Shown(const TShedulerState& S) {
    std::string d;
    for (bool b : S.Days) d += b ? '1' : '0';
    return d;
  }

  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TShedulerPresenter P{G, Dialogs};
  int Now = 12 * 3600;  // noon
};

TEST_F(ShedulerPresenterTest, LoadTable) {
  const struct {
    const char* Heure;
    const char* Select;
    const char* Jours;  // JOUR1..JOUR7
    const char* Time;
    TScheduleSelection Selection;
    const char* Shown;
    bool Enabled;
  } cases[] = {
      {"20:30", "1", "0000000", "20:30", TScheduleSelection::TousLesJours, "1111111", false},
      {"00:01", "2", "1111111", "00:00", TScheduleSelection::JoursOuvrables, "0111110", false},
      {"07:05", "3", "1010101", "07:05", TScheduleSelection::Custom, "1010101", true},
      {"07:05", "", "0100000", "07:05", TScheduleSelection::Custom, "0100000", true},
      {"07:05", "9", "0000001", "07:05", TScheduleSelection::Custom, "0000001", true},
      {"25:99", "1", "1111111", "01:00", TScheduleSelection::TousLesJours, "1111111", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Heure) + " " + c.Select + " " + c.Jours);
    Put("HEURE", c.Heure);
    Put("SELECT", c.Select);
    for (int i = 0; i < 7; ++i) Put("JOUR" + std::to_string(i + 1), std::string(1, c.Jours[i]));
    const std::string before = testsupport::ReadFile(G.SettingsFileName());
    P.ChargerScheduler();
    EXPECT_EQ(P.State().TimeText, c.Time);
    EXPECT_EQ(P.State().Selection, c.Selection);
    EXPECT_EQ(Shown(P.State()), c.Shown);
    EXPECT_EQ(P.State().DaysEnabled, c.Enabled);
    EXPECT_EQ(testsupport::ReadFile(G.SettingsFileName()), before) << "a load writes nothing";
  }
  EXPECT_FALSE(fs::exists(DailyLogFileName(G.LogFolder, LogTypeConsole, std::chrono::system_clock::now())))
      << "not even a log line";
}

TEST_F(ShedulerPresenterTest, SaveTable) {
  P.ChargerScheduler();
  P.RbTousLesJoursChange();
  EXPECT_EQ(Key("SELECT"), "1");
  EXPECT_EQ(Days(), "1111111");
  P.RbJoursOuvrablesChange();
  EXPECT_EQ(Key("SELECT"), "2");
  EXPECT_EQ(Days(), "0111110");
  EXPECT_FALSE(P.State().DaysEnabled);
  P.RbCustomChange();
  EXPECT_TRUE(P.State().DaysEnabled);
  P.DayChanged(3, false);  // Wednesday
  EXPECT_EQ(Key("SELECT"), "3");
  EXPECT_EQ(Days(), "0110110");
  P.TimeChanged("00:00");
  EXPECT_EQ(Key("HEURE"), "00:01") << "midnight is stored one minute later";
  P.ChargerScheduler();
  EXPECT_EQ(P.State().TimeText, "00:00");
  P.TimeChanged("7h");  // the editor never gives this; nothing changes
  EXPECT_EQ(Key("HEURE"), "00:01");
  const std::string log = testsupport::ReadFile(DailyLogFileName(G.LogFolder, LogTypeConsole, std::chrono::system_clock::now()));
  EXPECT_NE(log.find(" -> enregistrement des jours et heure(00:00) de sauvegardes planifi"), std::string::npos);
}

// The request key after saving a time, from what it held and whether the time is still ahead.
TEST_F(ShedulerPresenterTest, DueTodayGuard) {
  const struct {
    const char* Before;  // nullptr: absent
    const char* Time;
    const char* After;
  } cases[] = {
      {"0", "13:00", "1"}, {"1", "13:00", "1"}, {"", "13:00", "1"}, {nullptr, "13:00", "1"},
      {"3", "13:00", "3"},  // an immediate request is kept
      {"2", "13:00", "2"},  // a running backup is kept
      {"0", "11:00", "0"},  // already past today
      {"0", "12:00", "0"},  // the same minute is not later (now is 12:00:00)
      {"0", "00:00", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Before ? c.Before : "(absent)") + " " + c.Time);
    fs::remove(G.SettingsFileName());
    ASSERT_TRUE(G.LoadSettings());
    if (c.Before) Put("SauvegardeAFaire", c.Before);
    P.ChargerScheduler();
    P.TimeChanged(c.Time);
    EXPECT_EQ(Key("SauvegardeAFaire"), c.After);
  }
  Now = 23 * 3600 + 59 * 60 + 30;  // 23:59:30: 23:59 is past
  Put("SauvegardeAFaire", "0");
  P.TimeChanged("23:59");
  EXPECT_EQ(Key("SauvegardeAFaire"), "0");
}

// Another program keeps the user folder's lock: the change is not written, and the screen says
// so instead of showing it as saved. The failure is in an error box and in the log (no line
// claims the save), the screen shows again what the file holds, and the next change with the
// lock free is written.
TEST_F(ShedulerPresenterTest, AWriteThatFailsIsShownLoggedAndTakenBackOnTheScreen) {
  Put("SELECT", "3");
  for (int i = 1; i <= 7; ++i) Put("JOUR" + std::to_string(i), i == 2 ? "1" : "0");  // Monday
  P.ChargerScheduler();
  Now = 23 * 3600;  // no backup due today: the change is the days alone
  const std::string before = testsupport::ReadFile(G.SettingsFileName());
  const auto logText = [this] {
    const std::string file = DailyLogFileName(G.LogFolder, LogTypeConsole, std::chrono::system_clock::now());
    return fs::exists(file) ? AnsiToUtf8(testsupport::ReadFile(file)) : std::string();
  };
  std::vector<TShedulerState> shown;
  P.OnChanged = [&](const TShedulerState& S) { shown.push_back(S); };

  SetIniLockWait(std::chrono::milliseconds(0));
  const int folder = ::open(G.UserFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
  P.DayChanged(2, true);  // Tuesday ticked
  ::close(folder);
  SetIniLockWait(std::chrono::seconds(10));

  EXPECT_EQ(testsupport::ReadFile(G.SettingsFileName()), before) << "nothing written";
  EXPECT_FALSE(P.LastError().empty());
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0].Kind, TShownDialog::TKind::Error);
  EXPECT_EQ(Dialogs.Shown()[0].Text, P.LastError());
  EXPECT_NE(P.LastError().find("verrouillé"), std::string::npos) << P.LastError();
  // Drawn ticked while it was tried, then drawn as the file holds it.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_TRUE(shown.front().Days[2]);
  EXPECT_FALSE(shown.back().Days[2]);
  EXPECT_FALSE(P.State().Days[2]);
  EXPECT_TRUE(P.State().Days[1]);
  const std::string log = logText();
  EXPECT_EQ(log.find(" -> enregistrement des jours et heure("), std::string::npos) << log;
  EXPECT_NE(log.find(" -> échec de l'enregistrement des jours et heure(01:00) de sauvegardes planifiées par : " +
                     G.CurrentUserName() + " : " + P.LastError()),
            std::string::npos)
      << log;

  P.DayChanged(2, true);
  EXPECT_EQ(Days(), "0110000");
  EXPECT_TRUE(P.State().Days[2]);
  EXPECT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_NE(logText().find(" -> enregistrement des jours et heure(01:00)"), std::string::npos);
}

// A disk that is full is said in French, as every system reason is: the C library would say
// "No space left on device" on a machine without a French locale.
TEST(ShedulerFullDiskTest, AFullDiskIsSaidInFrench) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a small file system";
  testsupport::TempDir dir;
  const fs::path small = dir / "petit";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "no small file system can be mounted here (errno " << errno << ")";
  struct TUnmount {
    const fs::path& Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{small};
  TConsoleGlobals g{small.string()};
  ForceDataFolders(DataFolderOf(small.string()));
  g.SetUser(ConsoleUserName());
  TScriptedDialogs dialogs;
  TShedulerPresenter p{g, dialogs};
  p.ChargerScheduler();
  {
    // The rest of the disk taken (bounded: the file system holds 256 KiB).
    const int fd = ::open((small / "plein").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
  }
  p.DayChanged(2, true);
  ASSERT_EQ(dialogs.Shown().size(), 1u);
  const std::string& text = dialogs.Shown()[0].Text;
  EXPECT_NE(text.find("Aucun espace disponible sur le périphérique"), std::string::npos) << text;
  EXPECT_EQ(text.find("No space left"), std::string::npos) << text;
}

TEST_F(ShedulerPresenterTest, BackGoesToTheMenu) {
  int back = 0;
  P.OnBack = [&] { ++back; };
  P.ButtonPriorClick();
  EXPECT_EQ(back, 1);
}

}  // namespace
