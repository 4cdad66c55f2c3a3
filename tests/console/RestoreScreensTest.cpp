// The full-backup and file restore screens end to end: real backups against the reference
// server on loopback, then the screens' presenters choose, restore on the restore worker and
// the tests compare what lands in the restore folder with what was backed up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "BackupRunSteps.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "Progress.h"
#include "SelectionRoutines.h"
#include "Paths.h"
#include "RestoreFilePresenter.h"
#include "RestoreFullPresenter.h"
#include "RestoreServer.h"
#include "TestAccount.h"
#include "UserFolders.h"
#include "WinError.h"

namespace {

namespace fs = std::filesystem;
using backuptest::Content;

constexpr const char* kKey = "clé de données du test";

// Scripted boxes that let a test act when a question comes (the server made to fail between
// the end of a run and the reopening of its session).
class THookedDialogs : public TScriptedDialogs {
 public:
  std::function<void(const std::string&)> OnAsk;
  bool Ask(const std::string& Text) override {
    if (OnAsk) OnAsk(Text);
    return TScriptedDialogs::Ask(Text);
  }
};

class RestoreScreensTest : public backuptest::ServerFixture {
 protected:
  void TearDown() override {
    G.HostRestoreClient.reset();
    ServerFixture::TearDown();
  }
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
    ForceDataFolders(DataFolderOf((Dir / "root").string()));
    OpenUser(ConsoleUserName());
  }
  // The console works for Name (its settings replaced by the test's).
  void OpenUser(const std::string& Name) {
    G.SetUser(Name);
    _CONNECT_SVR& s = G.ConnectSettings;
    s.AdresseIP = "127.0.0.1:" + std::to_string(Port);
    s.Login = "user";
    s.Password = "secret";
    s.KeyCom = "ckey";
    s.SupportID = "Support-1";
    s.Certificat = Container;
    s.PwdCert = "pw";
    s.KeyData = kKey;
    SetRestoreFolder(Dir / "restore");
  }

  void SetRestoreFolder(const fs::path& Folder) { G.ConnectSettings.PathRestore = Utf8ToAnsi(Folder.string()); }
  // A client with the user's settings and long time-outs: only the faults a test injects may
  // break an exchange.
  TRestoreClientMaker Maker() {
    return [this] {
      auto client = std::make_unique<TRestoreClient>();
      FillRestoreClientSettings(*client, G.ConnectSettings);
      client->SendTimeout = 60000;
      client->ReceiveTimeout = 60000;
      return client;
    };
  }


  // Every regular file under the restored source folder, relative to it, with its bytes.
  std::map<std::string, std::string> Tree(const fs::path& Folder) const {
    std::map<std::string, std::string> out;
    const fs::path base = RestoreDestinationPath(Folder.string(), Utf8ToAnsi((Source / "x").string()));
    const fs::path root = base.parent_path();
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testsupport::ReadFile(e.path());
    return out;
  }
  fs::path Restored(const fs::path& Folder, const std::string& Name) const {
    return RestoreDestinationPath(Folder.string(), Utf8ToAnsi((Source / Name).string()));
  }

  std::string UiLog() const {
    // The daily logs are in the code page.
    return AnsiToUtf8(
        testsupport::ReadFile(DailyLogFileName(G.LogFolder, LogTypeConsole, std::chrono::system_clock::now())));
  }

  TRestoreServer Restore{Backups};
  TConsoleGlobals G{(Dir / "root").string()};
  // The server's catalogue query fails from now on (a server restarted, a network cut), until
  // Heal.
  void BreakCatalogue() {
    Core->SetHandler("TRestoreInitPacket", [](TRequest&) {
      auto response = std::make_unique<TAbstractPacketResponse>();
      response->SetErrorMsg("Catalogue indisponible");
      return response;
    });
  }
  void Heal() { Restore.Install(*Core); }
  // The boxes shown since Mark, as kind and text.
  std::vector<TShownDialog> ShownSince(size_t Mark) const {
    return {Dialogs.Shown().begin() + static_cast<std::ptrdiff_t>(Mark), Dialogs.Shown().end()};
  }

