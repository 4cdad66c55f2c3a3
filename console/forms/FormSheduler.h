// The weekly schedule screen: the time of day, the choice of weekdays and the days. Every change
// goes to the presenter, which writes it at once.
#pragma once

#include <QWidget>
#include <array>

#include "ShedulerPresenter.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimeEdit;

class TFormSheduler : public QWidget {
  Q_OBJECT

 public:
  TFormSheduler(TShedulerPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TShedulerState& State);

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QLabel* LbHeureSave;
  QTimeEdit* TimeEdit;
  QGroupBox* GroupBoxSelectionType;
  QRadioButton* RbTousLesJours;
  QRadioButton* RbJoursOuvrables;
  QRadioButton* RbCustom;
  QGroupBox* GroupBoxSelectionJours;
  // Indexed as the settings keys: 0 Sunday ("JOUR1") ... 6 Saturday ("JOUR7").
  std::array<QCheckBox*, 7> Days{};

 private:
  TShedulerPresenter& FPresenter;
  bool FShowing = false;  // drawing the state: the controls' signals are not the user's
};
