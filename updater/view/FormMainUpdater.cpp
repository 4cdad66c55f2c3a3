/*
 * Shows the updater's progress in a window and puts its questions to the user. The constructor
 * lays out the child widgets at fixed places, and StateChanged then copies each whole state it
 * receives onto them. Clicks travel the other way, through OnStart and OnClose. The enabled flag
 * of btnClose is shared: StateChanged sets it and closeEvent reads it to decide whether the window
 * may close. Message boxes block their caller in a nested event loop, while Pause and
 * ProcessMessages keep the window painted without letting clicks in. As with all Qt widgets,
 * everything here belongs to the GUI thread.
 */
#include "FormMainUpdater.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Passing the size keeps the whole text, even past a zero byte.
QString Q(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }

// The bar counts in int; byte counts of a large package are scaled down to fit.
int Scaled(int64_t Value, int64_t Max) {
  // Value and maximum must be scaled with the same Max to keep their ratio. For Max = 3 GiB, Max /
  // kLimit is 3, so both are divided by 4 and the maximum becomes 805306368. The + 1 keeps a
  // scaled maximum below 2^30, which fits an int.
  constexpr int64_t kLimit = 1 << 30;
  return Max > kLimit ? static_cast<int>(Value / (Max / kLimit + 1)) : static_cast<int>(Value);
}

}  // namespace

// The children get this window as parent, so Qt deletes them with it.
TTFormMainUpdater::TTFormMainUpdater(QWidget* Parent) : QWidget(Parent) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  // Comes before the layout, which is computed from width(): the title, for instance, is 598 - 80
  // = 518 wide.
  setFixedSize(598, 473);
  setWindowTitle(QStringLiteral("ulvoUpdater"));
  // Centres the window horizontally only: on a screen 1920 wide, x is 960 - 299 = 661. Without a
  // screen the position is left alone.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->geometry().width() / 2 - width() / 2, y());

  // The logo: the product's name across the top of the window.
  auto* imgUlvo = new QLabel(QStringLiteral("ulvo"), this);
  imgUlvo->setObjectName("imgUlvo");
  // Mouse presses pass through to the window, whose mousePressEvent starts the drag.
  imgUlvo->setAttribute(Qt::WA_TransparentForMouseEvents);
  imgUlvo->setAlignment(Qt::AlignCenter);
  imgUlvo->setStyleSheet("color: white; font-size: 64px; font-weight: bold; letter-spacing: 4px;");
  imgUlvo->setGeometry(0, 40, width(), 90);
  auto* imgUlvoLine = new QLabel(QStringLiteral("Mise à jour"), this);
  imgUlvoLine->setObjectName("imgUlvoLine");
  imgUlvoLine->setAttribute(Qt::WA_TransparentForMouseEvents);
  imgUlvoLine->setAlignment(Qt::AlignCenter);
  imgUlvoLine->setStyleSheet("color: rgba(255,255,255,190); font-size: 15px; letter-spacing: 2px;");
  imgUlvoLine->setGeometry(0, 125, width(), 24);

  lblTitle = new QLabel(this);
  lblTitle->setObjectName("lblTitle");
  lblTitle->setAlignment(Qt::AlignCenter);
  lblTitle->setWordWrap(true);
  lblTitle->setStyleSheet("color: white; font-size: 18px; font-weight: bold;");
  lblTitle->setGeometry(40, 170, width() - 80, 60);

  lblInfos = new QLabel(this);
  lblInfos->setObjectName("lblInfos");
  lblInfos->setAlignment(Qt::AlignCenter);
  lblInfos->setWordWrap(true);
  lblInfos->setStyleSheet("color: white; font-size: 14px;");
  lblInfos->setGeometry(40, 245, width() - 80, 50);
  lblInfos->hide();

  progressBar = new QProgressBar(this);
  progressBar->setObjectName("progressBar");
  progressBar->setTextVisible(false);
  // Holds only until the first StateChanged, which sets the range from the state.
  progressBar->setRange(0, 20);
  progressBar->setGeometry(60, 305, width() - 120, 18);
  progressBar->setStyleSheet(
      "QProgressBar { background: rgba(255,255,255,60); border: 1px solid rgba(255,255,255,140); border-radius: 4px; }"
      "QProgressBar::chunk { background: white; border-radius: 3px; }");
  progressBar->hide();

  btnStart = new QPushButton(QStringLiteral("Démarrer la mise à jour"), this);
  btnStart->setObjectName("btnStart");
  // Stays off until a state enables it, so no click can start an update before then.
  btnStart->setEnabled(false);
  btnStart->setCursor(Qt::PointingHandCursor);
  btnStart->setGeometry(width() / 2 - 130, 370, 260, 44);
  btnStart->setStyleSheet(
      "QPushButton { background: white; color: #0b4f8a; font-size: 15px; font-weight: bold; border: none;"
      " border-radius: 6px; }"
      "QPushButton:hover { background: #e8f1fa; }"
      "QPushButton:disabled { background: rgba(255,255,255,90); color: rgba(255,255,255,170); }");
  // OnStart is looked up at click time, so it may be set after construction. The test matters
  // because calling an empty std::function throws.
  connect(btnStart, &QPushButton::clicked, this, [this] {
    if (OnStart) OnStart();
  });

  btnClose = new QPushButton(QStringLiteral("✕"), this);
  btnClose->setObjectName("btnClose");
  btnClose->setToolTip(QStringLiteral("Fermer"));
  btnClose->setGeometry(width() - 40, 8, 32, 32);
  btnClose->setStyleSheet(
      "QPushButton { background: transparent; color: white; font-size: 18px; border: none; }"
      "QPushButton:hover { background: rgba(255,255,255,50); border-radius: 4px; }"
      "QPushButton:disabled { color: rgba(255,255,255,80); }");
  // The click only reports the wish to close; the window itself goes through close(), as in
  // CloseWindow.
  connect(btnClose, &QPushButton::clicked, this, [this] {
    if (OnClose) OnClose();
  });
}

