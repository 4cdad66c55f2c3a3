// The updater's window: borderless, 598 x 473, dragged by its background or its logo. It only
// draws the presenter's state and answers its dialogs; the buttons call back into it.
#pragma once

#include <QMessageBox>
#include <QWidget>
#include <functional>
#include <memory>

#include "MainUpdater.h"

class QLabel;
class QProgressBar;
class QPushButton;

class TTFormMainUpdater : public QWidget, public IUpdaterUi {
  Q_OBJECT

 public:
  explicit TTFormMainUpdater(QWidget* Parent = nullptr);

  std::function<void()> OnStart;  // btnStart
  std::function<void()> OnClose;  // btnClose

  void StateChanged(const TUpdaterState& State) override;
  void ShowMessage(const std::string& Text) override;
  bool AskYesNo(const std::string& Text) override;
  void ShowError(const std::string& Text, TErrorButtons Buttons) override;
  void Pause(int Milliseconds) override;
  void ProcessMessages() override;
  void CloseWindow() override;
  std::string TimeText() override;

  // The dialogs' boxes, with French button texts.
  std::unique_ptr<QMessageBox> NewMessageBox(QMessageBox::Icon Icon, const std::string& Text,
                                             QMessageBox::StandardButtons Buttons);

  QLabel* lblTitle;
  QLabel* lblInfos;
  QProgressBar* progressBar;
  QPushButton* btnStart;
  QPushButton* btnClose;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  // No close while an update runs (its close button is off then): the services are stopped.
  void closeEvent(QCloseEvent* Event) override;
};
