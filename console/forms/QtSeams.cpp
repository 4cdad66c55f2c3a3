#include "QtSeams.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "QtFrench.h"

bool TDoubleClickGuard::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() != QEvent::MouseButtonDblClick) return false;
  // The press before it has put the button down; it comes up without a click.
  if (auto* button = qobject_cast<QAbstractButton*>(Watched)) button->setDown(false);
  return true;
}

int TQtDialogs::Show(int Icon, const std::string& Text, int Buttons, bool Question) {
  QMessageBox box(static_cast<QMessageBox::Icon>(Icon), QStringLiteral("Ulvo"), Q(Text),
                  static_cast<QMessageBox::StandardButtons>(Buttons), FParent);
  box.setTextFormat(Qt::PlainText);
  if (QAbstractButton* b = box.button(QMessageBox::Yes)) b->setText(QStringLiteral("Oui"));
  if (QAbstractButton* b = box.button(QMessageBox::No)) b->setText(QStringLiteral("Non"));
  auto* guard = new TDoubleClickGuard(&box);
  for (QAbstractButton* b : box.buttons()) b->installEventFilter(guard);
  if (Question) FQuestions.emplace_back(&box);
  const int answer = box.exec();
  if (Question) std::erase_if(FQuestions, [&box](const QPointer<QMessageBox>& Q) { return !Q || Q == &box; });
  return answer;
}

bool TQtDialogs::Ask(const std::string& Text) {
  return Show(QMessageBox::Question, Text, QMessageBox::Yes | QMessageBox::No, true) == QMessageBox::Yes;
}
void TQtDialogs::Inform(const std::string& Text) { Show(QMessageBox::Information, Text, QMessageBox::Ok, false); }
void TQtDialogs::Warn(const std::string& Text) { Show(QMessageBox::Warning, Text, QMessageBox::Ok, false); }
void TQtDialogs::Error(const std::string& Text) { Show(QMessageBox::Critical, Text, QMessageBox::Ok, false); }

void TQtDialogs::CloseQuestion(const std::string& Text) {
  const QString text = Q(Text);
  for (const QPointer<QMessageBox>& box : FQuestions)
    if (box && box->text() == text) box->done(QMessageBox::No);
}

bool TQtDialogs::PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) {
  QFileDialog dialog(FParent, Q(Title), Q(InitialFolder));
  // Qt's own dialog: the only one that picks several folders.
  MakeFileDialogFrench(dialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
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
