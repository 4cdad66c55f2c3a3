/*
 * Builds the widgets of the file restore screen and keeps them in step with a presenter that makes
 * the decisions. User actions leave through the connections at the end of the constructor, as
 * presenter calls that carry the search text or a row number where one is needed. States come in
 * through StateChanged, which redraws the widgets from one TRestoreFileState. FShowing is set
 * during that drawing, so list signals it causes are not taken for the user's choices.
 */
#include "FormRestoreFile.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "QtSeams.h"
#include "RestoreLook.h"

namespace {

constexpr unsigned kFondColour = 0xFFF59131u;

}  // namespace

// Presenter is kept by reference, so it must outlive the form. No state is drawn here: until the
// first StateChanged both lists are empty and ButtonRestore is off.
TFormRestoreFile::TFormRestoreFile(TRestoreFilePresenter& Presenter, QWidget* Parent)
    : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutFondRestoreFile");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  root->setSpacing(12);
  AddRestoreHeader(this, root, Q(std::string(kRestoreFileCaption)), ButtonPrior, ImgULVO);

  Fond = NewRestorePanel(this, kFondColour);
  root->addWidget(Fond, 1);
  auto* columns = new QHBoxLayout(Fond);
  columns->setContentsMargins(16, 12, 16, 16);
  columns->setSpacing(16);

  // Left: the search and its matches.
  GroupBoxRecherche = new QGroupBox(QStringLiteral("Recherche par noms de fichiers"), Fond);
  GroupBoxRecherche->setObjectName("GroupBoxRecherche");
  auto* search = new QVBoxLayout(GroupBoxRecherche);
  auto* searchRow = new QHBoxLayout;
  Edit_Search = new QLineEdit(GroupBoxRecherche);
  Edit_Search->setObjectName("Edit_Search");
  Edit_Search->setPlaceholderText(QStringLiteral("Nom du fichier"));
  Edit_Search->setClearButtonEnabled(true);
  searchRow->addWidget(Edit_Search, 1);
  ButtonSearch = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogContentsView),
                                 QStringLiteral("Rechercher"), GroupBoxRecherche);
  ButtonSearch->setObjectName("ButtonSearch");
  searchRow->addWidget(ButtonSearch);
  search->addLayout(searchRow);
  labelNoFound = new QLabel(Q(std::string(kNoFileFound)), GroupBoxRecherche);
  labelNoFound->setObjectName("labelNoFound");
  labelNoFound->setStyleSheet(QStringLiteral("color: #b00020;"));
  labelNoFound->hide();
  search->addWidget(labelNoFound);
  labelWait = new QLabel(Q(std::string(kSearching)), GroupBoxRecherche);
  labelWait->setObjectName("labelWait");
  labelWait->hide();
  search->addWidget(labelWait);
  ListBoxFilesFound = new QListWidget(GroupBoxRecherche);
  ListBoxFilesFound->setObjectName("ListBoxFilesFound");
  // With eliding off, a long entry runs past the edge and is read with the horizontal scroll bar
  // instead of being cut with dots.
  ListBoxFilesFound->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ListBoxFilesFound->setTextElideMode(Qt::ElideNone);
  search->addWidget(ListBoxFilesFound, 1);
  columns->addWidget(GroupBoxRecherche, 1);

  // Right: the versions, the chosen version and its restore, the restore folder.
  auto* right = new QVBoxLayout;
  right->setSpacing(12);
  GroupBoxVersions = new QGroupBox(QStringLiteral("Versions du fichier"), Fond);
  GroupBoxVersions->setObjectName("GroupBoxVersions");
  auto* versions = new QVBoxLayout(GroupBoxVersions);
  ListBoxVersion = new QListWidget(GroupBoxVersions);
  ListBoxVersion->setObjectName("ListBoxVersion");
  ListBoxVersion->setMinimumHeight(140);
  versions->addWidget(ListBoxVersion);
  // Rows as tall as the other restore screens' lists.
  for (QListWidget* list : {ListBoxFilesFound, ListBoxVersion})
    list->setStyleSheet(QStringLiteral("QListWidget::item { padding: 4px 2px; }"));
  right->addWidget(GroupBoxVersions, 1);

  GroupBoxRestaure = new QGroupBox(QStringLiteral("Informations et restauration"), Fond);
  GroupBoxRestaure->setObjectName("GroupBoxRestaure");
  auto* info = new QFormLayout(GroupBoxRestaure);
  info->setLabelAlignment(Qt::AlignRight);
  LbNomFichier = NewValueLabel(GroupBoxRestaure, "LbNomFichier");
  LbSAuvegarde = NewValueLabel(GroupBoxRestaure, "LbSAuvegarde");
  LbDateCreate = NewValueLabel(GroupBoxRestaure, "LbDateCreate");
  LbLastAcces = NewValueLabel(GroupBoxRestaure, "LbLastAcces");
  LbTaille = NewValueLabel(GroupBoxRestaure, "LbTaille");
  info->addRow(QStringLiteral("Nom du fichier :"), LbNomFichier);
  info->addRow(QStringLiteral("Sauvegarde :"), LbSAuvegarde);
  info->addRow(QStringLiteral("Date création :"), LbDateCreate);
  info->addRow(QStringLiteral("Date dernier acces :"), LbLastAcces);
  info->addRow(QStringLiteral("Taille du fichier :"), LbTaille);
  ProgressBarRestore = new QProgressBar(GroupBoxRestaure);
  ProgressBarRestore->setObjectName("ProgressBarRestore");
  // QProgressBar ignores a setValue outside its range, so a progress below 0 or above 100 leaves
  // the bar where it was.
  ProgressBarRestore->setRange(0, 100);
  info->addRow(ProgressBarRestore);
  ButtonRestore = new QPushButton(QStringLiteral("Restaurer ce fichier"), GroupBoxRestaure);
  ButtonRestore->setObjectName("ButtonRestore");
  ButtonRestore->setEnabled(false);
  auto* restoreRow = new QHBoxLayout;
  restoreRow->addStretch();
  restoreRow->addWidget(ButtonRestore);
  info->addRow(restoreRow);
  right->addWidget(GroupBoxRestaure);

  GbPathRestore = new QGroupBox(QStringLiteral("Emplacement de restauration"), Fond);
  GbPathRestore->setObjectName("GbPathRestore");
  auto* path = new QHBoxLayout(GbPathRestore);
  Lb_Path = NewValueLabel(GbPathRestore, "Lb_Path");
  path->addWidget(Lb_Path, 1);
  BtchangePath = new QPushButton(QStringLiteral("..."), GbPathRestore);
  BtchangePath->setObjectName("BtchangePath");
  BtchangePath->setFixedWidth(48);
  path->addWidget(BtchangePath);
  right->addWidget(GbPathRestore);
  columns->addLayout(right, 1);

  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  // Enter runs the search once.
  connect(Edit_Search, &QLineEdit::returnPressed, this, [this] { FPresenter.SearchFiles(S(Edit_Search->text())); });
  connect(ButtonSearch, &QPushButton::clicked, this, [this] { FPresenter.SearchFiles(S(Edit_Search->text())); });
  // Row is -1 when the list loses its current row, and there is no file to look up then. A valid
  // Row is also the index in St.FilesFound, because StateChanged adds the rows in that order.
  connect(ListBoxFilesFound, &QListWidget::currentRowChanged, this, [this](int Row) {
    if (!FShowing && Row >= 0) FPresenter.ListFileVersions(Row);
  });
  connect(ListBoxVersion, &QListWidget::currentRowChanged, this, [this](int Row) {
    if (!FShowing && Row >= 0) FPresenter.ListBoxVersionItemClick(Row);
  });
  // currentRowChanged stays silent when the clicked row is already the current one, and
  // clearSelection() in StateChanged removes the highlight without changing the current row. This
  // connection lets such a click choose the version again. A click that does move the current row
  // can reach the presenter through both signals, with the same row.
  connect(ListBoxVersion, &QListWidget::itemClicked, this, [this](QListWidgetItem* Item) {
    if (!FShowing && Item) FPresenter.ListBoxVersionItemClick(ListBoxVersion->row(Item));
  });
  connect(BtchangePath, &QPushButton::clicked, this, [this] { FPresenter.BtchangePathClick(); });
  connect(ButtonRestore, &QPushButton::clicked, this, [this] { FPresenter.ButtonRestoreClick(); });
}

