/*
 * Lays out the full restore screen and ties it to its presenter in both directions. A day, a
 * backup row or a button press goes to the presenter through the connections that close the
 * constructor. StateChanged takes the resulting TRestoreFullState and redraws the calendar, the
 * backup list, the texts, the progress and the enabled flags. The backup list is rebuilt only when
 * its revision number changes, and FShowing keeps the calendar and list handlers quiet while a
 * state is drawn.
 */
#include "FormRestoreFull.h"

#include <QCalendarWidget>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "HighLightCalendar.h"
#include "QtSeams.h"
#include "RestoreLook.h"

namespace {

constexpr unsigned kFondColour = 0xFFA85DA4u;

// Turns Windows line ends into the single newline used in Qt text, so "a\r\nb" becomes "a\nb". A
// lone "\r" or "\n" is left as it is. StateChanged uses it for LabelInfoDateSave and LabelLigne1;
// the other texts go through Q() alone.
QString Lines(const std::string& Text) {
  QString t = Q(Text);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return t;
}

}  // namespace

// The form holds a reference to Presenter, which must live longer than the form. The "?" values
// and the two disabled buttons set below stand until the first StateChanged.
TFormRestoreFull::TFormRestoreFull(TRestoreFullPresenter& Presenter, QWidget* Parent)
    : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutFondRestoreFull");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  root->setSpacing(12);
  AddRestoreHeader(this, root, Q(std::string(kRestoreFullCaption)), ButtonPrior, ImgULVO);

  Fond = NewRestorePanel(this, kFondColour);
  root->addWidget(Fond, 1);
  auto* columns = new QHBoxLayout(Fond);
  columns->setContentsMargins(16, 12, 16, 16);
  columns->setSpacing(16);

  // Left: the day and the backups of that day.
  GroupBoxDates = new QGroupBox(QStringLiteral("Date de la sauvegarde"), Fond);
  GroupBoxDates->setObjectName("GroupBoxDates");
  auto* dates = new QVBoxLayout(GroupBoxDates);
  CalendarDateSave = new TStyledHighLightCalendar(GroupBoxDates);
  CalendarDateSave->SetHighlightColor(kRestoreFullColour);
  CalendarDateSave->setObjectName("CalendarDateSave");
  CalendarDateSave->setMinimumHeight(230);
  dates->addWidget(CalendarDateSave, 3);
  LbT_SaveFound = new QLabel(QStringLiteral("Sauvegardes trouvées"), GroupBoxDates);
  LbT_SaveFound->setObjectName("LbT_SaveFound");
  dates->addWidget(LbT_SaveFound);
  ListViewDates = new QTreeWidget(GroupBoxDates);
  ListViewDates->setObjectName("ListViewDates");
  ListViewDates->setColumnCount(1);
  ListViewDates->setHeaderHidden(true);
  ListViewDates->setRootIsDecorated(false);
  ListViewDates->setMinimumHeight(110);
  SetBackupListLook(ListViewDates);
  dates->addWidget(ListViewDates, 2);
  columns->addWidget(GroupBoxDates, 5);

  // Right: the chosen backup, the restore's progress, the restore folder.
  auto* right = new QVBoxLayout;
  right->setSpacing(12);
  GroupBoxInfoSave = new QGroupBox(QStringLiteral("Informations sur la sauvegarde"), Fond);
  GroupBoxInfoSave->setObjectName("GroupBoxInfoSave");
  auto* info = new QFormLayout(GroupBoxInfoSave);
  info->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
  LabelInfoDateSave = NewValueLabel(GroupBoxInfoSave, "LabelInfoDateSave", QStringLiteral("?"));
  LabelinfoNbFiles = NewValueLabel(GroupBoxInfoSave, "LabelinfoNbFiles", QStringLiteral("?"));
  info->addRow(QStringLiteral("Date de la sauvegarde :"), LabelInfoDateSave);
  info->addRow(QStringLiteral("Nombre de fichiers :"), LabelinfoNbFiles);
  ButtonRestore = new QPushButton(QStringLiteral("Démarrer la restauration"), GroupBoxInfoSave);
  ButtonRestore->setObjectName("ButtonRestore");
  ButtonRestore->setEnabled(false);
  auto* restoreRow = new QHBoxLayout;
  restoreRow->addStretch();
  restoreRow->addWidget(ButtonRestore);
  info->addRow(restoreRow);
  right->addWidget(GroupBoxInfoSave);

  GroupBoxRestore = new QGroupBox(QStringLiteral("Informations sur la restauration"), Fond);
  GroupBoxRestore->setObjectName("GroupBoxRestore");
  auto* progress = new QVBoxLayout(GroupBoxRestore);
  Labeltitre = NewValueLabel(GroupBoxRestore, "Labeltitre");
  LabelLigne1 = NewValueLabel(GroupBoxRestore, "LabelLigne1");
  LabelLigne2 = NewValueLabel(GroupBoxRestore, "LabelLigne2");
  LabelLigne3 = NewValueLabel(GroupBoxRestore, "LabelLigne3");
  LabelLigne4 = NewValueLabel(GroupBoxRestore, "LabelLigne4");
  QFont title = Labeltitre->font();
  title.setBold(true);
  Labeltitre->setFont(title);
  // Reserves one line of height per label, so the bar and the stop button do not jump when an
  // empty line gets its text. The bold font is set before this loop, so the title is measured with
  // the font it is drawn in. A text with line breaks can still grow its label.
  for (QLabel* l : {Labeltitre, LabelLigne1, LabelLigne2, LabelLigne3, LabelLigne4}) {
    l->setMinimumHeight(l->fontMetrics().height());
    progress->addWidget(l);
  }
  ProgressBarRestore = new QProgressBar(GroupBoxRestore);
  ProgressBarRestore->setObjectName("ProgressBarRestore");
  ProgressBarRestore->setRange(0, 1000);
  ProgressBarRestore->setTextVisible(false);
  progress->addWidget(ProgressBarRestore);
  ButtonStopRestore = new QPushButton(QStringLiteral("Arrêter la restauration"), GroupBoxRestore);
  ButtonStopRestore->setObjectName("ButtonStopRestore");
  ButtonStopRestore->setEnabled(false);
  auto* stopRow = new QHBoxLayout;
  stopRow->addStretch();
  stopRow->addWidget(ButtonStopRestore);
  progress->addLayout(stopRow);
  right->addWidget(GroupBoxRestore);

  GbPathRestore = new QGroupBox(QStringLiteral("Emplacement de restauration"), Fond);
  GbPathRestore->setObjectName("GbPathRestore");
  auto* path = new QHBoxLayout(GbPathRestore);
  Lb_Path = NewValueLabel(GbPathRestore, "Lb_Path");
  path->addWidget(Lb_Path, 1);
  btnParcourir = new QPushButton(QStringLiteral("..."), GbPathRestore);
  btnParcourir->setObjectName("btnParcourir");
  btnParcourir->setFixedWidth(48);
  path->addWidget(btnParcourir);
  right->addWidget(GbPathRestore);
  right->addStretch();
  columns->addLayout(right, 6);

  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  // clicked reports a mouse click on a day; activated, connected next, reports Enter or a double
  // click. Moving through the calendar with the arrow keys therefore asks for nothing until Enter
  // is pressed. A double click can send the same day more than once.
  connect(CalendarDateSave, &QCalendarWidget::clicked, this, [this](QDate D) {
    if (!FShowing) FPresenter.CalendarDateSaveDateSelected({D.year(), D.month(), D.day()});
  });
  connect(CalendarDateSave, &QCalendarWidget::activated, this, [this](QDate D) {
    if (!FShowing) FPresenter.CalendarDateSaveDateSelected({D.year(), D.month(), D.day()});
  });
  // The row number doubles as the index in S.Items, since StateChanged creates the rows in that
  // order. Any sorting added to the tree would break this match.
  connect(ListViewDates, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* Item) {
    if (!FShowing && Item) FPresenter.ListViewDatesItemClick(ListViewDates->indexOfTopLevelItem(Item));
  });
  connect(btnParcourir, &QPushButton::clicked, this, [this] { FPresenter.btnParcourirClick(); });
  connect(ButtonRestore, &QPushButton::clicked, this, [this] { FPresenter.ButtonRestoreClick(); });
  connect(ButtonStopRestore, &QPushButton::clicked, this, [this] { FPresenter.ButtonStopRestoreClick(); });
}

