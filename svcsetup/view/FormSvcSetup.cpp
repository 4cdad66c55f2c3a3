/*
 * Shows the state it is handed and holds none of the work's logic: StateChanged updates the
 * widgets from a TSvcSetupWindowState, while clicks on the box and attempts to close go out
 * through the OnDetails and CanClose callbacks. The constructor ends by applying a default state,
 * so the widgets must all exist by then. A timer turns the work picture for as long as the state
 * shows it.
 */
#include "FormSvcSetup.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTransform>
#include <QVBoxLayout>

namespace {

constexpr int kPictureSize = 96;

const char* IconName(TSetupPicture Picture) {
  switch (Picture) {
    case TSetupPicture::Success: return "emblem-ok-symbolic";
    case TSetupPicture::Failure: return "dialog-error-symbolic";
    case TSetupPicture::Work: break;
  }
  return "emblem-synchronizing-symbolic";
}

TSetupTone PictureTone(TSetupPicture Picture) {
  switch (Picture) {
    case TSetupPicture::Success: return TSetupTone::Success;
    case TSetupPicture::Failure: return TSetupTone::Failure;
    case TSetupPicture::Work: break;
  }
  return TSetupTone::Pending;
}

// A symbolic icon is a shape: it takes the colour of what it tells.
QPixmap TintedPicture(TSetupPicture Picture) {
  QPixmap pixmap = SetupPictureIcon(Picture).pixmap(kPictureSize, kPictureSize);
  QPainter painter(&pixmap);
  // SourceIn keeps the icon's transparency and replaces its colour with the fill, so only the
  // shape is coloured; an icon without transparency would become a plain square.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), SetupToneColor(PictureTone(Picture)));
  return pixmap;
}

QLabel* NewPicture(QWidget* Parent, const QPixmap& Pixmap) {
  auto* label = new QLabel(Parent);
  label->setAlignment(Qt::AlignCenter);
  label->setPixmap(Pixmap);
  return label;
}

}  // namespace

QIcon SetupPictureIcon(TSetupPicture Picture) {
  const QString name = QString::fromLatin1(IconName(Picture));
  // The desktop theme's icon comes first; the PNG resource of the same name is used when the theme
  // has none.
  return QIcon::fromTheme(name, QIcon(QStringLiteral(":/svcsetup/icons/") + name + QStringLiteral(".png")));
}

QColor SetupToneColor(TSetupTone Tone) {
  switch (Tone) {
    case TSetupTone::Success: return QColor(0x26, 0xA2, 0x69);  // green, readable on a light window
    case TSetupTone::Failure: return QColor(0xE0, 0x1B, 0x24);
    case TSetupTone::Pending: break;
  }
  // Colours the work picture; a pending verdict gets the window's own text colour in StateChanged.
  return QColor(0x35, 0x84, 0xE4);
}