void TTFormMainUpdater::paintEvent(QPaintEvent*) {
  // imgBackGround: a plain gradient in place of a picture.
  QPainter painter(this);
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, QColor(0x14, 0x6e, 0xb4));
  gradient.setColorAt(1, QColor(0x08, 0x3a, 0x66));
  painter.fillRect(rect(), gradient);
}

void TTFormMainUpdater::mousePressEvent(QMouseEvent* Event) {
  // The frameless window has no title bar to drag, so the window system is asked to do the move.
  // windowHandle() is null until the native window exists.
  if (Event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
}

void TTFormMainUpdater::closeEvent(QCloseEvent* Event) {
  // Close requests from the window manager and from CloseWindow also end up here, so CloseWindow
  // has no effect while btnClose is disabled.
  if (btnClose->isEnabled())
    Event->accept();
  else
    Event->ignore();
}

void TTFormMainUpdater::StateChanged(const TUpdaterState& State) {
  lblTitle->setText(Q(State.Title));
  lblInfos->setText(Q(State.Infos));
  lblInfos->setVisible(State.InfosVisible);
  progressBar->setVisible(State.ProgressVisible);
  // A range of 0 to 0 would turn the bar into a busy indicator, so a ProgressMax of 0 becomes 1.
  const int max = std::max(1, Scaled(State.ProgressMax, State.ProgressMax));
  progressBar->setRange(0, max);
  // QProgressBar ignores a value outside its range, so the range is set first and the value
  // capped: 25 of 20 shows a full bar instead of leaving the old position.
  progressBar->setValue(std::min(max, Scaled(State.ProgressValue, State.ProgressMax)));
  btnStart->setEnabled(State.StartEnabled);
  btnClose->setEnabled(State.CloseEnabled);
}

// The caller owns the box. Destroying it also takes it off this window's list of children, so it
// is not deleted twice.
std::unique_ptr<QMessageBox> TTFormMainUpdater::NewMessageBox(QMessageBox::Icon Icon, const std::string& Text,
                                                              QMessageBox::StandardButtons Buttons) {
  auto box = std::make_unique<QMessageBox>(Icon, QStringLiteral("Ulvo"), Q(Text), Buttons, this);
  // Otherwise Qt guesses the format, and a message with tags in it could be rendered as rich text.
  box->setTextFormat(Qt::PlainText);
  const struct {
    QMessageBox::StandardButton Button;
    const char* Text;
  } labels[] = {{QMessageBox::Yes, "Oui"}, {QMessageBox::No, "Non"}, {QMessageBox::Ok, "OK"},
                {QMessageBox::Abort, "Abandonner"}};
  // button() returns null for a button the box does not have, so one table serves every kind of
  // box.
  for (const auto& l : labels)
    if (QAbstractButton* button = box->button(l.Button)) button->setText(QString::fromUtf8(l.Text));
  return box;
}

void TTFormMainUpdater::ShowMessage(const std::string& Text) {
  // The temporary box lives to the end of the statement, that is until exec() returns on its
  // closing.
  NewMessageBox(QMessageBox::NoIcon, Text, QMessageBox::Ok)->exec();
}

bool TTFormMainUpdater::AskYesNo(const std::string& Text) {
  // Any result but Yes is a No, including a box dismissed with Escape.
  return NewMessageBox(QMessageBox::Information, Text, QMessageBox::Yes | QMessageBox::No)->exec() == QMessageBox::Yes;
}

// Buttons only changes the label. The result is dropped, so Abort stops nothing by itself; the
// caller decides what follows.
void TTFormMainUpdater::ShowError(const std::string& Text, TErrorButtons Buttons) {
  NewMessageBox(QMessageBox::Critical, Text, Buttons == TErrorButtons::Abort ? QMessageBox::Abort : QMessageBox::Ok)
      ->exec();
}

void TTFormMainUpdater::Pause(int Milliseconds) {
  // A plain sleep would freeze painting. User input is held back during the wait, so a click
  // cannot re-enter the presenter halfway through a step.
  QEventLoop loop;
  QTimer::singleShot(Milliseconds, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void TTFormMainUpdater::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

void TTFormMainUpdater::CloseWindow() { close(); }

std::string TTFormMainUpdater::TimeText() {
  // Hours, minutes and seconds: the locale's long form would add the time zone.
  return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
}
