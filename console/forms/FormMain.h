// The console's one window: it holds every screen and shows one at a time, the main menu being
// home. Its rules are TMainPresenter's; the screens' are their own presenters'.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

#include "ConsoleSeams.h"
#include "DossierPresenter.h"
#include "ExceptionManagerPresenter.h"
#include "GestionPresenter.h"
#include "MainPresenter.h"
#include "SavePresenter.h"
#include "PopupExtPresenter.h"
#include "ParametragePresenter.h"
#include "RestoreFilePresenter.h"
#include "RestoreFullPresenter.h"
#include "RestoreDirPresenter.h"
#include "ShedulerPresenter.h"

class QPropertyAnimation;
class QStackedWidget;
class TFormDossiers;
class TFormExcManager;
class TFormGestion;
class TFormPopupExt;
class TFormParametrage;
class TFormSave;
class QAction;
class TFormRestoreFile;
class TFormRestoreFull;
class TFormRestoreDir;
class TFormSheduler;

class TFormMain : public QMainWindow {
  Q_OBJECT

 public:
  TFormMain(TConsoleGlobals& Globals, IDialogs& Dialogs, const IDisplays& Displays, IDispatcher& Dispatcher,
            QWidget* Parent = nullptr);
  ~TFormMain() override;

  // The start-up for the account UserName (before the first show).
  void FormCreate(const std::string& UserName);
  void ButtonPrevious();
  // The restore screens keep their session open with this while they are shown.
  void EnableKeepAlive(bool On);
  // The desktop's frame around the window became known (the first time only): the window,
  // title bar included, is fitted inside the work area and its smallest size follows.
  void FrameKnown(const TFrameMargins& Frame);
  std::function<void()> OnKeepAlive;  // SendKeepAlive on the restore client

  TMainPresenter Main;
  TGestionPresenter Gestion;
  TShedulerPresenter Sheduler;
  TSavePresenter Save;
  TDossierPresenter Dossiers;
  TExcManagerPresenter ExcManager;
  TPopupExtPresenter PopupExt;
  TParametragePresenter Parametrage;
  TSystemLauncher RestoreLauncher;  // opens the restore folder after a restore
  TRestoreDirPresenter RestoreDir;
  TRestoreFullPresenter RestoreFull;
  TRestoreFilePresenter RestoreFile;

  QStackedWidget* LayoutPrincipal;
  TFormGestion* FormGestion;
  TFormSheduler* FormSheduler;
  TFormParametrage* FormParametrage;
  TFormSave* FormSave;
  // The backup run inside the console, on the Sauvegarde tile's menu (Ctrl and a click does the same).
  QAction* ActionSaveInConsole;
  TFormDossiers* FormDossiers;
  TFormExcManager* FormExcManager;  // its own window, not in LayoutPrincipal
  TFormPopupExt* FormPopupExt;      // its own window
  TFormRestoreFull* FormRestoreFull;
  TFormRestoreFile* FormRestoreFile;
  TFormRestoreDir* FormRestoreDir;
  // The slide from the main menu to the settings screen, while it runs.
  QPointer<QPropertyAnimation> FloatAnimationPrincipale;

 protected:
  void showEvent(QShowEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void moveEvent(QMoveEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void ScreenChanged(TConsoleScreen Screen);
  // Slides a picture of Screen off to the left, over the screen shown next.
  void SlideAway(QWidget* Screen);
  // Opens a restore screen's session before the screen is shown; a failure is shown and the
  // menu stays.
  void OpenRestoreScreen(TConsoleScreen Screen);
  TWindowBounds Bounds() const;
  // Looks whether the desktop has put its frame around the window yet.
  void CheckFrame();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  const IDisplays& FDisplays;
  IDispatcher& FDispatcher;
  IDispatcher::TTimerId tmrStateSave = 0;
  IDispatcher::TTimerId tmrKeepAliveRestore = 0;
  IDispatcher::TTimerId TimerMajSizeDir = 0;
  IDispatcher::TTimerId FCloseWatch = 0;  // a close asked during a restore, until it is over
  IDispatcher::TTimerId FFrameWatch = 0;  // looks for the desktop's frame after the first show
  bool FFrameKnown = false;
};
