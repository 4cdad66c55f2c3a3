// The backup run inside the console, end to end against the reference server on loopback: the
// records of a completed, a failed and a stopped run in the user's settings file, the progress
// shown, the worker waited for before the busy flag clears, the close asked during a run, and
// the refusal while the backup service holds the user's backup lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "BackupRunSteps.h"
#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "GestionPresenter.h"
#include "IniFile.h"
#include "SavePresenter.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserBackupLock.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TKind = TShownDialog::TKind;
constexpr const char* kKey = "clé de la console";

// One row of the progress display: a report and what the screen shows after it.
TEST(SaveProgress, TheTableOfReports) {
  const struct {
    int32_t Count;
    int64_t Size, Done;
    const char* Set;
    const char* Info;
    int Percent;
    const char* Text;
    const char* Details;
  } rows[] = {
      // Without a total size there is no percentage yet (the connection, the counting, only
      // empty files): what was shown stays.
      {0, 0, 0, "", "Comptage des fichiers à sauvegarder...", 42, "42.5 %", "Comptage des fichiers à sauvegarder..."},
      {12, 0, 0, "Etape 1/2", "", 42, "42.5 %", "Etape 1/2"},
      {12, 1000, 425, "/home/jean/Documents/", "x", 42, "42.5 %", "/home/jean/Documents/"},
      {12, 3, 1, "s", "", 33, "33.3 %", "s"},
      {12, 3, 2, "s", "", 66, "66.7 %", "s"},
      {12, 1000, 0, "s", "", 0, "0.0 %", "s"},
      {0, 1000, 500, "s", "", 100, "50.0 %", "s"},   // no file count: the bar is full
      {12, 1000, 1500, "s", "", 100, "100.0 %", "s"},  // more done than announced stays at 100
      {-1, -1, -1, "", "Reconnexion au serveur...", 42, "42.5 %", "Reconnexion au serveur..."},
  };
  for (const auto& r : rows) {
    TSaveState s;
    s.Percent = 42;
    s.PercentText = "42.5 %";
    ApplyBackupProgress(s, r.Count, r.Size, r.Done, r.Set, r.Info);
    EXPECT_EQ(s.Percent, r.Percent) << r.Count << " " << r.Size << " " << r.Done;
    EXPECT_EQ(s.PercentText, r.Text) << r.Count << " " << r.Size << " " << r.Done;
    EXPECT_EQ(s.Details, r.Details);
  }
  EXPECT_EQ(SaveLogSeparator(), " " + std::string(74, '*'));
  // A new screen while the run connects: no percentage at all.
  TSaveState connecting;
  ApplyBackupProgress(connecting, 0, 0, 0, "", "Connexion sécurisée SSL/AES-256 en cours...");
  EXPECT_EQ(connecting.Percent, 0);
  EXPECT_EQ(connecting.PercentText, "");
}

class SavePresenterTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    StartServer(kKey, "source");
    backuptest::WriteSource(Source / "a.txt", backuptest::Content(3000, 1), 1700000000);
    backuptest::WriteSource(Source / "b.bin", backuptest::Content(kChunkSize + 77, 2), 1700000000);
    ForceDataFolders(DataFolderOf((Dir / "data").string()));
    OpenUser(ConsoleUserName());
    G.ConnectionOk = true;
    Clock.RealPatience = std::chrono::seconds(20);  // the connection test's worker is waited for
    G.ConnectionTester->Routine = [this](TBackupClient&, const _CONNECT_SVR&) {
      ++ConnectionTests;
      return TConnectionTestResult{};  // failed: the menu's tiles grey
    };
    Save.ClientFactory = [this] {
      auto client = std::make_unique<TBackupClient>();
      client->SendTimeout = 60000;
      client->ReceiveTimeout = 60000;
      client->ReconnectAttempts = 5;
      client->ReconnectPauseSteps = 5;
      client->ReconnectPauseStepMs = 20;
      client->SetClock([this] { return Now += 1s; });  // every report delivered
      return client;
    };
    Save.OnChanged = [this](const TSaveState& S) { States.push_back(S); };
    Save.OnBack = [this] { ++Backs; };
    Save.OnConnectionTested = [this] { ++MenuUpdates; };
  }
  // Opens the per-user folder of Name with the test account's settings and selection.
  void OpenUser(const std::string& Name) {
    G.SetUser(Name);
    _CONNECT_SVR& s = G.ConnectSettings;
    s.AdresseIP = "127.0.0.1:" + std::to_string(Port);
    s.Login = "user";
    s.Password = "secret";
    s.SupportID = "Support-1";
    s.Certificat = Container;
    s.PwdCert = "pw";
    s.KeyCom = "ckey";
    s.KeyData = kKey;
    s.UseVSS = false;
    s.PathSauvegarde = {Utf8ToAnsi(Source.string() + "/")};
    G.IniWrite("CALENDAR", "SauvegardeAFaire", "1");
    G.IniWrite("VOLUME", "TAILLEUSED", "12345");
  }
  void TearDown() override {
    ServerFixture::TearDown();
  }

  // Calls Hook on the main thread with each report's Info, after the screen has taken it.
  void HookReports(std::function<void(const std::string& Info)> Hook) {
    G.HostBackupClient->SetOnProgress([this, Hook](TnvClient* Sender, int32_t Count, int32_t Index, int64_t Size,
                                                   int64_t SizeDone, const std::string& Set, const std::string& File,
                                                   const std::string& Info) {
      Save.INF_BackupProgress(Sender, Count, Index, Size, SizeDone, Set, File, Info);
      Hook(AnsiToUtf8(Info));
    });
  }
  // The main thread's loop: the 15-ms ticks until the run is over (bounded).
  bool RunToEnd() {
    for (int i = 0; i < 8000 && Save.Running(); ++i) {
      CheckSynchronize(10ms);
      Dispatcher.Advance(kSavePollInterval);
    }
    return !Save.Running();
  }
  std::string Key(const char* Section, const char* Name) {
    return TIniFile(G.SettingsFileName()).ReadString(Section, Name, "(none)");
  }
  std::string UiLog() { return testsupport::ReadFile(DailyLogFileName(G.LogFolder, LogTypeConsole, Clock.WallNow())); }
  size_t Queries(const std::string& ClassName) {
    const auto all = Server->Transcript().DataOf(TTranscriptKind::Query);
    return static_cast<size_t>(std::count(all.begin(), all.end(), ClassName));
  }
  std::vector<TShownDialog> Boxes(TKind Kind) const {
    std::vector<TShownDialog> out;
    for (const auto& d : Dialogs.Shown())
      if (d.Kind == Kind) out.push_back(d);
    return out;
  }
  // The stamp is the local time of the run, which the main menu shows.
  void ExpectStampOfNow(const std::string& Stamp) {
    TSystemTime t;
    ASSERT_TRUE(TryStampToSystemTime(Stamp, t)) << Stamp;
    const TSystemTime now = ToSystemTime(Clock.WallNow(), false);
    EXPECT_EQ(t.wYear, now.wYear);
    EXPECT_EQ(t.wDay, now.wDay);
  }

  TFakeClock Clock;
  TConsoleGlobals G{(Dir / "data").string(), Clock};
  TScriptedDialogs Dialogs;
  TManualDispatcher Dispatcher;
  TSavePresenter Save{G, Dialogs, Dispatcher, Clock};
  std::chrono::steady_clock::time_point Now{};
  std::vector<TSaveState> States;
  int Backs = 0;
  int MenuUpdates = 0;
  int ConnectionTests = 0;
};

