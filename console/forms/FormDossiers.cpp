/*
 * Builds the screen where the user manages the backed-up folders, and links it to its presenter in
 * both directions. Clicks, the Delete key and selection changes are forwarded to the presenter,
 * which decides what they do. The presenter's state comes back through StateChanged, which
 * rewrites the list, the buttons and the volume labels. FShowing marks that rewrite so that
 * selection signals it causes are not taken for the user's. The list rows carry their texts and
 * picture as item data, which a delegate paints on three lines.
 */
#include "FormDossiers.h"

#include <QAction>
#include <QCursor>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "QtSeams.h"
#include "ScreenHeader.h"

namespace {

// StateChanged stores the second and third lines under these roles and the delegate reads them
// back; the first line and the picture use Qt's own display and decoration roles.
constexpr int kSubtitleRole = Qt::UserRole + 1;
constexpr int kDescriptionRole = Qt::UserRole + 2;
// Used for both the row height and the line positions, which must agree or the third line would be
// cut.
constexpr int kLineGap = 3;

// An item of three lines beside its picture: the folder in bold, its exclusions, its size.
class TThreeLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex&) const override {
    // The 14 covers the 6 pixels that paint leaves free above and below, plus 2 spare. With a font
    // 16 high, a row is 3 * 19 + 14 = 71 pixels. The height depends on the font alone, not on the
    // item, as the list's uniform item sizes require.
    return {Option.rect.width(), 3 * (Option.fontMetrics.height() + kLineGap) + 14};
  }

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    // Works on a copy because initStyleOption fills in the item's text and icon, which must be
    // emptied before the style draws; otherwise they would appear beneath the ones painted here.
    QStyleOptionViewItem opt(Option);
    initStyleOption(&opt, Index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : nullptr;
    // The selection background only; the texts are drawn here.
    opt.text.clear();
    opt.icon = QIcon();
    // Without a widget there is no style to ask, and the row is painted without its background.
    if (style) style->drawControl(QStyle::CE_ItemViewItem, &opt, Painter, widget);

    const QRect r = Option.rect.adjusted(8, 6, -8, -6);
    const QIcon icon = Index.data(Qt::DecorationRole).value<QIcon>();
    const int iconSize = 32;
    // Every picture at the same size, even one the style only has smaller.
    QPixmap picture = icon.pixmap(QSize(iconSize, iconSize));
    if (!picture.isNull() && picture.width() < iconSize)
      picture = picture.scaled(iconSize, iconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    Painter->drawPixmap(QRect(r.left(), r.top() + (r.height() - iconSize) / 2, iconSize, iconSize), picture);
    // The texts start 44 pixels right of the picture's left edge: its 32 pixels and a gap of 12.
    const QRect text = r.adjusted(iconSize + 12, 0, 0, 0);
    const bool selected = Option.state & QStyle::State_Selected;
    const QPalette& pal = Option.palette;
    const int line = Option.fontMetrics.height() + kLineGap;

    // The view uses the same painter for its other rows, so the font and pen set below are put
    // back at the end.
    Painter->save();
    QFont bold = Option.font;
    bold.setBold(true);
    Painter->setFont(bold);
    Painter->setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // Bold text is wider, so it has to be measured with its own metrics to be shortened correctly.
    // Eliding in the middle keeps both the start of a path and its last folder readable.
    const QFontMetrics boldMetrics(bold);
    Painter->drawText(QRect(text.left(), text.top(), text.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                      boldMetrics.elidedText(Index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, text.width()));
    Painter->setFont(Option.font);
    // The fixed grey applies only to unselected rows; on the selection background the palette's
    // highlighted text colour keeps the line legible.
    const QColor dim = selected ? pal.color(QPalette::HighlightedText) : QColor(0x60, 0x60, 0x60);
    Painter->setPen(dim);
    Painter->drawText(QRect(text.left(), text.top() + line, text.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                      Option.fontMetrics.elidedText(Index.data(kSubtitleRole).toString(), Qt::ElideRight, text.width()));
    Painter->setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
    Painter->drawText(QRect(text.left(), text.top() + 2 * line, text.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                      Option.fontMetrics.elidedText(Index.data(kDescriptionRole).toString(), Qt::ElideRight, text.width()));
    Painter->restore();
  }
};

QIcon PictureOf(const QStyle* Style, TDossierPicture Picture) {
  // There is no default branch, so a compiler can warn when a new picture is added without a case.
  // Folder leaves the switch and gets the plain directory icon.
  switch (Picture) {
    case TDossierPicture::Cloud: return Style->standardIcon(QStyle::SP_DriveNetIcon);
    case TDossierPicture::Missing: return Style->standardIcon(QStyle::SP_MessageBoxWarning);
    case TDossierPicture::Folder: break;
  }
  return Style->standardIcon(QStyle::SP_DirIcon);
}

QPushButton* NewButton(QWidget* Parent, const char* Name, const QString& Text, QStyle::StandardPixmap Icon) {
  // Parent supplies the style for the icon and also owns the button, so the returned pointer must
  // not be deleted by the caller.
  auto* b = new QPushButton(Parent->style()->standardIcon(Icon), Text, Parent);
  b->setObjectName(Name);
  b->setMinimumHeight(34);
  b->setStyleSheet(QStringLiteral("text-align: left; padding-left: 10px;"));
  return b;
}

}  // namespace

TFormDossiers::TFormDossiers(TDossierPresenter& Presenter, QWidget* Parent) : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutFondDossiers");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  root->setSpacing(12);

  // Has to come before the connections below, which use ButtonPrior.
  AddScreenHeader(this, root, ButtonPrior, ImgULVO, QStringLiteral("Gestion des répertoires"), 16, false);

  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  GroupBoxChemins = new QGroupBox(QStringLiteral("Chemins des dossiers sauvegardés"), this);
  GroupBoxChemins->setObjectName("GroupBoxChemins");
  auto* list = new QVBoxLayout(GroupBoxChemins);
  ListBoxDirs = new QListWidget(GroupBoxChemins);
  ListBoxDirs->setObjectName("ListBoxDirs");
  // Several rows can be selected at once, which is why the presenter receives a list of rows
  // besides the current one.
  ListBoxDirs->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A view does not take ownership of its delegate; making the list its parent is what gets it
  // deleted.
  ListBoxDirs->setItemDelegate(new TThreeLineDelegate(ListBoxDirs));
  ListBoxDirs->setUniformItemSizes(true);
  ListBoxDirs->setSpacing(2);
  // Mouse events arrive at the viewport and key events at the list itself, so the filter is
  // installed on both and eventFilter tells them apart by the watched object.
  ListBoxDirs->viewport()->installEventFilter(this);
  ListBoxDirs->installEventFilter(this);
  list->addWidget(ListBoxDirs);
  body->addWidget(GroupBoxChemins, 1);

  auto* side = new QVBoxLayout;
  side->setSpacing(8);
  ButtonAjouterDir = NewButton(this, "ButtonAjouterDir", QStringLiteral("Ajouter des dossiers"), QStyle::SP_FileDialogNewFolder);
  ButtonSupprimerDir = NewButton(this, "ButtonSupprimerDir", Q(std::string(kEnleverCeDossier)), QStyle::SP_TrashIcon);
  ButtonAjouterCloud = NewButton(this, "ButtonAjouterCloud", Q(std::string(kAjouterAuCloud)), QStyle::SP_DriveNetIcon);
  btException = NewButton(this, "btException", Q(std::string(kElementsGenerauxAExclure)), QStyle::SP_FileDialogContentsView);
  btnRefresh = NewButton(this, "btnRefresh", QStringLiteral("Actualiser taille dossiers"), QStyle::SP_BrowserReload);
  for (QPushButton* b : {ButtonAjouterDir, ButtonSupprimerDir, ButtonAjouterCloud, btException, btnRefresh})
    side->addWidget(b);
  side->addSpacing(12);

  GroupBoxVolume = new QGroupBox(QStringLiteral("Volumes"), this);
  GroupBoxVolume->setObjectName("GroupBoxVolume");
  auto* volumes = new QFormLayout(GroupBoxVolume);
  volumes->setLabelAlignment(Qt::AlignLeft);
  LbTailleTotale = new QLabel(GroupBoxVolume);
  LbTailleTotale->setObjectName("LbTailleTotale");
  // Kept as a member, unlike the other row titles, because StateChanged hides it together with its
  // value.
  LbTailleCloudTitle = new QLabel(QStringLiteral("Volume dans le Cloud  :"), GroupBoxVolume);
  LbTailleCloud = new QLabel(GroupBoxVolume);
  LbTailleCloud->setObjectName("LbTailleCloud");
  LbVolToAlloue = new QLabel(GroupBoxVolume);
  LbVolToAlloue->setObjectName("LbVolToAlloue");
  lbNbFiles = new QLabel(GroupBoxVolume);
  lbNbFiles->setObjectName("lbNbFiles");
  for (QLabel* l : {LbTailleTotale, LbTailleCloud, LbVolToAlloue, lbNbFiles}) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  volumes->addRow(QStringLiteral("Volume à sauvegarder :"), LbTailleTotale);
  volumes->addRow(LbTailleCloudTitle, LbTailleCloud);
  volumes->addRow(QStringLiteral("Volume du support  :"), LbVolToAlloue);
  volumes->addRow(QStringLiteral("Total :"), lbNbFiles);
  ButtonHelpSize = new QToolButton(GroupBoxVolume);
  ButtonHelpSize->setObjectName("ButtonHelpSize");
  ButtonHelpSize->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
  ButtonHelpSize->setText(QStringLiteral("Aide"));
  ButtonHelpSize->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  volumes->addRow(ButtonHelpSize);
  side->addWidget(GroupBoxVolume);
  side->addStretch();
  // A layout cannot be given a fixed width, so the side column is wrapped in a widget. The list
  // has the stretch factor and takes whatever width remains.
  auto* sideBox = new QWidget(this);
  sideBox->setLayout(side);
  sideBox->setFixedWidth(300);
  body->addWidget(sideBox);
  root->addLayout(body, 1);

  // The menu is created once and stays hidden until eventFilter opens it; the texts of its first
  // two entries are replaced at each opening.
  pmDossier = new QMenu(this);
  pmDossier->setObjectName("pmDossier");
  MenuItemDel = pmDossier->addAction(style()->standardIcon(QStyle::SP_TrashIcon), QStringLiteral("Enlever dossier(s)"));
  MenuItemCloud = pmDossier->addAction(style()->standardIcon(QStyle::SP_DriveNetIcon), QStringLiteral("Ajouter au cloud"));
  MenuItemFilters =
      pmDossier->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QStringLiteral("Élément à exclure"));
  MenuItemExplore = pmDossier->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QStringLiteral("Explorer"));

  // Passing this as the context object ends the connections when the form is destroyed, so no
  // lambda can run on a deleted form.
  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  connect(ButtonAjouterDir, &QPushButton::clicked, this, [this] { FPresenter.ButtonAjouterDirClick(); });
  connect(ButtonSupprimerDir, &QPushButton::clicked, this, [this] { FPresenter.ButtonSupprimerDirClick(); });
  connect(ButtonAjouterCloud, &QPushButton::clicked, this, [this] { FPresenter.ButtonAjouterCloudClick(); });
  connect(btException, &QPushButton::clicked, this, [this] { FPresenter.btExceptionClick(); });
  connect(btnRefresh, &QPushButton::clicked, this, [this] { FPresenter.btnRefreshClick(); });
  connect(ButtonHelpSize, &QToolButton::clicked, this, [this] { FPresenter.ButtonHelpSizeClick(); });
  // The removal and cloud entries call the same presenter methods as the side buttons, so both
  // ways behave alike.
  connect(MenuItemDel, &QAction::triggered, this, [this] { FPresenter.ButtonSupprimerDirClick(); });
  connect(MenuItemCloud, &QAction::triggered, this, [this] { FPresenter.ButtonAjouterCloudClick(); });
  connect(MenuItemFilters, &QAction::triggered, this, [this] { FPresenter.MenuItemFiltersClick(); });
  connect(MenuItemExplore, &QAction::triggered, this, [this] { FPresenter.MenuItemExploreClick(); });
  connect(ListBoxDirs, &QListWidget::itemSelectionChanged, this, [this] {
    // StateChanged selects rows one by one, and each change can emit this signal. Without the
    // guard, the presenter would be told of half-applied selections while its own state is being
    // shown.
    if (FShowing) return;
    std::vector<int> selected;
    // Walking the rows gives the indexes in ascending order: with the first and third rows
    // selected, the presenter gets 0 and 2. The current row is -1 when there is none.
    for (int i = 0; i < ListBoxDirs->count(); ++i)
      if (ListBoxDirs->item(i)->isSelected()) selected.push_back(i);
    FPresenter.SelectionChanged(selected, ListBoxDirs->currentRow());
  });
}