void TFormRestoreFull::StateChanged(const TRestoreFullState& S) {
  FShowing = true;
  // A date that does not exist, such as month 0 or 30 February, gives an invalid QDate, and the
  // calendar then keeps its day. Otherwise the presenter's day wins, even over one the user has
  // reached with the arrow keys but not confirmed.
  const QDate day(S.CalendarDate.Year, S.CalendarDate.Month, S.CalendarDate.Day);
  if (day.isValid() && CalendarDateSave->selectedDate() != day) CalendarDateSave->setSelectedDate(day);
  CalendarDateSave->SetHighlights(S.Highlights);
  // Rebuilding on each state would lose the scroll position whenever the progress moves. The -1
  // that FItemsRevision starts with makes a first revision of 0 fill the list.
  if (S.ItemsRevision != FItemsRevision) {
    FItemsRevision = S.ItemsRevision;
    ListViewDates->clear();
    for (const TBackupDayItem& item : S.Items) {
      // The backup, and how old it is on the right.
      auto* row = new QTreeWidgetItem(ListViewDates, {Q(item.Text)});
      row->setData(0, kBackupAgeRole, Q(item.Detail));
      row->setSizeHint(0, QSize(0, 25));
    }
  }
  // With 2 backups, 0 and 1 select a row; -1 or 2 removes the highlight instead of asking for a
  // row that is not there.
  if (S.Selected >= 0 && S.Selected < ListViewDates->topLevelItemCount())
    ListViewDates->setCurrentItem(ListViewDates->topLevelItem(S.Selected));
  else
    ListViewDates->clearSelection();
  ListViewDates->setEnabled(S.ListEnabled);
  LabelInfoDateSave->setText(Lines(S.LabelInfoDateSave));
  LabelinfoNbFiles->setText(Q(S.LabelinfoNbFiles));
  ButtonRestore->setEnabled(S.ButtonRestoreEnabled);
  Labeltitre->setText(Q(S.Labeltitre));
  LabelLigne1->setText(Lines(S.LabelLigne1));
  LabelLigne2->setText(Q(S.LabelLigne2));
  LabelLigne3->setText(Q(S.LabelLigne3));
  LabelLigne4->setText(Q(S.LabelLigne4));
  // The bar runs from 0 to 1000 so that it can move by tenths of a percent: 45.67 becomes 456.7,
  // and the cast drops the rest to give 456. The factor and the range set in the constructor must
  // change together.
  ProgressBarRestore->setValue(static_cast<int>(S.Progress * 10));
  // The stop button sits in GroupBoxRestore, which is not disabled here, so it stays usable when
  // the groups below are switched off. ButtonRestore and ListViewDates sit inside such groups and
  // need both their own flag and the group's.
  ButtonStopRestore->setEnabled(S.ButtonStopRestoreEnabled);
  ButtonPrior->setEnabled(S.ButtonPriorEnabled);
  GbPathRestore->setEnabled(S.GbPathRestoreEnabled);
  GroupBoxDates->setEnabled(S.GroupBoxDatesEnabled);
  GroupBoxInfoSave->setEnabled(S.GroupBoxInfoSaveEnabled);
  Lb_Path->setText(Q(S.LbPath));
  FShowing = false;
}