TEST_P(SavePresenterTest, ACompletedRunRecordsItsSuccessTheMenuShowsIt) {
  fs::create_directories(G.TempFolder());
  testsupport::WriteFile(fs::path(G.TempFolder()) / "trace.txt", "x");
  ASSERT_TRUE(Save.StartSave());
  EXPECT_TRUE(G.IsBusy);
  EXPECT_FALSE(Save.State().PriorEnabled);
  EXPECT_TRUE(Save.State().CancelEnabled);
  ASSERT_TRUE(RunToEnd());

  EXPECT_FALSE(G.IsBusy);
  EXPECT_EQ(Queries("TTerminateBackupPacket"), 1u);
  const int64_t used = G.HostBackupClient->SizeUsed();
  EXPECT_GT(used, 0);
  EXPECT_EQ(Key("VOLUME", "TAILLEUSED"), std::to_string(used));
  EXPECT_EQ(G.ConnectSettings.TailleUtilise, used);
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
  ExpectStampOfNow(Key("CALENDAR", "DateDerniereSauvegardeReussie"));
  EXPECT_EQ(Key("CALENDAR", "SauvegardeAFaire"), "1") << "the service's request key is not the console's";
  EXPECT_EQ(Key("CALENDAR", "FichiersNonSauvegardes"), "0:" + Key("CALENDAR", "DateDerniereSauvegardeReussie"));
  EXPECT_FALSE(fs::exists(G.TempFolder()));

  const TSaveState& s = Save.State();
  EXPECT_EQ(s.Title, "Sauvegarde terminée");
  EXPECT_EQ(s.Details, "Fin du backup !");
  EXPECT_EQ(s.PercentText, "100%");
  EXPECT_EQ(s.Percent, 100);
  EXPECT_FALSE(s.CancelEnabled);
  EXPECT_TRUE(s.PriorEnabled);
  EXPECT_FALSE(s.RunFailed);
  // Connecting and counting showed no percentage; the transfer was shown on the way.
  const auto connecting = std::find_if(States.begin(), States.end(), [](const TSaveState& S) {
    return S.Details == kConnectingInfo;
  });
  ASSERT_NE(connecting, States.end());
  EXPECT_EQ(connecting->PercentText, "");
  EXPECT_EQ(connecting->Percent, 0);
  EXPECT_TRUE(std::any_of(States.begin(), States.end(), [](const TSaveState& S) {
    return (S.Details == kTransferStepText || S.Details == kClientTransferStepText) &&
           S.PercentText.find(" %") != std::string::npos;
  }));
  EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{{TKind::Inform, std::string(kSaveCompletedNotice)}}));
  EXPECT_EQ(Backs, 1);
  EXPECT_EQ(ConnectionTests, 0);

  const std::string log = UiLog();
  EXPECT_NE(log.find(Utf8ToAnsi(std::string(kSaveLogRequest) + ConsoleUserName())), std::string::npos);
  EXPECT_NE(log.find(Utf8ToAnsi(std::string(kSaveLogEnd))), std::string::npos);
  EXPECT_NE(log.find(SaveLogSeparator()), std::string::npos);

  // The main menu reads the stamp.
  TScriptedDialogs menuDialogs;
  TGestionPresenter menu(G, menuDialogs, Clock);
  menu.UpdateSaveStatus();
  EXPECT_EQ(menu.State().Lamp, TLampColour::Chartreuse);
  EXPECT_EQ(menu.State().LabelSave,
            std::string(kDerniereReussie) + StampDateText(Key("CALENDAR", "DateDerniereSauvegardeReussie")));
  // The lock went with the run.
  EXPECT_TRUE(TUserBackupLock::TryAcquire(G.UserFolder()).has_value());
}

