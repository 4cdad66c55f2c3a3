/*
 * Builds the folder restore screen, with a calendar, the day's backups, a searchable folder tree
 * and a progress row, and ties it to its presenter. The user's choices go to FPresenter;
 * StateChanged draws the state it is given, with FShowing up so that the signals this causes are
 * not sent back as choices. Tree items carry the address of the presenter's own nodes, so the tree
 * is rebuilt whenever its version changes. During a restore the presenter calls back to let Qt
 * handle events, which keeps the cancel button alive.
 */
#include "FormRestoreDir.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "HighLightCalendar.h"
#include "QtSeams.h"
#include "RestoreLook.h"

TFormRestoreDir::TFormRestoreDir(TRestoreDirPresenter& Presenter, QWidget* Parent)
    : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutRestoreDir");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  root->setSpacing(12);

  AddRestoreHeader(this, root, Q(std::string(kRestoreDirCaption)), ButtonPrior, ImgULVO);

  // The background panel; its colour is also the calendar's highlight colour.
  Fond = NewRestorePanel(this, kIndianRed);
  root->addWidget(Fond, 1);
  auto* panel = new QHBoxLayout(Fond);
  panel->setContentsMargins(16, 12, 16, 16);
  panel->setSpacing(16);

  auto* left = new QVBoxLayout;
  left->setSpacing(8);
  GbDate = new QGroupBox(Q(std::string(kGbDateText)), Fond);
  GbDate->setObjectName("GbDate");
  auto* date = new QVBoxLayout(GbDate);
  Calendar = new TStyledHighLightCalendar(GbDate);
  Calendar->SetHighlightColor(kIndianRed);
  Calendar->setMinimumSize(340, 260);
  date->addWidget(Calendar, 3);
  ListBox_Time = new QListWidget(GbDate);
  ListBox_Time->setObjectName("ListBox_Time");
  ListBox_Time->setMinimumHeight(100);
  ListBox_Time->setMaximumHeight(140);
  SetBackupListLook(ListBox_Time);
  date->addWidget(ListBox_Time, 1);
  left->addWidget(GbDate, 1);

  GbPathRestore = new QGroupBox(Q(std::string(kGbPathRestoreText)), Fond);
  GbPathRestore->setObjectName("GbPathRestore");
  auto* path = new QHBoxLayout(GbPathRestore);
  Lb_Path = NewValueLabel(GbPathRestore, "Lb_Path");
  Lb_Path->setMinimumWidth(200);
  path->addWidget(Lb_Path, 1);
  BtchangePath = new QPushButton(QStringLiteral("..."), GbPathRestore);
  BtchangePath->setObjectName("BtchangePath");
  BtchangePath->setFixedWidth(48);
  path->addWidget(BtchangePath);
  left->addWidget(GbPathRestore);
  panel->addLayout(left, 2);

  GbListFound = new QGroupBox(Q(std::string(kGbListFoundText)), Fond);
  GbListFound->setObjectName("GbListFound");
  auto* found = new QVBoxLayout(GbListFound);
  found->setSpacing(8);
  auto* filter = new QHBoxLayout;
  Lb_Filtre = new QLabel(Q(std::string(kLbFiltreText)), GbListFound);
  Lb_Filtre->setObjectName("Lb_Filtre");
  filter->addWidget(Lb_Filtre);
  Edit_Search = new QLineEdit(GbListFound);
  Edit_Search->setObjectName("Edit_Search");
  QFont big = Edit_Search->font();
  big.setPixelSize(20);
  Edit_Search->setFont(big);
  Edit_Search->setClearButtonEnabled(true);
  filter->addWidget(Edit_Search, 1);
  found->addLayout(filter);
  TreeViewArbo = new QTreeWidget(GbListFound);
  TreeViewArbo->setObjectName("TreeViewArbo");
  TreeViewArbo->setHeaderHidden(true);
  // Lets the view measure one row and use that height for the rest, which matters in a long folder
  // list; it holds because the rows all have the same one-line look.
  TreeViewArbo->setUniformRowHeights(true);
  TreeViewArbo->setSelectionMode(QAbstractItemView::SingleSelection);
  found->addWidget(TreeViewArbo, 1);
  Lb_InfoPath = new QLabel(GbListFound);
  Lb_InfoPath->setObjectName("Lb_InfoPath");
  Lb_InfoPath->setWordWrap(true);
  Lb_InfoPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
  found->addWidget(Lb_InfoPath);
  chkOnlyFolder = new QCheckBox(Q(std::string(kChkOnlyFolderText)), GbListFound);
  chkOnlyFolder->setObjectName("chkOnlyFolder");
  found->addWidget(chkOnlyFolder);
  auto* bottom = new QHBoxLayout;
  pbRestoreDir = new QProgressBar(GbListFound);
  pbRestoreDir->setObjectName("pbRestoreDir");
  pbRestoreDir->setRange(0, 100);
  pbRestoreDir->setTextVisible(false);
  pbRestoreDir->setVisible(false);
  bottom->addWidget(pbRestoreDir, 1);
  LabelProgressPercent = new QLabel(GbListFound);
  LabelProgressPercent->setObjectName("LabelProgressPercent");
  LabelProgressPercent->setMinimumWidth(60);
  LabelProgressPercent->setVisible(false);
  bottom->addWidget(LabelProgressPercent);
  bottom->addStretch();
  BtRestore = new QPushButton(Q(std::string(kBtRestoreStart)), GbListFound);
  BtRestore->setObjectName("BtRestore");
  BtRestore->setMinimumHeight(36);
  BtRestore->setMinimumWidth(200);
  bottom->addWidget(BtRestore);
  found->addLayout(bottom);
  panel->addWidget(GbListFound, 3);

  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  // selectionChanged also fires when StateChanged sets the date, hence the test.
  connect(Calendar, &QCalendarWidget::selectionChanged, this, [this] {
    if (FShowing) return;
    const QDate d = Calendar->selectedDate();
    FPresenter.CalendarDateSelected({d.year(), d.month(), d.day()});
  });
  // The row number is what identifies the backup, so the list must keep the order of the state's
  // TimeItems.
  connect(ListBox_Time, &QListWidget::itemClicked, this, [this](QListWidgetItem* Item) {
    if (!FShowing) FPresenter.ListBox_TimeItemClick(ListBox_Time->row(Item));
  });
  connect(Edit_Search, &QLineEdit::textEdited, this, [this](const QString& Text) {
    if (!FShowing) FPresenter.Edit_SearchTyping(S(Text));
  });
  // The item holds its node's address as an integer, turned back into a pointer here. With nothing
  // selected the presenter gets a null node.
  connect(TreeViewArbo, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (FShowing) return;
    const QList<QTreeWidgetItem*> chosen = TreeViewArbo->selectedItems();
    const auto* node = chosen.isEmpty()
                           ? nullptr
                           : reinterpret_cast<const TFolderNode*>(chosen.front()->data(0, Qt::UserRole).value<quintptr>());
    FPresenter.TreeViewArboChange(node);
  });
  connect(chkOnlyFolder, &QCheckBox::toggled, this, [this](bool On) {
    if (!FShowing) FPresenter.chkOnlyFolderChange(On);
  });
  connect(BtchangePath, &QPushButton::clicked, this, [this] { FPresenter.BtchangePathClick(); });
  // The same button serves to start and to cancel. A cancel click arrives while the restore is
  // still under way, from inside the event processing below, which takes up to 10 ms a call.
  connect(BtRestore, &QPushButton::clicked, this, [this] { FPresenter.BtRestoreClick(); });
  // During a restore the screen's events (the cancel click among them) are handled here.
  FPresenter.OnProcessMessages = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); };
}

