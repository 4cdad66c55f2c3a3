// The console's windows: a first start opens the settings screen, the immediate-backup tile
// writes the request into the settings file, the schedule screen writes each change, the
// window keeps its smallest size and stays open while busy; and each screen renders to a PNG
// (saved under $ULVO_RENDER_DIR when set, for review).
#include <QCheckBox>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QAction>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "FormGestion.h"
#include "FormMain.h"
#include "FormParametrage.h"
#include "FormSave.h"
#include "FormDossiers.h"
#include "FormRestoreDir.h"
#include "FormRestoreFile.h"
#include "FormRestoreFull.h"
#include "FormSheduler.h"
#include "IniFile.h"
#include "QtSeams.h"
#include "TestSupport.h"
#include "UserFolders.h"
#include "ViewRender.h"

namespace {

const IDisplays& kScreen = viewtest::Screen();

// A console on a data folder of its own, for the account running the test.
struct TConsole {
  explicit TConsole(bool Configured, bool Passes = true, const IDisplays& Displays = kScreen)
      : Window(G, Dialogs, Displays, Dispatcher) {
    ForceDataFolders(DataFolderOf(Dir.str()));
    if (Configured) {
      G.SetUser(ConsoleUserName());
      G.IniWrite("CONNECT", "adresseip", "127.0.0.1:4040");
      G.IniWrite("CONNECT", "login", "jean@exemple.fr");
    }
    G.ConnectionTester->Routine = [Passes](TBackupClient&, const _CONNECT_SVR&) {
      TConnectionTestResult r;
      r.Passed = Passes;
      return r;
    };
    Window.FormCreate(ConsoleUserName());
  }
  std::string Key(const char* Section, const char* Name) {
    return TIniFile(G.SettingsFileName()).ReadString(Section, Name, "(none)");
  }

  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TManualDispatcher Dispatcher;
  TFormMain Window;
};

using viewtest::Save;

// A server on loopback that takes connections and never answers: a backup run against it waits
// in its first exchange until it is asked to stop.
struct TSilentServer {
  TSilentServer() {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(Fd, 8) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TSilentServer() { ::close(Fd); }
  int Fd = -1;
  int Port = 0;
};

// The console's settings for a run against Server.
void PointAt(TConsole& C, const TSilentServer& Server) {
  C.G.ConnectSettings.AdresseIP = "127.0.0.1:" + std::to_string(Server.Port);
  C.G.ConnectSettings.SupportID = "jeanatexempledotfr";
  C.G.ConnectSettings.Password = "secret";
  C.G.ConnectSettings.PathSauvegarde = {C.Dir.str() + "/"};
}

// The main thread's 15-ms ticks until the console's run is over (bounded).
bool RunToEnd(TConsole& C) {
  for (int i = 0; i < 2000 && C.Window.Save.Running(); ++i) {
    CheckSynchronize(std::chrono::milliseconds(10));
    C.Dispatcher.Advance(kSavePollInterval);
    QCoreApplication::processEvents();
  }
  return !C.Window.Save.Running();
}

using viewtest::Show;

}  // namespace

class FormConsoleTest : public QObject {
  Q_OBJECT

 private slots:
  void firstStartOpensTheSettingsScreen() {
    // Leaving untested settings tests them silently first: here the test fails.
    TConsole c(false, false);
    Show(c.Window);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormParametrage);
    QCOMPARE(c.Window.FormParametrage->EditPort->text(), QStringLiteral("4040"));
    QCOMPARE(c.Window.windowTitle(), Q("Outil de sauvegarde Ulvo - " + ConsoleUserName()));
    QTest::mouseClick(c.Window.FormParametrage->ButtonPrior, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
    QVERIFY(c.Window.FormGestion->LabelWarning->isVisible());
  }

  void immediateBackupWritesTheRequest() {
    TConsole c(true);
    Show(c.Window);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
    QVERIFY(!c.Window.FormGestion->LabelWarning->isVisible());
    c.Window.Gestion.ServiceRunning = [] { return true; };  // the machine's service manager is not the test's
    c.Dialogs.AnswerNext(true);
    QTest::mouseClick(c.Window.FormGestion->GestionSauvegarde, Qt::LeftButton);
    QCOMPARE(c.Key("CALENDAR", "SauvegardeAFaire"), std::string("3"));
    QVERIFY(c.Dialogs.Scripted());
    // The service takes it up: the tile is off while it runs, the poll shows its progress.
    c.G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
    const std::string log = DailyLogFileName(c.G.ServiceLogFolder, LogTypeService, std::chrono::system_clock::now());
    testsupport::WriteFile(log, "2026-12-17 10:00:00 > /home/jean/Documents>12,5 %\r\n");
    c.Dispatcher.Advance(std::chrono::milliseconds(2000));
    QVERIFY(!c.Window.FormGestion->GestionSauvegarde->isEnabled());
    QCOMPARE(c.Window.FormGestion->lbPercentSave->text(), QStringLiteral("12,5 %"));
    QCOMPARE(c.Window.FormGestion->pbDetailsSavePercent->value(), 125);
  }

