// The console's start-up and main window: a first start opens the settings screen, the
// connection test and the new support size, the smallest size, no close while busy; and the
// "-update" mode against an https update server on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "IniFile.h"
#include "MainPresenter.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UpdateServerFixture.h"
#include "UserFolders.h"
#include "WindowPosition.h"

namespace {

namespace fs = std::filesystem;

const TFixedDisplays kScreen({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}});

class MainPresenterTest : public ::testing::Test {
 protected:
  std::string Ini() const { return G.SettingsFileName(); }
  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TMainPresenter P{G, Dialogs};
  const std::string Me = ConsoleUserName();
};

TEST_F(MainPresenterTest, AFirstStartOpensTheSettingsScreen) {
  int tests = 0;
  G.ConnectionTester->Routine = [&](TBackupClient&, const _CONNECT_SVR&) {
    ++tests;
    return TConnectionTestResult{};
  };
  P.FormCreate(Me);
  EXPECT_EQ(tests, 0) << "no login, no test";
  EXPECT_FALSE(G.ConnectionOk);
  EXPECT_EQ(P.Caption(), "Outil de sauvegarde Ulvo - " + Me);
  EXPECT_TRUE(fs::is_directory(G.LogFolder));
  TWindowBounds w{0, 0, 10, 10};
  const TFirstShow show = P.FormShow(w, kScreen);
  EXPECT_TRUE(show.OpenSettings);
  EXPECT_EQ(show.PresetPort, "4040");
  EXPECT_EQ(P.Screen(), TConsoleScreen::Parametrage);
  EXPECT_EQ(w, (TWindowBounds{100, 100, 1280, 780}));
  EXPECT_TRUE(Dialogs.Shown().empty());
  // Only the first show does this.
  P.ButtonPrevious();
  EXPECT_FALSE(P.FormShow(w, kScreen).OpenSettings);
  EXPECT_EQ(P.Screen(), TConsoleScreen::Gestion);
}

TEST_F(MainPresenterTest, ASetLoginIsTestedAndANewSupportSizeIsToldAndStored) {
  ForceDataFolders(DataFolderOf(Dir.str()));
  G.SetUser(Me);
  G.IniWrite("CONNECT", "adresseip", "127.0.0.1:4040");
  G.IniWrite("CONNECT", "login", "jean@exemple.fr");
  G.IniWrite("VOLUME", "TAILLEMAX", "1024");
  G.IniWrite("RESTORE", "path", (Dir / "gone").string());
  G.ConnectionTester->Routine = [](TBackupClient&, const _CONNECT_SVR& s) {
    TConnectionTestResult r;
    r.Passed = s.Login == "jean@exemple.fr";
    r.SupportSize = 2048;
    return r;
  };
  P.FormCreate(Me);
  EXPECT_TRUE(G.ConnectionOk);
  EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{{TShownDialog::TKind::Inform, "La taille du support est maintenant de : 2 Ko"}}));
  EXPECT_EQ(TIniFile(Ini()).ReadString("VOLUME", "TAILLEMAX", ""), "2048");
  EXPECT_TRUE(P.RestoreFolderMissing());
  EXPECT_EQ(TIniFile(Ini()).ReadString("RESTORE", "path", ""), (Dir / "gone").string()) << "the setting is kept";
  TWindowBounds w;
  EXPECT_FALSE(P.FormShow(w, kScreen).OpenSettings);
  EXPECT_EQ(P.Screen(), TConsoleScreen::Gestion);
}

TEST_F(MainPresenterTest, AFailedTestChangesNothing) {
  ForceDataFolders(DataFolderOf(Dir.str()));
  G.SetUser(Me);
  G.IniWrite("CONNECT", "login", "jean");
  G.IniWrite("VOLUME", "TAILLEMAX", "1024");
  G.ConnectionTester->Routine = [](TBackupClient&, const _CONNECT_SVR&) {
    TConnectionTestResult r;
    r.Message = "refused";
    r.SupportSize = 4096;
    return r;
  };
  P.FormCreate(Me);
  EXPECT_FALSE(G.ConnectionOk);
  EXPECT_TRUE(Dialogs.Shown().empty());
  EXPECT_EQ(TIniFile(Ini()).ReadString("VOLUME", "TAILLEMAX", ""), "1024");
  TWindowBounds w;
  EXPECT_TRUE(P.FormShow(w, kScreen).OpenSettings) << "no server address yet";
}