  THookedDialogs Dialogs;
  TRecordingLauncher Launcher;
};

TEST_P(RestoreScreensTest, AWholeBackupComesBackThroughTheScreenAndASecondRunWorks) {
  std::map<std::string, std::string> first = {{"un", Content(600000, 1)},
                                              {"dossier/deux", Content(70000, 2)},
                                              {"dossier/sous/trois", Content(1200000, 3)},
                                              {"vide", ""}};
  for (const auto& [name, bytes] : first) Write(name, bytes, 1700000000);
  BackUpSource(kKey);
  std::map<std::string, std::string> second = first;
  second["un"] = Content(1000, 9);
  Write("un", second["un"], 1700000400);
  fs::remove(Source / "vide");
  second.erase("vide");
  BackUpSource(kKey);

  TRestoreFullPresenter p(G, Dialogs, Launcher);
  p.MakeClient = Maker();
  int keepAlive = 0;
  p.OnKeepAlive = [&](bool On) { keepAlive += On ? 1 : -1; };
  p.EcranInitial();
  EXPECT_EQ(keepAlive, 1);
  // Both backups ran today: listed the later first, nothing chosen yet.
  const TRestoreFullState& s = p.State();
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_TRUE(s.ListEnabled);
  EXPECT_EQ(p.BackUPId(), -1);
  EXPECT_FALSE(s.ButtonRestoreEnabled);
  EXPECT_EQ(s.Items[0].Id, 2);
  EXPECT_EQ(s.Items[1].Id, 1);
  EXPECT_EQ(s.Items[0].Text.rfind("poste - user le ", 0), 0u) << s.Items[0].Text;
  EXPECT_EQ(s.Items[0].Detail, "0 Heures");
  ASSERT_EQ(s.Highlights.Days().size(), 1u);
  EXPECT_EQ(s.Highlights.Days()[0], s.CalendarDate);
  EXPECT_EQ(s.Highlights.HighlightColor(), kRestoreFullColour);

  // The first backup: four files, restored whole.
  p.ListViewDatesItemClick(1);
  EXPECT_EQ(p.BackUPId(), 1);
  EXPECT_EQ(s.LabelinfoNbFiles, "4");
  EXPECT_NE(s.LabelInfoDateSave.find("\r\nil y a 0 heures."), std::string::npos) << s.LabelInfoDateSave;
  EXPECT_TRUE(s.ButtonRestoreEnabled);
  Dialogs.AnswerNext(true);   // confirm
  Dialogs.AnswerNext(false);  // do not open the folder
  // While it runs: the choices and the back button off, the stop button on, the window busy.
  int passes = 0;
  p.OnProcessEvents = [&] {
    if (passes++) return;
    EXPECT_TRUE(s.Running);
    EXPECT_FALSE(s.ButtonPriorEnabled);
    EXPECT_FALSE(s.GroupBoxDatesEnabled);
    EXPECT_TRUE(s.ButtonStopRestoreEnabled);
    EXPECT_TRUE(G.IsBusy);
    EXPECT_TRUE(G.RestoreRunning);
  };
  p.ButtonRestoreClick();
  EXPECT_GT(passes, 0);
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreDoneQuestion);
  EXPECT_EQ(Tree(Dir / "restore"), first);
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(G.IsBusy);
  EXPECT_FALSE(G.RestoreRunning);
  EXPECT_TRUE(s.ButtonPriorEnabled);
  EXPECT_FALSE(s.ButtonStopRestoreEnabled);
  EXPECT_FALSE(s.ButtonRestoreEnabled);
  EXPECT_EQ(s.LabelLigne1, "");
  EXPECT_NE(UiLog().find(" -> La restauration globale a été demandée par : " + G.CurrentUserName()), std::string::npos);
  // The session was opened again: the keep-alive works and a second run restores.
  EXPECT_NO_THROW(G.HostRestoreClient->SendKeepAlive());

  // The second backup into another folder.
  SetRestoreFolder(Dir / "restore2");
  p.ListViewDatesItemClick(0);
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(true);  // open the folder
  p.ButtonRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(Tree(Dir / "restore2"), second);
  ASSERT_EQ(Launcher.Launches().size(), 1u);
  EXPECT_EQ(Launcher.Launches()[0].Program, (Dir / "restore2").string());

  // Into a folder that holds files: asked first; No stops there.
  Write("autre", "x", 1700000000);
  p.ListViewDatesItemClick(0);
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(false);
  p.ButtonRestoreClick();
  EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreFolderNotEmpty);
  EXPECT_FALSE(p.State().Running);

  p.ButtonPriorClick();
  EXPECT_EQ(keepAlive, 0);
  EXPECT_EQ(G.HostRestoreClient, nullptr);
}

