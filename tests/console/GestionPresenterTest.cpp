// The main menu: the backup status line from the request key, the service's last log line and
// the last-backup stamps; the immediate-backup request; the tiles' look.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "ServiceManager.h"
#include "DailyLog.h"
#include "GestionPresenter.h"
#include "IniFile.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;

class GestionPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    G.ConnectionOk = true;
  }
  std::string ServiceLog() const { return DailyLogFileName(G.ServiceLogFolder, LogTypeService, Clock.WallNow()); }
  std::string Key(const char* Name) { return TIniFile(G.SettingsFileName()).ReadString("CALENDAR", Name, "(none)"); }

  testsupport::TempDir Dir;
  TFakeClock Clock;
  TConsoleGlobals G{Dir.str(), Clock};
  TScriptedDialogs Dialogs;
};

TEST(GestionRoutines, StampDates) {
  EXPECT_EQ(StampDateText("24:7:2016:20:30:00"), "24/7/2016 à 20h30");
  EXPECT_EQ(StampDateText("5:3:2024:09:07:03:extra"), "5/3/2024 à 09h07");
  EXPECT_EQ(StampDateText(""), "");
  EXPECT_EQ(StampDateText("24:7:2016:20:30"), "");
}

TEST(GestionRoutines, PercentTexts) {
  EXPECT_DOUBLE_EQ(ParsePercentText("12,5 %"), 12.5);
  EXPECT_DOUBLE_EQ(ParsePercentText(" 100 %"), 100);
  EXPECT_DOUBLE_EQ(ParsePercentText("7"), 7);
  for (const char* bad : {"", " %", "abc", "1x %", "-3 %", "nan"}) EXPECT_DOUBLE_EQ(ParsePercentText(bad), 0) << bad;
  EXPECT_DOUBLE_EQ(ParsePercentText("250 %"), 100) << "the bar stays within its range";
}

TEST(GestionRoutines, LastLogLine) {
  testsupport::TempDir dir;
  const auto f = dir / "log.txt";
  const struct {
    const char* Text;
    const char* Last;
  } cases[] = {{"", ""},
               {"a\r\nb\r\n", "b"},
               {"a\r\nb", "b"},
               {"a\r\nb\r\n\r\n", "b"},  // an empty last line: the one before it
               {"only", "only"},
               {"a\nb\n", "b"}};
  for (const auto& c : cases) {
    testsupport::WriteFile(f, c.Text);
    EXPECT_EQ(ReadLastLogLine(f.string()), c.Last) << c.Text;
  }
  EXPECT_EQ(ReadLastLogLine((dir / "missing.log").string()), "");
}

// One row per request state, log line and last-backup stamps.
TEST_F(GestionPresenterTest, StatusTable) {
  const struct {
    const char* Request;
    const char* LogText;  // nullptr: no service log today
    bool Enabled;
    bool Details;
    const char* Detail;
    const char* PercentText;
    double Percent;
    bool Orange;
  } cases[] = {
      {"0", "x > D:\\Docs>12,5 %\r\n", true, false, "", "", 0, false},
      {"3", nullptr, true, false, "", "", 0, false},
      {"2", nullptr, false, false, "", "", 0, false},
      {"2", "2026-12-17 10:00:00 > D:\\Docs>12,5 %\r\n", false, true, " D:\\Docs", "12,5 %", 12.5, true},
      {"2", "2026-12-17 10:00:00 > /home/a>40 %\r\n\r\n", false, true, " /home/a", "40 %", 40, true},
      {"2", "2026-12-17 10:00:00 > Démarrage de la sauvegarde\r\n", false, false, "", "0%", 0, true},
      {"2", "", false, false, "", "0%", 0, true},
      {"2", "2026-12-17 10:00:00 > /home/a>4", false, true, " /home/a", "4", 4, true},  // half written
      {"2", "2026-12-17 10:00:00 > /home/a>", false, true, " /home/a", "", 0, true},
      {"2", "2026-12-17 10:00:00 > /home/a>x>9 %", false, false, "", "0%", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Request) + " / " + (c.LogText ? c.LogText : "(no log)"));
    TGestionPresenter p(G, Dialogs, Clock);
    p.ServiceLogOwner = ::geteuid();  // the test writes the service's log
    G.IniWrite("CALENDAR", "SauvegardeAFaire", c.Request);
    fs::remove(ServiceLog());
    if (c.LogText) {
      fs::create_directories(G.ServiceLogFolder);
      testsupport::WriteFile(ServiceLog(), c.LogText);
    }
    p.tmrStateSaveTimer();
    const TGestionState& s = p.State();
    EXPECT_EQ(s.SauvegardeEnabled, c.Enabled);
    EXPECT_EQ(s.DetailsVisible, c.Details);
    if (c.Details) {
      EXPECT_EQ(s.DetailSave, c.Detail);
      EXPECT_EQ(s.PercentText, c.PercentText);
      EXPECT_DOUBLE_EQ(s.Percent, c.Percent);
    }
    if (std::string(c.Request) == "2") {
      EXPECT_TRUE(s.LayoutSaveVisible);
    }
    if (c.Orange) {
      EXPECT_TRUE(s.LampVisible);
      EXPECT_EQ(s.Lamp, TLampColour::Orange);
      EXPECT_EQ(s.LabelSave, "Sauvegarde en cours ");
    }
  }
}

