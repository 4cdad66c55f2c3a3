#include "FormMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLineEdit>
#include <QResizeEvent>
#include <QStackedWidget>

#include "FormGestion.h"
#include "FormParametrage.h"
#include "FormRestoreFile.h"
#include "FormRestoreFull.h"
#include "FormRestoreDir.h"
#include "FormSheduler.h"
#include "QtSeams.h"

TFormMain::TFormMain(TConsoleGlobals& Globals, IDialogs& Dialogs, const IDisplays& Displays, IDispatcher& Dispatcher,
                     QWidget* Parent)
    : QMainWindow(Parent),
      Main(Globals, Dialogs),
      Gestion(Globals, Dialogs),
      Sheduler(Globals),
      RestoreDir(Globals, Dialogs, RestoreLauncher),
      RestoreFull(Globals, Dialogs, RestoreLauncher),
      RestoreFile(Globals, Dialogs, RestoreLauncher),
      G(Globals),
      FDialogs(Dialogs),
      FDisplays(Displays),
      FDispatcher(Dispatcher) {
  setObjectName("FormMain");
  setWindowTitle(Q(std::string(kMainCaption)));
  LayoutPrincipal = new QStackedWidget(this);
  LayoutPrincipal->setObjectName("LayoutPrincipal");
  setCentralWidget(LayoutPrincipal);
  FormGestion = new TFormGestion(Gestion, LayoutPrincipal);
  FormSheduler = new TFormSheduler(Sheduler, LayoutPrincipal);
  FormParametrage = new TFormParametrage(LayoutPrincipal);
  FormRestoreFull = new TFormRestoreFull(RestoreFull, LayoutPrincipal);
  FormRestoreFile = new TFormRestoreFile(RestoreFile, LayoutPrincipal);
  FormRestoreDir = new TFormRestoreDir(RestoreDir, LayoutPrincipal);
  for (QWidget* w : {static_cast<QWidget*>(FormGestion), static_cast<QWidget*>(FormSheduler),
                     static_cast<QWidget*>(FormParametrage), static_cast<QWidget*>(FormRestoreFull),
                     static_cast<QWidget*>(FormRestoreFile), static_cast<QWidget*>(FormRestoreDir)})
    LayoutPrincipal->addWidget(w);

  Gestion.OnChanged = [this](const TGestionState& S) { FormGestion->StateChanged(S); };
  Gestion.OnNavigate = [this](TConsoleScreen S) {
    if (S == TConsoleScreen::Sheduler) Sheduler.ChargerScheduler();
    // A restore screen opens its session first; when it cannot, the menu stays.
    if (S == TConsoleScreen::RestoreDir && !RestoreDir.EcranInitial()) return;
    if (S == TConsoleScreen::RestoreFull || S == TConsoleScreen::RestoreFile) {
      OpenRestoreScreen(S);
      return;
    }
    Main.ShowScreen(S);
  };
  Gestion.OnExit = [this] { close(); };
  Sheduler.OnChanged = [this](const TShedulerState& S) { FormSheduler->StateChanged(S); };
  Sheduler.OnBack = [this] { ButtonPrevious(); };
  FormParametrage->OnBack = [this] { ButtonPrevious(); };
  // The restore screens: their events are handled while a restore runs on the worker.
  const auto processEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); };
  RestoreFull.OnChanged = [this](const TRestoreFullState& S) { FormRestoreFull->StateChanged(S); };
  RestoreFull.OnBack = [this] { ButtonPrevious(); };
  RestoreFull.OnKeepAlive = [this](bool On) { EnableKeepAlive(On); };
  RestoreFull.OnProcessEvents = processEvents;
  RestoreFile.OnChanged = [this](const TRestoreFileState& S) { FormRestoreFile->StateChanged(S); };
  RestoreFile.OnBack = [this] { ButtonPrevious(); };
  RestoreFile.OnKeepAlive = [this](bool On) { EnableKeepAlive(On); };
  RestoreFile.OnProcessEvents = processEvents;
  RestoreDir.OnChanged = [this](const TRestoreDirState& S) { FormRestoreDir->StateChanged(S); };
  RestoreDir.OnBack = [this] { ButtonPrevious(); };
  RestoreDir.OnEnableKeepAlive = [this](bool On) { EnableKeepAlive(On); };
  OnKeepAlive = [this] { RestoreKeepAliveTick(G); };
  Main.OnScreenChanged = [this](TConsoleScreen S) { ScreenChanged(S); };
}