TEST_P(RestoreScreensTest, AStopBeforeTheTransferEndsTheRunAndTheNextRunStillWorks) {
  std::map<std::string, std::string> files = {{"a", Content(1500000, 1)}, {"b", Content(900000, 2)}};
  for (const auto& [name, bytes] : files) Write(name, bytes, 1700000000);
  BackUpSource(kKey);

  TRestoreFullPresenter p(G, Dialogs, Launcher);
  p.MakeClient = Maker();
  p.EcranInitial();
  ASSERT_EQ(p.State().Items.size(), 1u);
  EXPECT_FALSE(p.State().ListEnabled);  // the one backup of the day is chosen at once
  EXPECT_EQ(p.State().LabelinfoNbFiles, "2");
  // The stop button answered No changes nothing; answered Yes at the first report, it stops.
  bool asked = false;
  p.OnChanged = [&](const TRestoreFullState& S) {
    if (S.Running && !S.Labeltitre.empty() && !asked) {
      asked = true;
      // The run's first report is its title.
      EXPECT_EQ(S.Labeltitre, "Restauration en cours...");
      EXPECT_EQ(S.LabelLigne1, "");
      EXPECT_EQ(S.LabelLigne2, "Taille Totale : 0 Octets");
      Dialogs.AnswerNext(false);
      p.ButtonStopRestoreClick();
      EXPECT_TRUE(G.RestoreRunning);
      EXPECT_TRUE(p.State().ButtonStopRestoreEnabled);
      Dialogs.AnswerNext(true);
      p.ButtonStopRestoreClick();
      EXPECT_TRUE(G.RestoreStopRequested);
      EXPECT_TRUE(G.IsBusy) << "busy until the worker has ended";
      EXPECT_FALSE(p.State().ButtonStopRestoreEnabled);
      Dialogs.AnswerNext(false);  // the end: do not open the folder
    }
  };
  Dialogs.AnswerNext(true);
  p.ButtonRestoreClick();
  ASSERT_TRUE(asked);
  p.OnChanged = nullptr;
  // Stopped before the files were asked for: said cancelled, not done.
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreCancelledQuestion);
  EXPECT_FALSE(G.RestoreStopRequested);
  EXPECT_FALSE(G.IsBusy);
  EXPECT_NO_THROW(G.HostRestoreClient->SendKeepAlive());

  p.CalendarDateSaveDateSelected(p.State().CalendarDate);
  EXPECT_TRUE(p.State().ButtonRestoreEnabled);
  Dialogs.AnswerNext(true);
  if (!IsFolderEmpty((Dir / "restore").string())) Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(false);
  p.ButtonRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(Tree(Dir / "restore"), files);
}

