// The folder restore screen in the console's window: the calendar highlights the days of the
// catalogue's backups, a day and a folder are chosen through the controls, and a restore run
// against the loopback server is cancelled with the screen's own button while it transfers.
// Each state renders to a PNG (saved under $ULVO_RENDER_DIR when set, for review).
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <thread>

#include "BackupServer.h"
#include "CertificateContainerWriter.h"
#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "FormGestion.h"
#include "FormMain.h"
#include "FormRestoreDir.h"
#include "HighLightCalendar.h"
#include "MD5.h"
#include "Paths.h"
#include "ProtocolCore.h"
#include "QtSeams.h"
#include "RestoreLook.h"
#include "RestoreServer.h"
#include "SaveClient.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "UserFolders.h"
#include "../view/ViewRender.h"

namespace {

namespace fs = std::filesystem;

// A list drawn black on white, as an enabled one is, rather than greyed out: its empty part
// is white and its first row holds near-black text.
bool ReadsAsEnabled(QListWidget& List) {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QImage image = List.viewport()->grab().toImage();
  if (image.isNull() || List.count() == 0) return false;
  if (image.pixelColor(image.width() - 3, image.height() - 3) != QColor(Qt::white)) return false;
  const QRect row = List.visualItemRect(List.item(0)) & image.rect();
  int darkest = 255;
  for (int y = row.top(); y <= row.bottom(); ++y)
    for (int x = row.left(); x <= row.right(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  return darkest < 80;
}

const IDisplays& kScreen = viewtest::Screen();
constexpr const char* kKey = "clé de la vue";

// Holds the worker after the answer of a file's second chunk until the stop is requested.
class THoldingClient : public TRestoreClient {
 public:
  int32_t HoldFile = -1;
  std::atomic<bool> Held{false};
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
    auto answer = TRestoreClient::SendPacket(Query);
    if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
      if (chunk->FileIndex() == HoldFile && chunk->ChunkIndex() == 1) {
        Held = true;
        for (int i = 0; i < 3000 && !ProcessStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    return answer;
  }
};

// A console window for the account running the test, with a working connection.
struct TConsole {
  TConsole() {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    G.IniWrite("CONNECT", "adresseip", "127.0.0.1:4040");
    G.IniWrite("CONNECT", "login", "jean@exemple.fr");
    G.ConnectionTester->Routine = [](TBackupClient&, const _CONNECT_SVR&) {
      TConnectionTestResult r;
      r.Passed = true;
      return r;
    };
    Window.FormCreate(ConsoleUserName());
    G.ConnectSettings.PathRestore = Utf8ToAnsi((Dir / "restauration").string());
  }
  ~TConsole() { G.HostRestoreClient.reset(); }
  TFormRestoreDir& Form() { return *Window.FormRestoreDir; }

  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TManualDispatcher Dispatcher;
  TFormMain Window{G, Dialogs, kScreen, Dispatcher};
};

using viewtest::Save;

using viewtest::Show;

TDateTime DayAt(QDate Day, double Hours) {
  TDateTime value = 0;
  TryEncodeDate(Day.year(), Day.month(), Day.day(), value);
  return value + Hours / 24.0;
}

QTreeWidgetItem* FindItem(QTreeWidget* Tree, const QString& Text) {
  const auto found = Tree->findItems(Text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

}  // namespace

class FormRestoreDirTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { SetAnsiCodePage(TCodePage::Windows1252); }

  // The catalogue's days are highlighted in the month on show (several backups of a day give
  // one), a day with one backup fills the tree, a folder chosen in it fills the path.
  void highlightsDaysAndChoosesAFolder() {
    TConsole c;
    const QDate today = QDate::currentDate();
    const QDate first(today.year(), today.month(), 1);
    const QDate previous = first.addMonths(-1).addDays(14);
    auto catalogue = [&] {
      auto cat = std::make_unique<TRestoreInitPacketResponse>();
      const struct {
        int32_t ID;
        TDateTime Start;
      } backups[] = {{1, DayAt(previous, 9)},           {2, DayAt(first.addDays(1), 10.5)},
                     {3, DayAt(first.addDays(8), 8.25)}, {4, DayAt(first.addDays(8), 12.75)},
                     {5, DayAt(first.addDays(8), 19)},  {6, DayAt(first.addDays(15), 21.1)}};
      for (const auto& b : backups) {
        TRestoreBackup* backup = cat->Backups().AddBackup();
        backup->FID = b.ID;
        backup->FStartTime = b.Start;
        backup->FName = Utf8ToAnsi("poste-jean - jean@exemple.fr");
      }
      const char* names[] = {"/home/jean/Documents/Factures/2024/mars.pdf", "/home/jean/Documents/lettre.odt",
                             "/home/jean/Images/Vacances été/plage.jpg", "/home/jean/Musique/album/01.flac",
                             "/srv/partage/compta/bilan.ods"};
      int32_t index = 1;
      for (const char* name : names) {
        TRestoreFile* file = cat->Files().AddFile(Utf8ToAnsi(name));
        file->FRootPathLen = std::string(name).rfind("/srv/", 0) == 0 ? 13 : 11;
        file->FFileIndex = index++;
        cat->Files().AddVersion(*file)->FBackupID = 1;
      }
      return cat;
    };
    c.Window.RestoreDir.OpenSession = [&](bool) {
      c.G.HostRestoreClient = std::make_unique<TRestoreClient>();
      c.G.HostRestoreClient->AdoptCatalogue(catalogue());
    };
    Show(c.Window);
    c.Window.Gestion.GestionRestoreClick(TConsoleScreen::RestoreDir);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), static_cast<QWidget*>(c.Window.FormRestoreDir));
    TFormRestoreDir& f = c.Form();
    // Its caption, as the other restore screens have theirs.
    const auto* caption = f.findChild<QLabel*>(QStringLiteral("LabelCaption"));
    QVERIFY(caption);
    QCOMPARE(caption->text(), QStringLiteral("Restauration de dossiers"));
    QCOMPARE(f.Calendar->selectedDate(), today);
    QCOMPARE(f.Calendar->HighlightCount(), 3);
    QVERIFY(f.Calendar->HasHighlight(first.addDays(8)));
    QVERIFY(!f.Calendar->HasHighlight(previous));
    QCOMPARE(f.Edit_Search->placeholderText(), QString::fromUtf8("3 caractères minimum"));

    // The previous month shows its own day only.
    f.Calendar->setCurrentPage(previous.year(), previous.month());
    QCOMPARE(f.Calendar->HighlightCount(), 1);
    QVERIFY(f.Calendar->HasHighlight(previous));
    f.Calendar->setSelectedDate(previous);  // as a click does
    QCOMPARE(f.ListBox_Time->count(), 1);
    QVERIFY(!f.ListBox_Time->isEnabled());
    // The day's one backup is taken at once: the list is off but reads as that backup.
    QVERIFY(ReadsAsEnabled(*f.ListBox_Time));
    QVERIFY(f.ListBox_Time->item(0)->data(kBackupAgeRole).toString().endsWith(QStringLiteral(" Jours")));
    QVERIFY(f.GbListFound->isEnabled());
    QTreeWidgetItem* factures = FindItem(f.TreeViewArbo, QStringLiteral("Factures"));
    QVERIFY(factures);
    f.TreeViewArbo->setCurrentItem(factures);
    QCOMPARE(f.Lb_InfoPath->text(), QStringLiteral("/home/jean/Documents/Factures/"));
    QVERIFY(c.Window.RestoreDir.SelectedNode());
    f.TreeViewArbo->expandAll();
    Save(c.Window, "restore-dir");

    // The filter as typed.
    QTest::keyClicks(f.Edit_Search, QStringLiteral("ÉTÉ"));
    QVERIFY(FindItem(f.TreeViewArbo, QString::fromUtf8("Vacances été")));
    QVERIFY(!FindItem(f.TreeViewArbo, QStringLiteral("Documents")));
    QCOMPARE(f.Lb_InfoPath->text(), QString());
    QVERIFY(!c.Window.RestoreDir.SelectedNode());
    f.Edit_Search->clear();
    QTest::keyClicks(f.Edit_Search, QStringLiteral(""));
    c.Window.RestoreDir.Edit_SearchTyping("");

    // A day with three backups: the newest first, nothing chosen until one is clicked.
    f.Calendar->setSelectedDate(first.addDays(8));
    QCOMPARE(f.Calendar->HighlightCount(), 3);
    QCOMPARE(f.ListBox_Time->count(), 3);
    QVERIFY(f.ListBox_Time->item(0)->text().contains(QStringLiteral("à 19:00:00")));
    QVERIFY(f.ListBox_Time->isEnabled());
    QVERIFY(!f.GbListFound->isEnabled());
    QCOMPARE(f.TreeViewArbo->topLevelItemCount(), 0);
    Save(c.Window, "restore-dir-three-backups");
    QTest::mouseClick(f.ListBox_Time->viewport(), Qt::LeftButton, {},
                      f.ListBox_Time->visualItemRect(f.ListBox_Time->item(1)).center());
    QCOMPARE(c.Window.RestoreDir.BackUPId(), 4);
    QVERIFY(f.GbListFound->isEnabled());
    QCOMPARE(f.TreeViewArbo->topLevelItemCount(), 2);

    // A day without backup.
    f.Calendar->setSelectedDate(first.addDays(20));
    QCOMPARE(f.ListBox_Time->count(), 1);
    QCOMPARE(f.ListBox_Time->item(0)->text(), QString::fromUtf8("Pas de sauvegarde à cette date."));
    QVERIFY(!f.ListBox_Time->isEnabled());

    // Back to the menu: the session closes and the keep-alive stops.
    QTest::mouseClick(f.ButtonPrior, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), static_cast<QWidget*>(c.Window.FormGestion));
    QVERIFY(!c.G.HostRestoreClient);
  }

  // A session that cannot be opened: its message, and the menu stays.
  void aFailedSessionKeepsTheMenu() {
    TConsole c;
    c.Window.RestoreDir.OpenSession = [](bool) { throw std::runtime_error("Serveur injoignable."); };
    Show(c.Window);
    c.Window.Gestion.GestionRestoreClick(TConsoleScreen::RestoreDir);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), static_cast<QWidget*>(c.Window.FormGestion));
    QCOMPARE(c.Dialogs.Shown().back().Text, std::string("Serveur injoignable."));
  }

  // A real restore from the loopback server, cancelled mid-file with the screen's button: the
  // run stops without a deadlock, the old file stays as it was, the window could not close
  // meanwhile, and the screen is ready for the next restore.
  void cancelsARestoreThroughTheScreen() {
    testsupport::TempDir dir;
    const TTestPki& pki = SharedTestPki();
    auto core = std::make_shared<TExchangeCore>();
    core->AddAccount({"user", MD5DigestToStr(MD5OfString("secret")), "ckey", "support-1"});
    TBackupServer backups((dir / "server").string());
    backups.SetKeepAllBackups(true);
    backups.SetBackupMode(TBackupMode::bmMinimizeServerUpload);
    backups.SetDataKey(kKey);
    backups.Install(*core);
    TRestoreServer restore(backups);
    restore.Install(*core);
    TTestServer server(LoopbackServerConfig(pki), core);
    const uint16_t port = server.Start();
    const std::string container = (dir / "user.nvc").string();
    WriteCertificateContainer(container, "pw", pki.CA.CertPem, pki.Client.CertDer, pki.Client.KeyDer);
    auto account = [&](TAbstractClient& Client) {
      Client.SetUsername("user");
      Client.SetPassword("secret");
      Client.SetcKey("ckey");
      Client.SetSupportID("Support-1");
      Client.SetClientCertFile(container);
      Client.SetClientCertPass("pw");
      Client.SetServerHostName("127.0.0.1:" + std::to_string(port));
      Client.ReconnectAttempts = 5;
      Client.ReconnectPauseStepMs = 20;
    };
    const fs::path source = dir / "source";
    const std::string big(3 * 524288 + 11, 'b');
    fs::create_directories(source / "Dossier");
    testsupport::WriteFile(source / "Dossier/gros", big);
    testsupport::WriteFile(source / "Dossier/petit", "petit");
    {
      TBackupClient backup;
      account(backup);
      backup.SetdKey(kKey);
      backup.SetBackupName("poste - jean");
      QVERIFY(backup.StartBackup(Utf8ToAnsi(source.string() + "/<"), "", 1) == TBackupOutcome::Completed);
      backup.Disconnect();
    }

    TConsole c;
    c.G.ConnectSettings.KeyData = kKey;
    THoldingClient* holding = nullptr;
    c.Window.RestoreDir.MakeClient = [&]() -> std::unique_ptr<TRestoreClient> {
      auto client = std::make_unique<THoldingClient>();
      account(*client);
      client->TransferSessions = 1;
      holding = client.get();
      return client;
    };
    Show(c.Window);
    c.Window.Gestion.GestionRestoreClick(TConsoleScreen::RestoreDir);
    TFormRestoreDir& f = c.Form();
    QVERIFY(holding && c.G.HostRestoreClient.get() == holding);
    TRestoreInitPacketResponse& cat = *holding->RestoreInitPacketResponse();
    for (int i = 0; i < cat.Files().Count(); ++i)
      if (cat.Files().GetItem(i).FileName() == Utf8ToAnsi((source / "Dossier/gros").string()))
        holding->HoldFile = cat.Files().GetItem(i).FFileIndex;
    const TDateTime start = cat.Backups().GetItem(0).FStartTime;
    const TCalendarDay day = CalendarDayOf(start);
    f.Calendar->setSelectedDate(QDate(day.Year, day.Month, day.Day));
    QTreeWidgetItem* folder = FindItem(f.TreeViewArbo, QStringLiteral("Dossier"));
    QVERIFY(folder);
    f.TreeViewArbo->setCurrentItem(folder);

    const fs::path dest = dir / "restauration";
    c.G.ConnectSettings.PathRestore = Utf8ToAnsi(dest.string());
    const fs::path victim = RestoreDestinationPath(dest.string(), Utf8ToAnsi((source / "Dossier/gros").string()));
    fs::create_directories(victim.parent_path());
    testsupport::WriteFile(victim, "ancien contenu");

    // The screen during the run: the cancel button, clicked once the transfer is held.
    int clicks = 0;
    bool closed = true;
    QString buttonText;
    bool progressShown = false;
    QTimer during;
    during.setInterval(5);
    connect(&during, &QTimer::timeout, this, [&] {
      if (!holding->Held || clicks) return;
      ++clicks;
      buttonText = f.BtRestore->text();
      progressShown = f.pbRestoreDir->isVisible();
      closed = c.Window.close();
      Save(c.Window, "restore-dir-running");
      QTest::mouseClick(f.BtRestore, Qt::LeftButton);
    });
    during.start();
    c.Dialogs.AnswerNext(true);   // confirm the restore
    c.Dialogs.AnswerNext(true);   // the folder is not empty: go on
    c.Dialogs.AnswerNext(false);  // closing the window: do not stop the restore to quit
    c.Dialogs.AnswerNext(true);   // confirm the cancel
    QTest::mouseClick(f.BtRestore, Qt::LeftButton);
    during.stop();

    QVERIFY(c.Dialogs.Scripted());
    QCOMPARE(clicks, 1);
    QCOMPARE(buttonText, QStringLiteral("Annuler"));
    QVERIFY(progressShown);
    QVERIFY(!closed);
    QCOMPARE(c.Dialogs.Shown().back().Text, std::string(kRestoreCancelledText));
    QCOMPARE(testsupport::ReadFile(victim), std::string("ancien contenu"));
    QVERIFY(!c.G.IsBusy && !c.G.RestoreRunning && !c.G.RestoreStopRequested);
    QCOMPARE(f.BtRestore->text(), QStringLiteral("Lancer la restauration"));
    QVERIFY(f.ButtonPrior->isEnabled());
    QVERIFY(!f.pbRestoreDir->isVisible());
    QVERIFY(c.G.HostRestoreClient && c.G.HostRestoreClient->RestoreInitPacketResponse());

    // The same folder again, to its end.
    holding->HoldFile = -1;
    f.TreeViewArbo->setCurrentItem(FindItem(f.TreeViewArbo, QStringLiteral("Dossier")));
    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(true);
    c.Dialogs.AnswerNext(false);  // do not open the folder
    QTest::mouseClick(f.BtRestore, Qt::LeftButton);
    QVERIFY(c.Dialogs.Scripted());
    QCOMPARE(c.Dialogs.Shown().back().Text, std::string(kRestoreDoneAsk));
    QVERIFY(testsupport::ReadFile(victim) == big);
    Save(c.Window, "restore-dir-done");
    c.G.HostRestoreClient.reset();
    server.Stop();
  }
};

QTEST_MAIN(FormRestoreDirTest)
#include "FormRestoreDirTest.moc"