  void theScheduleScreenWritesEachChange() {
    TConsole c(true);
    Show(c.Window);
    QTest::mouseClick(c.Window.FormGestion->GestionScheduler, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormSheduler);
    auto* f = c.Window.FormSheduler;
    QVERIFY(f->RbCustom->isChecked());  // the new file's choice
    QCOMPARE(c.Key("CALENDAR", "SELECT"), std::string("3"));
    f->RbJoursOuvrables->click();
    QCOMPARE(c.Key("CALENDAR", "SELECT"), std::string("2"));
    QVERIFY(!f->Days[0]->isChecked());
    QVERIFY(!f->GroupBoxSelectionJours->isEnabled());
    f->RbCustom->click();
    QVERIFY(f->GroupBoxSelectionJours->isEnabled());
    f->Days[3]->click();  // Wednesday off
    QCOMPARE(c.Key("CALENDAR", "JOUR4"), std::string("0"));
    QCOMPARE(c.Key("CALENDAR", "JOUR2"), std::string("1"));
    f->TimeEdit->setTime(QTime(0, 0));
    QCOMPARE(c.Key("CALENDAR", "HEURE"), std::string("00:01"));
    QTest::mouseClick(f->ButtonPrior, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
  }

  void smallestSizeAndNoCloseWhileBusy() {
    const TFixedDisplays large({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}});
    TConsole c(true, true, large);
    Show(c.Window);
    c.Window.resize(800, 600);
    QCoreApplication::processEvents();
    QVERIFY(c.Window.width() >= 1024);
    QVERIFY(c.Window.height() >= 768);
    c.G.IsBusy = true;
    QVERIFY(!c.Window.close());
    QVERIFY(c.Window.isVisible());
    c.G.IsBusy = false;
    QVERIFY(c.Window.close());
    QVERIFY(c.Key("WindowPositions", "FormMainWidth") != "(none)");
  }