// The end of a run that did not restore everything says so: a run in which a file fails shows
// the list of failed files, then asks whether to open the folder under "failed", and a run
// stopped before any byte came asks under "cancelled"; the bar and the last progress line stay
// on what was done (the file that came, nothing), never a full bar under "done", and nothing
// says the run is still under way.
TEST_P(RestoreScreensTest, AFailedOrStoppedRunSaysSoWithTheBarWhereItEnded) {
  const std::string small = Content(300000, 1), large = Content(900000, 2);
  Write("a", small, 1700000000);
  Write("b", large, 1700000000);
  BackUpSource(kKey);
  struct Case {
    const char* Name;
    bool Stop;  // stopped at the run's first report, else "b" fails
    std::string_view Question;
    double Progress;  // when the question comes
    std::string Line;
  };
  const Case cases[] = {
      {"a file fails", false, kRestoreFailedQuestion, 100.0 * 300000 / 1200000, kRestoreFailedText},
      {"stopped before the transfer", true, kRestoreCancelledQuestion, 0, kRestoreCancelledText},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetRestoreFolder(Dir / ("restore" + std::to_string(n++)));
    TRestoreFullPresenter p(G, Dialogs, Launcher);
    p.MakeClient = Maker();
    p.EcranInitial();
    ASSERT_EQ(p.State().Items.size(), 1u);
    const TRestoreFileList& all = G.HostRestoreClient->RestoreInitPacketResponse()->Files();
    for (int i = 0; i < all.Count(); ++i)
      if (!c.Stop && all.GetItem(i).FileName() == Utf8ToAnsi((Source / "b").string()))
        Restore.AddFault({TRestoreFaultKind::CorruptChunk, all.GetItem(i).FFileIndex, 1, 1, 0});
    bool stopped = false;
    p.OnChanged = [&](const TRestoreFullState& S) {
      if (c.Stop && S.Running && !S.Labeltitre.empty() && !stopped) {
        stopped = true;
        p.ButtonStopRestoreClick();
      }
    };
    double progress = -1;
    std::string line, title = "?";
    bool stopEnabled = true;
    Dialogs.OnAsk = [&](const std::string& Text) {
      if (Text == c.Question) {
        progress = p.State().Progress;
        line = p.State().LabelLigne1;
        title = p.State().Labeltitre;
        stopEnabled = p.State().ButtonStopRestoreEnabled;
      }
    };
    const size_t mark = Dialogs.Shown().size();
    Dialogs.AnswerNext(true);               // confirm
    if (c.Stop) Dialogs.AnswerNext(true);   // confirm the stop
    Dialogs.AnswerNext(false);              // do not open the folder
    p.ButtonRestoreClick();
    Dialogs.OnAsk = nullptr;
    EXPECT_EQ(stopped, c.Stop);
    EXPECT_TRUE(Dialogs.Scripted());
    const std::vector<TShownDialog> shown = ShownSince(mark);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().Text, c.Question);
    if (!c.Stop) {
      ASSERT_GE(shown.size(), 3u);
      EXPECT_EQ(shown[shown.size() - 2].Kind, TShownDialog::TKind::Error);
      EXPECT_EQ(shown[shown.size() - 2].Text.rfind(kRestoreErrorsText, 0), 0u);
    }
    for (const TShownDialog& d : shown) EXPECT_EQ(d.Text.find("Restauration terminée."), std::string::npos) << d.Text;
    EXPECT_NEAR(progress, c.Progress, 0.01);
    EXPECT_EQ(line, c.Line);
    EXPECT_EQ(title, "") << "no longer under way";
    EXPECT_FALSE(stopEnabled);
    p.ButtonPriorClick();
  }
}