TEST_F(MainPresenterTest, SmallestSizeAndNoCloseWhileBusy) {
  P.FormCreate(Me);
  int w = 800, h = 600;
  P.FormResize(w, h);
  EXPECT_EQ(w, 800) << "not before the first show";
  TWindowBounds b;
  (void)P.FormShow(b, kScreen);
  P.FormResize(w, h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  w = 1500, h = 900;
  P.FormResize(w, h);
  EXPECT_EQ(w, 1500);
  EXPECT_EQ(h, 900);

  G.IsBusy = true;
  EXPECT_FALSE(P.FormCloseQuery(TWindowBounds{300, 200, 1100, 800}));
  EXPECT_EQ(TIniFile(Ini()).ReadString("WindowPositions", "FormMainLeft", ""), "");
  G.IsBusy = false;
  EXPECT_TRUE(P.FormCloseQuery(TWindowBounds{300, 200, 1100, 800}));
  EXPECT_EQ(TIniFile(Ini()).ReadString("WindowPositions", "FormMainLeft", ""), "300");
  EXPECT_EQ(TIniFile(Ini()).ReadString("WindowPositions", "FormMainWidth", ""), "1100");
}

// Two accounts start their consoles on one data folder (root's, as the service keeps it), then
// root's console opens the first account: each account's console lines are in its own log,
// which the other account can neither write nor make beforehand, and root's console acting for
// the account logs in root's own folder.
TEST(ConsoleLogs, EachAccountsConsoleLogsAreItsOwn) {
  testsupport::TestAccount first("p"), second("q");
  if (!first.Made()) GTEST_SKIP() << first.SkipReason();
  if (!second.Made()) GTEST_SKIP() << second.SkipReason();
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string data = DataFolderOf(dir.str());
  const std::string users = UsersFolderOf(data);
  ForceDataFolders(data);
  ForceLoginUserFolders(users);
  const auto logOf = [&](const std::string& Name) {
    return DailyLogFileName(UserLogFolderOf(UserFolderOf(users, Name)), LogTypeConsole, std::chrono::system_clock::now());
  };
  // A console started by Account in a process of its own; Other is the account whose log it
  // tries to make first. The exit code says what failed.
  const auto console = [&](const testsupport::TestAccount& Account, const std::string& Other) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const gid_t gid = Account.User()->Gid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(Account.User()->Uid) != 0) ::_exit(10);
      const int fd = ::open(logOf(Other).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) ::_exit(11);
      try {
        TConsoleGlobals g(dir.str());
        TScriptedDialogs dialogs;
        TMainPresenter p(g, dialogs);
        p.FormCreate(ConsoleUserName());
      } catch (const std::exception&) {
        ::_exit(12);
      }
      ::_exit(0);
    }
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Account.Name() << ": " << status;
  };
  console(first, second.Name());
  console(second, first.Name());
  for (const testsupport::TestAccount* a : {&first, &second}) {
    SCOPED_TRACE(a->Name());
    struct stat st {};
    ASSERT_EQ(::stat(logOf(a->Name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a->User()->Uid);
    ASSERT_EQ(::stat(UserLogFolderOf(UserFolderOf(users, a->Name())).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(AnsiToUtf8(testsupport::ReadFile(logOf(a->Name())))
                  .find(" -> Exécution du programme Ulvo Interface par : " + a->Name()),
              std::string::npos);
  }
  // Root's console opens the first account and saves its settings.
  TConsoleGlobals g(dir.str());
  TScriptedDialogs dialogs;
  TMainPresenter p(g, dialogs);
  p.FormCreate(ConsoleUserName());
  g.SetUser(first.Name());
  ASSERT_TRUE(g.SaveConnectSettings());
  const std::string saved = std::string(kSaveSettingsLogLine) + first.Name();
  EXPECT_NE(AnsiToUtf8(testsupport::ReadFile(logOf(ConsoleUserName()))).find(saved), std::string::npos);
  EXPECT_EQ(AnsiToUtf8(testsupport::ReadFile(logOf(first.Name()))).find(saved), std::string::npos);
  EXPECT_TRUE(fs::is_empty(LogFolderOf(data))) << "no console writes in the service's log folder";
}

// The console keeps its own logs 90 days.
TEST_F(MainPresenterTest, TheConsolePurgesItsOwnOldLogs) {
  const std::string logs = UserLogFolderOf(UserFolderOf(UsersFolderOf(DataFolderOf(Dir.str())), Me));
  fs::create_directories(logs);
  const time_t now = ::time(nullptr);
  for (const auto& [name, days] : std::vector<std::pair<std::string, int>>{{"UI-ancien.log", 91}, {"UI-recent.log", 90}}) {
    testsupport::WriteFile(logs + name, "x");
    const time_t t = now - static_cast<time_t>(days) * 86400 + (days == 90 ? 3600 : 0);
    const utimbuf times{t, t};
    ASSERT_EQ(::utime((logs + name).c_str(), &times), 0);
  }
  P.FormCreate(Me);
  EXPECT_EQ(G.LogFolder, logs);
  EXPECT_FALSE(fs::exists(logs + "UI-ancien.log"));
  EXPECT_TRUE(fs::exists(logs + "UI-recent.log"));
}

// A screen of 1366 x 768 whose task bar takes 26 pixels leaves a work area 742 pixels high: the
// window, title bar included, fits in it (its smallest size gives way), wherever the saved
// place put it; a large screen keeps the smallest size of 1024 x 768.
TEST_F(MainPresenterTest, TheWholeWindowFitsTheWorkAreaOfASmallScreen) {
  const TFixedDisplays small({{{0, 0, 1366, 768}, {0, 0, 1366, 742}, true}});
  const TFrameMargins frame{2, 28, 2, 2};
  const struct {
    const char* Name;
    const IDisplays& Displays;
    TWindowBounds Saved;  // Width 0: nothing saved
    int MinWidth, MinHeight;
  } cases[] = {
      {"small screen, first start", small, {}, 1024, 742 - 30},
      {"small screen, saved larger", small, {0, 0, 1366, 768}, 1024, 742 - 30},
      {"small screen, saved low", small, {300, 500, 1100, 700}, 1024, 742 - 30},
      {"large screen", kScreen, {}, 1024, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir dir;
    TConsoleGlobals g{dir.str()};
    TScriptedDialogs dialogs;
    TMainPresenter p{g, dialogs};
    p.FormCreate(Me);
    if (c.Saved.Width > 0) {
      ASSERT_NO_THROW(SaveWindowPosition(g.SettingsFileName(), kMainFormName, c.Saved));
    }
    TWindowBounds w;
    (void)p.FormShow(w, c.Displays);  // the desktop's frame is not known yet
    (void)p.FrameKnown(w, c.Displays, frame);
    const TRect area = c.Displays.Displays().front().WorkArea;
    EXPECT_GE(w.Left - frame.Left, area.Left);
    EXPECT_GE(w.Top - frame.Top, area.Top) << "the title bar is on the screen";
    EXPECT_LE(w.Left + w.Width + frame.Right, area.Right);
    EXPECT_LE(w.Top + w.Height + frame.Bottom, area.Bottom) << "the bottom line is above the task bar";
    EXPECT_EQ(p.MinimumWidth(), c.MinWidth);
    EXPECT_EQ(p.MinimumHeight(), c.MinHeight);
    int width = 800, height = 600;
    p.FormResize(width, height);
    EXPECT_EQ(width, c.MinWidth);
    EXPECT_EQ(height, c.MinHeight);
  }
}

// Closing during a restore is never ignored without a word: the user is asked, the restore is
// asked to stop on "Oui", and the close goes on once it is over.
TEST_F(MainPresenterTest, ClosingDuringARestoreAsksAndClosesOnceItIsOver) {
  P.FormCreate(Me);
  G.IsBusy = true;
  G.RestoreRunning = true;
  Dialogs.AnswerNext(false);
  EXPECT_FALSE(P.FormCloseQuery({}));
  EXPECT_FALSE(G.RestoreStopRequested);
  EXPECT_FALSE(P.CloseAfterRun());
  Dialogs.AnswerNext(true);
  EXPECT_FALSE(P.FormCloseQuery({}));
  EXPECT_TRUE(G.RestoreStopRequested);
  EXPECT_TRUE(P.CloseAfterRun());
  EXPECT_FALSE(P.CloseDue()) << "the worker still runs";
  EXPECT_FALSE(P.FormCloseQuery({})) << "asked once";
  const TShownDialog question{TShownDialog::TKind::Ask, std::string(kConfirmCloseDuringRestore)};
  EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{question, question}));
  // The worker has ended and been joined.
  G.RestoreRunning = false;
  G.IsBusy = false;
  EXPECT_TRUE(P.CloseDue());
  EXPECT_TRUE(P.FormCloseQuery({300, 200, 1100, 700}));
  EXPECT_TRUE(Dialogs.Scripted());
}

TEST(WindowPlace, TheFrameGoesInsideTheWorkAreaToo) {
  const TRect area{0, 0, 1366, 742};
  const TFrameMargins frame{4, 30, 4, 4};
  const struct {
    TWindowBounds In, Out;
  } cases[] = {
      {{0, 0, 1280, 780}, {4, 30, 1280, 708}},        // at the corner, too high: moved and shrunk
      {{100, 100, 1024, 600}, {100, 100, 1024, 600}},  // inside already
      {{500, 300, 1024, 600}, {338, 138, 1024, 600}},  // past the right and bottom edges: moved back
      {{0, 0, 1400, 600}, {4, 30, 1358, 600}},         // too wide
  };
  for (const auto& c : cases) {
    TWindowBounds w = c.In;
    FitFramedWindowInside(w, frame, area);
    EXPECT_EQ(w, c.Out);
  }
  int width = 1024, height = 768;
  FitSmallestSize(width, height, frame, area);
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 742 - 34);
  width = 1024, height = 768;
  FitSmallestSize(width, height, frame, {0, 0, 800, 600});
  EXPECT_EQ(width, 792);
  EXPECT_EQ(height, 566);
  width = 1024, height = 768;
  FitSmallestSize(width, height, {}, {});  // nothing known of the screen: as it was
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 768);
}