// A selected folder deleted from disk and a file name the code page cannot hold: the run
// completes, and what it left out is counted on the end line, named in the log and recorded
// with the success's stamp, so that the main menu shows it as the service's runs.
TEST_P(SavePresenterTest, FilesLeftOutAreShownNamedAndRecorded) {
  backuptest::WriteSource(Source / "αβγ.txt", backuptest::Content(10, 9), 1700000000);
  const std::string gone = (Dir / "dossier supprimé").string();
  G.ConnectSettings.PathSauvegarde.push_back(Utf8ToAnsi(gone + "/"));
  ASSERT_TRUE(Save.StartSave());
  ASSERT_TRUE(RunToEnd());

  EXPECT_EQ(Save.State().Title, "Sauvegarde terminée");
  EXPECT_EQ(Save.State().Details,
            "Fin du backup ! 2 fichiers non sauvegardés : 1 source introuvable, 1 fichier dont le nom ne peut pas "
            "être écrit dans la page de code");
  EXPECT_FALSE(Save.State().RunFailed);
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
  const std::string stamp = Key("CALENDAR", "DateDerniereSauvegardeReussie");
  EXPECT_EQ(Key("CALENDAR", "FichiersNonSauvegardes"), "2:" + stamp);
  const std::string log = UiLog();
  EXPECT_NE(log.find(Utf8ToAnsi(" Non sauvegardé : Le fichier ou répertoire \"" + gone + "/\" est introuvable.")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(Utf8ToAnsi(" 2 fichiers ou dossiers laissés de côté par la sauvegarde de " + ConsoleUserName())),
            std::string::npos);

  TScriptedDialogs menuDialogs;
  TGestionPresenter menu(G, menuDialogs, Clock);
  menu.UpdateSaveStatus();
  EXPECT_EQ(menu.State().Lamp, TLampColour::Orange);
  EXPECT_EQ(menu.State().LabelSave, std::string(kDerniereReussie) + StampDateText(stamp) + LeftOutText(2));
}

TEST(SaveDoneDetails, TheCountAndItsReasons) {
  TLeftOut none;
  EXPECT_EQ(SaveDoneDetails(none), "Fin du backup !");
  TLeftOut one;
  one.Add(TLeftOutReason::UnreadableFile);
  EXPECT_EQ(SaveDoneDetails(one), "Fin du backup ! 1 fichier non sauvegardé : 1 fichier illisible");
}

TEST_P(SavePresenterTest, ACloudEntryGoesToTheSourcesAndToTheCloudText) {
  fs::create_directories(Source / "cloud");
  fs::create_directories(Source / "docs");
  backuptest::WriteSource(Source / "cloud" / "c.txt", backuptest::Content(100, 3), 1700000000);
  backuptest::WriteSource(Source / "docs" / "d.txt", backuptest::Content(100, 4), 1700000000);
  G.ConnectSettings.PathSauvegarde = {Utf8ToAnsi("@" + Source.string() + "/cloud/"),
                                      Utf8ToAnsi(Source.string() + "/docs/")};
  ASSERT_TRUE(Save.StartSave());
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
  std::shared_ptr<const TAbstractPacket> start;
  for (const auto& e : Server->Transcript().Entries())
    if (e.Kind == TTranscriptKind::Query && e.Data == "TStartBackupPacket") start = e.Packet;
  ASSERT_TRUE(start);
  const auto& packet = dynamic_cast<const TStartBackupPacket&>(*start);
  EXPECT_EQ(packet.SyncPaths(), Utf8ToAnsi(Source.string() + "/cloud/<"));
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(packet.BackupName(), std::string(host) + " - user");
  EXPECT_FALSE(packet.VssBackup());
  // Both folders were backed up: the cloud entry is a source too.
  const auto grouped = Server->Transcript().DataOf(TTranscriptKind::GroupedQuery);
  EXPECT_GE(std::count(grouped.begin(), grouped.end(), "TStartBackupFilePacket"), 2);
}

// Root's console switched to another account runs that account's backup with the account's
// rights: a root-only file the account put in its selection stays out of its backup (and is
// said so), the account's files stay its own, and root's log gets the run's lines.
class SaveForAccountTest : public SavePresenterTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
    Account = std::make_unique<testsupport::TestAccount>("s");
    if (!Account->Made()) GTEST_SKIP() << Account->SkipReason();
    SavePresenterTest::SetUp();
    ::chmod(Dir.str().c_str(), 0755);  // the account reaches its source
    OpenUser(Account->Name());
    const TUserAccount& account = *G.UserAccount();
    for (const auto& e : fs::recursive_directory_iterator(Source)) ::lchown(e.path().c_str(), account.Uid, account.Gid);
    ::lchown(Source.c_str(), account.Uid, account.Gid);
    ::chmod(Source.c_str(), 0700);
    G.ConnectSettings.Certificat = CopyCertificateToUserFolder(G.UserFolder(), account, Container);
    // Root's secret, in a folder only root may enter.
    fs::create_directories(Dir / "root");
    ::chmod((Dir / "root").c_str(), 0700);
    Secret = (Dir / "root" / "secret").string();
    testsupport::WriteFile(Secret, "le secret de root");
    ::chmod(Secret.c_str(), 0600);
    G.ConnectSettings.PathSauvegarde.push_back(Utf8ToAnsi(Secret));
  }
  void TearDown() override {
    if (Server) SavePresenterTest::TearDown();
  }
  std::unique_ptr<testsupport::TestAccount> Account;
  std::string Secret;
};