TEST_P(RestoreScreensTest, OneOlderVersionOfAFileComesBackThroughTheScreen) {
  const std::string v1 = Content(700000, 1), v2 = Content(1000, 2), v3 = Content(530000, 3);
  Write("docs/Notes.txt", v1, 1700000000);
  Write("autre/notes.txt", "ailleurs", 1700000000);
  Write("docs/rapport.odt", "r", 1700000000);
  BackUpSource(kKey);
  Write("docs/Notes.txt", v2, 1700000400);
  BackUpSource(kKey);
  Write("docs/Notes.txt", v3, 1700000800);
  BackUpSource(kKey);

  TRestoreFilePresenter p(G, Dialogs, Launcher);
  p.MakeClient = Maker();
  p.EcranInitial();
  const TRestoreFileState& s = p.State();
  EXPECT_EQ(s.SearchPrompt, "Entrez un nom ou une partie du nom");

  // A search of fewer than two characters does nothing.
  const int revision = s.FilesFoundRevision;
  p.SearchFiles(" n ");
  EXPECT_EQ(s.FilesFoundRevision, revision);
  p.SearchFiles("zzz");
  EXPECT_TRUE(s.FilesFound.empty());
  EXPECT_TRUE(s.LabelNoFoundVisible);
  // Both files of that name, whatever the case; not the other file.
  p.SearchFiles("  NOTES ");
  ASSERT_EQ(s.FilesFound.size(), 2u);
  EXPECT_FALSE(s.LabelNoFoundVisible);
  EXPECT_FALSE(s.LabelWaitVisible);
  EXPECT_TRUE(s.ButtonPriorEnabled);
  int notes = -1;
  for (size_t i = 0; i < s.FilesFound.size(); ++i)
    if (s.FilesFound[i].Display == (Source / "docs/Notes.txt").string()) notes = static_cast<int>(i);
  ASSERT_GE(notes, 0);

  p.ListFileVersions(notes);
  EXPECT_EQ(s.LbNomFichier, "Notes.txt");
  ASSERT_EQ(s.Versions.size(), 3u);
  EXPECT_NE(s.Versions[0].Text.find("Version : 3"), std::string::npos);
  EXPECT_NE(s.Versions[2].Text.find("Version : 1"), std::string::npos);
  EXPECT_EQ(s.VersionSelected, 0);  // the newest is chosen
  EXPECT_TRUE(s.ButtonRestoreEnabled);
  EXPECT_EQ(s.LbSAuvegarde, "poste - user");

  // The oldest version.
  p.ListBoxVersionItemClick(2);
  EXPECT_EQ(p.NumBackup(), 1);
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(false);
  bool sawRun = false;
  p.OnProcessEvents = [&] {
    sawRun = sawRun || (!s.FondEnabled && G.IsBusy);
  };
  p.ButtonRestoreClick();
  EXPECT_TRUE(sawRun) << "the file restore runs on the worker while the window handles its events";
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_TRUE(testsupport::ReadFile(Restored(Dir / "restore", "docs/Notes.txt")) == v1);
  EXPECT_EQ(Tree(Dir / "restore").size(), 1u) << "only that file";
  EXPECT_TRUE(s.FondEnabled);
  EXPECT_FALSE(G.IsBusy);
  EXPECT_EQ(s.Progress, 100);
  EXPECT_FALSE(s.ButtonRestoreEnabled);  // a version is chosen again
  EXPECT_EQ(s.Versions.size(), 3u);
  EXPECT_NE(UiLog().find(" -> Le fichier \" Notes.txt \" a été restauré par : " + G.CurrentUserName() + " ."),
            std::string::npos);

  // The middle version over it, into the same folder (asked, since it holds a file).
  p.ListBoxVersionItemClick(1);
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(false);
  p.ButtonRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_TRUE(testsupport::ReadFile(Restored(Dir / "restore", "docs/Notes.txt")) == v2);
}

