// The full-backup restore screen: a day on the calendar, one backup of that day with its date
// and file count, and the restore of that whole backup with its progress and stop button.
#pragma once

#include <QWidget>

#include "RestoreFullPresenter.h"

class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class TStyledHighLightCalendar;

class TFormRestoreFull : public QWidget {
  Q_OBJECT

 public:
  TFormRestoreFull(TRestoreFullPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TRestoreFullState& State);

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QFrame* Fond;
  QGroupBox* GroupBoxDates;
  TStyledHighLightCalendar* CalendarDateSave;
  QLabel* LbT_SaveFound;
  QTreeWidget* ListViewDates;
  QGroupBox* GroupBoxInfoSave;
  QLabel* LabelInfoDateSave;
  QLabel* LabelinfoNbFiles;
  QPushButton* ButtonRestore;
  QGroupBox* GroupBoxRestore;
  QLabel* Labeltitre;
  QLabel* LabelLigne1;
  QLabel* LabelLigne2;
  QLabel* LabelLigne3;
  QLabel* LabelLigne4;
  QProgressBar* ProgressBarRestore;
  QPushButton* ButtonStopRestore;
  QGroupBox* GbPathRestore;
  QLabel* Lb_Path;
  QPushButton* btnParcourir;

 private:
  TRestoreFullPresenter& FPresenter;
  bool FShowing = false;
  int FItemsRevision = -1;
};