bool TFormDossiers::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == ListBoxDirs->viewport() && Event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(Event);
    // The event was sent to the viewport, so its position is already in the coordinates that
    // indexAt expects.
    const QModelIndex index = ListBoxDirs->indexAt(mouse->position().toPoint());
    if (mouse->button() == Qt::LeftButton) {
      // A left click on the empty part of the list is reported as well, as row -1.
      FPresenter.ItemClicked(index.isValid() ? index.row() : -1);
    } else if (mouse->button() == Qt::RightButton && index.isValid() &&
               ListBoxDirs->item(index.row())->isSelected()) {
      // Reached only for a right click on a selected row; elsewhere no menu opens. The presenter
      // is asked for the texts just before the menu is shown.
      const auto [removal, cloud] = FPresenter.PopupTexts();
      MenuItemDel->setText(Q(removal));
      MenuItemCloud->setText(Q(cloud));
      // popup returns at once instead of waiting for a choice, which arrives later through the
      // triggered connections.
      pmDossier->popup(QCursor::pos());
    }
  } else if (Watched == ListBoxDirs && Event->type() == QEvent::KeyRelease &&
             static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Delete) {
    FPresenter.ButtonSupprimerDirClick();
    // The Delete key is consumed here. Mouse releases, by contrast, go on to the base class so
    // that the list still handles them.
    return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

void TFormDossiers::StateChanged(const TDossierState& State) {
  // Stays set until the whole state is shown. The two loops then drop rows from the end or append
  // empty ones until the counts match, so existing rows are reused: five rows for three items lose
  // the last two. takeItem gives up ownership, hence the explicit delete.
  FShowing = true;
  while (ListBoxDirs->count() > static_cast<int>(State.Items.size())) delete ListBoxDirs->takeItem(ListBoxDirs->count() - 1);
  while (ListBoxDirs->count() < static_cast<int>(State.Items.size())) ListBoxDirs->addItem(new QListWidgetItem);
  for (size_t i = 0; i < State.Items.size(); ++i) {
    const TDossierItem& s = State.Items[i];
    QListWidgetItem* item = ListBoxDirs->item(static_cast<int>(i));
    item->setText(Q(s.Title));
    item->setData(kSubtitleRole, Q(s.Subtitle));
    item->setData(kDescriptionRole, Q(s.Description));
    item->setIcon(PictureOf(style(), s.Picture));
    // The painted lines may be shortened, so the tooltip gives the title and exclusions in full;
    // without exclusions it is the title alone, with no empty second line.
    item->setToolTip(Q(s.Title + (s.Subtitle.empty() ? "" : "\n" + s.Subtitle)));
    item->setSelected(s.Selected);
  }
  // NoUpdate moves the current row without touching the selection; by default setCurrentRow would
  // also select that row and undo what the loop has just set.
  ListBoxDirs->setCurrentRow(State.Current, QItemSelectionModel::NoUpdate);
  ButtonSupprimerDir->setVisible(State.SupprimerVisible);
  ButtonSupprimerDir->setText(Q(State.SupprimerText));
  ButtonAjouterCloud->setVisible(State.CloudVisible);
  ButtonAjouterCloud->setText(Q(State.CloudText));
  btException->setText(Q(State.ExceptionText));
  // The title and its value are hidden together, so that no label is left without its figure.
  LbTailleCloudTitle->setVisible(State.CloudTotalVisible);
  LbTailleCloud->setVisible(State.CloudTotalVisible);
  LbTailleTotale->setText(Q(State.TailleTotale));
  LbTailleCloud->setText(Q(State.TailleCloud));
  LbVolToAlloue->setText(Q(State.VolToAlloue));
  lbNbFiles->setText(Q(State.NbFiles));
  // From here on, selection changes are the user's and reach the presenter again.
  FShowing = false;
}
