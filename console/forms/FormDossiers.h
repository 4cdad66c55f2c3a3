// The backup folder list screen: the folders with their sizes and exclusions, the item buttons,
// the totals. It draws the presenter's state and forwards clicks, keys and the popup menu.
#pragma once

#include <QWidget>

#include "DossierPresenter.h"

class QAction;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QToolButton;

class TFormDossiers : public QWidget {
  Q_OBJECT

 public:
  TFormDossiers(TDossierPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TDossierState& State);

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QPushButton* ButtonAjouterDir;
  QPushButton* ButtonSupprimerDir;
  QPushButton* ButtonAjouterCloud;
  QPushButton* btException;
  QPushButton* btnRefresh;
  QGroupBox* GroupBoxChemins;
  QListWidget* ListBoxDirs;
  QGroupBox* GroupBoxVolume;
  QLabel* LbTailleTotale;
  QLabel* LbTailleCloudTitle;
  QLabel* LbTailleCloud;
  QLabel* LbVolToAlloue;
  QLabel* lbNbFiles;
  QToolButton* ButtonHelpSize;
  QMenu* pmDossier;
  QAction* MenuItemDel;
  QAction* MenuItemCloud;
  QAction* MenuItemFilters;
  QAction* MenuItemExplore;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TDossierPresenter& FPresenter;
  bool FShowing = false;  // drawing the state: the list's signals are not the user's
};
