// The folder restore screen on catalogues made by the tests: the day's backups, the version
// rule, the folder tree with its filter, the folder chosen, "only this folder", the calendar's
// highlights, and how the screen ends a run that could not restore.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "FrenchFormat.h"
#include "IniFile.h"
#include "RestoreDates.h"
#include "RestoreDirPresenter.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;

struct TFixtureBackup {
  int32_t ID;
  TDateTime Start;
  std::string Name = "poste - jean";
};
struct TFixtureFile {
  std::string Name;  // full path
  int32_t RootLen;
  std::vector<int32_t> Versions;  // the backups that stored a version, oldest first
  int32_t Deleted = -1;
};

std::unique_ptr<TRestoreInitPacketResponse> MakeCatalogue(const std::vector<TFixtureBackup>& Backups,
                                                          const std::vector<TFixtureFile>& Files) {
  auto cat = std::make_unique<TRestoreInitPacketResponse>();
  for (const TFixtureBackup& b : Backups) {
    TRestoreBackup* backup = cat->Backups().AddBackup();
    backup->FID = b.ID;
    backup->FStartTime = b.Start;
    backup->FEndTime = b.Start;
    backup->FName = Utf8ToAnsi(b.Name);
    backup->FDoneSuccessfully = true;
  }
  int32_t index = 1;
  for (const TFixtureFile& f : Files) {
    TRestoreFile* file = cat->Files().AddFile(Utf8ToAnsi(f.Name));
    file->FRootPathLen = f.RootLen;
    file->FFileIndex = index++;
    file->FDeletedInBackupID = f.Deleted;
    for (const int32_t id : f.Versions) {
      TRestoreFileVersion* v = cat->Files().AddVersion(*file);
      v->FBackupID = id;
      v->FFileSize = 10;
    }
  }
  return cat;
}

