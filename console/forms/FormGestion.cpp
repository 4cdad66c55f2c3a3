/*
 * Builds the main menu once in code, then redraws it from the presenter's state. Clicks go
 * straight from the buttons to the presenter, while the mouse entering or leaving a control passes
 * through eventFilter, which looks up the control's hint in FHints. NewTile fills FHints and
 * TileShadows as it makes the tiles, and StateChanged later walks those shadows and finds each
 * veil by its object name. StateChanged touches nearly every widget, so it may run only once the
 * constructor has made them all.
 */
#include "FormGestion.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Pictures.h"
#include "QtSeams.h"
#include "ScreenHeader.h"

namespace {

// The terms of use on the maker's site.
constexpr const char* kCguAddress = "https://www.merovan-solutions.fr/conditions-generales-utilisation";

// Keeps the low 24 bits and pads them to six hex digits for a style sheet: 0x008000 gives
// "#008000". Without the padding it would be "#8000", which is not a colour.
QString Colour(TLampColour C) {
  return QStringLiteral("#%1").arg(static_cast<unsigned>(C) & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
}

}  // namespace

// The order matters in two places: ListBoxMain must exist before NewTile, which parents the tiles
// to it, and the first StateChanged comes last, when all the widgets are there.
TFormGestion::TFormGestion(TGestionPresenter& Presenter, QWidget* Parent) : QWidget(Parent), FPresenter(Presenter) {
  setObjectName("LayoutFondGestion");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  root->setSpacing(12);

  // Header: the logo, the hint line, then the settings and exit buttons on the right.
  auto* header = new QHBoxLayout;
  ImgULVO = NewLogoLabel(this);
  // A label has no signal for the mouse entering it, so the filter catches the event. The logo
  // gets no entry in FHints because eventFilter sends it to LogoEnter instead.
  ImgULVO->installEventFilter(this);
  header->addWidget(ImgULVO);
  header->addSpacing(24);
  LabelHint = new QLabel(this);
  LabelHint->setObjectName("LabelHint");
  {
    QFont f = LabelHint->font();
    f.setPointSize(15);
    LabelHint->setFont(f);
  }
  // The stretch gives the hint line all the spare width, which keeps the two buttons at the right
  // edge whatever the hint's length.
  header->addWidget(LabelHint, 1);
  ButtonParametrage = new QToolButton(this);
  ButtonParametrage->setObjectName("ButtonParametrage");
  ButtonParametrage->setText(QStringLiteral("Paramétrages"));
  ButtonParametrage->setIcon(ThemePicture("preferences-system", "preferences-system.png"));
  ButtonParametrage->setIconSize(QSize(24, 24));
  ButtonParametrage->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The widget's address is the key under which eventFilter finds the text; a control needs both
  // this entry and the installed filter for its hint to appear.
  FHints[ButtonParametrage] = "Paramétrages utilisateurs";
  ButtonParametrage->installEventFilter(this);
  header->addWidget(ButtonParametrage);
  ButtonExit = new QToolButton(this);
  ButtonExit->setObjectName("ButtonExit");
  ButtonExit->setText(QStringLiteral("Quitter"));
  ButtonExit->setIcon(ThemePicture("application-exit", "application-exit.png"));
  ButtonExit->setIconSize(QSize(24, 24));
  ButtonExit->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  FHints[ButtonExit] = "Quitter le logiciel Ulvo";
  ButtonExit->installEventFilter(this);
  header->addWidget(ButtonExit);
  root->addLayout(header);

  LabelWarning = new QLabel(Q(std::string(kWarningConnexion)), this);
  LabelWarning->setObjectName("LabelWarning");
  LabelWarning->setStyleSheet("color: #B22222; font-weight: bold;");  // fire brick
  LabelWarning->setAlignment(Qt::AlignCenter);
  root->addWidget(LabelWarning);

  // The six tiles, three to a row.
  ListBoxMain = new QWidget(this);
  ListBoxMain->setObjectName("ListBoxMain");
  auto* tiles = new QGridLayout(ListBoxMain);
  tiles->setContentsMargins(8, 8, 8, 8);
  tiles->setSpacing(16);
  GestionDossier = NewTile("GestionDossier", {"folder", "folder.png"}, "Gestion des répertoires ",
                           "Vous pouvez lister et gérer les répertoires dont vous avez programmé la sauvegarde. ",
                           "Gérer les répertoires à sauvegarder");
  GestionScheduler = NewTile("GestionScheduler", {"x-office-calendar", "office-calendar.png"}, "Calendrier",
                             "Réglage des heures et jours du lancement des sauvegardes sur le serveur Ulvo.",
                             "Gérer les jours et heure de sauvegarde");
  GestionSauvegarde = NewTile("GestionSauvegarde", {"document-save", "svn-commit.png"}, "Sauvegarde",
                              "Lancer la sauvegarde immédiatement.",
                              "Lancer une sauvegarde immédiate");
  GestionRestoreFull = NewTile("GestionRestoreFull", {"document-revert", "svn-update.png"}, "Restauration globale",
                               "Restaurer les fichiers de votre sauvegarde à l'endroit que vous avez défini.",
                               "Restaurer une sauvegarde complète");
  GestionRestoreDir = NewTile("GestionRestoreDir", {"folder-documents", "folder-documents.png"},
                              "Restauration de dossiers",
                              "Rechercher et restaurer des dossiers et leurs différentes versions.", "Restaurer des dossiers");
  GestionRestoreFile = NewTile("GestionRestoreFile", {"text-x-generic", "text-x-generic.png"},
                               "Restauration de fichiers",
                               "Rechercher et restaurer des fichiers et leurs différentes versions.", "Restaurer des fichiers");
  const QPushButton* order[] = {GestionDossier, GestionScheduler, GestionSauvegarde,
                                GestionRestoreFull, GestionRestoreDir, GestionRestoreFile};
  // Row and column come from the index: i = 4, GestionRestoreDir, goes to row 4 / 3 = 1 and column
  // 4 % 3 = 1, the middle of the second row. The cast is needed because the array holds pointers
  // to const and the layout takes a plain one.
  for (int i = 0; i < 6; ++i) tiles->addWidget(const_cast<QPushButton*>(order[i]), i / 3, i % 3);
  auto* tileRow = new QHBoxLayout;
  // Equal stretches on both sides, and above and below, keep the block of fixed-size tiles in the
  // centre when the window grows.
  tileRow->addStretch();
  tileRow->addWidget(ListBoxMain);
  tileRow->addStretch();
  root->addStretch();
  root->addLayout(tileRow);
  root->addStretch();

  // The status line: lamp, text, and the service's progress while it backs up.
  LayoutSave = new QWidget(this);
  LayoutSave->setObjectName("LayoutSave");
  auto* save = new QHBoxLayout(LayoutSave);
  save->setContentsMargins(0, 0, 0, 0);
  voyantSave = new QLabel(LayoutSave);
  voyantSave->setObjectName("voyantSave");
  voyantSave->setFixedSize(17, 17);
  save->addWidget(voyantSave, 0, Qt::AlignVCenter);
  LabelSave = new QLabel(LayoutSave);
  LabelSave->setObjectName("LabelSave");
  save->addWidget(LabelSave);
  LayoutDetailsSave = new QWidget(LayoutSave);
  LayoutDetailsSave->setObjectName("LayoutDetailsSave");
  auto* details = new QHBoxLayout(LayoutDetailsSave);
  details->setContentsMargins(12, 0, 0, 0);
  LabelDetailSave = new QLabel(LayoutDetailsSave);
  LabelDetailSave->setObjectName("LabelDetailSave");
  {
    QFont f = LabelDetailSave->font();
    f.setPointSize(12);
    LabelDetailSave->setFont(f);
  }
  details->addWidget(LabelDetailSave);
  pbDetailsSavePercent = new QProgressBar(LayoutDetailsSave);
  pbDetailsSavePercent->setObjectName("pbDetailsSavePercent");
  pbDetailsSavePercent->setRange(0, 1000);  // tenths of a percent
  pbDetailsSavePercent->setTextVisible(false);
  pbDetailsSavePercent->setFixedWidth(220);
  details->addWidget(pbDetailsSavePercent);
  lbPercentSave = new QLabel(LayoutDetailsSave);
  lbPercentSave->setObjectName("lbPercentSave");
  details->addWidget(lbPercentSave);
  save->addWidget(LayoutDetailsSave);
  save->addStretch();

  auto* footer = new QHBoxLayout;
  ButtonCGU = new QPushButton(QStringLiteral("Conditions générales d'utilisation"), this);
  ButtonCGU->setObjectName("ButtonCGU");
  ButtonCGU->setFlat(true);
  ButtonCGU->setCursor(Qt::PointingHandCursor);
  footer->addWidget(ButtonCGU);
  footer->addSpacing(24);
  footer->addWidget(LayoutSave, 1);
  root->addLayout(footer);

  connect(GestionDossier, &QPushButton::clicked, this, [this] { FPresenter.GestionDossierClick(); });
  connect(GestionScheduler, &QPushButton::clicked, this, [this] { FPresenter.GestionSchedulerClick(); });
  connect(GestionSauvegarde, &QPushButton::clicked, this, [this] {
    // The keyboard is asked at the moment of the click. With Ctrl held the presenter gets true,
    // the same call as the main window's menu action for running the backup in this window.
    FPresenter.GestionSauvegardeClick(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
  });
  // The three restore tiles share one presenter method; the screen passed tells them apart.
  connect(GestionRestoreFull, &QPushButton::clicked, this,
          [this] { FPresenter.GestionRestoreClick(TConsoleScreen::RestoreFull); });
  connect(GestionRestoreDir, &QPushButton::clicked, this,
          [this] { FPresenter.GestionRestoreClick(TConsoleScreen::RestoreDir); });
  connect(GestionRestoreFile, &QPushButton::clicked, this,
          [this] { FPresenter.GestionRestoreClick(TConsoleScreen::RestoreFile); });
  connect(ButtonParametrage, &QToolButton::clicked, this, [this] { FPresenter.ButtonParametrageClick(); });
  connect(ButtonExit, &QToolButton::clicked, this, [this] { FPresenter.ButtonExitClick(); });
  connect(ButtonCGU, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kCguAddress))); });

  // The owner sets the presenter's change callback only after this constructor returns, so the
  // first state has to be fetched here or the screen would show bare defaults.
  StateChanged(FPresenter.State());
}

