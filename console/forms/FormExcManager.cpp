/*
 * Draws the exclusion editor and the extension picker as two non-modal dialogs, and runs the file
 * dialog the editor uses. A widget's signal calls the presenter, and the state that comes back
 * through StateChanged is drawn over the widgets. Drawing makes the widgets emit the same signals
 * as the user does, so each window holds FShowing true meanwhile and its change handlers stay
 * silent. The presenters are held by reference and must outlive the windows.
 */
#include "FormExcManager.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "QtFrench.h"
#include "QtSeams.h"

// Blocks in the dialog's own event loop until it is answered. Files is emptied before that, so a
// cancel returns false with an empty list and not the caller's old entries.
bool TQtFilePicker::PickFiles(const std::string& Title, const std::string& Folder, std::vector<std::string>& Files) {
  QFileDialog dialog(FParent, Q(Title), Q(Folder));
  MakeFileDialogFrench(dialog);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  // The account is asked for at each call, so a change takes effect at the next dialog. An unset
  // callback counts as no account, since calling an empty std::function throws.
  ListAsAccount(dialog, FListingAccount ? FListingAccount() : std::nullopt);
  Files.clear();
  if (dialog.exec() != QDialog::Accepted) return false;
  for (const QString& f : dialog.selectedFiles()) Files.push_back(S(f));
  return true;
}

namespace {

QIcon PictureOf(const QStyle* Style, TExcKind Kind) {
  switch (Kind) {
    case TExcKind::Extension: return Style->standardIcon(QStyle::SP_FileDialogInfoView);
    case TExcKind::SubFolder: return Style->standardIcon(QStyle::SP_DirIcon);
    case TExcKind::File: break;
  }
  return Style->standardIcon(QStyle::SP_FileIcon);
}

}  // namespace

TFormExcManager::TFormExcManager(TExcManagerPresenter& Presenter, QWidget* Parent)
    : QDialog(Parent), FPresenter(Presenter) {
  setObjectName("FormExcManager");
  setWindowTitle(Q(std::string(kExcManagerCaption)));
  setModal(false);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  resize(520, 420);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 12, 16, 12);
  lbPath = new QLabel(this);
  lbPath->setObjectName("lbPath");
  lbPath->setTextFormat(Qt::PlainText);
  QFont bold = lbPath->font();
  bold.setBold(true);
  lbPath->setFont(bold);
  root->addWidget(lbPath);

  auto* body = new QHBoxLayout;
  grpList = new QGroupBox(QStringLiteral("Filtres"), this);
  grpList->setObjectName("grpList");
  auto* list = new QVBoxLayout(grpList);
  ListBoxExculde = new QListWidget(grpList);
  ListBoxExculde->setObjectName("ListBoxExculde");
  ListBoxExculde->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBoxExculde->setIconSize(QSize(16, 16));
  // Focus on opening would make a first item current, which reads as chosen.
  ListBoxExculde->setFocusPolicy(Qt::ClickFocus);
  list->addWidget(ListBoxExculde);
  body->addWidget(grpList, 1);

  auto* buttons = new QVBoxLayout;
  btnAdd = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder), QStringLiteral("Ajouter"), this);
  btnAdd->setObjectName("btnAdd");
  btnDelete = new QPushButton(style()->standardIcon(QStyle::SP_TrashIcon), QStringLiteral("Supprimer"), this);
  btnDelete->setObjectName("btnDelete");
  btnedit = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("Modifier"), this);
  btnedit->setObjectName("btnedit");
  for (QPushButton* b : {btnAdd, btnDelete, btnedit}) {
    b->setMinimumWidth(120);
    buttons->addWidget(b);
  }
  buttons->addStretch();
  body->addLayout(buttons);
  root->addLayout(body, 1);

  pmAdd = new QMenu(this);
  pmAdd->setObjectName("pmAdd");
  MenuItemExt = pmAdd->addAction(style()->standardIcon(QStyle::SP_FileDialogInfoView), QStringLiteral("Extension(s)"));
  MenuItemFolder = pmAdd->addAction(style()->standardIcon(QStyle::SP_DirIcon), QStringLiteral("Dossier(s)"));
  MenuItemFile = pmAdd->addAction(style()->standardIcon(QStyle::SP_FileIcon), QStringLiteral("Fichier(s)"));

  connect(btnAdd, &QPushButton::clicked, this, [this] { pmAdd->popup(QCursor::pos()); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { FPresenter.btnDeleteClick(); });
  connect(btnedit, &QPushButton::clicked, this, [this] { FPresenter.btneditClick(); });
  connect(MenuItemExt, &QAction::triggered, this, [this] { FPresenter.MenuItemExtClick(); });
  connect(MenuItemFolder, &QAction::triggered, this, [this] { FPresenter.MenuItemFolderClick(); });
  connect(MenuItemFile, &QAction::triggered, this, [this] { FPresenter.MenuItemFileClick(); });
  // Rows are reported in ascending order and match State.Items, because StateChanged adds the
  // items in that order. With rows 0 and 2 chosen the presenter gets {0, 2}, plus the current row,
  // which is -1 when there is none.
  connect(ListBoxExculde, &QListWidget::itemSelectionChanged, this, [this] {
    if (FShowing) return;
    std::vector<int> selected;
    for (int i = 0; i < ListBoxExculde->count(); ++i)
      if (ListBoxExculde->item(i)->isSelected()) selected.push_back(i);
    FPresenter.SelectionChanged(selected, ListBoxExculde->currentRow());
  });
}