// Sets TZ for one test and puts the previous value back.
class TZone {
 public:
  explicit TZone(const char* Zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TZone() {
    if (FOld) setenv("TZ", FOld->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> FOld;
};

class RestoreDirPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    G.ConnectSettings.PathRestore = Utf8ToAnsi((Dir / "restauration").string());
    Now = LocalDateTimeOf(Clock.WallNow());
    Today = CalendarDayOf(Now);
    P.OpenSession = [this](bool Reopen) {
      ++(Reopen ? Reopens : Opens);
      if (FailOpen) throw std::runtime_error("Connexion au serveur impossible.");
      G.HostRestoreClient = std::make_unique<TRestoreClient>();
      G.HostRestoreClient->AdoptCatalogue(MakeCatalogue(Backups, Files));
    };
    P.OnEnableKeepAlive = [this](bool On) { KeepAlive = On; };
  }

  // The tree as "a/b/c" lines, depth first.
  std::vector<std::string> TreeLines() const {
    std::vector<std::string> out;
    std::function<void(const TFolderNode&, const std::string&)> walk = [&](const TFolderNode& N, const std::string& Up) {
      const std::string here = Up.empty() ? N.Text : Up + "|" + N.Text;
      out.push_back(here);
      for (const auto& c : N.Children) walk(*c, here);
    };
    for (const auto& root : P.Tree()) walk(*root, "");
    return out;
  }
  const TFolderNode* Find(const std::string& Path) const {
    for (const auto& root : P.Tree()) {
      std::function<const TFolderNode*(const TFolderNode&)> walk = [&](const TFolderNode& N) -> const TFolderNode* {
        if (TRestoreDirPresenter::SelectedFolderPath(N) == Path) return &N;
        for (const auto& c : N.Children)
          if (const TFolderNode* f = walk(*c)) return f;
        return nullptr;
      };
      if (const TFolderNode* f = walk(*root)) return f;
    }
    return nullptr;
  }
  std::vector<std::string> RestoreNames() const {
    std::vector<std::string> out;
    for (const TRestoreFile* f : P.FilesToRestore()) out.push_back(AnsiToUtf8(f->FileName()));
    return out;
  }

  // The catalogues' start times hold UTC; the fixture's times are made in the local time of
  // a UTC zone, where both agree.
  TZone Zone{"UTC"};
  testsupport::TempDir Dir;
  TFakeClock Clock;
  TConsoleGlobals G{Dir.str(), Clock};
  TScriptedDialogs Dialogs;
  TRecordingLauncher Launcher;
  TRestoreDirPresenter P{G, Dialogs, Launcher, Clock};
  TDateTime Now = 0;
  TCalendarDay Today;
  std::vector<TFixtureBackup> Backups;
  std::vector<TFixtureFile> Files;
  int Opens = 0, Reopens = 0;
  bool FailOpen = false;
  bool KeepAlive = false;
};

TEST(RestoreDirRoutines, AgesAndLowerCase) {
  EXPECT_EQ(BackupAgeText(100.0, 103.5), "3 Jours");
  EXPECT_EQ(BackupAgeText(100.0, 100.99), "23 Heures");
  EXPECT_EQ(BackupAgeText(100.0, 100.01), "0 Heures");
  EXPECT_EQ(BackupAgeText(100.0, 101.0), "1 Jours");
  EXPECT_EQ(LowerUtf8("DOCUMENTS Été ÀÉÎÕÜ Œuvre x×y"), "documents été àéîõü œuvre x×y");
}

TEST_F(RestoreDirPresenterTest, TheDayListsItsBackupsNewestFirst) {
  // Three backups today (two hours and one hour ago, and a later one), one three days ago.
  const TDateTime start = std::floor(Now);
  Backups = {{1, Now - 3.25, "ancienne"},
             {2, start + (Now - start) / 4, "matin"},
             {3, start + (Now - start) / 2, "midi"},
             {4, start + (Now - start) * 3 / 4, "soir"}};
  Files = {{"/home/jean/a.txt", 11, {1}}};
  ASSERT_TRUE(P.EcranInitial());
  EXPECT_EQ(Opens, 1);
  EXPECT_TRUE(KeepAlive);
  const TRestoreDirState& s = P.State();
  EXPECT_EQ(s.CalendarDate, Today);
  ASSERT_EQ(s.TimeItems.size(), 3u);
  EXPECT_EQ(s.TimeItems[0].Identity, 4);
  EXPECT_EQ(s.TimeItems[2].Identity, 2);
  // Shown to the second, as the other restore screens show it.
  const TDateTime soir = UtcDateTimeToLocalValue(Backups[3].Start);
  EXPECT_EQ(s.TimeItems[0].Text, "soir à " + FormatFrenchDateTime("hh:nn:ss", soir));
  EXPECT_EQ(s.TimeItems[0].Detail, BackupAgeText(soir, Now));
  EXPECT_NE(s.TimeItems[0].Detail.find(" Heures"), std::string::npos);
  // Several backups: the user picks one; nothing is chosen yet.
  EXPECT_TRUE(s.TimeListEnabled);
  EXPECT_FALSE(s.ListFoundEnabled);
  EXPECT_EQ(P.BackUPId(), -1);
  EXPECT_TRUE(P.Tree().empty());
  P.ListBox_TimeItemClick(1);
  EXPECT_EQ(P.BackUPId(), 3);
  EXPECT_EQ(P.BackupSelection(), "midi");
  EXPECT_TRUE(P.State().ListFoundEnabled);
  EXPECT_EQ(TreeLines(), (std::vector<std::string>{"/home/jean"}));

  // One backup that day: chosen at once.
  P.CalendarDateSelected(CalendarDayOf(Now - 3.25));
  ASSERT_EQ(P.State().TimeItems.size(), 1u);
  EXPECT_EQ(P.State().TimeItems[0].Detail, "3 Jours");
  EXPECT_FALSE(P.State().TimeListEnabled);
  EXPECT_TRUE(P.State().ListFoundEnabled);
  EXPECT_EQ(P.BackUPId(), 1);
  EXPECT_EQ(P.BackupSelection(), "ancienne");

  // None: one line, nothing to choose.
  P.CalendarDateSelected(CalendarDayOf(Now - 10));
  ASSERT_EQ(P.State().TimeItems.size(), 1u);
  EXPECT_EQ(P.State().TimeItems[0].Text, kNoBackupThatDay);
  EXPECT_FALSE(P.State().TimeListEnabled);
  EXPECT_FALSE(P.State().ListFoundEnabled);
  EXPECT_EQ(P.BackUPId(), -1);
  EXPECT_TRUE(P.Tree().empty());
  P.ListBox_TimeItemClick(0);
  EXPECT_EQ(P.BackUPId(), -1);
}

TEST_F(RestoreDirPresenterTest, ABackupLessDayOnAnEmptyCatalogue) {
  ASSERT_TRUE(P.EcranInitial());
  ASSERT_EQ(P.State().TimeItems.size(), 1u);
  EXPECT_EQ(P.State().TimeItems[0].Text, kNoBackupThatDay);
  EXPECT_TRUE(P.State().Highlights.Days().empty());
}

// A file stored in backup 5 and deleted in backup 8 is in backups 5, 6 and 7 only.
TEST_F(RestoreDirPresenterTest, TheTreeHoldsTheFoldersOfTheFilesInTheChosenBackup) {
  for (int32_t id = 4; id <= 8; ++id) Backups.push_back({id, Now - 10 + id});
  Files = {{"/home/jean/Documents/lettre.txt", 11, {5, 7}, 8}, {"/home/jean/autre.txt", 11, {4}}};
  ASSERT_TRUE(P.EcranInitial());
  for (int32_t id = 4; id <= 8; ++id) {
    SCOPED_TRACE(id);
    P.CalendarDateSelected(CalendarDayOf(Now - 10 + id));
    ASSERT_EQ(P.BackUPId(), id);
    const bool present = id >= 5 && id < 8;
    EXPECT_EQ(Find("/home/jean/Documents/") != nullptr, present);
    EXPECT_NE(Find("/home/jean/"), nullptr);
  }
}

TEST_F(RestoreDirPresenterTest, TheFilterKeepsTheFoldersThatHoldItsText) {
  Backups = {{1, Now}};
  Files = {{"/home/zevo/Documents/a.txt", 10, {1}},
           {"/home/zevo/Documents/Été/b.txt", 10, {1}},
           {"/home/zevo/Images/c.png", 10, {1}},
           {"/srv/partage/x", 12, {1}},
           {"/racine.txt", 1, {1}},
           {"/etc/hosts", 1, {1}}};
  ASSERT_TRUE(P.EcranInitial());
  EXPECT_EQ(TreeLines(), (std::vector<std::string>{"/home/zevo", "/home/zevo|Documents", "/home/zevo|Documents|Été",
                                                   "/home/zevo|Images", "/srv/partage", "/", "/|etc"}));
  EXPECT_EQ(TRestoreDirPresenter::SelectedFolderPath(*Find("/home/zevo/Documents/Été/")), "/home/zevo/Documents/Été/");
  EXPECT_EQ(TRestoreDirPresenter::SelectedFolderPath(*Find("/etc/")), "/etc/");
  EXPECT_EQ(TRestoreDirPresenter::SelectedFolderPath(*Find("/")), "/");

  P.Edit_SearchTyping("DOC");
  EXPECT_EQ(TreeLines(),
            (std::vector<std::string>{"/home/zevo", "/home/zevo|Documents", "/home/zevo|Documents|Été"}));
  P.Edit_SearchTyping("été");
  EXPECT_EQ(TreeLines(), (std::vector<std::string>{"/home/zevo", "/home/zevo|Documents", "/home/zevo|Documents|Été"}));
  P.Edit_SearchTyping("rien");
  EXPECT_TRUE(TreeLines().empty());
  P.Edit_SearchTyping("");
  EXPECT_EQ(TreeLines().size(), 7u);
}

TEST_F(RestoreDirPresenterTest, TheRestoreSetComesFromTheChosenTreeItem) {
  Backups = {{1, Now - 2}, {2, Now}};
  Files = {{"/home/jean/Docs/a", 11, {1}},
           {"/home/jean/Docs/sous/b", 11, {2}},
           {"/home/jean/Docs/sous/c", 11, {1}, 2},  // gone in backup 2
           {"/home/jean/Docsbis/d", 11, {1}},       // a folder whose name begins alike
           {"/home/jean/autre/Docs/e", 11, {1}}};   // a folder of that name elsewhere
  ASSERT_TRUE(P.EcranInitial());
  ASSERT_EQ(P.BackUPId(), 2);
  EXPECT_TRUE(P.FilesToRestore().empty()) << "no folder chosen";
  P.TreeViewArboChange(Find("/home/jean/Docs/"));
  EXPECT_EQ(P.State().InfoPath, "/home/jean/Docs/");
  EXPECT_EQ(RestoreNames(), (std::vector<std::string>{"/home/jean/Docs/a", "/home/jean/Docs/sous/b"}));
  P.chkOnlyFolderChange(true);
  EXPECT_EQ(RestoreNames(), (std::vector<std::string>{"/home/jean/Docs/a"}));
  P.chkOnlyFolderChange(false);
  P.CalendarDateSelected(CalendarDayOf(Now - 2));
  EXPECT_EQ(P.SelectedNode(), nullptr) << "a new tree forgets the chosen item";
  EXPECT_EQ(P.State().InfoPath, "");
  P.TreeViewArboChange(Find("/home/jean/Docs/"));
  EXPECT_EQ(RestoreNames(), (std::vector<std::string>{"/home/jean/Docs/a", "/home/jean/Docs/sous/c"}));

  // Without a chosen item nothing is restored.
  P.TreeViewArboChange(nullptr);
  P.BtRestoreClick();
  EXPECT_EQ(Dialogs.Shown().back().Text, kNoFolderSelected);
  EXPECT_FALSE(fs::exists(Dir / "restauration"));
}

TEST_F(RestoreDirPresenterTest, TheHighlightsAreTheOpenCataloguesDays) {
  const TDateTime twoDaysAgo = std::floor(Now) - 2;
  Backups = {{1, Now - 40}, {2, twoDaysAgo + 0.1}, {3, twoDaysAgo + 0.9}, {4, Now}};
  ASSERT_TRUE(P.EcranInitial());
  // Two backups on one day: one highlight.
  EXPECT_EQ(P.State().Highlights.Days(),
            (std::vector<TCalendarDay>{CalendarDayOf(Now - 40), CalendarDayOf(twoDaysAgo), Today}));
  EXPECT_EQ(P.State().Highlights.HighlightColor(), kIndianRed);
  // Reopened on a catalogue whose old backups were purged: their days are no longer shown.
  Backups = {{4, Now}};
  P.ButtonPriorClick();
  EXPECT_FALSE(KeepAlive);
  EXPECT_EQ(G.HostRestoreClient, nullptr);
  ASSERT_TRUE(P.EcranInitial());
  EXPECT_EQ(P.State().Highlights.Days(), (std::vector<TCalendarDay>{Today}));
}

// The server's start times hold UTC: a summer backup at 23:30 UTC is one of the next local
// day in Paris (01:30), for the highlights, the day's list and its time text alike.
TEST_F(RestoreDirPresenterTest, BackupTimesAreShownInLocalTime) {
  TZone paris("Europe/Paris");
  TDateTime day = 0, time = 0;
  ASSERT_TRUE(TryEncodeDate(2026, 7, 14, day));
  ASSERT_TRUE(TryEncodeTime(23, 30, 0, 0, time));
  Backups = {{1, day + time, "nuit"}};
  Files = {{"/home/jean/a.txt", 11, {1}}};
  ASSERT_TRUE(P.EcranInitial());
  const TCalendarDay next{2026, 7, 15};
  EXPECT_EQ(P.State().Highlights.Days(), (std::vector<TCalendarDay>{next}));
  P.CalendarDateSelected(TCalendarDay{2026, 7, 14});
  ASSERT_EQ(P.State().TimeItems.size(), 1u);
  EXPECT_EQ(P.State().TimeItems[0].Text, kNoBackupThatDay);
  P.CalendarDateSelected(next);
  ASSERT_EQ(P.State().TimeItems.size(), 1u);
  EXPECT_EQ(P.State().TimeItems[0].Text, "nuit à 01:30:00");
  EXPECT_EQ(P.BackUPId(), 1);
}

TEST(HighLightDays, OneDayOnceAndTheMonthsDays) {
  THighLightDays days;
  TDateTime a = 0, b = 0, c = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 3, 5, a));
  ASSERT_TRUE(TryEncodeDate(2024, 4, 1, b));
  ASSERT_TRUE(TryEncodeDate(2024, 3, 30, c));
  days.AddHighlightDate(a + 0.25);
  days.AddHighlightDate(a + 0.75);  // the same day
  days.AddHighlightDate(b);
  days.AddHighlightDate(c + 0.99);
  EXPECT_EQ(days.Days().size(), 3u);
  EXPECT_EQ(days.DaysInMonth(2024, 3), (std::vector<TCalendarDay>{{2024, 3, 5}, {2024, 3, 30}}));
  EXPECT_EQ(days.DaysInMonth(2024, 4), (std::vector<TCalendarDay>{{2024, 4, 1}}));
  EXPECT_TRUE(days.DaysInMonth(2024, 5).empty());
  EXPECT_TRUE(days.IsHighlighted({2024, 4, 1}));
  days.CleanHighLights();
  EXPECT_TRUE(days.Days().empty());
  EXPECT_EQ(DateTimeOf({2024, 3, 5}), a);
}

