#include "QtSeams.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace {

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

bool TQtDialogs::PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) {
  QFileDialog dialog(FParent, Q(Title), Q(InitialFolder));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setOption(QFileDialog::DontUseNativeDialog);  // the only one that picks several folders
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
