// The restore screens in the console's window: opened from the menu's tiles on a session of
// the reference server (on loopback), a whole backup and one version of a file restored
// through their buttons, and each screen rendered to a PNG (under $ULVO_RENDER_DIR when set).
#include <utime.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "BackupServer.h"
#include "CertificateContainerWriter.h"
#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "FormGestion.h"
#include "FormMain.h"
#include "FormRestoreFile.h"
#include "FormRestoreFull.h"
#include "HighLightCalendar.h"
#include "MD5.h"
#include "Paths.h"
#include "ProtocolCore.h"
#include "QtSeams.h"
#include "RestoreScreens.h"
#include "RestoreServer.h"
#include "SaveClient.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "UserFolders.h"
#include "../view/ViewRender.h"

namespace {

namespace fs = std::filesystem;
// The backup client encrypts with this key and the console restores with it, while the server gets
// it through SetDataKey. A file restored by a test can match its source only while these places
// agree.
constexpr const char* kKey = "clé de données du test";
const IDisplays& kScreen = viewtest::Screen();

// Builds bytes that depend only on position and seed, so an expected file can be rebuilt instead
// of kept. The i / 1000 term shifts the pattern by one every 1000 bytes: with seed 1, byte 0 is 1
// and byte 1000 is 7002 % 251 = 225, where the pattern alone would give 224. A block restored at
// the wrong place therefore shows up in the comparison.
std::string Content(size_t Size, int Seed) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>((i * 7 + i / 1000 + Seed) % 251);
  return s;
}

// Scripted boxes that let a test act when a question comes (a picture of the window then).
class THookedDialogs : public TScriptedDialogs {
 public:
  // Empty by default, in which case the boxes behave as plain scripted ones. A hook that captures
  // a test's locals must be cleared before they go out of scope.
  std::function<void(const std::string&)> OnAsk;
  // The hook runs before the scripted answer is returned, so the code that asked is still waiting
  // and the window can be read in the state the question found it in.
  bool Ask(const std::string& Text) override {
    if (OnAsk) OnAsk(Text);
    return TScriptedDialogs::Ask(Text);
  }
};

// The reference server with one account and a backup tree, and a console configured for it.
struct TRestoreConsole {
  // The server is started before the console is configured, because the port it returns goes into
  // both the saved address and the live settings.
  TRestoreConsole() {
    // Set first, since the paths below and in the tests go through Utf8ToAnsi and some names hold
    // accents, such as "Photos/été.jpg".
    SetAnsiCodePage(TCodePage::Windows1252);
    Core = std::make_shared<TExchangeCore>();
    Core->AddAccount({"user", MD5DigestToStr(MD5OfString("secret")), "ckey", "support-1"});
    // Tests run two or three backups in a row and expect to find the earlier ones again, both as
    // rows to choose and as versions of a file.
    Backups.SetKeepAllBackups(true);
    Backups.SetDataKey(kKey);
    Backups.Install(*Core);
    Restore.Install(*Core);
    Server = std::make_unique<TTestServer>(LoopbackServerConfig(Pki), Core);
    Port = Server->Start();
    Container = (Dir / "user.nvc").string();
    WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
    Source = Dir / "Documents";

    ForceDataFolders(DataFolderOf((Dir / "root").string()));
    G.SetUser(ConsoleUserName());
    G.IniWrite("CONNECT", "adresseip", "127.0.0.1:" + std::to_string(Port));
    G.IniWrite("CONNECT", "login", "user");
    // A connection test made through this routine succeeds without contacting the server, so a
    // refused login appears when a session is opened and not before.
    G.ConnectionTester->Routine = [](TBackupClient&, const _CONNECT_SVR&) {
      TConnectionTestResult r;
      r.Passed = true;
      return r;
    };
    Window.FormCreate(ConsoleUserName());
    // Filled in after FormCreate, so these values are the ones in place when a test clicks a tile.
    // They repeat the account, container and key that RunBackup uses; a change to one needs the
    // same change in the other.
    _CONNECT_SVR& s = G.ConnectSettings;
    s.AdresseIP = "127.0.0.1:" + std::to_string(Port);
    s.Login = "user";
    s.Password = "secret";
    s.KeyCom = "ckey";
    s.SupportID = "Support-1";
    s.Certificat = Container;
    s.PwdCert = "pw";
    s.KeyData = kKey;
    s.PathRestore = Utf8ToAnsi((Dir / "Restauration").string());
  }
  // The console's session is dropped while the server still runs, and the server is stopped after
  // it. The members are then destroyed in reverse order, the window first and the temporary folder
  // last.
  ~TRestoreConsole() {
    G.HostRestoreClient.reset();
    Server->Stop();
  }

