/*
 * Shows the console's messages and file pickers and runs work on the Qt event loop. The dialog
 * calls meet in Show, which has MakeMessageBox choose a plain or a scrolling box, guards its
 * buttons against double clicks and runs it in a nested event loop. Questions stay in FQuestions
 * while that loop runs, so CloseQuestion can end one from a task or timer. The folder picker may
 * filter its rows by an account's rights; the dispatcher queues tasks and keeps its repeating
 * timers by id.
 */
#include "QtSeams.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <unordered_map>

#include "AccountListing.h"
#include "QtFrench.h"

namespace {

// What a plain message box holds at ease; a longer text (a restore's list of the files that
// failed can run to thousands of lines) goes into a box of its own that fits the screen.
constexpr qsizetype kPlainBoxLines = 15;
constexpr qsizetype kPlainBoxChars = 1200;

// Either limit is enough: 1201 characters on one line are long, and so is a short text with 15
// line breaks, that is 16 lines. Exactly 1200 characters with 14 breaks still get the plain box.
bool IsLongText(const QString& Text) {
  return Text.size() > kPlainBoxChars || Text.count(QLatin1Char('\n')) >= kPlainBoxLines;
}

// button() gives null for a button the box was not built with, so a box with OK alone passes
// through unchanged.
void FrenchButtons(QDialogButtonBox& Box) {
  if (QAbstractButton* b = Box.button(QDialogButtonBox::Yes)) b->setText(QStringLiteral("Oui"));
  if (QAbstractButton* b = Box.button(QDialogButtonBox::No)) b->setText(QStringLiteral("Non"));
}

QStyle::StandardPixmap IconPixmap(QMessageBox::Icon Icon) {
  switch (Icon) {
    case QMessageBox::Critical:
      return QStyle::SP_MessageBoxCritical;
    case QMessageBox::Warning:
      return QStyle::SP_MessageBoxWarning;
    case QMessageBox::Question:
      return QStyle::SP_MessageBoxQuestion;
    default:
      return QStyle::SP_MessageBoxInformation;
  }
}

// The long text's box: its first line as the message, the rest in a read-only field that
// scrolls, the buttons below; at most most of the screen's work area, and inside it.
std::unique_ptr<QDialog> LongTextBox(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text,
                                     QMessageBox::StandardButtons Buttons) {
  auto box = std::make_unique<QDialog>(Parent);
  box->setObjectName(QStringLiteral("LongTextBox"));
  box->setWindowTitle(QStringLiteral("Ulvo"));
  QString head = Text, rest;
  // For "A\r\nB\r\nC" the cut falls on the first "\n": trimming takes the "\r" off the head "A",
  // and the rest "B\r\nC" becomes "B\nC" below.
  if (const qsizetype cut = Text.indexOf(QLatin1Char('\n')); cut >= 0) {
    head = Text.left(cut).trimmed();
    rest = Text.mid(cut + 1);
  }
  rest.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

  auto* icon = new QLabel(box.get());
  const int side = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box.get());
  icon->setPixmap(box->style()->standardIcon(IconPixmap(Icon), nullptr, box.get()).pixmap(side, side));
  icon->setAlignment(Qt::AlignTop);
  auto* message = new QLabel(head, box.get());
  message->setObjectName(QStringLiteral("LongTextHead"));
  // Left to itself a QLabel guesses the format, and a text that looks like HTML would be rendered
  // as markup instead of shown as written.
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  auto* details = new QPlainTextEdit(box.get());
  details->setObjectName(QStringLiteral("LongTextBody"));
  details->setReadOnly(true);
  // A long path may hold no space to break at, so lines may also break inside a word.
  details->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  details->setPlainText(rest);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::StandardButtons(static_cast<int>(Buttons)), box.get());
  FrenchButtons(*buttons);
  // The dialog ends with the button's own StandardButton value, so exec() answers in the same
  // terms as a QMessageBox. Escape goes through reject() and gives 0, which equals no button and
  // which Ask takes as a no.
  QObject::connect(buttons, &QDialogButtonBox::clicked, box.get(), [raw = box.get(), buttons](QAbstractButton* b) {
    raw->done(static_cast<int>(buttons->standardButton(b)));
  });

  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->addWidget(message);
  texts->addWidget(details, 1);
  top->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(box.get());
  layout->addLayout(top, 1);
  layout->addWidget(buttons);

  const QScreen* screen = Parent && Parent->screen() ? Parent->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  // The frame adds a little on each side: the box keeps clear of the work area's edges.
  const QSize most(area.width() * 9 / 10, area.height() * 8 / 10);
  // On a work area of 1920 by 1000 the limit is 1728 by 800 and the box opens at 720 by 480; on
  // 640 by 400 the limit of 576 by 320 is the size it opens at.
  box->setMaximumSize(most);
  box->resize(std::min(720, most.width()), std::min(480, most.height()));
  box->move(area.center() - box->rect().center());
  return box;
}

}  // namespace

std::unique_ptr<QDialog> MakeMessageBox(QWidget* Parent, QMessageBox::Icon Icon, const std::string& Text,
                                        QMessageBox::StandardButtons Buttons) {
  const QString text = Q(Text);
  if (IsLongText(text)) return LongTextBox(Parent, Icon, text, Buttons);
  auto box = std::make_unique<QMessageBox>(Icon, QStringLiteral("Ulvo"), text, Buttons, Parent);
  box->setTextFormat(Qt::PlainText);
  if (QAbstractButton* b = box->button(QMessageBox::Yes)) b->setText(QStringLiteral("Oui"));
  if (QAbstractButton* b = box->button(QMessageBox::No)) b->setText(QStringLiteral("Non"));
  return box;
}