// Adds the node and then, by recursion, its folders below it. The item keeps the node's address,
// not a copy, so it is valid only as long as the presenter keeps that node. A null Parent makes a
// top-level item; the icon depends on the node's own Parent, a drive for a root and a folder for
// the others.
void TFormRestoreDir::AddItems(QTreeWidgetItem* Parent, const TFolderNode& Node) {
  auto* item = new QTreeWidgetItem(QStringList{Q(Node.Text)});
  item->setIcon(0, style()->standardIcon(Node.Parent ? QStyle::SP_DirIcon : QStyle::SP_DriveHDIcon));
  item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&Node)));
  if (Parent) Parent->addChild(item);
  else TreeViewArbo->addTopLevelItem(item);
  for (const auto& child : Node.Children) AddItems(item, *child);
}

// Rebuilds the whole tree, which loses the selection and the opened branches, so StateChanged
// calls it only for a new version. Painting is off meanwhile, to avoid redrawing as rows are
// added. clear() can change the selection, and the caller's FShowing keeps that from reaching the
// presenter.
void TFormRestoreDir::FillTree() {
  TreeViewArbo->setUpdatesEnabled(false);
  TreeViewArbo->clear();
  for (const auto& root : FPresenter.Tree()) AddItems(nullptr, *root);
  // The sources' roots open, so that their folders show at once.
  for (int i = 0; i < TreeViewArbo->topLevelItemCount(); ++i) TreeViewArbo->topLevelItem(i)->setExpanded(true);
  TreeViewArbo->setUpdatesEnabled(true);
}