// Makes one tile: a fixed-size button with its labels, a shadow and a veil, the last two left off
// until StateChanged sets them. It also records the hint and the shadow and installs the event
// filter. The object name of the veil is what StateChanged searches for, so the two must stay the
// same.
QPushButton* TFormGestion::NewTile(const char* Name, TTilePicture Picture, const char* Title, const char* Subtitle,
                                   const char* Hint) {
  auto* tile = new QPushButton(ListBoxMain);
  tile->setObjectName(Name);
  tile->setFixedSize(240, 170);
  tile->setCursor(Qt::PointingHandCursor);
  auto* box = new QVBoxLayout(tile);
  box->setContentsMargins(14, 14, 14, 14);
  box->setSpacing(8);
  // The picture with the title beside it, the subtitle below.
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  auto* picture = new QLabel(tile);
  picture->setObjectName("TilePicture");
  // The label keeps its full size even if the theme only has a smaller picture, so the titles line
  // up from tile to tile.
  picture->setFixedSize(kTilePictureSize, kTilePictureSize);
  picture->setPixmap(ThemePicture(Picture.ThemeName, Picture.Bundled).pixmap(kTilePictureSize, kTilePictureSize));
  top->addWidget(picture, 0, Qt::AlignTop);
  // Some of the titles and subtitles end in a space, which trimmed() takes off.
  auto* title = new QLabel(QString::fromUtf8(Title).trimmed(), tile);
  QFont f = title->font();
  f.setPointSize(13);
  f.setBold(true);
  title->setFont(f);
  title->setWordWrap(true);
  top->addWidget(title, 1, Qt::AlignVCenter);
  auto* subtitle = new QLabel(QString::fromUtf8(Subtitle).trimmed(), tile);
  subtitle->setWordWrap(true);
  subtitle->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // The labels let the mouse through to the button beneath, so the whole tile acts as one target.
  for (QLabel* l : {picture, title, subtitle}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  box->addLayout(top);
  box->addWidget(subtitle, 1);
  // The tile's shadow (a widget has one effect: the fading of a tile without a connection is a
  // veil over it, not an opacity effect).
  auto* shadow = new QGraphicsDropShadowEffect(tile);
  shadow->setObjectName("ShadowEffect1");
  shadow->setColor(QColor(0, 0, 0, 153));            // black at 0.6
  shadow->setOffset(3 * 0.7071, 3 * 0.7071);         // 3 pixels towards the bottom right
  shadow->setBlurRadius(10);
  shadow->setEnabled(false);
  // The tile takes ownership of the effect; TileShadows holds plain pointers that are valid only
  // as long as the tiles are.
  tile->setGraphicsEffect(shadow);
  TileShadows.push_back(shadow);
  auto* veil = new QWidget(tile);
  veil->setObjectName("TileVeil");
  // The veil is in no layout, so nothing resizes it later. This works because setFixedSize has
  // already given the tile its final 240 by 170.
  veil->setGeometry(tile->rect());
  veil->setAttribute(Qt::WA_TransparentForMouseEvents);
  const QColor back = palette().color(QPalette::Window);
  // The window's own colour at alpha 128 of 255, about half, makes the tile seem to fade into the
  // background.
  veil->setStyleSheet(QStringLiteral("background-color: rgba(%1, %2, %3, 128);").arg(back.red()).arg(back.green()).arg(back.blue()));
  veil->hide();
  FHints[tile] = Hint;
  tile->installEventFilter(this);
  return tile;
}

// Only observes: each event goes on to the base class and the control still handles it. The logo
// is tested by address and the others by their entry in FHints, on leaving as on entering, so each
// hint shown is also taken away.
bool TFormGestion::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::Enter) {
    if (Watched == ImgULVO) FPresenter.LogoEnter();
    else if (const auto it = FHints.find(Watched); it != FHints.end()) FPresenter.ControlEnter(it->second);
  } else if (Event->type() == QEvent::Leave && (Watched == ImgULVO || FHints.count(Watched))) {
    FPresenter.ControlLeave();
  }
  return QWidget::eventFilter(Watched, Event);
}