TEST_P(RestoreScreensTest, AFileThatFailsIsLoggedAsNotRestored) {
  Write("docs/notes.txt", Content(600000, 1), 1700000000);
  BackUpSource(kKey);
  TRestoreFilePresenter p(G, Dialogs, Launcher);
  p.MakeClient = Maker();
  p.EcranInitial();
  p.SearchFiles("notes");
  ASSERT_EQ(p.State().FilesFound.size(), 1u);
  p.ListFileVersions(0);
  const int32_t index = G.HostRestoreClient->RestoreInitPacketResponse()->Files().GetItem(0).FFileIndex;
  Restore.AddFault({TRestoreFaultKind::CorruptChunk, index, 1, 1, 0});
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(false);
  p.ButtonRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  // The client's error summary, then the end question, which says the restore failed; the bar
  // is not full.
  const auto& shown = Dialogs.Shown();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2].Kind, TShownDialog::TKind::Error);
  EXPECT_EQ(shown[shown.size() - 2].Text.rfind(kRestoreErrorsText, 0), 0u);
  EXPECT_EQ(shown.back().Text, kRestoreFailedQuestion);
  EXPECT_EQ(p.State().Progress, 0);
  const std::string log = UiLog();
  EXPECT_EQ(log.find("a été restauré par"), std::string::npos);
  EXPECT_NE(log.find(" -> Le fichier \" notes.txt \" demandé par : " + G.CurrentUserName() + " n'a pas été restauré : " +
                     kRestoreErrorsText),
            std::string::npos)
      << log;
}

// A console run by root for another user restores with that user's rights, on both screens:
// the restore folder, the folders and the files it makes are the user's; into a folder of
// root's the files fail with the system's reason and nothing is written there.
TEST_P(RestoreScreensTest, ForAnotherUserTheRestoresHaveTheUsersRights) {
  testsupport::TestAccount account("rs");
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const std::optional<TUserAccount> user = FindUserAccount(account.Name());
  ASSERT_TRUE(user.has_value());
  const std::map<std::string, std::string> files = {{"docs/lettre", Content(600000, 1)}, {"b", Content(900, 2)}};
  for (const auto& [name, bytes] : files) Write(name, bytes, 1700000000);
  BackUpSource(kKey);
  ASSERT_EQ(chmod(Dir.path().c_str(), 0711), 0);  // passed through, not written
  const fs::path home = Dir / "compte";
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), user->Uid, user->Gid), 0);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  const fs::path rootOnly = Dir / "racine";
  fs::create_directory(rootOnly);
  ASSERT_EQ(chmod(rootOnly.c_str(), 0755), 0);
  GiveCertificateTo(user->Uid, user->Gid);
  OpenUser(account.Name());
  auto expectUsers = [&](const fs::path& Folder) {
    struct stat st {};
    ASSERT_EQ(lstat(Folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->Uid) << Folder;
    for (const auto& e : fs::recursive_directory_iterator(Folder)) {
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
      EXPECT_EQ(st.st_uid, user->Uid) << e.path();
      EXPECT_EQ(st.st_gid, user->Gid) << e.path();
    }
  };

  // The whole backup.
  {
    TRestoreFullPresenter p(G, Dialogs, Launcher);
    p.MakeClient = Maker();
    p.EcranInitial();
    ASSERT_EQ(p.BackUPId(), 1);
    SetRestoreFolder(home / "globale");
    Dialogs.AnswerNext(true);
    Dialogs.AnswerNext(false);
    p.ButtonRestoreClick();
    EXPECT_TRUE(Dialogs.Scripted());
    EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreDoneQuestion);
    EXPECT_EQ(Tree(home / "globale"), files);
    expectUsers(home / "globale");

    // Into root's folder: every file fails, with the system's reason.
    SetRestoreFolder(rootOnly);
    p.CalendarDateSaveDateSelected(p.State().CalendarDate);
    Dialogs.AnswerNext(true);
    Dialogs.AnswerNext(false);
    p.ButtonRestoreClick();
    EXPECT_TRUE(Dialogs.Scripted());
    const auto& shown = Dialogs.Shown();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2].Kind, TShownDialog::TKind::Error);
    const std::string& text = shown[shown.size() - 2].Text;
    EXPECT_EQ(text.rfind(kRestoreErrorsText, 0), 0u) << text;
    EXPECT_NE(text.find("\"lettre\": "), std::string::npos) << text;
    EXPECT_NE(text.find("\"b\": "), std::string::npos) << text;
    EXPECT_NE(text.find(ErrnoMessage(EACCES)), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(rootOnly));
    p.ButtonPriorClick();
  }
  // One file.
  {
    TRestoreFilePresenter p(G, Dialogs, Launcher);
    p.MakeClient = Maker();
    p.EcranInitial();
    p.SearchFiles("lettre");
    ASSERT_EQ(p.State().FilesFound.size(), 1u);
    p.ListFileVersions(0);
    SetRestoreFolder(home / "fichier");
    Dialogs.AnswerNext(true);
    Dialogs.AnswerNext(false);
    p.ButtonRestoreClick();
    EXPECT_TRUE(Dialogs.Scripted());
    EXPECT_TRUE(testsupport::ReadFile(Restored(home / "fichier", "docs/lettre")) == files.at("docs/lettre"));
    expectUsers(home / "fichier");
  }
}

