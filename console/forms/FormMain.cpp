#include "FormMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QPushButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMoveEvent>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QWindow>

#include "FormDossiers.h"
#include "FormExcManager.h"
#include "FormGestion.h"
#include "FormParametrage.h"
#include "FormSave.h"
#include "FormRestoreFile.h"
#include "FormRestoreFull.h"
#include "FormRestoreDir.h"
#include "FormSheduler.h"
#include "QtSeams.h"

namespace {

// The desktop's launcher and the file dialog of the exclusion editor.
ILauncher& DesktopLauncher() {
  static TSystemLauncher launcher;
  return launcher;
}
TQtFilePicker& DesktopFilePicker() {
  static TQtFilePicker picker;
  return picker;
}

}  // namespace

TFormMain::TFormMain(TConsoleGlobals& Globals, IDialogs& Dialogs, const IDisplays& Displays, IDispatcher& Dispatcher,
                     QWidget* Parent)
    : QMainWindow(Parent),
      Main(Globals, Dialogs),
      Gestion(Globals, Dialogs),
      Sheduler(Globals, Dialogs),
      Save(Globals, Dialogs, Dispatcher),
      Dossiers(Globals, Dialogs, DesktopLauncher()),
      ExcManager(Globals, Dialogs, DesktopFilePicker()),
      PopupExt(Globals, Dialogs),
      Parametrage(Globals, Dialogs),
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
  FormParametrage = new TFormParametrage(Parametrage, Globals.NoUiEffect, LayoutPrincipal);
  FormSave = new TFormSave(Save, LayoutPrincipal);
  FormDossiers = new TFormDossiers(Dossiers, LayoutPrincipal);
  FormRestoreDir = new TFormRestoreDir(RestoreDir, LayoutPrincipal);
  FormRestoreFull = new TFormRestoreFull(RestoreFull, LayoutPrincipal);
  FormRestoreFile = new TFormRestoreFile(RestoreFile, LayoutPrincipal);
  for (QWidget* w : {static_cast<QWidget*>(FormGestion), static_cast<QWidget*>(FormSheduler),
                     static_cast<QWidget*>(FormParametrage), static_cast<QWidget*>(FormSave),
                     static_cast<QWidget*>(FormDossiers), static_cast<QWidget*>(FormRestoreDir),
                     static_cast<QWidget*>(FormRestoreFull), static_cast<QWidget*>(FormRestoreFile)})
    LayoutPrincipal->addWidget(w);
  FormExcManager = new TFormExcManager(ExcManager, this);
  // Root's console picks files for another account as that account would.
  DesktopFilePicker().SetListingAccount([this] { return G.ActingAccount(); });
  FormPopupExt = new TFormPopupExt(PopupExt, FormExcManager);

  Gestion.OnChanged = [this](const TGestionState& S) { FormGestion->StateChanged(S); };
  Gestion.OnNavigate = [this](TConsoleScreen S) {
    if (S == TConsoleScreen::Sheduler) Sheduler.ChargerScheduler();
    if (S == TConsoleScreen::Dossiers) Dossiers.MiseAJourRepertoires();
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
  Parametrage.OnBack = [this] { ButtonPrevious(); };
  Parametrage.Dispatcher = &Dispatcher;
  Parametrage.OnMenuChanged = [this] { Gestion.MajButtonMenu(); };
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

  // The backup run inside the console: its screen while it runs, the menu again after it.
  Gestion.OnStartSaveInConsole = [this] {
    Main.ShowScreen(TConsoleScreen::Save);
    if (!Save.StartSave()) ButtonPrevious();
  };
  Save.OnChanged = [this](const TSaveState& S) { FormSave->StateChanged(S); };
  Save.OnBack = [this] {
    if (Main.Screen() == TConsoleScreen::Save) ButtonPrevious();
  };
  Save.OnConnectionTested = [this] { Gestion.MajButtonMenu(); };
  Save.OnCloseRequested = [this] { close(); };
  ActionSaveInConsole = new QAction(QStringLiteral("Lancer la sauvegarde dans cette fenêtre"), this);
  ActionSaveInConsole->setObjectName("ActionSaveInConsole");
  connect(ActionSaveInConsole, &QAction::triggered, this, [this] { Gestion.GestionSauvegardeClick(true); });
  FormGestion->GestionSauvegarde->addAction(ActionSaveInConsole);
  FormGestion->GestionSauvegarde->setContextMenuPolicy(Qt::ActionsContextMenu);
  // The folder list, its exclusion editor and the editor's extension picker.
  Dossiers.OnChanged = [this](const TDossierState& S) {
    FormDossiers->StateChanged(S);
    ExcManager.Revalidate();
  };
  Dossiers.OnBack = [this] { ButtonPrevious(); };
  Dossiers.OnSettingsFileChanged = [this] { Gestion.UpdateSaveStatus(); };
  Dossiers.OnOpenExclusions = [this](const std::string& Folder) {
    ExcManager.InitWindow(Folder);
    FormExcManager->show();
    FormExcManager->raise();
  };
  ExcManager.OnChanged = [this](const TExcState& S) { FormExcManager->StateChanged(S); };
  ExcManager.OnOpenExtensionPicker = [this](int Item, const std::string* Text) { PopupExt.Open(Item, Text); };
  // The editor's picker works for the editor alone: it goes with it.
  ExcManager.OnClosed = [this] {
    PopupExt.Close();
    Dossiers.MiseAJourRepertoires();
  };
  ExcManager.OnCloseRequested = [this] { FormExcManager->reject(); };
  // The editor (not modal) closes once it no longer matches the open user or its folder.
  Parametrage.OnUserChanged = [this] { ExcManager.Revalidate(); };
  PopupExt.OnChanged = [this](const TPopupExtState& S) { FormPopupExt->StateChanged(S); };
  PopupExt.OnAddExt = [this](const std::string& Text, int Item) { ExcManager.AddExt(Text, Item); };
}