// The service writes its log in the system code page: its progress line, accents included, is
// shown as the service wrote it.
TEST_F(GestionPresenterTest, TheServicesProgressLineIsReadInTheCodePage) {
  SetAnsiCodePage(TCodePage::Windows1252);
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
  const struct {
    const char* Text;  // UTF-8, as the service hands it to its log
    const char* Detail;
    const char* PercentText;
  } cases[] = {
      {"/home/élise/Données>12,5 %", " /home/élise/Données", "12,5 %"},
      {"Etape 2/2 : Transfert des parties modifiées des fichiers...>99,9 %",
       " Etape 2/2 : Transfert des parties modifiées des fichiers...", "99,9 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    fs::remove(ServiceLog());
    WriteDailyLog(G.ServiceLogFolder, LogTypeService, c.Text, Clock.WallNow());
    ASSERT_NE(testsupport::ReadFile(ServiceLog()).find("\xE9"), std::string::npos) << "the file holds code-page bytes";
    TGestionPresenter p(G, Dialogs, Clock);
    p.tmrStateSaveTimer();
    EXPECT_TRUE(p.State().DetailsVisible);
    EXPECT_EQ(p.State().DetailSave, c.Detail);
    EXPECT_EQ(p.State().PercentText, c.PercentText);
  }
}

TEST_F(GestionPresenterTest, LastBackupLine) {
  const struct {
    const char* Result;
    bool Shown;
    TLampColour Colour;
    const char* Text;
  } cases[] = {
      {"1", true, TLampColour::Chartreuse, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30"},
      {"0", true, TLampColour::Red,
       "Dernière sauvegarde échouée le 25/7/2016 à 01h00\nDernière sauvegarde effectuée le 24/7/2016 à 20h30"},
      {"", false, TLampColour::Red, ""},
  };
  G.IniWrite("CALENDAR", "DateDerniereSauvegardeReussie", "24:7:2016:20:30:00");
  G.IniWrite("CALENDAR", "DateDerniereSauvegardeEchouee", "25:7:2016:01:00:59");
  // Files left out by an older backup say nothing of the last one.
  G.IniWrite("CALENDAR", "FichiersNonSauvegardes", "3:23:7:2016:20:30:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Result);
    TGestionPresenter p(G, Dialogs, Clock);
    G.IniWrite("CALENDAR", "DerniereSauvegardeReussie", c.Result);
    p.UpdateSaveStatus();
    EXPECT_EQ(p.State().LampVisible, c.Shown);
    EXPECT_EQ(p.State().LabelSaveVisible, c.Shown);
    if (c.Shown) {
      EXPECT_EQ(p.State().Lamp, c.Colour);
      EXPECT_EQ(p.State().LabelSave, c.Text);
    }
  }
}

// The last backup of the service left files out: the line says how many, in orange.
TEST_F(GestionPresenterTest, LastBackupThatLeftFilesOut) {
  const struct {
    const char* Value;
    bool Orange;
    const char* Text;
  } cases[] = {
      {"2:24:7:2016:20:30:00", true, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30, 2 fichiers non sauvegardés"},
      {"1:24:7:2016:20:30:00", true, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30, 1 fichier non sauvegardé"},
      {"0:24:7:2016:20:30:00", false, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30"},
      {"2:23:7:2016:20:30:00", false, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30"},  // another backup's
      {"x:24:7:2016:20:30:00", false, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30"},
      {"", false, "Dernière sauvegarde effectuée le 24/7/2016 à 20h30"},
  };
  G.IniWrite("CALENDAR", "DerniereSauvegardeReussie", "1");
  G.IniWrite("CALENDAR", "DateDerniereSauvegardeReussie", "24:7:2016:20:30:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TGestionPresenter p(G, Dialogs, Clock);
    G.IniWrite("CALENDAR", "FichiersNonSauvegardes", c.Value);
    p.UpdateSaveStatus();
    EXPECT_TRUE(p.State().LampVisible);
    EXPECT_EQ(p.State().Lamp, c.Orange ? TLampColour::Orange : TLampColour::Chartreuse);
    EXPECT_EQ(p.State().LabelSave, c.Text);
  }
}

TEST_F(GestionPresenterTest, TheEndOfABackupBringsBackTheLastBackupLine) {
  TGestionPresenter p(G, Dialogs, Clock);
  p.ServiceLogOwner = ::geteuid();
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
  fs::create_directories(G.ServiceLogFolder);
  testsupport::WriteFile(ServiceLog(), "2026-12-17 10:00:00 > /home/a>40 %\r\n");
  p.tmrStateSaveTimer();
  ASSERT_EQ(p.State().Lamp, TLampColour::Orange);
  // The service ends the backup: it rewrites the request and the result.
  G.IniWrite("CALENDAR", "DerniereSauvegardeReussie", "1");
  G.IniWrite("CALENDAR", "DateDerniereSauvegardeReussie", "17:12:2026:10:05:00");
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "0");
  p.tmrStateSaveTimer();
  EXPECT_TRUE(p.State().SauvegardeEnabled);
  EXPECT_FALSE(p.State().DetailsVisible);
  EXPECT_EQ(p.State().Lamp, TLampColour::Chartreuse);
  EXPECT_EQ(p.State().LabelSave, "Dernière sauvegarde effectuée le 17/12/2026 à 10h05");
}

// A file planted under the service's log name by another account: its progress line is no
// progress of the service's.
TEST_F(GestionPresenterTest, ProgressOnlyFromTheServiceOwnLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the log to another account needs root";
  TGestionPresenter p(G, Dialogs, Clock);
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
  fs::create_directories(G.ServiceLogFolder);
  testsupport::WriteFile(ServiceLog(), "2026-12-17 10:00:00 > /faux>99,0 %\r\n");
  ASSERT_EQ(::chown(ServiceLog().c_str(), 4242, 4242), 0);
  p.tmrStateSaveTimer();
  EXPECT_FALSE(p.State().DetailsVisible);
  EXPECT_NE(p.State().DetailSave, " /faux");
  // The service's own file is read.
  ASSERT_EQ(::chown(ServiceLog().c_str(), 0, 0), 0);
  p.tmrStateSaveTimer();
  EXPECT_TRUE(p.State().DetailsVisible);
  EXPECT_EQ(p.State().DetailSave, " /faux");
}

TEST_F(GestionPresenterTest, ImmediateBackupRequest) {
  TGestionPresenter p(G, Dialogs, Clock);
  p.ServiceRunning = [] { return true; };
  int inConsole = 0;
  p.OnStartSaveInConsole = [&] { ++inConsole; };
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "0");

  Dialogs.AnswerNext(false);  // declined: nothing written
  p.GestionSauvegardeClick(false);
  EXPECT_EQ(Key("SauvegardeAFaire"), "0");
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0].Text,
            "Confirmez la sauvegarde immédiate.\n (Celle-ci se lancera en arriere plan vous pourrez fermer l'application) ");

  Dialogs.AnswerNext(true);
  p.GestionSauvegardeClick(false);
  EXPECT_EQ(Key("SauvegardeAFaire"), "3");

  Dialogs.AnswerNext(true);  // Ctrl held: run here, the request key is not touched
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "1");
  p.GestionSauvegardeClick(true);
  EXPECT_EQ(inConsole, 1);
  EXPECT_EQ(Key("SauvegardeAFaire"), "1");

  Dialogs.AnswerNext(true);  // the service runs one already
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
  p.GestionSauvegardeClick(false);
  EXPECT_EQ(Key("SauvegardeAFaire"), "2");
  EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TShownDialog::TKind::Error, "Sauvegarde déjà en cours"}));
  EXPECT_TRUE(Dialogs.Scripted());

  p.OnStartSaveInConsole = nullptr;  // no in-console backup: Ctrl asks the service as well
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "0");
  Dialogs.AnswerNext(true);
  p.GestionSauvegardeClick(true);
  EXPECT_EQ(Key("SauvegardeAFaire"), "3");

  G.ConnectionOk = false;  // without a working connection the tile asks nothing
  const size_t shown = Dialogs.Shown().size();
  p.GestionSauvegardeClick(false);
  EXPECT_EQ(Dialogs.Shown().size(), shown);
}