// The main window's tick: nothing without a session or during a run, and a session that can
// no longer send leaves it quiet.
TEST_F(RestoreDirPresenterTest, TheKeepAliveTickNeverFails) {
  RestoreKeepAliveTick(G);
  G.HostRestoreClient = std::make_unique<TRestoreClient>();
  G.HostRestoreClient->StopProcess();
  EXPECT_THROW(G.HostRestoreClient->SendKeepAlive(), EStopProcessException);
  EXPECT_NO_THROW(RestoreKeepAliveTick(G));
  G.RestoreRunning = true;
  EXPECT_NO_THROW(RestoreKeepAliveTick(G));
  G.RestoreRunning = false;
}

TEST_F(RestoreDirPresenterTest, ASessionThatCannotOpenKeepsTheScreenClosed) {
  FailOpen = true;
  EXPECT_FALSE(P.EcranInitial());
  EXPECT_EQ(G.HostRestoreClient, nullptr);
  EXPECT_FALSE(KeepAlive);
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0], (TShownDialog{TShownDialog::TKind::Error, "Connexion au serveur impossible."}));
}

// A run that fails (here: the session is not connected, so the start exchange fails) is shown
// as failed, never as a completed restore; the flags are down and the session reopened.
TEST_F(RestoreDirPresenterTest, AFailedRestoreIsShownAndLoggedAsFailed) {
  Backups = {{1, Now}};
  Files = {{"/home/jean/Docs/a", 11, {1}}};
  ASSERT_TRUE(P.EcranInitial());
  P.TreeViewArboChange(Find("/home/jean/Docs/"));
  std::vector<bool> busySeen;
  bool fullBar = false;
  P.OnChanged = [&](const TRestoreDirState& S) {
    if (S.BtRestoreText == kBtRestoreCancel) busySeen.push_back(G.IsBusy.load());
    fullBar = fullBar || (S.ProgressVisible && S.Progress == 100);
  };
  Dialogs.AnswerNext(true);  // confirm
  P.BtRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_TRUE(P.LastRun().Failed());
  ASSERT_FALSE(Dialogs.Shown().empty());
  EXPECT_EQ(Dialogs.Shown().back().Kind, TShownDialog::TKind::Error);
  EXPECT_EQ(Dialogs.Shown().back().Text.rfind(kRestoreFailedText, 0), 0u);
  for (const TShownDialog& d : Dialogs.Shown()) EXPECT_EQ(d.Text.find("Restauration terminée."), std::string::npos);
  EXPECT_FALSE(fullBar) << "a failed run never shows a full bar";
  EXPECT_FALSE(G.IsBusy || G.RestoreRunning || G.RestoreStopRequested);
  EXPECT_EQ(Reopens, 1);
  EXPECT_EQ(P.State().BtRestoreText, kBtRestoreStart);
  EXPECT_TRUE(P.State().ButtonPriorEnabled);
  EXPECT_FALSE(P.State().ProgressVisible);
  EXPECT_TRUE(fs::is_directory(Dir / "restauration"));
  const std::string log = testsupport::ReadFile(DailyLogFileName(G.LogFolder, LogTypeConsole, Clock.WallNow()));
  EXPECT_NE(log.find(Utf8ToAnsi(" -> La restauration du dossier \" /home/jean/Docs/a \" a été demandée par : " +
                                G.CurrentUserName())),
            std::string::npos);
  EXPECT_NE(log.find(Utf8ToAnsi(kRestoreFailedLogText)), std::string::npos);
  EXPECT_EQ(log.find(Utf8ToAnsi(kRestoreNoErrorText)), std::string::npos);
}