void TFormGestion::StateChanged(const TGestionState& S) {
  // The tiles that need the server fade without a working connection; they stay clickable.
  for (QPushButton* tile : {GestionSauvegarde, GestionRestoreFull, GestionRestoreDir, GestionRestoreFile}) {
    // Never null for these four, since NewTile gives each tile its veil as a direct child.
    QWidget* veil = tile->findChild<QWidget*>(QStringLiteral("TileVeil"), Qt::FindDirectChildrenOnly);
    veil->setVisible(S.TilesDimmed);
    veil->raise();
  }
  for (QGraphicsDropShadowEffect* shadow : TileShadows) shadow->setEnabled(S.ShadowEffect);
  LabelWarning->setVisible(S.WarningVisible);
  GestionSauvegarde->setEnabled(S.SauvegardeEnabled);
  LabelHint->setText(Q(S.Hint));
  // Hidden status parts keep their room, so the footer does not jump.
  auto keep = [](QWidget* W, bool Visible) {
    // Only the two parts passed to keep() hold their place. LabelSave and LayoutDetailsSave are
    // hidden plainly below and give their room back inside LayoutSave.
    QSizePolicy p = W->sizePolicy();
    p.setRetainSizeWhenHidden(true);
    W->setSizePolicy(p);
    W->setVisible(Visible);
  };
  keep(LayoutSave, S.LayoutSaveVisible);
  keep(voyantSave, S.LampVisible);
  // A radius of 8 on the 17-pixel square makes a round lamp. The single arg() replaces both %1
  // marks, so border and fill have the same colour.
  voyantSave->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %1; border-radius: 8px;").arg(Colour(S.Lamp)));
  LabelSave->setVisible(S.LabelSaveVisible);
  LabelSave->setText(Q(S.LabelSave));
  LayoutDetailsSave->setVisible(S.DetailsVisible);
  LabelDetailSave->setText(Q(S.DetailSave));
  lbPercentSave->setText(Q(S.PercentText));
  // The bar counts in tenths, and adding 0.5 rounds to the nearest one: 45.67 becomes 456.7, then
  // 457.2, then 457. QProgressBar ignores a value outside its range of 0 to 1000 and keeps the one
  // before.
  pbDetailsSavePercent->setValue(static_cast<int>(S.Percent * 10 + 0.5));
}
