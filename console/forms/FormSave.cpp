/*
 * Builds the screen of a running backup and shows the presenter's state on it. The constructor
 * creates the widgets, connects the two buttons and then draws the current state itself; later
 * states arrive through StateChanged. There is no drawing flag as in the restore forms, because
 * setting texts, values and enabled flags does not emit clicked.
 */
#include "FormSave.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "QtSeams.h"
#include "ScreenHeader.h"

TFormSave::TFormSave(TSavePresenter& Presenter, QWidget* Parent) : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutFondSave");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);

  AddScreenHeader(this, root, ButtonPrior, ImgULVO);

  lbSauvegarde = new QLabel(Q(std::string(kSaveTitleRunning)), this);
  lbSauvegarde->setObjectName("lbSauvegarde");
  QFont title = lbSauvegarde->font();
  title.setPointSize(25);
  lbSauvegarde->setFont(title);
  lbSauvegarde->setAlignment(Qt::AlignCenter);
  root->addSpacing(24);
  root->addWidget(lbSauvegarde);
  // This stretch of 1 and the 3 at the end share the spare height, so the progress sits above the
  // middle: of 400 spare pixels, 100 go above it and 300 below.
  root->addStretch(1);

  // The progress, centred: what runs, then the bar with its percentage, then the stop button.
  LayoutProgress = new QWidget(this);
  LayoutProgress->setObjectName("LayoutProgress");
  LayoutProgress->setFixedWidth(720);
  auto* progress = new QVBoxLayout(LayoutProgress);
  progress->setSpacing(14);
  lbDetails = new QLabel(LayoutProgress);
  lbDetails->setObjectName("lbDetails");
  QFont details = lbDetails->font();
  details.setPointSize(13);
  lbDetails->setFont(details);
  lbDetails->setWordWrap(true);
  lbDetails->setTextFormat(Qt::PlainText);  // a folder name is never markup
  lbDetails->setAlignment(Qt::AlignCenter);
  // Long paths wrap rather than widen the screen; two lines' room keeps the bar still.
  lbDetails->setMinimumHeight(2 * QFontMetrics(details).lineSpacing() + 4);
  progress->addWidget(lbDetails);
  auto* bar = new QHBoxLayout;
  pbSave = new QProgressBar(LayoutProgress);
  pbSave->setObjectName("pbSave");
  pbSave->setRange(0, 100);
  pbSave->setTextVisible(false);
  pbSave->setFixedHeight(22);
  bar->setSpacing(12);
  bar->addWidget(pbSave, 1);
  lbPercent = new QLabel(LayoutProgress);
  lbPercent->setObjectName("lbPercent");
  QFont percent = lbPercent->font();
  percent.setPointSize(13);
  percent.setBold(true);
  lbPercent->setFont(percent);
  // Room for the widest text is reserved in the bold font, so the bar beside it keeps its length
  // when "9.5 %" grows to "100.0 %".
  lbPercent->setMinimumWidth(QFontMetrics(percent).horizontalAdvance(QStringLiteral("100.0 %")) + 8);
  lbPercent->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  bar->addWidget(lbPercent);
  progress->addLayout(bar);
  btCancel = new QPushButton(QStringLiteral("Annuler"), LayoutProgress);
  btCancel->setObjectName("btCancel");
  btCancel->setEnabled(false);
  btCancel->setMinimumSize(160, 34);
  progress->addWidget(btCancel, 0, Qt::AlignHCenter);

  auto* centre = new QHBoxLayout;
  centre->addStretch();
  centre->addWidget(LayoutProgress);
  centre->addStretch();
  root->addLayout(centre);
  root->addStretch(3);

  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { FPresenter.btCancelClick(); });
  // Must stay last: StateChanged writes to the labels, the bar and both buttons, whose pointers
  // have no value until they are created above.
  StateChanged(FPresenter.State());
}

void TFormSave::StateChanged(const TSaveState& S) {
  lbSauvegarde->setText(Q(S.Title));
  lbDetails->setText(Q(S.Details));
  lbPercent->setText(Q(S.PercentText));
  pbSave->setValue(S.Percent);
  // A stopped or failed run: the bar keeps where it ended, in red.
  QPalette bar;
  if (S.RunFailed) bar.setColor(QPalette::Highlight, QColor(0xC6, 0x28, 0x28));
  // The default palette in the other case clears the red again, so a run that follows a failed one
  // starts in the normal colour.
  pbSave->setPalette(S.RunFailed ? bar : QPalette());
  btCancel->setEnabled(S.CancelEnabled);
  ButtonPrior->setEnabled(S.PriorEnabled);
}
