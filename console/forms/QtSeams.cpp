#include "QtSeams.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QWidget>
#include <unordered_map>

#include "AccountListing.h"

namespace {

// The rows of a file dialog that the account could see in a listing of its own; each path is
// looked at once while the dialog lives.
class TAccountListingFilter : public QSortFilterProxyModel {
 public:
  TAccountListingFilter(TUserAccount Account, QObject* Parent) : QSortFilterProxyModel(Parent), FAccount(std::move(Account)) {}

 protected:
  bool filterAcceptsRow(int Row, const QModelIndex& Parent) const override {
    const std::string path = S(sourceModel()->index(Row, 0, Parent).data(QFileSystemModel::FilePathRole).toString());
    if (path.empty()) return true;
    const auto known = FSeen.find(path);
    if (known != FSeen.end()) return known->second;
    const bool shown = AccountMayReach(FAccount, path);
    FSeen.emplace(path, shown);
    return shown;
  }

 private:
  TUserAccount FAccount;
  mutable std::unordered_map<std::string, bool> FSeen;
};

int Show(QWidget* Parent, QMessageBox::Icon Icon, const std::string& Text, QMessageBox::StandardButtons Buttons) {
  QMessageBox box(Icon, QStringLiteral("Ulvo"), Q(Text), Buttons, Parent);
  box.setTextFormat(Qt::PlainText);
  if (QAbstractButton* b = box.button(QMessageBox::Yes)) b->setText(QStringLiteral("Oui"));
  if (QAbstractButton* b = box.button(QMessageBox::No)) b->setText(QStringLiteral("Non"));
  return box.exec();
}

}  // namespace

bool TQtDialogs::Ask(const std::string& Text) {
  return Show(FParent, QMessageBox::Question, Text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}
void TQtDialogs::Inform(const std::string& Text) { Show(FParent, QMessageBox::Information, Text, QMessageBox::Ok); }
void TQtDialogs::Warn(const std::string& Text) { Show(FParent, QMessageBox::Warning, Text, QMessageBox::Ok); }
void TQtDialogs::Error(const std::string& Text) { Show(FParent, QMessageBox::Critical, Text, QMessageBox::Ok); }

void ListAsAccount(QFileDialog& Dialog, const std::optional<TUserAccount>& Account) {
  if (!Account) return;
  // A dialog of the desktop would list with the console's rights.
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setProxyModel(new TAccountListingFilter(*Account, &Dialog));
}

bool TQtDialogs::PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) {
  QFileDialog dialog(FParent, Q(Title), Q(InitialFolder));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setOption(QFileDialog::DontUseNativeDialog);  // the only one that picks several folders
  ListAsAccount(dialog, FListingAccount ? FListingAccount() : std::nullopt);
  Folders.clear();
  if (dialog.exec() != QDialog::Accepted) return false;
  for (const QString& f : dialog.selectedFiles()) Folders.push_back(S(f));
  return true;
}

std::vector<TDisplay> TQtDisplays::Displays() const {
  std::vector<TDisplay> displays;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry(), a = s->availableGeometry();
    TDisplay d{{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()},
               {a.left(), a.top(), a.left() + a.width(), a.top() + a.height()},
               s == primary};
    if (d.Primary) displays.insert(displays.begin(), d);
    else displays.push_back(d);
  }
  return displays;
}

void TQtDispatcher::Post(std::function<void()> Task) {
  QMetaObject::invokeMethod(this, [Task = std::move(Task)] { Task(); }, Qt::QueuedConnection);
}

IDispatcher::TTimerId TQtDispatcher::StartTimer(std::chrono::milliseconds Interval, std::function<void()> OnTick) {
  auto* timer = new QTimer(this);
  timer->setInterval(static_cast<int>(Interval.count()));
  QObject::connect(timer, &QTimer::timeout, this, [OnTick = std::move(OnTick)] { OnTick(); });
  timer->start();
  const TTimerId id = FNextId++;
  FTimers[id] = timer;
  return id;
}

void TQtDispatcher::StopTimer(TTimerId Timer) {
  const auto it = FTimers.find(Timer);
  if (it == FTimers.end()) return;
  it->second->stop();
  it->second->deleteLater();
  FTimers.erase(it);
}