TEST_F(RestoreDirPresenterTest, TheRestoreFolderSettingAndAFolderThatIsNotEmpty) {
  Backups = {{1, Now}};
  Files = {{"/home/jean/Docs/a", 11, {1}}};
  ASSERT_TRUE(P.EcranInitial());
  const fs::path chosen = Dir / "ailleurs";
  Dialogs.PickNext({chosen.string()});
  P.BtchangePathClick();
  EXPECT_EQ(P.State().PathRestore, chosen.string());
  EXPECT_EQ(TIniFile(G.SettingsFileName()).ReadString("RESTORE", "path", ""), Utf8ToAnsi(chosen.string()));
  Dialogs.CancelNextPick();
  P.BtchangePathClick();
  EXPECT_EQ(P.State().PathRestore, chosen.string());

  // A folder that already holds files: the user is asked, and may stop there.
  fs::create_directories(chosen);
  testsupport::WriteFile(chosen / "déjà là", "x");
  P.TreeViewArboChange(Find("/home/jean/Docs/"));
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(false);
  P.BtRestoreClick();
  EXPECT_EQ(Dialogs.Shown().back().Text, kFolderNotEmpty);
  EXPECT_FALSE(G.IsBusy);

  // An empty setting: the default folder under the user's home, saved.
  G.ConnectSettings.PathRestore.clear();
  P.TreeViewArboChange(nullptr);
  P.BtRestoreClick();
  EXPECT_EQ(P.State().PathRestore, DefaultRestorePath(G.CurrentUserName(), G.UserFolder()));
  EXPECT_EQ(TIniFile(G.SettingsFileName()).ReadString("RESTORE", "path", ""),
            Utf8ToAnsi(DefaultRestorePath(G.CurrentUserName(), G.UserFolder())));
}

// The restore folder is made with the open user's rights: it is theirs, and a place they may
// not write to is refused even to a console run by root.
TEST_F(RestoreDirPresenterTest, TheRestoreFolderIsMadeWithTheUsersRights) {
  testsupport::TestAccount other;
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  // Every account reaches the data folder, as under /var/lib: the console writes the account's
  // settings with its rights.
  fs::permissions(Dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  G.SetUser(other.Name());
  fs::create_directories(Dir / "ouvert");
  fs::permissions(Dir / "ouvert", fs::perms::all);
  fs::create_directories(Dir / "ferme");
  const fs::path made = Dir / "ouvert" / "a" / "b";
  ForceRestoreFolder(G, made.string());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FindUserAccount(other.Name())->Uid);
  ASSERT_EQ(::stat((Dir / "ouvert" / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FindUserAccount(other.Name())->Uid);
  EXPECT_THROW(ForceRestoreFolder(G, (Dir / "ferme" / "c").string()), std::runtime_error);
  EXPECT_FALSE(fs::exists(Dir / "ferme" / "c"));
}

}  // namespace