  // A 1366 x 768 screen whose task bar takes 26 pixels: once the desktop has framed it, the
  // window, title bar and bottom line included, lies in the 742 pixels left, and every screen
  // fits the window's smallest size there.
  void theWindowFitsASmallScreenWithATaskBar() {
    const TFixedDisplays small({{{0, 0, 1366, 768}, {0, 0, 1366, 742}, true}});
    TConsole c(true, true, small);
    c.Window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&c.Window));
    c.Window.FrameKnown({1, 28, 1, 1});  // the desktop's frame, once known
    QCoreApplication::processEvents();
    const QRect g = c.Window.geometry();
    QVERIFY2(g.top() >= 28, "the title bar is on the screen");
    QVERIFY2(g.bottom() + 1 + 1 <= 742, "the bottom line is above the task bar");
    QVERIFY(g.left() >= 1 && g.right() + 1 + 1 <= 1366);
    QCOMPARE(c.Window.minimumHeight(), 742 - 29);
    QCOMPARE(c.Window.minimumWidth(), 1024);
    for (QWidget* page : {static_cast<QWidget*>(c.Window.FormGestion), static_cast<QWidget*>(c.Window.FormSheduler),
                          static_cast<QWidget*>(c.Window.FormParametrage), static_cast<QWidget*>(c.Window.FormSave),
                          static_cast<QWidget*>(c.Window.FormDossiers), static_cast<QWidget*>(c.Window.FormRestoreDir),
                          static_cast<QWidget*>(c.Window.FormRestoreFull),
                          static_cast<QWidget*>(c.Window.FormRestoreFile)}) {
      c.Window.LayoutPrincipal->setCurrentWidget(page);
      c.Window.resize(1024, 742 - 29);
      QCoreApplication::processEvents();
      QVERIFY2(c.Window.height() == 742 - 29, qPrintable(page->objectName()));
      QVERIFY2(page->minimumSizeHint().height() <= c.Window.LayoutPrincipal->height(), qPrintable(page->objectName()));
    }
  }

  // A close asked for during a restore: the user is asked, the restore stopped on "Oui", and the
  // window closes once the restore is over.
  void closingDuringARestoreAsksAndClosesOnceItIsOver() {
    TConsole c(true);
    Show(c.Window);
    c.G.IsBusy = true;
    c.G.RestoreRunning = true;
    c.Dialogs.AnswerNext(true);
    QVERIFY(!c.Window.close());
    QVERIFY(c.G.RestoreStopRequested);
    c.Dispatcher.Advance(std::chrono::milliseconds(500));
    QVERIFY2(c.Window.isVisible(), "not while the restore runs");
    c.G.RestoreRunning = false;  // the worker has ended and been joined
    c.G.IsBusy = false;
    c.Dispatcher.Advance(std::chrono::milliseconds(500));
    QVERIFY(!c.Window.isVisible());
    QCOMPARE(c.Dialogs.Shown(),
             (std::vector<TShownDialog>{{TShownDialog::TKind::Ask, std::string(kConfirmCloseDuringRestore)}}));
  }

  // The boxes: the second press of a double click that opened one (the box came up under the
  // mouse) never answers it; a question the program closes answers No.
  void theBoxesIgnoreADoubleClicksSecondPressAndCloseWhenAsked() {
    TQtDialogs dialogs;
    bool stillUp = false;
    QTimer::singleShot(0, qApp, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      QTest::mousePress(yes, Qt::LeftButton);
      const QPointF at(yes->rect().center());
      QMouseEvent second(QEvent::MouseButtonDblClick, at, yes->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
      QApplication::sendEvent(yes, &second);
      QTest::mouseRelease(yes, Qt::LeftButton);
      QCoreApplication::processEvents();
      stillUp = box->isVisible();
      QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
    });
    QVERIFY(!dialogs.Ask("Confirmez l'arrêt de la sauvegarde."));
    QVERIFY2(stillUp, "the second press answered the box");
    // A deliberate click answers as ever.
    QTimer::singleShot(0, qApp, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    QVERIFY(dialogs.Ask("Confirmez l'arrêt de la sauvegarde."));
    // Closed by the program: No, and only the question named.
    QTimer::singleShot(0, qApp, [&] {
      dialogs.CloseQuestion("Une autre question ?");
      QCoreApplication::processEvents();
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box && box->isVisible());
      dialogs.CloseQuestion("Confirmez l'arrêt de la sauvegarde.");
    });
    QVERIFY(!dialogs.Ask("Confirmez l'arrêt de la sauvegarde."));
  }

  void theInConsoleBackupShowsItsScreenAndClosingWaitsForIt() {
    TConsole c(true);
    TSilentServer server;
    QVERIFY(server.Port > 0);
    PointAt(c, server);
    Show(c.Window);
    // The explicit action on the Sauvegarde tile; the usual question first.
    QVERIFY(c.Window.FormGestion->GestionSauvegarde->actions().contains(c.Window.ActionSaveInConsole));
    c.Dialogs.AnswerNext(true);
    c.Window.ActionSaveInConsole->trigger();
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormSave);
    QVERIFY(c.Window.Save.Running());
    QVERIFY(c.G.IsBusy);
    QVERIFY2(c.Key("CALENDAR", "SauvegardeAFaire") != "3", "not the service's request");
    auto* f = c.Window.FormSave;
    QVERIFY(f->btCancel->isEnabled());
    QVERIFY(!f->ButtonPrior->isEnabled());
    c.Window.Save.INF_BackupProgress(nullptr, 12, 3, 1000, 425, "/home/jean/Documents/", "", "");
    QCOMPARE(f->lbPercent->text(), QStringLiteral("42.5 %"));
    QCOMPARE(f->pbSave->value(), 42);
    QCOMPARE(f->lbDetails->text(), QStringLiteral("/home/jean/Documents/"));

    // Closing asks; "No" keeps the run, "Yes" stops it and the window closes once it is over.
    c.Dialogs.AnswerNext(false);
    QVERIFY(!c.Window.close());
    QVERIFY(c.Window.Save.Running());
    c.Dialogs.AnswerNext(true);
    QVERIFY(!c.Window.close());
    QVERIFY(c.Window.isVisible());
    QVERIFY(c.G.IsBusy);
    QVERIFY(RunToEnd(c));
    QVERIFY(!c.Window.isVisible());
    QVERIFY(!c.G.IsBusy);
    QCOMPARE(c.Key("CALENDAR", "DerniereSauvegardeReussie"), std::string("0"));
    QVERIFY(c.Dialogs.Scripted());
  }

  // Each tile has its picture and its shadow (none with the UI effects off); the settings
  // button slides the menu away to the left, at once with the UI effects off.
  void theMenuHasPicturesShadowsAndSlidesToTheSettings() {
    for (const bool noUiEffect : {false, true}) {
      TConsole c(true);
      c.G.NoUiEffect = noUiEffect;
      c.Window.Gestion.MajButtonMenu();
      Show(c.Window);
      TFormGestion& menu = *c.Window.FormGestion;
      QCOMPARE(static_cast<int>(menu.TileShadows.size()), 6);
      for (QPushButton* tile : {menu.GestionDossier, menu.GestionScheduler, menu.GestionSauvegarde,
                                menu.GestionRestoreFull, menu.GestionRestoreDir, menu.GestionRestoreFile}) {
        const auto* picture = tile->findChild<QLabel*>(QStringLiteral("TilePicture"));
        QVERIFY2(picture && !picture->pixmap().isNull(), qPrintable(tile->objectName()));
        auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(tile->graphicsEffect());
        QVERIFY(shadow);
        QCOMPARE(shadow->isEnabled(), !noUiEffect);
      }
      QVERIFY(!menu.ImgULVO->pixmap().isNull());

      QTest::mouseClick(menu.ButtonParametrage, Qt::LeftButton);
      QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormParametrage);
      QPointer<QPropertyAnimation> slide = c.Window.FloatAnimationPrincipale;
      QVERIFY(slide);
      QCOMPARE(slide->duration(), noUiEffect ? 1 : 1000);
      QCOMPARE(slide->easingCurve().type(), QEasingCurve::InOutExpo);
      QCOMPARE(slide->endValue().toPoint(), QPoint(-c.Window.LayoutPrincipal->width(), 0));
      QPointer<QObject> cover = slide->targetObject();
      QVERIFY(cover);
      slide->setCurrentTime(slide->duration());  // its end, without waiting for it
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QVERIFY2(!cover, "the menu's picture is gone once it has slid away");
    }
  }

  void keepAliveRunsOnlyWhileEnabled() {
    TConsole c(true);
    int sent = 0;
    c.Window.OnKeepAlive = [&] { ++sent; };
    c.Dispatcher.Advance(std::chrono::milliseconds(120000));
    QCOMPARE(sent, 0);  // off at start
    c.Window.EnableKeepAlive(true);
    c.Window.EnableKeepAlive(true);  // once only
    c.Dispatcher.Advance(std::chrono::milliseconds(120000));
    QCOMPARE(sent, 2);
    c.Window.EnableKeepAlive(false);
    c.Dispatcher.Advance(std::chrono::milliseconds(120000));
    QCOMPARE(sent, 2);
  }

  void rendersEveryScreen() {
    {
      TConsole c(true, false);  // no connection: the warning and faded tiles
      c.G.IniWrite("CALENDAR", "DerniereSauvegardeReussie", "0");
      c.G.IniWrite("CALENDAR", "DateDerniereSauvegardeReussie", "24:7:2016:20:30:00");
      c.G.IniWrite("CALENDAR", "DateDerniereSauvegardeEchouee", "25:7:2016:01:00:00");
      c.Window.Gestion.UpdateSaveStatus();
      Show(c.Window);
      c.Window.Gestion.UpdateSaveStatus();
      Save(c.Window, "console-menu-offline");
    }
    {
      TConsole c(true);
      c.G.IniWrite("CALENDAR", "DerniereSauvegardeReussie", "1");
      c.G.IniWrite("CALENDAR", "DateDerniereSauvegardeReussie", "24:7:2016:20:30:00");
      Show(c.Window);
      c.Window.Gestion.UpdateSaveStatus();
      c.Window.Gestion.ControlEnter("Gérer les jours et heure de sauvegarde");
      Save(c.Window, "console-menu");
      c.G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
      const std::string log = DailyLogFileName(c.G.ServiceLogFolder, LogTypeService, std::chrono::system_clock::now());
      testsupport::WriteFile(log, "2026-12-17 10:00:00 > /home/jean/Documents>42,5 %\r\n");
      c.Window.Gestion.ControlLeave();
      c.Window.Gestion.tmrStateSaveTimer();
      Save(c.Window, "console-menu-backup-running");

      c.G.IniWrite("CALENDAR", "SELECT", "3");
      c.G.IniWrite("CALENDAR", "HEURE", "20:30");
      for (const char* d : {"JOUR2", "JOUR3", "JOUR5"}) c.G.IniWrite("CALENDAR", d, "1");
      c.Window.Sheduler.ChargerScheduler();
      c.Window.Main.ShowScreen(TConsoleScreen::Sheduler);
      Save(c.Window, "console-schedule");
      c.Window.Main.ShowScreen(TConsoleScreen::Parametrage);
      Save(c.Window, "console-settings-placeholder");
      c.Window.ButtonPrevious();
    }
    {
      // The backup screen: a run in progress, then stopping, then after a completed run.
      TConsole c(true);
      TSilentServer server;
      PointAt(c, server);
      Show(c.Window);
      c.Dialogs.AnswerNext(true);
      c.Window.Gestion.GestionSauvegardeClick(true);
      c.Window.Save.INF_BackupProgress(nullptr, 1250, 310, 7340032000, 3120562176, Utf8ToAnsi(kTransferStepText), "",
                                       "");
      Save(c.Window, "console-backup-running");
      c.Dialogs.AnswerNext(true);
      c.Window.Save.btCancelClick();
      Save(c.Window, "console-backup-stopping");
      QVERIFY(RunToEnd(c));
      c.Window.Main.ShowScreen(TConsoleScreen::Save);
      // A stopped run says so: its title, and a bar left where it ended, in red.
      QCOMPARE(c.Window.FormSave->lbSauvegarde->text(), Q(std::string(kSaveTitleStopped)));
      QVERIFY(c.Window.FormSave->pbSave->value() < 100);
      QCOMPARE(c.Window.FormSave->pbSave->palette().color(QPalette::Highlight), QColor(0xC6, 0x28, 0x28));
      Save(c.Window, "console-backup-stopped");
      TSaveState done;
      done.Title = kSaveTitleDone;
      done.Details = kSaveDetailsDone;
      done.PercentText = "100%";
      done.Percent = 100;
      c.Window.FormSave->StateChanged(done);
      Save(c.Window, "console-backup-done");
      // A completed run that left files out says so on its end line.
      TLeftOut leftOut;
      leftOut.Add(TLeftOutReason::MissingSource);
      leftOut.Add(TLeftOutReason::NameNotInCodePage);
      leftOut.Add(TLeftOutReason::UnreadableFile);
      done.Details = SaveDoneDetails(leftOut);
      c.Window.FormSave->StateChanged(done);
      QCOMPARE(c.Window.FormSave->lbDetails->text(), Q(done.Details));
      Save(c.Window, "console-backup-done-left-out");
      c.Window.ButtonPrevious();
    }
    {
      TConsole c(false);
      Show(c.Window);
      Save(c.Window, "console-first-start");
    }
    // The boxes the console asks with.
    const struct {
      const char* Name;
      QMessageBox::Icon Icon;
      const char* Text;
      QMessageBox::StandardButtons Buttons;
    } boxes[] = {
        {"console-box-confirm-backup", QMessageBox::Question,
         "Confirmez la sauvegarde immédiate.\n (Celle-ci se lancera en arriere plan vous pourrez fermer l'application) ",
         QMessageBox::Yes | QMessageBox::No},
        {"console-box-update", QMessageBox::Question,
         "Une nouvelle version du programme Ulvo est disponible. Souhaitez-vous l'installer maintenant ?",
         QMessageBox::Yes | QMessageBox::No},
        {"console-box-support-size", QMessageBox::Information, "La taille du support est maintenant de : 100 Go",
         QMessageBox::Ok},
        {"console-box-backup-done", QMessageBox::Information,
         "La sauvegarde immédiate est terminée. Le serveur va procéder maintenant aux vérifications nécessaires.",
         QMessageBox::Ok},
        {"console-box-close-during-backup", QMessageBox::Question,
         kConfirmCloseDuringSave.data(),  // a literal: its end is the text's
         QMessageBox::Yes | QMessageBox::No},
    };
    for (const auto& b : boxes) {
      QMessageBox box(b.Icon, QStringLiteral("Ulvo"), QString::fromUtf8(b.Text), b.Buttons);
      if (auto* y = box.button(QMessageBox::Yes)) y->setText(QStringLiteral("Oui"));
      if (auto* n = box.button(QMessageBox::No)) n->setText(QStringLiteral("Non"));
      box.show();
      QVERIFY(QTest::qWaitForWindowExposed(&box));
      Save(box, b.Name);
    }
  }
};

QTEST_MAIN(FormConsoleTest)
#include "FormConsoleTest.moc"