TFormMain::~TFormMain() {
  if (tmrStateSave) FDispatcher.StopTimer(tmrStateSave);
  EnableKeepAlive(false);
}

void TFormMain::FormCreate(const std::string& UserName) {
  Main.FormCreate(UserName);
  setWindowTitle(Q(Main.Caption()));
  Gestion.MajButtonMenu();
  // The status poll runs for the whole life of the console, whichever screen is shown.
  Gestion.tmrStateSaveTimer();
  tmrStateSave = FDispatcher.StartTimer(std::chrono::milliseconds(2000), [this] { Gestion.tmrStateSaveTimer(); });
}

void TFormMain::ScreenChanged(TConsoleScreen Screen) {
  switch (Screen) {
    case TConsoleScreen::Sheduler: LayoutPrincipal->setCurrentWidget(FormSheduler); break;
    case TConsoleScreen::Parametrage: LayoutPrincipal->setCurrentWidget(FormParametrage); break;
    case TConsoleScreen::Gestion: LayoutPrincipal->setCurrentWidget(FormGestion); break;
    case TConsoleScreen::RestoreFull: LayoutPrincipal->setCurrentWidget(FormRestoreFull); break;
    case TConsoleScreen::RestoreFile:
      LayoutPrincipal->setCurrentWidget(FormRestoreFile);
      FormRestoreFile->Edit_Search->setFocus();
      break;
    case TConsoleScreen::RestoreDir: LayoutPrincipal->setCurrentWidget(FormRestoreDir); break;
    default:
      // The folder list and in-console backup screens are not in this window yet: the menu
      // stays.
      Main.ButtonPrevious();
      return;
  }
  if (Screen == TConsoleScreen::Gestion) setWindowTitle(Q(Main.Caption()));
}

void TFormMain::OpenRestoreScreen(TConsoleScreen Screen) {
  try {
    if (Screen == TConsoleScreen::RestoreFull) RestoreFull.EcranInitial();
    else RestoreFile.EcranInitial();
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
    return;
  }
  Main.ShowScreen(Screen);
}

void TFormMain::ButtonPrevious() { Main.ButtonPrevious(); }

void TFormMain::EnableKeepAlive(bool On) {
  if (On && !tmrKeepAliveRestore) {
    tmrKeepAliveRestore = FDispatcher.StartTimer(std::chrono::milliseconds(60000), [this] {
      if (OnKeepAlive) OnKeepAlive();
    });
  } else if (!On && tmrKeepAliveRestore) {
    FDispatcher.StopTimer(tmrKeepAliveRestore);
    tmrKeepAliveRestore = 0;
  }
}

TWindowBounds TFormMain::Bounds() const {
  const QRect g = geometry();
  return {g.left(), g.top(), g.width(), g.height()};
}

void TFormMain::showEvent(QShowEvent* Event) {
  TWindowBounds w = Bounds();
  const TFirstShow first = Main.FormShow(w, FDisplays);
  if (w != Bounds() && w.Width > 0) setGeometry(w.Left, w.Top, w.Width, w.Height);
  if (first.OpenSettings) {
    FormParametrage->EditPort->setText(Q(first.PresetPort));
    FormParametrage->EHost->setFocus();
  }
  setMinimumSize(kMinWindowWidth, kMinWindowHeight);
  QMainWindow::showEvent(Event);
}

void TFormMain::resizeEvent(QResizeEvent* Event) {
  int w = Event->size().width(), h = Event->size().height();
  Main.FormResize(w, h);
  if (w != Event->size().width() || h != Event->size().height()) resize(w, h);
  QMainWindow::resizeEvent(Event);
}

void TFormMain::closeEvent(QCloseEvent* Event) {
  if (Main.FormCloseQuery(Bounds())) Event->accept();
  else Event->ignore();
}
