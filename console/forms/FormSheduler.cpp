/*
 * Builds the backup schedule screen: a time, a choice of three day patterns and seven day boxes.
 * Changes by the user go straight to the presenter, one call per change, and StateChanged writes
 * the presenter's state back into the same widgets. Those writes emit the same signals as the
 * user's changes, so FShowing is set around them and the handlers check it. Days is indexed as the
 * state stores the week, whatever the order on screen.
 */
#include "FormSheduler.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "QtSeams.h"
#include "ScreenHeader.h"

TFormSheduler::TFormSheduler(TShedulerPresenter& Presenter, QWidget* Parent) : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutFondScheduler");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);

  AddScreenHeader(this, root, ButtonPrior, ImgULVO);
  root->addStretch(1);

  auto* body = new QVBoxLayout;
  body->setSpacing(20);
  auto* timeRow = new QHBoxLayout;
  LbHeureSave = new QLabel(QStringLiteral("Heure de sauvegarde :"), this);
  LbHeureSave->setObjectName("LbHeureSave");
  QFont big = LbHeureSave->font();
  big.setPointSize(16);
  LbHeureSave->setFont(big);
  timeRow->addWidget(LbHeureSave);
  TimeEdit = new QTimeEdit(QTime(1, 0), this);
  TimeEdit->setObjectName("TimeEdit");
  TimeEdit->setDisplayFormat(QStringLiteral("HH:mm"));
  QFont huge = TimeEdit->font();
  huge.setPointSize(28);
  TimeEdit->setFont(huge);
  timeRow->addWidget(TimeEdit);
  timeRow->addStretch();
  body->addLayout(timeRow);

  auto* groups = new QHBoxLayout;
  groups->setSpacing(20);
  GroupBoxSelectionType = new QGroupBox(QStringLiteral("Sélection :"), this);
  GroupBoxSelectionType->setObjectName("GroupBoxSelectionType");
  auto* types = new QVBoxLayout(GroupBoxSelectionType);
  RbTousLesJours = new QRadioButton(QStringLiteral("Tous les jours"), GroupBoxSelectionType);
  RbJoursOuvrables = new QRadioButton(QStringLiteral("Jours ouvrables"), GroupBoxSelectionType);
  RbCustom = new QRadioButton(QStringLiteral("Personnaliser"), GroupBoxSelectionType);
  RbTousLesJours->setObjectName("RbTousLesJours");
  RbJoursOuvrables->setObjectName("RbJoursOuvrables");
  RbCustom->setObjectName("RbCustom");
  RbTousLesJours->setChecked(true);
  for (QRadioButton* r : {RbTousLesJours, RbJoursOuvrables, RbCustom}) types->addWidget(r);
  types->addStretch();
  groups->addWidget(GroupBoxSelectionType, 0, Qt::AlignTop);

  GroupBoxSelectionJours = new QGroupBox(QStringLiteral("Jours :"), this);
  GroupBoxSelectionJours->setObjectName("GroupBoxSelectionJours");
  auto* days = new QVBoxLayout(GroupBoxSelectionJours);
  // Shown Monday first, as the French week goes; stored Sunday first.
  const struct {
    int Index;
    const char* Name;
    const char* Text;
  } order[] = {{1, "CbLundi", "Lundi"},       {2, "CbMardi", "Mardi"},   {3, "CbMercredi", "Mercredi"},
               {4, "CbJeudi", "Jeudi"},       {5, "CbVendredi", "Vendredi"}, {6, "CbSamedi", "Samedi"},
               {0, "CbDimanche", "Dimanche"}};
  for (const auto& d : order) {
    auto* box = new QCheckBox(QString::fromUtf8(d.Text), GroupBoxSelectionJours);
    box->setObjectName(d.Name);
    // Checked before toggled is connected, so this starting value is not reported to the presenter
    // as a change.
    box->setChecked(true);
    days->addWidget(box);
    // Index, not the position on screen, picks the slot: "Lundi" is shown first but goes to
    // Days[1], and "Dimanche" is shown last but goes to Days[0]. The table must name 0 to 6 once
    // each, because StateChanged uses all seven pointers.
    Days[d.Index] = box;
    // The index is copied into the lambda, since the order table is gone once the constructor
    // returns.
    connect(box, &QCheckBox::toggled, this, [this, i = d.Index](bool On) {
      if (!FShowing) FPresenter.DayChanged(i, On);
    });
  }
  GroupBoxSelectionJours->setEnabled(false);
  groups->addWidget(GroupBoxSelectionJours, 0, Qt::AlignTop);
  groups->addStretch();
  for (QGroupBox* g : {GroupBoxSelectionType, GroupBoxSelectionJours}) {
    // The group's font passes down to the radio buttons and check boxes inside, which set none of
    // their own.
    QFont f = g->font();
    f.setPointSize(12);
    g->setFont(f);
    g->setMinimumWidth(220);
    g->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  }
  body->addLayout(groups);

  auto* center = new QHBoxLayout;
  center->addStretch();
  center->addLayout(body);
  center->addStretch();
  root->addLayout(center);
  root->addStretch(2);

  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  connect(TimeEdit, &QTimeEdit::timeChanged, this, [this](const QTime& T) {
    if (!FShowing) FPresenter.TimeChanged(S(T.toString(QStringLiteral("HH:mm"))));
  });
  // A change of pattern emits toggled twice, off for the old button and on for the new one.
  // Testing On lets only the new choice through: going from "Tous les jours" to "Personnaliser"
  // calls RbCustomChange alone.
  connect(RbTousLesJours, &QRadioButton::toggled, this, [this](bool On) {
    if (On && !FShowing) FPresenter.RbTousLesJoursChange();
  });
  connect(RbJoursOuvrables, &QRadioButton::toggled, this, [this](bool On) {
    if (On && !FShowing) FPresenter.RbJoursOuvrablesChange();
  });
  connect(RbCustom, &QRadioButton::toggled, this, [this](bool On) {
    if (On && !FShowing) FPresenter.RbCustomChange();
  });
}

void TFormSheduler::StateChanged(const TShedulerState& State) {
  FShowing = true;
  // Reads the same "HH:mm" form that the timeChanged handler sends. A text that does not parse,
  // such as "25:00", gives an invalid QTime, which setTime ignores, so the old time stays.
  TimeEdit->setTime(QTime::fromString(Q(State.TimeText), QStringLiteral("HH:mm")));
  // Checking one button unchecks the other two, because radio buttons with the same parent exclude
  // each other.
  switch (State.Selection) {
    case TScheduleSelection::TousLesJours: RbTousLesJours->setChecked(true); break;
    case TScheduleSelection::JoursOuvrables: RbJoursOuvrables->setChecked(true); break;
    case TScheduleSelection::Custom: RbCustom->setChecked(true); break;
  }
  // Unguarded, each box that changes here would call DayChanged while the week is only partly
  // drawn.
  for (int i = 0; i < 7; ++i) Days[i]->setChecked(State.Days[i]);
  GroupBoxSelectionJours->setEnabled(State.DaysEnabled);
  FShowing = false;
}