void TFormExcManager::StateChanged(const TExcState& State) {
  FShowing = true;
  lbPath->setText(Q(State.Path));
  lbPath->setVisible(!State.Path.empty());
  ListBoxExculde->clear();
  for (const TExcItem& s : State.Items) {
    auto* item = new QListWidgetItem(PictureOf(style(), s.Kind), Q(s.Title), ListBoxExculde);
    item->setSizeHint(QSize(0, 22));
    item->setSelected(s.Selected);
  }
  // NoUpdate moves the current row without touching the selection just restored; a plain
  // setCurrentRow would select that row alone. -1 leaves no row current.
  ListBoxExculde->setCurrentRow(State.Current, QItemSelectionModel::NoUpdate);
  MenuItemFolder->setVisible(State.FolderMenusEnabled);
  MenuItemFile->setVisible(State.FolderMenusEnabled);
  btnedit->setEnabled(State.EditEnabled);
  FShowing = false;
}

// The window is hidden first and the presenter told after, so whatever FormClose sets off finds
// the editor already closed.
void TFormExcManager::done(int Result) {
  QDialog::done(Result);
  FPresenter.FormClose();
}

TFormPopupExt::TFormPopupExt(TPopupExtPresenter& Presenter, QWidget* Parent) : QDialog(Parent), FPresenter(Presenter) {
  setObjectName("FormPopupExt");
  setWindowTitle(Q(std::string(kPopupExtCaption)));
  setModal(false);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 12, 16, 12);
  root->setSpacing(10);
  lbInfo = new QLabel(Q(std::string(kPopupExtInfo1) + "\n" + std::string(kPopupExtInfo2)), this);
  lbInfo->setObjectName("lbInfo");
  lbInfo->setTextFormat(Qt::PlainText);
  root->addWidget(lbInfo);
  auto* row = new QHBoxLayout;
  ComboEdit1 = new QComboBox(this);
  ComboEdit1->setObjectName("ComboEdit1");
  ComboEdit1->setEditable(true);
  // With the default policy Enter would add the typed text to the list, and the item count that
  // StateChanged compares with State.Known would be off.
  ComboEdit1->setInsertPolicy(QComboBox::NoInsert);
  ComboEdit1->setMaxVisibleItems(15);
  row->addWidget(ComboEdit1, 1);
  OK = new QPushButton(QStringLiteral("OK"), this);
  OK->setObjectName("OK");
  // As an auto-default button it would also answer Enter in the dialog, on top of returnPressed
  // below, and OKClick could run twice.
  OK->setAutoDefault(false);
  row->addWidget(OK);
  root->addLayout(row);
  setFixedSize(sizeHint().expandedTo(QSize(560, 0)));

  connect(OK, &QPushButton::clicked, this, [this] { FPresenter.OKClick(); });
  connect(ComboEdit1, &QComboBox::editTextChanged, this, [this](const QString& Text) {
    if (!FShowing) FPresenter.TextChanged(S(Text));
  });
  connect(ComboEdit1->lineEdit(), &QLineEdit::returnPressed, this, [this] { FPresenter.OKClick(); });
}

void TFormPopupExt::StateChanged(const TPopupExtState& State) {
  FShowing = true;
  // The refill is skipped while the counts agree, so a keystroke does not rebuild the list.
  // Clearing and adding items changes the edit text too, which is why the text is set afterwards.
  if (ComboEdit1->count() != static_cast<int>(State.Known.size())) {
    ComboEdit1->clear();
    for (const std::string& e : State.Known) ComboEdit1->addItem(Q(e));
  }
  // Setting an equal text again would throw the cursor to the end while the user types in the
  // middle.
  if (ComboEdit1->currentText() != Q(State.Text)) ComboEdit1->setEditText(Q(State.Text));
  FShowing = false;
  // Only a change of visibility acts here: a state that arrives while the window is open neither
  // raises it nor takes the focus again.
  if (State.Visible && !isVisible()) {
    show();
    raise();
    ComboEdit1->setFocus();
  } else if (!State.Visible && isVisible()) {
    hide();
  }
}

void TFormPopupExt::closeEvent(QCloseEvent* Event) {
  FPresenter.Close();
  QDialog::closeEvent(Event);
}