TEST_P(SaveForAccountTest, ARootOnlyFileInTheAccountsSelectionIsNotBackedUp) {
  ASSERT_TRUE(Save.StartSave());
  ASSERT_TRUE(RunToEnd());

  std::vector<std::string> stored = Backups.Support("support-1").FileNames();
  EXPECT_EQ(stored, (std::vector<std::string>{(Source / "a.txt").string(), (Source / "b.bin").string()}));
  EXPECT_EQ(Save.State().Details, "Fin du backup ! 1 fichier non sauvegardé : 1 source introuvable");
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
  EXPECT_EQ(Key("CALENDAR", "FichiersNonSauvegardes"), "1:" + Key("CALENDAR", "DateDerniereSauvegardeReussie"));
  EXPECT_NE(UiLog().find(Utf8ToAnsi("Le fichier ou répertoire \"" + Secret + "\" est introuvable.")),
            std::string::npos);
  // The account's files stay the account's; the log is root's.
  const uid_t uid = G.UserAccount()->Uid;
  struct stat st {};
  for (const std::string& file : {G.SettingsFileName(), G.UserFolder() + std::string(FolderSizeFileName)}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, uid) << file;
  }
  ASSERT_EQ(::stat(DailyLogFileName(G.LogFolder, LogTypeConsole, Clock.WallNow()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A run that fails on a wrong answer of the server: the failure recorded, its message shown
// once, the connection tested again, and nothing else written.
class SaveFailureTest : public SavePresenterTest {
 protected:
  void RunFailing(const std::string& WrongClass, const std::string& Message) {
    Backups.AnswerWithWrongClass(WrongClass);
    G.IniWrite("CALENDAR", "DerniereSauvegardeReussie", "1");
    const std::string serverBefore = Key("CONNECT", "adresseip");
    ASSERT_TRUE(Save.StartSave());
    ASSERT_TRUE(RunToEnd());
    EXPECT_FALSE(G.IsBusy);
    EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "0");
    ExpectStampOfNow(Key("CALENDAR", "DateDerniereSauvegardeEchouee"));
    EXPECT_EQ(Key("VOLUME", "TAILLEUSED"), "12345");
    EXPECT_EQ(Key("CALENDAR", "SauvegardeAFaire"), "1");
    EXPECT_EQ(Save.State().Details, "Arrêt de la procedure de Backup !");
    EXPECT_EQ(Save.State().Title, "Sauvegarde échouée");
    // The bar stays where the run got to (drawn as failed), never filled as a finished run's.
    EXPECT_TRUE(Save.State().RunFailed);
    EXPECT_NE(Save.State().PercentText, "100%");
    EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{{TKind::Error, Message}}))
        << "one error box, no completion notice";
    EXPECT_TRUE(G.BackupStopRequested);
    EXPECT_EQ(Queries("TTerminateBackupPacket"), 0u);
    // The connection is tested again (the stored settings) and the menu follows it.
    EXPECT_EQ(ConnectionTests, 1);
    EXPECT_FALSE(G.ConnectionOk);
    EXPECT_EQ(MenuUpdates, 1);
    EXPECT_EQ(Backs, 1);
    const std::string log = UiLog();
    EXPECT_NE(log.find(Utf8ToAnsi(std::string(kSaveLogProblem))), std::string::npos);
    // The settings are never saved behind the user's back after a failure.
    EXPECT_EQ(log.find(Utf8ToAnsi(std::string(kSaveSettingsLogLine))), std::string::npos);
    EXPECT_EQ(Key("CONNECT", "adresseip"), serverBefore);
  }
};

TEST_P(SaveFailureTest, AStartAnswerOfTheWrongClass) {
  RunFailing("TStartBackupPacket", "Invalid class typecast");
  // Failed before anything was counted: no percentage was ever shown.
  EXPECT_EQ(Save.State().Percent, 0);
  EXPECT_EQ(Save.State().PercentText, "");
}