// A backup asked of a service that does not run would wait unseen: the user is told that it
// starts once the service does, and offered the run in the console when the console has it.
// The service's state comes from the service manager (a registry of the test's own).
TEST_F(GestionPresenterTest, ABackupAskedWhileTheServiceIsNotRunningSaysSo) {
  TServiceManager manager((Dir / "sc").string());
  const auto Running = [&] { return IsServiceRunning(manager, "SvcULVO"); };
  EXPECT_FALSE(Running()) << "not installed";
  TServiceConfig config;
  config.Name = "SvcULVO";
  config.Command = {"/bin/true"};
  ASSERT_EQ(manager.CreateService(config), 0u);
  ASSERT_FALSE(Running()) << "installed, stopped";

  const struct {
    bool InConsole;  // the console has its own backup run
    bool Answer;     // to the offer of running it here
    const char* Key;
    int Runs;
    std::vector<TShownDialog> Shown;  // after the confirmation
  } cases[] = {
      {false, false, "3", 0, {{TShownDialog::TKind::Inform, std::string(kServiceNotRunning)}}},
      {true, false, "3", 0, {{TShownDialog::TKind::Ask, std::string(kOfferSaveInConsole)}}},
      {true, true, "0", 1, {{TShownDialog::TKind::Ask, std::string(kOfferSaveInConsole)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.InConsole) + std::to_string(c.Answer));
    TScriptedDialogs dialogs;
    TGestionPresenter p(G, dialogs, Clock);
    p.ServiceRunning = Running;
    int runs = 0;
    if (c.InConsole) p.OnStartSaveInConsole = [&] { ++runs; };
    G.IniWrite("CALENDAR", "SauvegardeAFaire", "0");
    dialogs.AnswerNext(true);
    if (c.InConsole) dialogs.AnswerNext(c.Answer);
    p.GestionSauvegardeClick(false);
    EXPECT_EQ(Key("SauvegardeAFaire"), c.Key);
    EXPECT_EQ(runs, c.Runs);
    ASSERT_FALSE(dialogs.Shown().empty());
    EXPECT_EQ(std::vector<TShownDialog>(dialogs.Shown().begin() + 1, dialogs.Shown().end()), c.Shown);
    EXPECT_TRUE(dialogs.Scripted());
  }
}

TEST_F(GestionPresenterTest, TilesHintsAndNavigation) {
  G.ConnectionOk = false;
  TGestionPresenter p(G, Dialogs, Clock);
  EXPECT_TRUE(p.State().TilesDimmed);
  EXPECT_TRUE(p.State().WarningVisible);
  std::vector<TConsoleScreen> went;
  p.OnNavigate = [&](TConsoleScreen s) { went.push_back(s); };
  p.GestionRestoreClick(TConsoleScreen::RestoreFull);  // refused without a connection
  p.GestionSchedulerClick();
  p.ButtonParametrageClick();
  EXPECT_EQ(went, (std::vector<TConsoleScreen>{TConsoleScreen::Sheduler, TConsoleScreen::Parametrage}));
  G.ConnectionOk = true;
  p.MajButtonMenu();
  EXPECT_FALSE(p.State().TilesDimmed);
  EXPECT_FALSE(p.State().WarningVisible);

  p.ControlEnter("Gérer les jours et heure de sauvegarde");
  EXPECT_EQ(p.State().Hint, "Gérer les jours et heure de sauvegarde");
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "0");
  p.ControlLeave();
  EXPECT_EQ(p.State().Hint, "");
  EXPECT_FALSE(p.State().LayoutSaveVisible);
  p.LogoEnter();
  EXPECT_EQ(p.State().Hint, "Ulvo " + ProgramVersionText());
  EXPECT_TRUE(p.State().LayoutSaveVisible);
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");  // a running backup keeps its line
  p.ControlLeave();
  EXPECT_TRUE(p.State().LayoutSaveVisible);
}

// The tiles' shadow is on unless the UI effects are off ([COMPATIBILITY] "NoUIEffect").
TEST_F(GestionPresenterTest, ShadowFollowsUiEffects) {
  for (const bool noUiEffect : {false, true}) {
    G.NoUiEffect = noUiEffect;
    TGestionPresenter p(G, Dialogs, Clock);
    p.MajButtonMenu();
    EXPECT_EQ(p.State().ShadowEffect, !noUiEffect) << noUiEffect;
  }
}

}  // namespace