TFormMain::~TFormMain() {
  if (tmrStateSave) FDispatcher.StopTimer(tmrStateSave);
  if (TimerMajSizeDir) FDispatcher.StopTimer(TimerMajSizeDir);
  if (FCloseWatch) FDispatcher.StopTimer(FCloseWatch);
  if (FFrameWatch) FDispatcher.StopTimer(FFrameWatch);
  EnableKeepAlive(false);
}

void TFormMain::FormCreate(const std::string& UserName) {
  Main.FormCreate(UserName);
  Parametrage.FormCreate();
  setWindowTitle(Q(Main.Caption()));
  Gestion.MajButtonMenu();
  // The status poll runs for the whole life of the console, whichever screen is shown.
  Gestion.tmrStateSaveTimer();
  tmrStateSave = FDispatcher.StartTimer(std::chrono::milliseconds(2000), [this] { Gestion.tmrStateSaveTimer(); });
  // The folder list watches "dirSize.txt" and the settings file as long as the console runs.
  Dossiers.FormCreate();
  PopupExt.FormCreate();
  TimerMajSizeDir =
      FDispatcher.StartTimer(std::chrono::milliseconds(1000), [this] { Dossiers.TimerMajSizeDirTimer(); });
}

void TFormMain::ScreenChanged(TConsoleScreen Screen) {
  switch (Screen) {
    case TConsoleScreen::Sheduler: LayoutPrincipal->setCurrentWidget(FormSheduler); break;
    case TConsoleScreen::Parametrage:
      if (LayoutPrincipal->currentWidget() == FormGestion) SlideAway(FormGestion);
      LayoutPrincipal->setCurrentWidget(FormParametrage);
      break;
    case TConsoleScreen::Gestion: LayoutPrincipal->setCurrentWidget(FormGestion); break;
    case TConsoleScreen::Save: LayoutPrincipal->setCurrentWidget(FormSave); break;
    case TConsoleScreen::Dossiers: LayoutPrincipal->setCurrentWidget(FormDossiers); break;
    case TConsoleScreen::RestoreFull: LayoutPrincipal->setCurrentWidget(FormRestoreFull); break;
    case TConsoleScreen::RestoreFile:
      LayoutPrincipal->setCurrentWidget(FormRestoreFile);
      FormRestoreFile->Edit_Search->setFocus();
      break;
    case TConsoleScreen::RestoreDir: LayoutPrincipal->setCurrentWidget(FormRestoreDir); break;
    default:
      // Every screen of the menu has its page; anything else leaves the menu as it is.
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

void TFormMain::SlideAway(QWidget* Screen) {
  // A picture of the screen covers the new one and slides off to the left, uncovering it.
  auto* cover = new QLabel(LayoutPrincipal);
  cover->setObjectName("SlideCover");
  // The screen paints no background of its own: the picture gets the window's.
  const qreal ratio = devicePixelRatioF();
  QPixmap picture(LayoutPrincipal->size() * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(palette().color(QPalette::Window));
  Screen->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  cover->setPixmap(picture);
  cover->setGeometry(0, 0, LayoutPrincipal->width(), LayoutPrincipal->height());
  cover->show();
  cover->raise();
  FloatAnimationPrincipale = new QPropertyAnimation(cover, "pos", cover);
  FloatAnimationPrincipale->setObjectName("FloatAnimationPrincipale");
  FloatAnimationPrincipale->setDuration(G.NoUiEffect ? 1 : 1000);
  FloatAnimationPrincipale->setStartValue(QPoint(0, 0));
  FloatAnimationPrincipale->setEndValue(QPoint(-LayoutPrincipal->width(), 0));
  FloatAnimationPrincipale->setEasingCurve(QEasingCurve::InOutExpo);
  connect(FloatAnimationPrincipale, &QPropertyAnimation::finished, cover, &QObject::deleteLater);
  FloatAnimationPrincipale->start();
}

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

namespace {

// What the desktop draws around the window, as its window system says now (the widget's own
// frame geometry is read once and kept).
TFrameMargins FrameOf(const QWidget& Window) {
  const QWindow* handle = Window.windowHandle();
  if (!handle) return {};
  const QMargins m = handle->frameMargins();
  return {m.left(), m.top(), m.right(), m.bottom()};
}

}  // namespace

void TFormMain::showEvent(QShowEvent* Event) {
  TWindowBounds w = Bounds();
  const TFrameMargins frame = FrameOf(*this);
  const TFirstShow first = Main.FormShow(w, FDisplays, frame);
  if (w != Bounds() && w.Width > 0) setGeometry(w.Left, w.Top, w.Width, w.Height);
  if (first.OpenSettings) {
    Parametrage.PresetPort(first.PresetPort);
    FormParametrage->EHost->setFocus();
  }
  setMinimumSize(Main.MinimumWidth(), Main.MinimumHeight());
  QMainWindow::showEvent(Event);
  CheckFrame();
  // The desktop frames the window a moment after it is shown, and not every desktop sends an
  // event then: looked at for five seconds at most.
  if (!FFrameKnown && !FFrameWatch) {
    FFrameWatch = FDispatcher.StartTimer(std::chrono::milliseconds(100), [this, looks = 0]() mutable {
      CheckFrame();
      if (FFrameKnown || ++looks >= 50) {
        FDispatcher.StopTimer(FFrameWatch);
        FFrameWatch = 0;
      }
    });
  }
}

void TFormMain::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  if (Event->type() == QEvent::ActivationChange) CheckFrame();
}

void TFormMain::CheckFrame() {
  if (FFrameKnown || !isVisible()) return;
  const TFrameMargins frame = FrameOf(*this);
  // Until the desktop has framed the window, Qt knows of no frame.
  if (frame == TFrameMargins{}) return;
  FrameKnown(frame);
}

void TFormMain::FrameKnown(const TFrameMargins& Frame) {
  FFrameKnown = true;
  TWindowBounds w = Bounds();
  const bool moved = Main.FrameKnown(w, FDisplays, Frame);
  setMinimumSize(Main.MinimumWidth(), Main.MinimumHeight());
  if (moved) setGeometry(w.Left, w.Top, w.Width, w.Height);
}

void TFormMain::resizeEvent(QResizeEvent* Event) {
  int w = Event->size().width(), h = Event->size().height();
  Main.FormResize(w, h);
  if (w != Event->size().width() || h != Event->size().height()) resize(w, h);
  QMainWindow::resizeEvent(Event);
  CheckFrame();
}

void TFormMain::moveEvent(QMoveEvent* Event) {
  QMainWindow::moveEvent(Event);
  CheckFrame();
}

void TFormMain::closeEvent(QCloseEvent* Event) {
  // A backup of the console is never cut mid-write: on the user's yes it is asked to stop and
  // the window closes once the worker is over.
  if (Save.Running()) {
    Save.CloseQuery();
    Event->ignore();
    return;
  }
  if (Main.FormCloseQuery(Bounds())) {
    Event->accept();
    return;
  }
  Event->ignore();
  // A restore asked to stop for the close: the window closes once it is over and its own
  // boxes have been answered.
  if (Main.CloseAfterRun() && !FCloseWatch) {
    FCloseWatch = FDispatcher.StartTimer(std::chrono::milliseconds(100), [this] {
      if (!Main.CloseDue() || QApplication::activeModalWidget()) return;
      FDispatcher.StopTimer(FCloseWatch);
      FCloseWatch = 0;
      close();
    });
  }
}
