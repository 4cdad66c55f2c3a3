// The backup screen of a run inside the console: the title, the current backup set or step,
// the percentage with its bar, and the stop button. It draws the presenter's state and
// forwards the two buttons.
#pragma once

#include <QWidget>

#include "SavePresenter.h"

class QLabel;
class QProgressBar;
class QPushButton;

class TFormSave : public QWidget {
  Q_OBJECT

 public:
  TFormSave(TSavePresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TSaveState& State);

  QLabel* ImgULVO;
  QPushButton* ButtonPrior;
  QLabel* lbSauvegarde;
  QWidget* LayoutProgress;
  QLabel* lbDetails;
  QLabel* lbPercent;
  QProgressBar* pbSave;
  QPushButton* btCancel;

 private:
  TSavePresenter& FPresenter;
};