  // Writes a source file and sets its access and modification times to MTime, in seconds. With the
  // time given explicitly, two versions written within the same second can still carry different
  // dates.
  void Write(const std::string& Name, const std::string& Bytes, int64_t MTime) {
    fs::create_directories((Source / Name).parent_path());
    testsupport::WriteFile(Source / Name, Bytes);
    utimbuf t{MTime, MTime};
    utime((Source / Name).c_str(), &t);
  }
  // Runs one backup of the whole source folder with a client of its own and returns true only when
  // it completed. Calling it again after a Write adds a further backup, which is how the tests get
  // several dates or versions.
  bool RunBackup() {
    TBackupClient client;
    client.SetUsername("user");
    client.SetPassword("secret");
    client.SetcKey("ckey");
    client.SetSupportID("Support-1");
    client.SetClientCertFile(Container);
    client.SetClientCertPass("pw");
    client.SetServerHostName("127.0.0.1:" + std::to_string(Port));
    client.SetdKey(kKey);
    client.SetBackupName("poste-jean - jean@exemple.fr");
    return client.StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1) == TBackupOutcome::Completed;
  }
  // Where the console puts the restored copy of a source file. The "Restauration" folder must stay
  // the one given to PathRestore in the constructor, or the tests would look for files in the
  // wrong place.
  fs::path Restored(const std::string& Name) const {
    return RestoreDestinationPath((Dir / "Restauration").string(), Utf8ToAnsi((Source / Name).string()));
  }

  // Declared first because the paths of the server and of the console's root are built from it in
  // the initialisers below, and so that it outlives whatever uses those paths.
  testsupport::TempDir Dir;
  const TTestPki& Pki = SharedTestPki();
  TBackupServer Backups{(Dir / "server").string()};
  // Built on Backups, so it has to be declared after it; it serves the backups which that object
  // received.
  TRestoreServer Restore{Backups};
  // Shared with the running server, which lets a test swap a packet handler between two clicks
  // without restarting anything.
  std::shared_ptr<TExchangeCore> Core;
  std::unique_ptr<TTestServer> Server;
  uint16_t Port = 0;
  std::string Container;
  fs::path Source;
  TConsoleGlobals G{(Dir / "root").string()};
  THookedDialogs Dialogs;
  TManualDispatcher Dispatcher;
  // Declared last: it is constructed from the globals, boxes and dispatcher above and is destroyed
  // before them.
  TFormMain Window{G, Dialogs, kScreen, Dispatcher};
};

using viewtest::Save;

using viewtest::Show;

}  // namespace

// Each test builds its own TRestoreConsole, so no server, folder or session carries over from one
// test to the next.
class FormRestoreTest : public QObject {
  Q_OBJECT