TEST(UpdateMode, TheArgument) {
  EXPECT_TRUE(IsUpdateMode({"/opt/ulvo/ulvoMui", "-update"}));
  EXPECT_TRUE(IsUpdateMode({"-update"}));
  EXPECT_FALSE(IsUpdateMode({"/opt/ulvo/ulvoMui", "-Update", "--update", "update"}));
}

// The "-update" mode against the published number, with the updater present or not.
TEST(UpdateMode, PromptTable) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "server");
  testsupport::TUpdateServer server(dir / "server");
  const fs::path program = dir / "program";
  const fs::path current = dir / "current";
  fs::create_directories(program);
  fs::create_directories(current);
  testsupport::WriteFile(program / "ulvoUpdater.ini",
                         "[Serveur]\r\nAdresse=" + server.BaseUrl() + "\r\nCertificatCA=" + server.CAFile() + "\r\n");
  testsupport::WriteFile(program / "PackageNumero.ini", "[Package]\r\nNumero=2\r\n");
  const std::string updater = (program / "ulvoUpdater").string();

  const std::string failed(kUpdateFailed);
  const TElevatedResult granted{TElevationStatus::Ran, 0, {}};
  const struct {
    const char* Name;
    const char* Published;  // nullptr: 404
    bool UpdaterThere;
    int Answers;  // -1: no question expected
    TElevatedResult Elevation;
    TUpdatePromptResult Result;
    std::string Error;  // the error box ("": none)
  } cases[] = {
      {"newer", "5", true, 1, granted, TUpdatePromptResult::UpdaterStarted, ""},
      {"newer, declined", "5", true, 0, granted, TUpdatePromptResult::Declined, ""},
      {"newer, no updater", "5", false, 1, granted, TUpdatePromptResult::Failed, failed},
      // The updater needs administrator rights: a refused or impossible elevation is said.
      {"newer, rights refused", "5", true, 1, {TElevationStatus::Refused, -1, std::string(kElevationRefused)},
       TUpdatePromptResult::Failed, failed + "\r\n" + std::string(kElevationRefused)},
      {"newer, no elevator", "5", true, 1, {TElevationStatus::NoElevator, -1, std::string(kElevatorMissing)},
       TUpdatePromptResult::Failed, failed + "\r\n" + std::string(kElevatorMissing)},
      {"newer, dialog dismissed", "5", true, 1, {TElevationStatus::Dismissed, -1, {}}, TUpdatePromptResult::Failed,
       failed},
      {"older", "1", true, -1, granted, TUpdatePromptResult::NoUpdate, ""},
      {"same", "2", true, -1, granted, TUpdatePromptResult::NoUpdate, ""},
      {"garbage", "<html>nope</html>", true, -1, granted, TUpdatePromptResult::NoUpdate, ""},
      {"missing", nullptr, true, -1, granted, TUpdatePromptResult::NoUpdate, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Published) {
      server.SetFile("versionV2.txt", c.Published);
    } else {
      server.RemoveFile("versionV2.txt");
    }
    if (c.UpdaterThere) {
      testsupport::WriteFile(updater, "#!/bin/sh\n");
    } else {
      fs::remove(updater);
    }
    TScriptedDialogs dialogs;
    TRecordingLauncher launcher;
    launcher.ElevatedResult = c.Elevation;
    if (c.Answers >= 0) dialogs.AnswerNext(c.Answers == 1);
    EXPECT_EQ(PromptForUpdate(dialogs, launcher, program.string(), current.string()), c.Result);
    EXPECT_TRUE(dialogs.Scripted());
    // Never started without the rights: only through the elevation, and never waited for.
    EXPECT_TRUE(launcher.Launches().empty());
    const bool tried = c.Answers == 1 && c.UpdaterThere;
    using TRuns = std::vector<TRecordingLauncher::TElevatedRun>;
    const TRuns expected = tried ? TRuns{{updater, {}, "", false}} : TRuns{};
    EXPECT_EQ(launcher.ElevatedRuns(), expected);
    if (c.Answers >= 0) {
      EXPECT_EQ(dialogs.Shown()[0].Text,
                "Une nouvelle version du programme Ulvo est disponible. Souhaitez-vous l'installer maintenant ?");
    }
    EXPECT_EQ(dialogs.Shown().size(), (c.Answers >= 0 ? 1u : 0u) + (c.Error.empty() ? 0u : 1u));
    if (!c.Error.empty()) {
      EXPECT_EQ(dialogs.Shown().back(), (TShownDialog{TShownDialog::TKind::Error, c.Error}));
    }
  }

  // A package number file in the current folder wins over the program folder's.
  server.SetFile("versionV2.txt", "5");
  testsupport::WriteFile(current / "PackageNumero.ini", "[Package]\r\nNumero=7\r\n");
  EXPECT_FALSE(IsUpdateAvailable(program.string(), current.string()));
  // A launcher that cannot start the updater is told as a failure, with its reason.
  testsupport::WriteFile(current / "PackageNumero.ini", "[Package]\r\nNumero=3\r\n");
  TScriptedDialogs dialogs;
  TRecordingLauncher launcher;
  launcher.ElevatedResult = {TElevationStatus::NotStarted, -1, "Le programme ne peut pas être lancé : x"};
  dialogs.AnswerNext(true);
  EXPECT_EQ(PromptForUpdate(dialogs, launcher, program.string(), current.string()), TUpdatePromptResult::Failed);
  EXPECT_EQ(dialogs.Shown().back().Text, failed + "\r\nLe programme ne peut pas être lancé : x");
}

}  // namespace