TEST_P(SaveFailureTest, ACheckAnswerOfTheWrongClass) {
  if (GetParam() == TBackupMode::bmMinimizeServerUpload)
    RunFailing("TCheckPacketMinimizeServerUL", kErrServerCheckAnswer);
  else
    RunFailing("TCheckPacketMinimizeClientUL", kErrClientCheckAnswer);
}

TEST_P(SavePresenterTest, AStopIsAFailureWithoutABoxAndTheWorkerEndsBeforeTheBusyFlag) {
  bool stopped = false;
  ASSERT_TRUE(Save.StartSave());
  HookReports([&](const std::string& Info) {
    if (stopped || Info.find("Mise à jour du fichier") == std::string::npos) return;
    stopped = true;
    Dialogs.AnswerNext(false);
    Save.btCancelClick();  // "No": nothing changes
    EXPECT_TRUE(Save.State().CancelEnabled);
    EXPECT_FALSE(G.BackupStopRequested);
    Dialogs.AnswerNext(true);
    Save.btCancelClick();
    EXPECT_EQ(Save.State().Details, std::string(kSaveDetailsStopping));
    EXPECT_FALSE(Save.State().CancelEnabled);
    EXPECT_TRUE(Save.State().PriorEnabled);
    EXPECT_LT(Save.State().Percent, 100) << "asked to stop is not done";
    // The worker is still in the run (it waits for this report to return).
    EXPECT_TRUE(G.IsBusy);
    EXPECT_TRUE(Save.Running());
  });
  ASSERT_TRUE(RunToEnd());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(G.IsBusy);
  EXPECT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Cancel, 1, 3000));
  EXPECT_EQ(Queries("TTerminateBackupPacket"), 0u);
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "0");
  ExpectStampOfNow(Key("CALENDAR", "DateDerniereSauvegardeEchouee"));
  EXPECT_EQ(Key("VOLUME", "TAILLEUSED"), "12345") << "a stopped run leaves the used size";
  for (const auto& d : Dialogs.Shown()) EXPECT_EQ(d.Kind, TKind::Ask) << d.Text;
  EXPECT_EQ(Save.State().Details, std::string(kSaveDetailsStopping));
  EXPECT_EQ(Save.State().Title, "Sauvegarde arrêtée");
  EXPECT_TRUE(Save.State().RunFailed);
  EXPECT_LT(Save.State().Percent, 100);
  EXPECT_NE(Save.State().PercentText, "100%");
  EXPECT_EQ(UiLog().find(Utf8ToAnsi(std::string(kSaveLogProblem))), std::string::npos);
  EXPECT_EQ(ConnectionTests, 1);
  EXPECT_EQ(Backs, 1);

  // The next run starts afresh and completes.
  ASSERT_TRUE(Save.StartSave());
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
}

TEST_P(SavePresenterTest, ClosingDuringARunAsksThenClosesOnceTheRunIsOver) {
  int closes = 0;
  Save.OnCloseRequested = [&] { ++closes; };
  Save.CloseQuery();  // no run: nothing asked
  EXPECT_TRUE(Dialogs.Shown().empty());
  bool asked = false;
  ASSERT_TRUE(Save.StartSave());
  HookReports([&](const std::string& Info) {
    if (asked || Info.find("Mise à jour du fichier") == std::string::npos) return;
    asked = true;
    Dialogs.AnswerNext(false);
    Save.CloseQuery();
    EXPECT_FALSE(Save.CloseRequested());
    Dialogs.AnswerNext(true);
    Save.CloseQuery();
    EXPECT_TRUE(Save.CloseRequested());
    Save.CloseQuery();  // asked once only
    EXPECT_EQ(closes, 0) << "never while the worker writes";
    EXPECT_TRUE(G.IsBusy);
  });
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(G.IsBusy);
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "0");
  EXPECT_EQ(Dialogs.Shown().size(), 2u) << "the two questions only";
  EXPECT_TRUE(Dialogs.Scripted());
}