 private slots:
  // Two backups are made and the older one is restored. Only "notes.txt" differs between them, so
  // its content afterwards tells which backup was really used.
  void aWholeBackupIsRestoredThroughTheFullScreen() {
    TRestoreConsole c;
    c.Write("Rapports/rapport annuel 2026.odt", Content(800000, 1), 1700000000);
    c.Write("Photos/été.jpg", Content(1300000, 2), 1700000000);
    c.Write("notes.txt", "notes", 1700000000);
    QVERIFY(c.RunBackup());
    c.Write("notes.txt", "notes, encore", 1700000400);
    QVERIFY(c.RunBackup());
    Show(c.Window);
    QTest::mouseClick(c.Window.FormGestion->GestionRestoreFull, Qt::LeftButton);
    auto* f = c.Window.FormRestoreFull;
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), f);
    QCOMPARE(f->ListViewDates->topLevelItemCount(), 2);
    QCOMPARE(f->CalendarDateSave->HighlightCount(), 1);  // both on today
    QVERIFY(f->CalendarDateSave->HasHighlight(QDate::currentDate()));
    // With two backups on the same day none is chosen in advance, so the button stays off until a
    // row is clicked. A day with a single backup has it chosen at once, as the failed restore test
    // shows.
    QVERIFY(!f->ButtonRestore->isEnabled());
    // The newest backup is listed first, so row 1 is the first one made, with the three files and
    // the short "notes.txt".
    QTest::mouseClick(f->ListViewDates->viewport(), Qt::LeftButton, {},
                      f->ListViewDates->visualItemRect(f->ListViewDates->topLevelItem(1)).center());
    QCOMPARE(f->LabelinfoNbFiles->text(), QStringLiteral("3"));
    QVERIFY(f->ButtonRestore->isEnabled());
    Save(c.Window, "console-restore-full");

    // A picture during the run, taken from the window's own event handling.
    bool pictured = false;
    // The original handler is kept and called first, so the window goes on treating its events
    // during the run and the labels read below are up to date.
    auto process = c.Window.RestoreFull.OnProcessEvents;
    c.Window.RestoreFull.OnProcessEvents = [&] {
      process();
      // Text in this label shows that the run is under way. The flag is raised before anything
      // else because close() and the picture may process events and come back here; a second pass
      // would ask to close again and take the answer meant for the end question.
      if (!pictured && !f->LabelLigne4->text().isEmpty()) {
        pictured = true;
        QVERIFY(!f->ButtonPrior->isEnabled());
        QVERIFY(f->ButtonStopRestore->isEnabled());
        QVERIFY(!c.Window.close());  // busy: asked whether to stop and quit, "Non"
        Save(c.Window, "console-restore-full-running");
      }
    };
    // The answers are used in the order the questions come: start the restore, then the close
    // question raised from inside the hook, then the question at the end of the run. The
    // destination is still empty, so nothing is asked about its content.
    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(false);  // do not stop the restore to quit
    c.Dialogs.AnswerNext(false);
    QTest::mouseClick(f->ButtonRestore, Qt::LeftButton);
    QVERIFY(pictured);
    QVERIFY(c.Dialogs.Scripted());
    // The close attempt in the hook must have raised its question exactly once; a refusal to close
    // without asking would pass the check made there.
    QVERIFY(std::count(c.Dialogs.Shown().begin(), c.Dialogs.Shown().end(),
                       TShownDialog{TShownDialog::TKind::Ask, std::string(kConfirmCloseDuringRestore)}) == 1);
    QCOMPARE(testsupport::ReadFile(c.Restored("Photos/été.jpg")), Content(1300000, 2));
    QCOMPARE(testsupport::ReadFile(c.Restored("notes.txt")), std::string("notes"));
    QVERIFY(f->ButtonPrior->isEnabled());
    QVERIFY(!f->ButtonStopRestore->isEnabled());
    QTest::mouseClick(f->ButtonPrior, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
    // Going back to the menu also ends the session, so the next tile clicked opens a new one.
    QCOMPARE(c.G.HostRestoreClient, nullptr);
  }

  // A restore whose destination fills up names every file that failed: thousands of lines.
  // The error box holds them in a field that scrolls, and fits the screen's work area with its
  // title and OK button on screen; a short text is still a plain message box.
  void aLongListOfFailedFilesScrollsInABoxThatFitsTheScreen() {
    TRestoreConsole c;
    Show(c.Window);
    std::string text = kRestoreErrorsText;
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i)
      text += "\r\nErreur pendant la restauration du fichier \"photo " + std::to_string(i) +
              ".jpg\": Ecriture impossible : Aucun espace disponible sur le périphérique";
    const std::unique_ptr<QDialog> box = MakeMessageBox(&c.Window, QMessageBox::Critical, text, QMessageBox::Ok);
    box->show();
    // The frame's size and position are reliable only once the window system has shown the box, so
    // the geometry is read after this wait.
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    const QRect area = box->screen()->availableGeometry();
    const auto shown = [](const QRect& R) {
      return QStringLiteral("%1x%2+%3+%4").arg(R.width()).arg(R.height()).arg(R.x()).arg(R.y());
    };
    // frameGeometry includes the title bar, which geometry would leave out, and the available area
    // excludes what the desktop reserves, such as a task bar.
    QVERIFY2(area.contains(box->frameGeometry()),
             qPrintable(QStringLiteral("the box (%1) does not fit the work area (%2)")
                            .arg(shown(box->frameGeometry()), shown(area))));
    auto* buttons = box->findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QAbstractButton* ok = buttons->button(QDialogButtonBox::Ok);
    QVERIFY(ok && ok->isVisible());
    // The button's position is relative to the button itself until mapToGlobal turns it into
    // screen coordinates, the ones the work area is given in.
    QVERIFY(area.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())));
    const auto* head = box->findChild<QLabel*>(QStringLiteral("LongTextHead"));
    QVERIFY(head);
    QCOMPARE(head->text(), QString::fromUtf8(kRestoreErrorsText));
    auto* body = box->findChild<QPlainTextEdit*>(QStringLiteral("LongTextBody"));
    QVERIFY(body);
    // The first line went to the head, so the body holds just the 5000 file lines. Each "\r\n" has
    // to count as one break: taken as two, the 4999 breaks between the lines would give 9999
    // blocks.
    QCOMPARE(body->document()->blockCount(), kLines);
    QVERIFY(body->verticalScrollBar()->maximum() > 0);
    Save(*box, "console-restore-error-box");
    // The whole screen too, the box over the console's window and inside the work area.
    if (!qEnvironmentVariableIsEmpty("ULVO_RENDER_DIR")) {
      // Some platforms give no image of the whole screen; the picture is then skipped without
      // failing the test.
      const QPixmap screen = box->screen()->grabWindow(0);
      if (!screen.isNull())
        QVERIFY(screen.save(qEnvironmentVariable("ULVO_RENDER_DIR") + "/console-restore-error-box-screen.png"));
    }
    box->hide();

    // Through the console's boxes: OK ends it.
    TQtDialogs dialogs(&c.Window);
    bool seen = false;
    // Queued before the call to Error, which does not return until its box is closed. The timer
    // fires inside the box's own event loop, finds it as the active modal widget and clicks OK.
    // The flag proves that the box was the one with the scrolling field.
    QTimer::singleShot(0, qApp, [&] {
      auto* shown = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!shown || !shown->findChild<QPlainTextEdit*>(QStringLiteral("LongTextBody"))) return;
      seen = true;
      QTest::mouseClick(shown->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    dialogs.Error(text);
    QVERIFY(seen);

    // The end question of a failed run: one line, a plain message box.
    const std::unique_ptr<QDialog> plain = MakeMessageBox(&c.Window, QMessageBox::Question,
                                                          std::string(kRestoreFailedQuestion),
                                                          QMessageBox::Yes | QMessageBox::No);
    QVERIFY(qobject_cast<QMessageBox*>(plain.get()));
  }

  // A full restore in which a file fails: its error box, then the end question, which says the
  // restore failed, while the screen's bar and last line stay on what was done.
  void aFailedFullRestoreSaysSoWithTheBarWhereItEnded() {
    TRestoreConsole c;
    c.Write("a.txt", Content(300000, 1), 1700000000);
    c.Write("b.bin", Content(900000, 2), 1700000000);
    QVERIFY(c.RunBackup());
    Show(c.Window);
    QTest::mouseClick(c.Window.FormGestion->GestionRestoreFull, Qt::LeftButton);
    auto* f = c.Window.FormRestoreFull;
    QVERIFY(f->ButtonRestore->isEnabled());  // the day's one backup, chosen at once
    // The fault is aimed by file index, and the index comes from the catalogue the session
    // received, so the screen has to be open before "b.bin" can be looked up by name.
    const TRestoreFileList& all = c.G.HostRestoreClient->RestoreInitPacketResponse()->Files();
    for (int i = 0; i < all.Count(); ++i)
      if (all.GetItem(i).FileName() == Utf8ToAnsi((c.Source / "b.bin").string()))
        c.Restore.AddFault({TRestoreFaultKind::CorruptChunk, all.GetItem(i).FFileIndex, 1, 1, 0});
    int bar = -1;
    QString line;
    // The bar and the line are read while the end question is pending and compared after the run,
    // because the screen may change once the answer is given. The confirmation asked at the start
    // passes through this hook too and is ignored.
    c.Dialogs.OnAsk = [&](const std::string& Text) {
      if (Text != kRestoreFailedQuestion) return;
      bar = f->ProgressBarRestore->value();
      line = f->LabelLigne1->text();
      Save(c.Window, "console-restore-full-failed");
      const std::unique_ptr<QDialog> box =
          MakeMessageBox(&c.Window, QMessageBox::Question, Text, QMessageBox::Yes | QMessageBox::No);
      // Shown only to be pictured: nobody clicks it, and the answer to the question still comes
      // from the script.
      box->show();
      QVERIFY(QTest::qWaitForWindowExposed(box.get()));
      Save(*box, "console-restore-failed-question");
    };
    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(false);
    QTest::mouseClick(f->ButtonRestore, Qt::LeftButton);
    // The hook refers to locals of this test, so it is removed as soon as the run is over.
    c.Dialogs.OnAsk = nullptr;
    QVERIFY(c.Dialogs.Scripted());
    // 300000 of the 1200000 bytes is 0.25, which reads 250 on this bar; what was received of
    // "b.bin" before it failed is not counted.
    QCOMPARE(bar, 250);  // a quarter of the bytes: "a.txt", in place
    QCOMPARE(line, QString::fromUtf8(kRestoreFailedText));
    const auto& shown = c.Dialogs.Shown();
    QVERIFY(shown.size() >= 2);
    // The end question is the last box shown, so the file's error is the one just before it; the
    // size check above keeps this index in range.
    QVERIFY(shown[shown.size() - 2].Kind == TShownDialog::TKind::Error);
    QVERIFY(shown[shown.size() - 2].Text.find("\"b.bin\"") != std::string::npos);
    QCOMPARE(testsupport::ReadFile(c.Restored("a.txt")), Content(300000, 1));
    // A file that failed leaves nothing under its final name, not even a partial copy.
    QVERIFY(!fs::exists(c.Restored("b.bin")));
  }

  // Both tiles are tried with a wrong password. Each click must show exactly one error box with a
  // text, stay on the menu and leave no session behind. The count is taken again at each turn
  // because the list of boxes keeps growing.
  void aSessionThatCannotOpenKeepsTheMenu() {
    TRestoreConsole c;
    c.G.ConnectSettings.Password = "pas le bon";  // the server refuses the login
    Show(c.Window);
    for (QPushButton* tile : {c.Window.FormGestion->GestionRestoreFull, c.Window.FormGestion->GestionRestoreFile}) {
      const size_t shown = c.Dialogs.Shown().size();
      QTest::mouseClick(tile, Qt::LeftButton);
      QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
      QCOMPARE(c.Dialogs.Shown().size(), shown + 1);
      QVERIFY(c.Dialogs.Shown().back().Kind == TShownDialog::TKind::Error);
      QVERIFY(!c.Dialogs.Shown().back().Text.empty());
      QCOMPARE(c.G.HostRestoreClient, nullptr);
    }
  }

  // The server's catalogue fails after a run (the session cannot be opened again): both
  // screens say the session is closed, and a click offers to reopen it instead of ending the
  // console.
  void aFailedReopenShowsTheClosedSessionOnBothScreens() {
    TRestoreConsole c;
    c.Write("notes.txt", "notes", 1700000000);
    QVERIFY(c.RunBackup());
    // Replaces just the handler that answers catalogue requests. A session already open keeps the
    // catalogue it has, so the failure appears at the next opening.
    const auto breakCatalogue = [&] {
      c.Core->SetHandler("TRestoreInitPacket", [](TRequest&) {
        auto response = std::make_unique<TAbstractPacketResponse>();
        response->SetErrorMsg("Catalogue indisponible");
        return response;
      });
    };
    Show(c.Window);

    QTest::mouseClick(c.Window.FormGestion->GestionRestoreFull, Qt::LeftButton);
    auto* full = c.Window.FormRestoreFull;
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), full);
    QVERIFY(full->ButtonRestore->isEnabled());
    breakCatalogue();  // the run itself does not ask for the catalogue; the reopen after it does
    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(false);
    QTest::mouseClick(full->ButtonRestore, Qt::LeftButton);
    // The closed session's message takes the place of the backups as the single row of the list,
    // so nothing can be chosen for a restore.
    QCOMPARE(full->ListViewDates->topLevelItemCount(), 1);
    QCOMPARE(full->ListViewDates->topLevelItem(0)->text(0), Q(std::string(kRestoreSessionClosed)));
    QVERIFY(!full->ButtonRestore->isEnabled());
    Save(c.Window, "console-restore-full-session-closed");
    c.Dialogs.AnswerNext(false);
    // Passes the date already selected, as a click on the same day would. The answer queued just
    // above declines to reopen the session.
    c.Window.RestoreFull.CalendarDateSaveDateSelected(c.Window.RestoreFull.State().CalendarDate);
    QCOMPARE(c.Dialogs.Shown().back().Text, std::string(kReopenRestoreSessionQuestion));
    QTest::mouseClick(full->ButtonPrior, Qt::LeftButton);
    // Puts the restore server's own handlers back over the broken one, so that the file screen can
    // open its session.
    c.Restore.Install(*c.Core);

    QTest::mouseClick(c.Window.FormGestion->GestionRestoreFile, Qt::LeftButton);
    auto* file = c.Window.FormRestoreFile;
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), file);
    QTest::keyClicks(file->Edit_Search, QStringLiteral("notes"));
    QTest::keyClick(file->Edit_Search, Qt::Key_Return);
    QCOMPARE(file->ListBoxFilesFound->count(), 1);
    file->ListBoxFilesFound->setCurrentRow(0);
    QVERIFY(file->ButtonRestore->isEnabled());
    breakCatalogue();
    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(true);  // the restore folder holds the first restore's file
    c.Dialogs.AnswerNext(false);
    QTest::mouseClick(file->ButtonRestore, Qt::LeftButton);
    QVERIFY(file->labelWait->isVisible());
    QVERIFY(file->labelWait->text().startsWith(Q(std::string(kRestoreSessionClosed))));
    Save(c.Window, "console-restore-file-session-closed");
    c.Dialogs.AnswerNext(false);
    QTest::mouseClick(file->ButtonSearch, Qt::LeftButton);
    QCOMPARE(c.Dialogs.Shown().back().Text, std::string(kReopenRestoreSessionQuestion));
    QVERIFY(c.Dialogs.Scripted());
    QTest::mouseClick(file->ButtonPrior, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
  }

  // One file is backed up three times with different sizes and contents, and its oldest version is
  // restored, so that taking the newest by default would be noticed.
  void anOlderVersionIsRestoredThroughTheFileScreen() {
    TRestoreConsole c;
    c.Write("Rapports/rapport annuel 2026.odt", Content(800000, 1), 1700000000);
    c.Write("Rapports/anciens/rapport annuel 2025.odt", Content(1000, 4), 1700000000);
    c.Write("Photos/été.jpg", Content(1000, 2), 1700000000);
    QVERIFY(c.RunBackup());
    c.Write("Rapports/rapport annuel 2026.odt", Content(900000, 5), 1750000000);
    QVERIFY(c.RunBackup());
    c.Write("Rapports/rapport annuel 2026.odt", Content(950000, 6), 1760000000);
    QVERIFY(c.RunBackup());
    Show(c.Window);
    QTest::mouseClick(c.Window.FormGestion->GestionRestoreFile, Qt::LeftButton);
    auto* f = c.Window.FormRestoreFile;
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), f);
    Save(c.Window, "console-restore-file-empty");
    QTest::keyClicks(f->Edit_Search, QStringLiteral("RAPPORT"));
    QTest::keyClick(f->Edit_Search, Qt::Key_Return);
    // The search ignores case and lists a file once however many versions it has: two reports
    // match, though one of them was backed up with three contents.
    QCOMPARE(f->ListBoxFilesFound->count(), 2);
    int row = -1;
    // The order of the results is not assumed; the row is found by the end of its name, which the
    // 2025 report does not share.
    for (int i = 0; i < f->ListBoxFilesFound->count(); ++i)
      if (f->ListBoxFilesFound->item(i)->text().endsWith(QStringLiteral("2026.odt"))) row = i;
    QVERIFY(row >= 0);
    f->ListBoxFilesFound->setCurrentRow(row);
    QCOMPARE(f->ListBoxVersion->count(), 3);
    QVERIFY(f->ListBoxVersion->item(0)->text().contains(QStringLiteral("Version : 3")));
    QCOMPARE(f->LbNomFichier->text(), QStringLiteral("rapport annuel 2026.odt"));
    QVERIFY(f->ButtonRestore->isEnabled());
    // Versions are listed from the newest, so row 2 is the first one, of 800000 bytes: 800000 /
    // 1024 = 781.25, the size checked next.
    f->ListBoxVersion->setCurrentRow(2);
    QCOMPARE(f->LbTaille->text(), QStringLiteral("781.25 Ko"));
    Save(c.Window, "console-restore-file");

    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(false);
    QTest::mouseClick(f->ButtonRestore, Qt::LeftButton);
    QVERIFY(c.Dialogs.Scripted());
    QCOMPARE(testsupport::ReadFile(c.Restored("Rapports/rapport annuel 2026.odt")), Content(800000, 1));
    // After the run the screen is usable again and still lists the versions, but the button stays
    // off, so the same restore is not started twice by a stray click.
    QVERIFY(f->Fond->isEnabled());
    QVERIFY(!f->ButtonRestore->isEnabled());
    QCOMPARE(f->ListBoxVersion->count(), 3);

    QTest::keyClicks(f->Edit_Search, QStringLiteral("zzz"));
    // setText replaces what was typed instead of adding to it, so the search is for "introuvable"
    // alone, which no file name contains. This time it is started with the button and not with
    // Return.
    f->Edit_Search->setText(QStringLiteral("introuvable"));
    QTest::mouseClick(f->ButtonSearch, Qt::LeftButton);
    QVERIFY(f->labelNoFound->isVisible());
    Save(c.Window, "console-restore-file-nothing-found");
  }
};

QTEST_MAIN(FormRestoreTest)
#include "FormRestoreTest.moc"
