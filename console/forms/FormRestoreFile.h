// The file restore screen: a search by file name, the stored versions of the chosen file, and
// the restore of one version into the restore folder.
#pragma once

#include <QWidget>

#include "RestoreFilePresenter.h"

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

class TFormRestoreFile : public QWidget {
  Q_OBJECT

 public:
  TFormRestoreFile(TRestoreFilePresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TRestoreFileState& State);

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QFrame* Fond;
  QGroupBox* GroupBoxRecherche;
  QLineEdit* Edit_Search;
  QPushButton* ButtonSearch;
  QListWidget* ListBoxFilesFound;
  QLabel* labelNoFound;
  QLabel* labelWait;
  QGroupBox* GroupBoxVersions;
  QListWidget* ListBoxVersion;
  QGroupBox* GbPathRestore;
  QLabel* Lb_Path;
  QPushButton* BtchangePath;
  QGroupBox* GroupBoxRestaure;
  QLabel* LbNomFichier;
  QLabel* LbSAuvegarde;
  QLabel* LbDateCreate;
  QLabel* LbLastAcces;
  QLabel* LbTaille;
  QProgressBar* ProgressBarRestore;
  QPushButton* ButtonRestore;

 private:
  TRestoreFilePresenter& FPresenter;
  bool FShowing = false;
  int FFilesRevision = -1;
  int FVersionsRevision = -1;
};