// The run ends while one of its questions is up (the user has not answered yet): the question
// goes, since there is nothing left to stop, and its late "Oui" does nothing. The completion box
// that follows holds no lock: the service may back the user up before OK is pressed.
TEST_P(SavePresenterTest, TheRunsEndClosesItsQuestionsAndItsBoxHoldsNoLock) {
  int closes = 0;
  Save.OnCloseRequested = [&] { ++closes; };
  const struct {
    const char* Name;
    std::string_view Question;
    std::function<void()> Ask;
  } cases[] = {
      {"stop", kConfirmSaveStop, [&] { Save.btCancelClick(); }},
      {"close", kConfirmCloseDuringSave, [&] { Save.CloseQuery(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Save.StartSave());
    std::optional<bool> lockFreeUnderTheBox;
    bool ended = false;
    Dialogs.WhileOpen = [&](const TShownDialog& Box) {
      if (Box.Kind == TKind::Ask) ended = RunToEnd();  // the main thread goes on under the box
      if (Box.Kind == TKind::Inform) lockFreeUnderTheBox = TUserBackupLock::TryAcquire(G.UserFolder()).has_value();
    };
    Dialogs.AnswerNext(true);  // what a late click would answer
    c.Ask();
    Dialogs.WhileOpen = nullptr;
    ASSERT_TRUE(ended);
    ASSERT_FALSE(Dialogs.ClosedQuestions().empty());
    EXPECT_EQ(Dialogs.ClosedQuestions().back(), c.Question);
    EXPECT_EQ(lockFreeUnderTheBox, std::optional<bool>(true));
    EXPECT_FALSE(G.BackupStopRequested);
    EXPECT_FALSE(Save.CloseRequested());
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
  }
  EXPECT_TRUE(Dialogs.Scripted());
}

TEST_P(SavePresenterTest, TheServicesRunForTheSameUserMakesTheConsoleRefuse) {
  {
    // The backup service holds the user's lock for its run.
    std::optional<TUserBackupLock> service = TUserBackupLock::TryAcquire(G.UserFolder());
    ASSERT_TRUE(service.has_value());
    EXPECT_FALSE(Save.StartSave());
    EXPECT_FALSE(Save.Running());
    EXPECT_FALSE(G.IsBusy);
    EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{{TKind::Error, std::string(kSauvegardeDejaEnCours)}}));
    EXPECT_EQ(Queries("TStartBackupPacket"), 0u);
    EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "(none)");
  }
  // While the console runs, a second run (or the service) is refused in turn.
  ASSERT_TRUE(Save.StartSave());
  EXPECT_FALSE(TUserBackupLock::TryAcquire(G.UserFolder()).has_value());
  EXPECT_FALSE(Save.StartSave());
  EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TKind::Error, std::string(kSauvegardeDejaEnCours)}));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Key("CALENDAR", "DerniereSauvegardeReussie"), "1");
  EXPECT_TRUE(TUserBackupLock::TryAcquire(G.UserFolder()).has_value());
}

TEST_P(SavePresenterTest, FreeingTheScreenDuringARunStopsAndWaitsForTheWorker) {
  Core->AddFault(1, {TFaultKind::Hold});  // the start answer never comes on its own
  auto save = std::make_unique<TSavePresenter>(G, Dialogs, Dispatcher, Clock);
  save->ClientFactory = Save.ClientFactory;
  ASSERT_TRUE(save->StartSave());
  EXPECT_TRUE(G.IsBusy);
  save.reset();
  EXPECT_FALSE(G.IsBusy);
  EXPECT_EQ(Dispatcher.TimerCount(), 0u);
  // Asked before the run had even connected, the stop still ended it.
  EXPECT_EQ(Queries("TTerminateBackupPacket"), 0u);
  EXPECT_TRUE(TUserBackupLock::TryAcquire(G.UserFolder()).has_value());
}

std::string ModeName(const ::testing::TestParamInfo<TBackupMode>& Info) {
  return Info.param == TBackupMode::bmMinimizeServerUpload ? "ServerSide" : "ClientSide";
}
INSTANTIATE_TEST_SUITE_P(BothModes, SaveFailureTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload),
                         ModeName);
INSTANTIATE_TEST_SUITE_P(BothModes, SaveForAccountTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload),
                         ModeName);
INSTANTIATE_TEST_SUITE_P(BothModes, SavePresenterTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload),
                         ModeName);

}  // namespace