TFormSvcSetup::TFormSvcSetup(QWidget* Parent) : QWidget(Parent) {
  setWindowTitle(QString::fromUtf8(kSetupCaption.data(), static_cast<int>(kSetupCaption.size())));
  resize(674, 301);

  Label1 = new QLabel(this);
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setWordWrap(true);
  QFont font = Label1->font();
  font.setPointSizeF(font.pointSizeF() * 1.4);
  font.setBold(true);
  Label1->setFont(font);

  FWorkPicture = TintedPicture(TSetupPicture::Work);
  ImgLoading = NewPicture(this, FWorkPicture);
  ImgValid = NewPicture(this, TintedPicture(TSetupPicture::Success));
  ImgNoValid = NewPicture(this, TintedPicture(TSetupPicture::Failure));
  ImgValid->hide();
  ImgNoValid->hide();

  MemoWrite = new QPlainTextEdit(this);
  MemoWrite->setReadOnly(true);
  MemoWrite->hide();

  CheckBox1 = new QCheckBox(QStringLiteral("Détails"), this);
  ButtonOk = new QPushButton(QStringLiteral("OK"), this);
  ButtonOk->setEnabled(false);
  ButtonOk->setDefault(true);

  // The pictures and the memo share one place; the memo lies over them while it shows.
  auto* middle = new QGridLayout;
  middle->addWidget(ImgLoading, 0, 0);
  middle->addWidget(ImgValid, 0, 0);
  middle->addWidget(ImgNoValid, 0, 0);
  middle->addWidget(MemoWrite, 0, 0);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(CheckBox1);
  bottom->addStretch(1);
  bottom->addWidget(ButtonOk);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addLayout(middle, 1);
  layout->addLayout(bottom);

  // The clicked signal comes from the user's action, not from setChecked, so StateChanged can set
  // the box without calling OnDetails again.
  connect(CheckBox1, &QCheckBox::clicked, this, [this](bool Checked) {
    if (OnDetails) OnDetails(Checked);
  });
  // Goes through closeEvent, so OK and the window's close button obey the same CanClose test.
  connect(ButtonOk, &QPushButton::clicked, this, &QWidget::close);

  // The work's picture turns while the work runs.
  FTurn.setInterval(80);
  connect(&FTurn, &QTimer::timeout, this, &TFormSvcSetup::Turn);
  StateChanged(TSvcSetupWindowState{});
}

void TFormSvcSetup::StateChanged(const TSvcSetupWindowState& State) {
  Label1->setText(QString::fromStdString(State.Verdict));
  QPalette palette = Label1->palette();
  palette.setColor(QPalette::WindowText, State.Tone == TSetupTone::Pending ? this->palette().color(QPalette::WindowText)
                                                                           : SetupToneColor(State.Tone));
  Label1->setPalette(palette);

  ImgLoading->setVisible(State.Picture == TSetupPicture::Work);
  ImgValid->setVisible(State.Picture == TSetupPicture::Success);
  ImgNoValid->setVisible(State.Picture == TSetupPicture::Failure);
  if (State.Picture == TSetupPicture::Work) {
    // Starting a running timer would begin its interval again, and progress lines arriving faster
    // than every 80 ms would hold the picture still.
    if (!FTurn.isActive()) FTurn.start();
  } else {
    FTurn.stop();
  }

  // Lines are only ever added or all taken away: append what is new, keep the reader's place.
  if (FMemoShown > State.Memo.size()) {
    // A shorter memo means it was emptied since the last call; the count goes back to 0 so that
    // the loop below appends from the first line.
    MemoWrite->clear();
    FMemoShown = 0;
  }
  for (; FMemoShown < State.Memo.size(); ++FMemoShown)
    MemoWrite->appendPlainText(QString::fromStdString(State.Memo[FMemoShown]));
  MemoWrite->setVisible(State.Details);
  CheckBox1->setChecked(State.Details);

  ButtonOk->setEnabled(State.OkEnabled);
  if (State.OkEnabled) ButtonOk->setFocus();
}

void TFormSvcSetup::Turn() {
  // Twelve steps of 30 degrees at 80 ms make one full turn in about a second.
  FAngle = (FAngle + 30) % 360;
  // Each step turns the untouched FWorkPicture, so smoothing losses do not add up. At 30 degrees a
  // 96-pixel square needs about 131 pixels, so the copy starts about 17 in from the edge.
  const QPixmap turned = FWorkPicture.transformed(QTransform().rotate(FAngle), Qt::SmoothTransformation);
  // Rotation grows the pixmap; its middle keeps the picture's size so that nothing moves.
  const QRect middle((turned.width() - FWorkPicture.width()) / 2, (turned.height() - FWorkPicture.height()) / 2,
                     FWorkPicture.width(), FWorkPicture.height());
  ImgLoading->setPixmap(turned.copy(middle));
}

void TFormSvcSetup::closeEvent(QCloseEvent* Event) {
  // Without a CanClose callback the window may close at any time; when the callback answers false,
  // the event is ignored and the window stays open.
  if (CanClose && !CanClose()) {
    Event->ignore();
    return;
  }
  Event->accept();
}
