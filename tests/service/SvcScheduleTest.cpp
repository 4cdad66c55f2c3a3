// The service's due test and the scheduler steps that need no server: the table of due
// cases under a fixed clock and time zone, the day's refresh of the due flag, the log purge,
// the progress line and a tick over users of which one is broken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "DailyLog.h"
#include "IniFile.h"
#include "ServiceHost.h"
#include "ServiceManager.h"
#include "SettingsKeys.h"
#include "SvcUlvo.h"
#include "TestAccount.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testsupport::TempDir;

namespace {

// Paris time without the system's zone files: CET, CEST from the last Sunday of March.
class ParisTime {
 public:
  ParisTime() {
    if (const char* tz = std::getenv("TZ")) FOld = tz;
    FHad = std::getenv("TZ") != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  ~ParisTime() {
    if (FHad)
      ::setenv("TZ", FOld.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string FOld;
  bool FHad = false;
};

// A UTC moment.
system_clock::time_point Utc(int Year, int Month, int Day, int Hour, int Minute, int Second = 0) {
  struct tm tm {};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_sec = Second;
  return system_clock::from_time_t(::timegm(&tm));
}

TEST(SvcSchedule, DayNumberAndWeekdayFollowTheLocalDate) {
  ParisTime paris;
  // 23:30 UTC on Thursday 17 December 2026 is already Friday the 18th in Paris.
  const auto t = Utc(2026, 12, 17, 23, 30);
  EXPECT_EQ(DayNumberOf(t), 46374);
  EXPECT_EQ(WeekdayOf(t), 6);
  EXPECT_EQ(DayNumberOf(Utc(2026, 12, 17, 22, 59)), 46373);
  EXPECT_EQ(WeekdayOf(Utc(2026, 12, 20, 12, 0)), 1);  // Sunday
}

TEST(SvcSchedule, DueTable) {
  ParisTime paris;
  // 14:30:00 in Paris (winter, UTC+1).
  const auto now = Utc(2026, 12, 17, 13, 30);
  struct Case {
    const char* Name;
    TDueInput Input;
    bool Due;
  } cases[] = {
      {"nothing due", {0, "00:05", ""}, false},
      {"running", {2, "00:05", ""}, false},
      {"unknown value", {7, "00:05", ""}, false},
      {"hour reached", {1, "14:30", ""}, true},
      {"hour passed", {1, "08:00", ""}, true},
      {"hour a minute ahead", {1, "14:31", ""}, false},
      {"blanks around the parts", {1, " 14 : 29 ", ""}, true},
      {"one part: due at once", {1, "7", ""}, true},
      {"three parts: due at once", {1, "23:59:00", ""}, true},
      {"failed 59 minutes ago", {1, "08:00", "17:12:2026:13:31:00"}, false},
      {"failed an hour ago", {1, "08:00", "17:12:2026:13:30:00"}, true},
      {"failed yesterday", {1, "08:00", "16:12:2026:14:00:00"}, true},
      {"an unreadable failure stamp is no failure", {1, "08:00", "hier"}, true},
      {"request now, hour ahead", {3, "23:00", ""}, true},
      {"request now, failed a minute ago", {3, "23:00", "17:12:2026:14:29:00"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDueAt(c.Input, now), c.Due) << c.Name;

  // The default hour of the service is 00:05.
  EXPECT_FALSE(IsDueAt({1, "00:05", ""}, Utc(2026, 12, 17, 23, 4)));
  EXPECT_TRUE(IsDueAt({1, "00:05", ""}, Utc(2026, 12, 17, 23, 5)));
  // Summer time: 14:30 in Paris is 12:30 UTC in July.
  EXPECT_FALSE(IsDueAt({1, "14:30", ""}, Utc(2026, 7, 1, 12, 29)));
  EXPECT_TRUE(IsDueAt({1, "14:30", ""}, Utc(2026, 7, 1, 12, 30)));

  // Two parts that make no time of day cannot be judged; a request now needs no hour.
  for (const char* bad : {"25:00", "12:60", "ab:cd", ":", "-1:10", "7:"})
    EXPECT_THROW(IsDueAt({1, bad, ""}, now), EScheduleError) << bad;
  EXPECT_TRUE(IsDueAt({3, "ab:cd", ""}, now));
}

TEST(SvcSchedule, PercentText) {
  EXPECT_EQ(PercentText(1, 3), "33,3");
  EXPECT_EQ(PercentText(0, 3), "0,0");
  EXPECT_EQ(PercentText(3, 3), "100,0");
  EXPECT_EQ(PercentText(1, 1000), "0,1");
}

// A data folder and the service over it, with its log lines and a clock the test sets.
class SvcTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FDir.str().c_str(), 0755);  // test accounts must reach their folders
    FData = DataFolderOf(FDir.str());
    ForceDataFolders(FData);
    FUsers = UsersFolderOf(FData);
  }
  TSvcOptions Options() {
    TSvcOptions o;
    o.DataFolder = FData;
    o.Now = [this] { return FNow; };
    o.Log = [this](std::string_view Line) { FLog.emplace_back(Line); };
    o.PurgePause = o.StopPause = std::chrono::milliseconds(0);
    o.TestPollInterval = std::chrono::milliseconds(10);
    o.AfterUsers = [this](const std::vector<std::string>& Users, const std::string&) { FAfterUsers.push_back(Users); };
    return o;
  }
  std::string Folder(const std::string& User) const { return UserFolderOf(FUsers, User); }
  std::string Read(const std::string& User, std::string_view Key, std::string_view Section = SectionCalendar) {
    return TIniFile(SettingsFileOf(Folder(User))).ReadString(Section, Key, "<absent>");
  }
  // Writes the settings text as the user (the file then belongs to the user).
  void WriteSettings(const TUserAccount& User, const std::string& Text) {
    TActAsUser as(User);
    ReplaceFileContent(SettingsFileOf(Folder(User.Name)), Text);
  }
  bool LogHas(std::string_view Text) const {
    for (const auto& l : FLog)
      if (l.find(Text) != std::string::npos) return true;
    return false;
  }

  ParisTime FParis;
  TempDir FDir;
  std::string FData, FUsers;
  system_clock::time_point FNow = Utc(2026, 12, 17, 13, 30);  // Thursday, 14:30 in Paris
  std::vector<std::string> FLog;
  std::vector<std::vector<std::string>> FAfterUsers;
};

TEST_F(SvcTickTest, RefreshDueFlagOnANewDay) {
  const TUserAccount me = *CurrentUserAccount();
  ForceUserFolder(FUsers, me.Name);
  TSvcUlvo svc(Options());
  // A folder that holds nothing is no user (root makes one for every login account).
  ASSERT_EQ(svc.Users().EnumerateUsers(false), 0);
  const int today = DayNumberOf(FNow);

  // No key yet: the day's default, 1.
  WriteSettings(me, "");
  ASSERT_EQ(svc.Users().EnumerateUsers(false), 1);
  svc.RefreshDueFlag(me.Name, "JOUR5");
  EXPECT_EQ(Read(me.Name, KeySauvegardeAFaire), "1");

  struct Case {
    const char* Name;
    std::string Last, Request, Day;
    std::string Expected;
  } cases[] = {
      {"new day, day chosen", std::to_string(today - 1), "0", "1", "1"},
      {"new day, day not chosen", std::to_string(today - 3), "1", "0", "0"},
      {"new day over a running flag", std::to_string(today - 1), "2", "1", "1"},
      {"a request now is never overwritten", std::to_string(today - 1), "3", "0", "3"},
      {"already backed up today", std::to_string(today), "0", "1", "0"},
  };
  for (const Case& c : cases) {
    WriteSettings(me, "[CALENDAR]\nJourDerniereSauvegarde=" + c.Last + "\nSauvegardeAFaire=" + c.Request +
                          "\nJOUR5=" + c.Day + "\n");
    svc.RefreshDueFlag(me.Name, "JOUR5");
    EXPECT_EQ(Read(me.Name, KeySauvegardeAFaire), c.Expected) << c.Name;
  }
}

// Only what a run left behind is cleared at the start: a request made while the service was
// stopped waits for its first tick. The new day's key (Thursday: JOUR5) then refreshes as on
// any tick.
TEST_F(SvcTickTest, StartKeepsRequestsAndClearsACutOffRun) {
  const TUserAccount me = *CurrentUserAccount();
  ForceUserFolder(FUsers, me.Name);
  TSvcUlvo svc(Options());
  const int today = DayNumberOf(FNow);
  struct Case {
    const char* Name;
    int Last;
    std::string Request, Day, Expected;
  } cases[] = {
      {"the console's request made while stopped", today, "3", "1", "3"},
      {"a request on a new day whose key is 0", today - 1, "3", "0", "3"},
      {"a time still ahead today, saved while stopped", today, "1", "0", "1"},
      {"a run cut off today", today, "2", "1", "0"},
      {"a run cut off yesterday, today chosen", today - 1, "2", "1", "1"},
      {"nothing due", today, "0", "1", "0"},
  };
  for (const Case& c : cases) {
    WriteSettings(me, "[CALENDAR]\nJourDerniereSauvegarde=" + std::to_string(c.Last) +
                          "\nSauvegardeAFaire=" + c.Request + "\nJOUR5=" + c.Day + "\n");
    ASSERT_TRUE(svc.ServiceStart()) << c.Name;
    EXPECT_EQ(Read(me.Name, KeySauvegardeAFaire), c.Expected) << c.Name;
  }
  EXPECT_TRUE(LogHas(" Nombre de compte d'utilisateur Ulvo trouvé : 1"));
}

TEST_F(SvcTickTest, PurgeKeepsNinetyDays) {
  const std::string logs = LogFolderOf(FData);
  const time_t now = system_clock::to_time_t(FNow);
  auto make = [&](const std::string& Name, int Days, int ExtraSeconds = 0) {
    testsupport::WriteFile(fs::path(logs) / Name, "x");
    const time_t t = now - static_cast<time_t>(Days) * 86400 - ExtraSeconds;
    utimbuf times{t, t};
    ::utime((fs::path(logs) / Name).c_str(), &times);
  };
  make("SVC-ancien.log", 91);
  make("UI-ancien.LOG", 200);
  make("SVC-limite.log", 90, 86399);  // 90 whole days: kept
  make("SVC-recent.log", 1);
  make("ancien.txt", 300);
  fs::create_directory(fs::path(logs) / "dossier.log");
  fs::create_symlink("SVC-recent.log", fs::path(logs) / "lien.log");
  TSvcUlvo svc(Options());
  svc.PurgeOldLogs();
  EXPECT_FALSE(fs::exists(fs::path(logs) / "SVC-ancien.log"));
  EXPECT_FALSE(fs::exists(fs::path(logs) / "UI-ancien.LOG"));
  EXPECT_TRUE(fs::exists(fs::path(logs) / "SVC-limite.log"));
  EXPECT_TRUE(fs::exists(fs::path(logs) / "SVC-recent.log"));
  EXPECT_TRUE(fs::exists(fs::path(logs) / "ancien.txt"));
  EXPECT_TRUE(fs::is_directory(fs::path(logs) / "dossier.log"));
  EXPECT_TRUE(fs::is_symlink(fs::path(logs) / "lien.log"));
}

TEST_F(SvcTickTest, ProgressLinesInTheConsoleFormat) {
  TSvcUlvo svc(Options());
  svc.INF_BackupProgress(0, 0, "/home/u/");  // no total: no line
  svc.INF_BackupProgress(3, 1, "Etape 1/2 : Analyse du contenu des fichiers...");
  svc.INF_BackupProgress(3000, 1000, "Etape 1/2 : Analyse du contenu des fichiers...");  // same text: no line
  svc.INF_BackupProgress(3, 3, "/home/\xE9t\xE9/");  // the set text is ANSI
  ASSERT_EQ(FLog.size(), 2u);
  EXPECT_EQ(FLog[0], "Etape 1/2 : Analyse du contenu des fichiers...>33,3 %");
  EXPECT_EQ(FLog[1], "/home/été/>100,0 %");

  // Through the daily log, the line splits at ">" into the three parts the console reads.
  TSvcOptions o = Options();
  o.Log = nullptr;
  o.Now = nullptr;
  TSvcUlvo real(o);
  real.INF_BackupProgress(4, 1, "Etape 2/2 : Transfert des parties modifi\xE9""es des fichiers...");  // ANSI
  const std::string text = testsupport::ReadFile(DailyLogFileName(LogFolderOf(FData), "SVC", system_clock::now()));
  const std::string last = text.substr(text.rfind(" > ") - 19);
  EXPECT_EQ(last.substr(19), " > Etape 2/2 : Transfert des parties modifi\xE9""es des fichiers...>25,0 %\r\n");
  EXPECT_EQ(std::count(last.begin(), last.end(), '>'), 2);
}

// Three users in one tick: one with an hour that is no time, one with incomplete settings,
// one whose files cannot be read. Each is logged and left out; the update check still runs.
TEST_F(SvcTickTest, BrokenUsersAreSkippedAndTheTickGoesOn) {
  testsupport::TestAccount a("a"), b("b"), c("c");
  if (!a.Made() || !b.Made() || !c.Made()) GTEST_SKIP() << a.SkipReason();
  const TUserAccount ua = ForceUserFolder(FUsers, a.Name());
  const TUserAccount ub = ForceUserFolder(FUsers, b.Name());
  const TUserAccount uc = ForceUserFolder(FUsers, c.Name());
  const std::string today = std::to_string(DayNumberOf(FNow));
  WriteSettings(ua, "[CALENDAR]\nJourDerniereSauvegarde=" + today + "\nSauvegardeAFaire=1\nHEURE=25:99\n");
  WriteSettings(ub, "[CALENDAR]\nJourDerniereSauvegarde=" + today + "\nSauvegardeAFaire=3\n[CONNECT]\nlogin=b\n");
  WriteSettings(uc, "[CALENDAR]\nSauvegardeAFaire=3\n");
  // c's file is one c may not read: the service, reading as c, is refused.
  ::chmod(SettingsFileOf(Folder(c.Name())).c_str(), 0);
  ::chown(SettingsFileOf(Folder(c.Name())).c_str(), 0, 0);

  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();
  EXPECT_TRUE(LogHas("Calendrier de l'utilisateur " + a.Name() + " illisible, utilisateur ignoré : Heure de sauvegarde \"25:99\" invalide"));
  EXPECT_TRUE(LogHas("Les paramètres utilisateurs " + b.Name() + " sont incomplets"));
  EXPECT_TRUE(LogHas("Calendrier de l'utilisateur " + c.Name()));
  ASSERT_EQ(FAfterUsers.size(), 1u);
  EXPECT_EQ(FAfterUsers[0].size(), 3u);
  // Nothing ran: the flags are as they were.
  EXPECT_EQ(Read(a.Name(), KeySauvegardeAFaire), "1");
  EXPECT_EQ(Read(b.Name(), KeySauvegardeAFaire), "3");
  EXPECT_FALSE(fs::exists(TempFolderOf(Folder(b.Name()))));
}

TEST_F(SvcTickTest, InstallRegistersTheServiceWithItsFailureActions) {
  TServiceManager manager((FDir / "sc").string());
  {
    TServiceHost host;
    TSvcUlvo svc(Options());
    svc.Attach(host);
    host.Manager = &manager;
    char a0[] = "ulvoSvc", a1[] = "-install", a2[] = "-silent";
    char* argv[] = {a0, a1, a2, nullptr};
    ASSERT_EQ(host.Run(3, argv), 0);
  }
  TServiceConfig config;
  ASSERT_EQ(manager.QueryServiceConfig("svculvo", config), 0u);
  EXPECT_EQ(config.Name, "SvcULVO");
  EXPECT_EQ(config.DisplayName, "Ulvo");
  EXPECT_EQ(config.Description, "Ulvo: Outil de sauvegarde automatisé par Merovan Solutions.");
  EXPECT_EQ(config.StartType, TServiceStartType::Auto);
  EXPECT_EQ(config.Account, kLocalSystemAccount);
  EXPECT_EQ(config.ResetPeriodSec, 86400u);
  ASSERT_EQ(config.FailureActions.size(), 3u);
  for (const TFailureAction& a : config.FailureActions) {
    EXPECT_EQ(a.Type, TFailureAction::TType::Restart);
    EXPECT_EQ(a.DelayMs, 60000u);
  }
  // A refused change is logged with the manager's code.
  ASSERT_EQ(manager.DeleteService("SvcULVO"), 0u);
  EXPECT_FALSE(TSvcUlvo::AfterInstall(manager, [this](std::string_view Line) { FLog.emplace_back(Line); }));
  EXPECT_TRUE(LogHas("Erreur de configuration du service, error 1060"));
}

// Start, pause, continue and stop through the service host, as the manager's controls come.
TEST_F(SvcTickTest, ControlsThroughTheHost) {
  TServiceHost host;
  TSvcUlvo svc(Options());
  svc.Attach(host);
  std::thread controls([&] {
    for (int i = 0; i < 600 && host.Status() != svc::SERVICE_RUNNING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host.Control(TServiceControl::Pause);
    host.Control(TServiceControl::Continue);
    host.Control(TServiceControl::Stop);
  });
  EXPECT_EQ(host.RunService(false), 0);
  controls.join();
  const std::vector<std::string> expected{
      std::string(kStartedLogLine),
      std::string(53, '*'), "     Mise en pause du service de sauvegarde Ulvo    ", std::string(53, '*'),
      std::string(73, '*'), " Redémarrage suite à une mise en pause du services des sauvegardes Ulvo ", std::string(73, '*'),
      "", std::string(38, '*'), " Arrêt du service des sauvegardes     ", std::string(38, '*'), ""};
  ASSERT_GE(FLog.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(FLog.end() - static_cast<ptrdiff_t>(expected.size()), FLog.end()), expected);
  EXPECT_TRUE(svc.StopRequested());
}

// The folder-size upkeep runs while the service runs: its passes go on once started, it is
// stopped by a pause, started again by a continue and stopped with the service.
TEST_F(SvcTickTest, FolderSizeUpkeepRunsWithTheService) {
  TServiceHost host;
  TSvcUlvo svc(Options());
  svc.Attach(host);
  svc.FolderSizes().Interval = std::chrono::milliseconds(5);
  std::vector<std::pair<std::string, bool>> started;  // after each handler: the upkeep's state
  for (auto* handler : {&host.OnStart, &host.OnStop, &host.OnPause, &host.OnContinue}) {
    const std::string name = handler == &host.OnStart ? "start" : handler == &host.OnStop ? "stop"
                             : handler == &host.OnPause ? "pause" : "continue";
    *handler = [&, name, inner = *handler] {
      const bool ok = inner();
      started.emplace_back(name, svc.FolderSizes().Started());
      return ok;
    };
  }
  bool passed = false;
  std::thread controls([&] {
    for (int i = 0; i < 600 && host.Status() != svc::SERVICE_RUNNING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A first pass of the upkeep, bounded in time.
    for (int i = 0; i < 3000 && svc.FolderSizes().SizeCheckCycle() < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    passed = svc.FolderSizes().SizeCheckCycle() >= 0;
    host.Control(TServiceControl::Pause);
    host.Control(TServiceControl::Continue);
    host.Control(TServiceControl::Stop);
  });
  EXPECT_EQ(host.RunService(false), 0);
  controls.join();
  EXPECT_TRUE(passed) << "no pass of the upkeep while the service ran";
  const std::vector<std::pair<std::string, bool>> expected{
      {"start", true}, {"pause", false}, {"continue", true}, {"stop", false}};
  EXPECT_EQ(started, expected);
  EXPECT_FALSE(svc.FolderSizes().Started());
}

TEST_F(SvcTickTest, NoUsersNoPurgeNoUpdateCheck) {
  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();
  EXPECT_TRUE(FAfterUsers.empty());
}

}  // namespace