// Draws the whole state, but rebuilds the backup list and the tree only when they differ from what
// is shown, so that frequent calls, such as progress updates, leave the selection and the
// scrolling alone.
void TFormRestoreDir::StateChanged(const TRestoreDirState& State) {
  FShowing = true;
  const QDate day(State.CalendarDate.Year, State.CalendarDate.Month, State.CalendarDate.Day);
  // A state without a real date, such as 0/0/0, leaves the calendar where it is and the title
  // without a day.
  if (day.isValid() && Calendar->selectedDate() != day) Calendar->setSelectedDate(day);
  Calendar->SetHighlights(State.Highlights);
  GbDate->setTitle(Q(std::string(kGbDateText)) +
                   (day.isValid() ? day.toString(QStringLiteral("dd/MM/yyyy")) : QString()));

  if (State.TimeItems != FShownTimes) {
    ListBox_Time->clear();
    for (const TBackupTimeItem& t : State.TimeItems) {
      // The backup, and how old it is on the right.
      auto* item = new QListWidgetItem(Q(t.Text), ListBox_Time);
      item->setData(kBackupAgeRole, Q(t.Detail));
      item->setSizeHint(QSize(0, 25));
    }
    FShownTimes = State.TimeItems;
  }
  ListBox_Time->setEnabled(State.TimeListEnabled);

  Lb_Path->setText(Q(State.PathRestore));
  // Disabling a group disables what is in it, and BtRestore is in this one. The second condition
  // keeps the group enabled while a restore runs, even if ListFoundEnabled is false, so that the
  // cancel button can be clicked.
  GbListFound->setEnabled(State.ListFoundEnabled || !State.ButtonPriorEnabled);
  Edit_Search->setPlaceholderText(Q(std::string(kSearchPrompt)));
  // Written only when it differs, since setText would move the cursor while the user types.
  if (S(Edit_Search->text()) != State.SearchText) Edit_Search->setText(Q(State.SearchText));
  if (State.TreeVersion != FTreeVersion) {
    FillTree();
    FTreeVersion = State.TreeVersion;
  }
  Lb_InfoPath->setText(Q(State.InfoPath));
  chkOnlyFolder->setChecked(State.OnlyFolder);

  // While a restore runs only the cancel button is the user's.
  const bool running = !State.ButtonPriorEnabled;
  ButtonPrior->setEnabled(State.ButtonPriorEnabled);
  for (QWidget* w : {static_cast<QWidget*>(Calendar), static_cast<QWidget*>(Edit_Search),
                     static_cast<QWidget*>(TreeViewArbo), static_cast<QWidget*>(chkOnlyFolder),
                     static_cast<QWidget*>(BtchangePath)})
    w->setEnabled(!running);
  // Overrides TimeListEnabled, applied above: the state may allow the list, but not during a
  // restore.
  if (running) ListBox_Time->setEnabled(false);
  BtRestore->setText(Q(State.BtRestoreText));
  BtRestore->setEnabled(State.BtRestoreEnabled);
  pbRestoreDir->setVisible(State.ProgressVisible);
  LabelProgressPercent->setVisible(State.ProgressVisible);
  pbRestoreDir->setValue(State.Progress);
  LabelProgressPercent->setText(Q(State.ProgressText));
  // Lowered last: the setters above can emit signals, and a choice made after this point is the
  // user's.
  FShowing = false;
}