// After a run the screens open their session again; when that fails, the screen says the
// session is closed, and no later click reaches the missing catalogue: each one offers to
// reopen the session (No leaves it closed, a reopen that fails again is shown), and once the
// server answers again a reopen brings the screen back and the restore works.
TEST_P(RestoreScreensTest, AfterAFailedReopenEveryClickOffersToReopenTheSession) {
  Write("docs/notes.txt", Content(300000, 1), 1700000000);
  Write("docs/autre.txt", Content(2000, 2), 1700000000);
  BackUpSource(kKey);
  using TKind = TShownDialog::TKind;
  const TShownDialog closedAsk{TKind::Ask, std::string(kReopenRestoreSessionQuestion)};
  const auto isClosedError = [](const TShownDialog& D) {
    return D.Kind == TShownDialog::TKind::Error && D.Text.rfind(std::string(kRestoreSessionClosed) + "\r\n", 0) == 0 &&
           D.Text.find("Catalogue indisponible") != std::string::npos;
  };
  Dialogs.OnAsk = [this](const std::string& Text) {
    if (Text == kRestoreDoneQuestion) BreakCatalogue();
  };
  // A restore, confirmed, whose session cannot be opened again after it: its three boxes end
  // with the closed session's error.
  const auto restoreLosingTheSession = [&](auto& Screen) {
    Dialogs.AnswerNext(true);
    Dialogs.AnswerNext(false);
    const size_t mark = Dialogs.Shown().size();
    Screen.ButtonRestoreClick();
    ASSERT_EQ(Dialogs.Shown().size(), mark + 3);
    EXPECT_TRUE(isClosedError(Dialogs.Shown().back()));
  };

  // The whole backup.
  {
    TRestoreFullPresenter p(G, Dialogs, Launcher);
    p.MakeClient = Maker();
    p.EcranInitial();
    ASSERT_EQ(p.BackUPId(), 1);
    restoreLosingTheSession(p);
    if (HasFatalFailure()) return;
    const TRestoreFullState& s = p.State();
    EXPECT_TRUE(s.SessionClosed);
    ASSERT_EQ(s.Items.size(), 1u);
    EXPECT_EQ(s.Items[0].Text, kRestoreSessionClosed);
    EXPECT_EQ(s.Labeltitre, std::string(kRestoreSessionClosed) + std::string(kReopenByDateHint));
    EXPECT_FALSE(s.ButtonRestoreEnabled);
    EXPECT_EQ(p.BackUPId(), -1);
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.ButtonPriorEnabled);

    // A day, declined; the closed line and a restore: nothing happens.
    Dialogs.AnswerNext(false);
    size_t mark = Dialogs.Shown().size();
    p.CalendarDateSaveDateSelected(s.CalendarDate);
    EXPECT_EQ(ShownSince(mark), (std::vector<TShownDialog>{closedAsk}));
    p.ListViewDatesItemClick(0);
    p.ButtonRestoreClick();
    EXPECT_EQ(Dialogs.Shown().size(), mark + 1);
    EXPECT_TRUE(s.SessionClosed);
    // Accepted while the server still fails: shown, still closed.
    Dialogs.AnswerNext(true);
    p.CalendarDateSaveDateSelected(s.CalendarDate);
    ASSERT_EQ(Dialogs.Shown().size(), mark + 3);
    EXPECT_TRUE(isClosedError(Dialogs.Shown().back()));
    EXPECT_TRUE(s.SessionClosed);
    // Accepted with the server back: the day's backup, and a restore that works.
    Heal();
    Dialogs.AnswerNext(true);
    p.CalendarDateSaveDateSelected(s.CalendarDate);
    EXPECT_FALSE(s.SessionClosed);
    EXPECT_EQ(s.Labeltitre, "");
    EXPECT_EQ(p.BackUPId(), 1);
    EXPECT_TRUE(s.ButtonRestoreEnabled);
    EXPECT_EQ(s.LabelinfoNbFiles, "2");
    SetRestoreFolder(Dir / "restore2");
    Dialogs.OnAsk = nullptr;
    Dialogs.AnswerNext(true);
    Dialogs.AnswerNext(false);
    p.ButtonRestoreClick();
    EXPECT_TRUE(Dialogs.Scripted());
    EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreDoneQuestion);
    EXPECT_EQ(Tree(Dir / "restore2").size(), 2u);
    EXPECT_FALSE(s.SessionClosed);
    p.ButtonPriorClick();
  }

  // One file.
  {
    Dialogs.OnAsk = [this](const std::string& Text) {
      if (Text == kRestoreDoneQuestion) BreakCatalogue();
    };
    TRestoreFilePresenter p(G, Dialogs, Launcher);
    p.MakeClient = Maker();
    p.EcranInitial();
    p.SearchFiles("notes");
    ASSERT_EQ(p.State().FilesFound.size(), 1u);
    p.ListFileVersions(0);
    SetRestoreFolder(Dir / "fichier");
    restoreLosingTheSession(p);
    if (HasFatalFailure()) return;
    const TRestoreFileState& s = p.State();
    EXPECT_TRUE(s.SessionClosed);
    EXPECT_TRUE(s.LabelWaitVisible);
    EXPECT_EQ(s.LabelWait, std::string(kRestoreSessionClosed) + std::string(kReopenBySearchHint));
    EXPECT_FALSE(s.ButtonRestoreEnabled);

    // A search, a match and a restore, each declined: nothing else happens.
    const size_t mark = Dialogs.Shown().size();
    Dialogs.AnswerNext(false);
    p.SearchFiles("notes");
    ASSERT_EQ(s.FilesFound.size(), 1u) << "the matches stay";
    Dialogs.AnswerNext(false);
    p.ListFileVersions(0);
    p.ListBoxVersionItemClick(0);
    Dialogs.AnswerNext(false);
    p.ButtonRestoreClick();
    EXPECT_EQ(ShownSince(mark), (std::vector<TShownDialog>{closedAsk, closedAsk, closedAsk}));
    EXPECT_TRUE(s.SessionClosed);
    EXPECT_FALSE(s.Running);
    // The restore accepted once the server answers: reopened, then restored.
    Heal();
    Dialogs.OnAsk = nullptr;
    p.ListBoxVersionItemClick(0);
    Dialogs.AnswerNext(true);   // reopen
    Dialogs.AnswerNext(true);   // confirm
    Dialogs.AnswerNext(true);   // the folder holds a file already
    Dialogs.AnswerNext(false);  // do not open it
    p.ButtonRestoreClick();
    EXPECT_TRUE(Dialogs.Scripted());
    EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreDoneQuestion);
    EXPECT_FALSE(s.SessionClosed);
    EXPECT_FALSE(s.LabelWaitVisible);
    EXPECT_TRUE(testsupport::ReadFile(Restored(Dir / "fichier", "docs/notes.txt")) == Content(300000, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreScreensTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