namespace {

// The rows of a file dialog that the account could see in a listing of its own; each path is
// looked at once while the dialog lives.
class TAccountListingFilter : public QSortFilterProxyModel {
 public:
  TAccountListingFilter(const TUserAccount& Account, QObject* Parent) : QSortFilterProxyModel(Parent), FListing(Account) {}

 protected:
  // Row and Parent belong to the source model, so the path is read there and not through the
  // proxy. A row without a path is kept. The method is const by Qt's signature, hence the mutable
  // cache and listing.
  bool filterAcceptsRow(int Row, const QModelIndex& Parent) const override {
    const std::string path = S(sourceModel()->index(Row, 0, Parent).data(QFileSystemModel::FilePathRole).toString());
    if (path.empty()) return true;
    const auto known = FSeen.find(path);
    if (known != FSeen.end()) return known->second;
    const bool shown = FListing.MayReach(path);
    FSeen.emplace(path, shown);
    return shown;
  }

 private:
  mutable TAccountListing FListing;
  mutable std::unordered_map<std::string, bool> FSeen;
};

}  // namespace

bool TDoubleClickGuard::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() != QEvent::MouseButtonDblClick) return false;
  // The press before it has put the button down; it comes up without a click.
  if (auto* button = qobject_cast<QAbstractButton*>(Watched)) button->setDown(false);
  return true;
}

// The box is modal and exec() returns only once it is closed, while other events go on being
// handled; a second question can therefore open above the first. The entry leaves FQuestions
// before the box is destroyed, along with those whose QPointer has become null.
int TQtDialogs::Show(int Icon, const std::string& Text, int Buttons, bool Question) {
  const std::unique_ptr<QDialog> box = MakeMessageBox(FParent, static_cast<QMessageBox::Icon>(Icon), Text,
                                                      static_cast<QMessageBox::StandardButtons>(Buttons));
  auto* guard = new TDoubleClickGuard(box.get());
  for (QAbstractButton* b : box->findChildren<QAbstractButton*>()) b->installEventFilter(guard);
  if (Question) FQuestions.push_back({box.get(), Text});
  const int answer = box->exec();
  if (Question)
    std::erase_if(FQuestions, [&box](const TQuestion& Q) { return !Q.Box || Q.Box == box.get(); });
  return answer;
}

bool TQtDialogs::Ask(const std::string& Text) {
  return Show(QMessageBox::Question, Text, QMessageBox::Yes | QMessageBox::No, true) == QMessageBox::Yes;
}
void TQtDialogs::Inform(const std::string& Text) { Show(QMessageBox::Information, Text, QMessageBox::Ok, false); }
void TQtDialogs::Warn(const std::string& Text) { Show(QMessageBox::Warning, Text, QMessageBox::Ok, false); }
void TQtDialogs::Error(const std::string& Text) { Show(QMessageBox::Critical, Text, QMessageBox::Ok, false); }

// done() only makes exec() return later with No; the entry is erased by Show after that, so the
// list does not change under this loop. Every open question with exactly this text is closed.
void TQtDialogs::CloseQuestion(const std::string& Text) {
  for (const TQuestion& q : FQuestions)
    if (q.Box && q.Text == Text) q.Box->done(QMessageBox::No);
}

void ListAsAccount(QFileDialog& Dialog, const std::optional<TUserAccount>& Account) {
  if (!Account) return;
  // A dialog of the desktop would list with the console's rights.
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The proxy acts only on Qt's own dialog, hence the option above. Its parent is the dialog,
  // which deletes it.
  Dialog.setProxyModel(new TAccountListingFilter(*Account, &Dialog));
}

bool TQtDialogs::PickFolders(const std::string& Title, const std::string& InitialFolder, std::vector<std::string>& Folders) {
  QFileDialog dialog(FParent, Q(Title), Q(InitialFolder));
  // Qt's own dialog: the only one that picks several folders.
  MakeFileDialogFrench(dialog);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  // The account is asked for anew at each opening, so a change between two picks counts. Without a
  // callback the picker lists unfiltered.
  ListAsAccount(dialog, FListingAccount ? FListingAccount() : std::nullopt);
  // Cleared before the dialog runs, so a cancelled pick leaves the list empty rather than holding
  // earlier folders.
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
    // Right and bottom are one past the last pixel: a screen at 0 that is 1920 wide ends at 1920,
    // where QRect::right() would give 1919.
    TDisplay d{{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()},
               {a.left(), a.top(), a.left() + a.width(), a.top() + a.height()},
               s == primary};
    // The primary screen goes to the front whatever its place in Qt's list; the others keep their
    // order.
    if (d.Primary) displays.insert(displays.begin(), d);
    else displays.push_back(d);
  }
  return displays;
}

// Queued even when called from the dispatcher's own thread, so Task never runs inside Post but
// from the event loop of that thread. Tasks still waiting when the dispatcher is destroyed are
// dropped.
void TQtDispatcher::Post(std::function<void()> Task) {
  QMetaObject::invokeMethod(this, [Task = std::move(Task)] { Task(); }, Qt::QueuedConnection);
}

// The timer repeats until StopTimer. Ids count up from 1 and are not handed out again after a
// stop, so a stale id does not hit a newer timer.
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
  // A tick may stop its own timer, and deleting a QTimer while it is emitting timeout would pull
  // it from under the signal; deletion waits for the event loop. Stopping an unknown or already
  // stopped id does nothing.
  it->second->deleteLater();
  FTimers.erase(it);
}
