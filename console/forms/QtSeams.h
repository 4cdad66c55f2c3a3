// The console's seams on Qt: message boxes with French buttons, the desktop's screens, and the
// main thread's queue and timers.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleSeams.h"
#include "UserFolders.h"

class QFileDialog;
class QMessageBox;
class QTimer;
class QWidget;

// The account whose rights a picker lists with (none: the console's own).
using TListingAccount = std::function<std::optional<TUserAccount>()>;

// Makes Dialog list only what Account could list and reach itself (AccountListing.h): root's
// console picking for another account. Nothing changes without an account.
void ListAsAccount(QFileDialog& Dialog, const std::optional<TUserAccount>& Account);

inline QString Q(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }
inline std::string S(const QString& Text) { return Text.toStdString(); }

// The box of a message: a plain message box, or, for a text longer than a box holds at ease,
// a box of the same buttons whose text scrolls inside it and which fits the screen's work area.
// exec() returns the button chosen (a QMessageBox::StandardButton).
std::unique_ptr<QDialog> MakeMessageBox(QWidget* Parent, QMessageBox::Icon Icon, const std::string& Text,
                                        QMessageBox::StandardButtons Buttons);

class TQtDialogs : public IDialogs {
 public:
  explicit TQtDialogs(QWidget* Parent = nullptr) : FParent(Parent) {}
  void SetParent(QWidget* Parent) { FParent = Parent; }
  bool Ask(const std::string& Text) override;
  void Inform(const std::string& Text) override;
  void Warn(const std::string& Text) override;
  void Error(const std::string& Text) override;
  bool PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) override;
  // The folder picker lists with the rights of this account.
  void SetListingAccount(TListingAccount Account) { FListingAccount = std::move(Account); }
  void CloseQuestion(const std::string& Text) override;

 private:
  int Show(int Icon, const std::string& Text, int Buttons, bool Question);

  QWidget* FParent;
  TListingAccount FListingAccount;
  struct TQuestion {
    QPointer<QDialog> Box;
    std::string Text;
  };
  std::vector<TQuestion> FQuestions;  // the questions up now, the last on top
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
