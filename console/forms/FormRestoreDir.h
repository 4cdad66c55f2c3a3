// The folder restore screen: the backup-date calendar with the day's backups, the restore
// folder, and the folder tree of the chosen backup with its filter, the restore button (the
// cancel button while a restore runs) and the progress. Its rules are TRestoreDirPresenter's.
#pragma once

#include <QWidget>

#include "RestoreDirPresenter.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TStyledHighLightCalendar;

class TFormRestoreDir : public QWidget {
  Q_OBJECT

 public:
  TFormRestoreDir(TRestoreDirPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TRestoreDirState& State);

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QFrame* Fond;
  QGroupBox* GbDate;
  TStyledHighLightCalendar* Calendar;
  QListWidget* ListBox_Time;
  QGroupBox* GbPathRestore;
  QLabel* Lb_Path;
  QPushButton* BtchangePath;
  QGroupBox* GbListFound;
  QLabel* Lb_Filtre;
  QLineEdit* Edit_Search;
  QTreeWidget* TreeViewArbo;
  QLabel* Lb_InfoPath;
  QCheckBox* chkOnlyFolder;
  QPushButton* BtRestore;
  QProgressBar* pbRestoreDir;
  QLabel* LabelProgressPercent;

 private:
  void FillTree();
  void AddItems(QTreeWidgetItem* Parent, const TFolderNode& Node);

  TRestoreDirPresenter& FPresenter;
  bool FShowing = false;  // drawing the state: the controls' signals are not the user's
  int FTreeVersion = -1;
  std::vector<TBackupTimeItem> FShownTimes;
};
