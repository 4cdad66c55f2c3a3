// The console's seams on Qt: message boxes with French buttons, the desktop's screens, and the
// main thread's queue and timers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "ConsoleSeams.h"

class QMessageBox;
class QTimer;
class QWidget;

inline QString Q(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }
inline std::string S(const QString& Text) { return Text.toStdString(); }

class TQtDialogs : public IDialogs {
 public:
  explicit TQtDialogs(QWidget* Parent = nullptr) : FParent(Parent) {}
  void SetParent(QWidget* Parent) { FParent = Parent; }
  bool Ask(const std::string& Text) override;
  void Inform(const std::string& Text) override;
  void Warn(const std::string& Text) override;
  void Error(const std::string& Text) override;
  bool PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) override;
  void CloseQuestion(const std::string& Text) override;

 private:
  int Show(int Icon, const std::string& Text, int Buttons, bool Question);

  QWidget* FParent;
  std::vector<QPointer<QMessageBox>> FQuestions;  // the questions up now, the last on top
};

// Keeps a button from taking the second press of a double click: a box that opens on the first
// click may come up under the mouse, and the second press would answer it unread. Installed
// on every button of the boxes.
class TDoubleClickGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

class TQtDisplays : public IDisplays {
 public:
  std::vector<TDisplay> Displays() const override;
};

class TQtDispatcher : public QObject, public IDispatcher {
 public:
  explicit TQtDispatcher(QObject* Parent = nullptr) : QObject(Parent) {}
  void Post(std::function<void()> Task) override;
  TTimerId StartTimer(std::chrono::milliseconds Interval, std::function<void()> OnTick) override;
  void StopTimer(TTimerId Timer) override;

 private:
  std::map<TTimerId, QTimer*> FTimers;
  TTimerId FNextId = 1;
};