// FShowing has to cover the drawing from start to end, because clear() and setCurrentRow() emit
// their signals inside the call; unguarded, they could ask for versions while the screen is half
// drawn. An early return added here would leave the flag set and mute the lists.
void TFormRestoreFile::StateChanged(const TRestoreFileState& St) {
  FShowing = true;
  Edit_Search->setPlaceholderText(Q(St.SearchPrompt));
  // The list is refilled only for a new revision, so a state that merely moves the progress from
  // 40 to 41 keeps the scroll position. FFilesRevision starts at -1, so a first revision of 0
  // already counts as new.
  if (St.FilesFoundRevision != FFilesRevision) {
    FFilesRevision = St.FilesFoundRevision;
    ListBoxFilesFound->clear();
    for (const TFoundFile& f : St.FilesFound) ListBoxFilesFound->addItem(Q(f.Display));
  }
  // Comes after the refill, so the index is checked against the new rows. With 3 rows, 2 is made
  // current, while -1 or 3 leaves the current row as it is.
  if (St.FileSelected >= 0 && St.FileSelected < ListBoxFilesFound->count())
    ListBoxFilesFound->setCurrentRow(St.FileSelected);
  if (St.VersionsRevision != FVersionsRevision) {
    FVersionsRevision = St.VersionsRevision;
    ListBoxVersion->clear();
    for (const TFileVersionItem& v : St.Versions) ListBoxVersion->addItem(Q(v.Text));
  }
  // Unlike the file list, an index out of range here removes the highlight, so no version looks
  // chosen.
  if (St.VersionSelected >= 0 && St.VersionSelected < ListBoxVersion->count())
    ListBoxVersion->setCurrentRow(St.VersionSelected);
  else
    ListBoxVersion->clearSelection();
  labelNoFound->setVisible(St.LabelNoFoundVisible);
  labelWait->setVisible(St.LabelWaitVisible);
  labelWait->setText(Q(St.LabelWait));
  LbNomFichier->setText(Q(St.LbNomFichier));
  LbSAuvegarde->setText(Q(St.LbSAuvegarde));
  LbDateCreate->setText(Q(St.LbDateCreate));
  LbLastAcces->setText(Q(St.LbLastAcces));
  LbTaille->setText(Q(St.LbTaille));
  ProgressBarRestore->setValue(St.Progress);
  ButtonRestore->setEnabled(St.ButtonRestoreEnabled);
  ButtonPrior->setEnabled(St.ButtonPriorEnabled);
  // Disabling Fond also disables the widgets inside it, so ButtonRestore reacts only when both its
  // own flag and this one are true.
  Fond->setEnabled(St.FondEnabled);
  Lb_Path->setText(Q(St.LbPath));
  FShowing = false;
}
