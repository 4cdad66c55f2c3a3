/*
 * Builds the connection settings screen in code and keeps it in step with its presenter. What the
 * user types, ticks or picks goes to FPresenter; the presenter answers through OnChanged with a
 * whole TParametrageState, and StateChanged writes it back into the controls. FShowing is up
 * during that writing, so that signals caused by the redraw are not taken for the user's. The
 * advanced part is a plain child of a clipping container: a position animation slides it, and the
 * event filter, not a layout, gives it its size.
 */
#include "FormParametrage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QShowEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>

#include "QtFrench.h"
#include "QtSeams.h"
#include "ScreenHeader.h"

namespace {
// The advanced part slides down from above its place.
constexpr int kSlideFrom = -273;

// A list read again each time it is opened: accounts and user folders come and go while the
// console runs.
class TFreshComboBox : public QComboBox {
 public:
  TFreshComboBox(std::function<void()> Refresh, QWidget* Parent) : QComboBox(Parent), FRefresh(std::move(Refresh)) {}
  // The refresh comes before the base call because the popup is laid out from the items present
  // when it opens.
  void showPopup() override {
    FRefresh();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> FRefresh;
};
}  // namespace

// Both references are kept and must stay valid while the screen uses them. The order below
// matters: the boxes get their heights once they all exist, the advanced part is measured after
// that, and the presenter's callbacks are set when StateChanged has all its controls to write to.
TFormParametrage::TFormParametrage(TParametragePresenter& Presenter, const bool& NoUiEffect, QWidget* Parent)
    : QWidget(Parent), FPresenter(Presenter), FNoUiEffect(NoUiEffect) {
  setObjectName("LayoutFondParametrage");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  AddScreenHeader(this, root, ButtonPrior, ImgULVO);
  root->addSpacing(16);
  // The boxes a little larger than the desktop's default: the screen has the window to itself.
  {
    // Child widgets inherit the font, so setting it on the screen reaches the boxes built below: a
    // 10-point default becomes 11.5.
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.15);
    setFont(f);
  }

  // ---- The connection ----
  auto* connection = new QGroupBox(QStringLiteral("Connexion"), this);
  connection->setObjectName("GroupBoxConnexion");
  auto* grid = new QGridLayout(connection);
  grid->setColumnStretch(1, 1);
  grid->setVerticalSpacing(16);
  grid->setContentsMargins(16, 20, 16, 16);
  grid->addWidget(new QLabel(QStringLiteral("Adresse du serveur : Port"), connection), 0, 0);
  auto* hostRow = new QHBoxLayout;
  EHost = new QLineEdit(connection);
  EHost->setObjectName("EHost");
  hostRow->addWidget(EHost, 1);
  hostRow->addWidget(new QLabel(QStringLiteral(":"), connection));
  EditPort = new QLineEdit(connection);
  EditPort->setObjectName("EditPort");
  EditPort->setFixedWidth(70);
  hostRow->addWidget(EditPort);
  grid->addLayout(hostRow, 0, 1, 1, 2);
  // textEdited fires for the user's typing but not for setText, so StateChanged can write the box
  // without an echo to the presenter, and no FShowing test is needed.
  connect(EHost, &QLineEdit::textEdited, this, [this](const QString& T) { FPresenter.BoxEdited(TParamBox::EHost, S(T)); });
  // Keystrokes are reported as they come, but this check waits for Return or the loss of focus, so
  // it runs on a finished address and not on a half-typed one.
  connect(EHost, &QLineEdit::editingFinished, this, [this] { FPresenter.EHostValidate(); });
  connect(EditPort, &QLineEdit::textEdited, this,
          [this](const QString& T) { FPresenter.BoxEdited(TParamBox::EditPort, S(T)); });
  Elogin = AddBox(grid, 1, QStringLiteral("Login"), "Elogin", TParamBox::Elogin, false);
  EPassword = AddBox(grid, 2, QStringLiteral("Mot de passe"), "EPassword", TParamBox::EPassword, true);
  ECertificat = AddBox(grid, 3, QStringLiteral("Certificat utilisateur"), "ECertificat", TParamBox::ECertificat, false);
  // AddBox has put the box in the grid across columns 1 and 2. It is taken out of that cell, which
  // leaves its parent and its signal as they are, and goes back in a row shared with the browse
  // button.
  grid->removeWidget(ECertificat);
  auto* certRow = new QHBoxLayout;
  certRow->addWidget(ECertificat, 1);
  ButtonDialogueCertif = new QToolButton(connection);
  ButtonDialogueCertif->setObjectName("ButtonDialogueCertif");
  ButtonDialogueCertif->setText(QStringLiteral("..."));
  certRow->addWidget(ButtonDialogueCertif);
  grid->addLayout(certRow, 3, 1, 1, 2);
  connect(ButtonDialogueCertif, &QToolButton::clicked, this, [this] { FPresenter.ButtonDialogueCertifClick(); });
  EPassCert = AddBox(grid, 4, QStringLiteral("Mot de passe du certificat"), "EPassCert", TParamBox::EPassCert, true);
  EKeyCom = AddBox(grid, 5, QStringLiteral("Clé de communication"), "EKeyCom", TParamBox::EKeyCom, true);
  EdKey = AddBox(grid, 6, QStringLiteral("Clé personnelle de cryptage"), "EdKey", TParamBox::EdKey, true);
  grid->addWidget(new QLabel(QStringLiteral("Utilisateur :"), connection), 7, 0);
  cbbUsers = new TFreshComboBox([this] { FPresenter.RefreshLists(); }, connection);
  cbbUsers->setObjectName("cbbUsers");
  grid->addWidget(cbbUsers, 7, 1, 1, 2);
  // activated comes from a pick by the user, even of the current row, and not from the
  // setCurrentIndex call in StateChanged.
  connect(cbbUsers, &QComboBox::activated, this, [this](int Index) { FPresenter.onChangedCbbUser(Index); });
  OptionsAvance = new QCheckBox(QStringLiteral("Options avancées"), connection);
  OptionsAvance->setObjectName("OptionsAvance");
  grid->addWidget(OptionsAvance, 8, 0);
  ButtonTests = new QPushButton(QStringLiteral("Tester les paramètres"), connection);
  ButtonTests->setObjectName("ButtonTests");
  ButtonTests->setDefault(true);
  grid->addWidget(ButtonTests, 8, 1, 1, 2, Qt::AlignRight);
  connect(ButtonTests, &QPushButton::clicked, this, [this] { FPresenter.ButtonTestsClick(TTestSender::ButtonTests); });

  // ---- The advanced part, in a container that clips its slide ----
  ClipAvance = new QWidget(this);
  ClipAvance->setObjectName("ClipAvance");
  LayoutAvance = new QWidget(ClipAvance);
  LayoutAvance->setObjectName("LayoutAvance");
  auto* advanced = new QVBoxLayout(LayoutAvance);
  advanced->setContentsMargins(0, 0, 0, 0);
  CheckBoxProxy = new QCheckBox(QStringLiteral("Utiliser un proxy"), LayoutAvance);
  CheckBoxProxy->setObjectName("CheckBoxProxy");
  advanced->addWidget(CheckBoxProxy);
  // clicked, not toggled: setChecked in StateChanged emits toggled but not clicked, so a redraw is
  // not reported as a tick by the user.
  connect(CheckBoxProxy, &QCheckBox::clicked, this, [this](bool On) { FPresenter.CheckBoxProxyChange(On); });
  GroupBoxProxy = new QGroupBox(QStringLiteral("Paramêtres Proxy"), LayoutAvance);
  GroupBoxProxy->setObjectName("GroupBoxProxy");
  auto* proxy = new QGridLayout(GroupBoxProxy);
  Pserver = AddBox(proxy, 0, QStringLiteral("Serveur :"), "Pserver", TParamBox::Pserver, false);
  PPort = AddBox(proxy, 1, QStringLiteral("Port :"), "PPort", TParamBox::PPort, false);
  PUser = AddBox(proxy, 2, QStringLiteral("User :"), "PUser", TParamBox::PUser, false);
  PPassword = AddBox(proxy, 3, QStringLiteral("Password :"), "PPassword", TParamBox::PPassword, true);
  advanced->addWidget(GroupBoxProxy);
  chkVss = new QCheckBox(QStringLiteral("Sauvegarder avec VSS"), LayoutAvance);
  chkVss->setObjectName("chkVss");
  advanced->addWidget(chkVss);
  connect(chkVss, &QCheckBox::clicked, this, [this](bool On) { FPresenter.chkVssClick(On); });
  GroupBoxSVCConfig = new QGroupBox(QStringLiteral("Configuration du service"), LayoutAvance);
  GroupBoxSVCConfig->setObjectName("GroupBoxSVCConfig");
  auto* svc = new QGridLayout(GroupBoxSVCConfig);
  svc->setColumnStretch(1, 1);
  svc->addWidget(new QLabel(QStringLiteral("User :"), GroupBoxSVCConfig), 0, 0);
  EditUserSVC = new TFreshComboBox([this] { FPresenter.RefreshLists(); }, GroupBoxSVCConfig);
  EditUserSVC->setObjectName("EditUserSVC");
  EditUserSVC->setEditable(true);
  svc->addWidget(EditUserSVC, 0, 1);
  // Unlike textEdited, editTextChanged also fires when the program changes the text, hence the
  // FShowing test. It covers both a typed account and one picked in the list.
  connect(EditUserSVC, &QComboBox::editTextChanged, this, [this](const QString& T) {
    if (!FShowing) FPresenter.ServiceUserEdited(S(T));
  });
  svc->addWidget(new QLabel(QStringLiteral("Password :"), GroupBoxSVCConfig), 1, 0);
  EditPasswordSVC = new QLineEdit(GroupBoxSVCConfig);
  EditPasswordSVC->setObjectName("EditPasswordSVC");
  EditPasswordSVC->setEchoMode(QLineEdit::Password);
  // QLineEdit has no signal for gaining the focus, so eventFilter watches for it.
  EditPasswordSVC->installEventFilter(this);
  svc->addWidget(EditPasswordSVC, 1, 1);
  connect(EditPasswordSVC, &QLineEdit::textEdited, this,
          [this](const QString& T) { FPresenter.ServicePasswordEdited(S(T)); });
  connect(EditPasswordSVC, &QLineEdit::returnPressed, this, [this] { FPresenter.ButtonValidSVCClick(); });
  ButtonValidSVC = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("      Enregistrer"),
                                   GroupBoxSVCConfig);
  ButtonValidSVC->setObjectName("ButtonValidSVC");
  svc->addWidget(ButtonValidSVC, 2, 1, Qt::AlignRight);
  connect(ButtonValidSVC, &QPushButton::clicked, this, [this] { FPresenter.ButtonValidSVCClick(); });
  advanced->addWidget(GroupBoxSVCConfig);
  // The byte length is passed along with the data, so the text needs no terminating zero.
  LabelWarning = new QLabel(QString::fromUtf8(kServiceWarning.data(), static_cast<qsizetype>(kServiceWarning.size())),
                            LayoutAvance);
  LabelWarning->setObjectName("LabelWarning");
  LabelWarning->setWordWrap(true);
  LabelWarning->setStyleSheet(QStringLiteral("color: #d00000; font-weight: bold;"));
  // Transparent rather than hidden, the label keeps its place in the layout, and a warning appears
  // without pushing anything. The label takes ownership of the effect.
  FWarningOpacity = new QGraphicsOpacityEffect(LabelWarning);
  FWarningOpacity->setOpacity(0);  // transparent at rest
  LabelWarning->setGraphicsEffect(FWarningOpacity);
  advanced->addWidget(LabelWarning);
  // Boxes of a comfortable height for the room the screen has.
  for (QWidget* box : findChildren<QLineEdit*>()) box->setMinimumHeight(30);
  // findChildren searches the whole tree below the screen, so these loops reach the boxes of both
  // columns, provided they run after the last box is made.
  for (QWidget* box : findChildren<QComboBox*>()) box->setMinimumHeight(30);
  for (QGridLayout* g : {proxy, svc}) {
    g->setVerticalSpacing(12);
    g->setContentsMargins(12, 16, 12, 12);
  }
  advanced->setSpacing(10);

  // The clipping container takes its column's width and the part's height; hidden, it keeps
  // its room, so that ticking the box moves nothing else.
  LayoutAvance->adjustSize();
  // ClipAvance has no layout and so no size hint of its own; this minimum is what reserves its
  // height. It is measured after the boxes got theirs, or it would come out too small.
  ClipAvance->setMinimumHeight(LayoutAvance->height());
  ClipAvance->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  {
    QSizePolicy keep = ClipAvance->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    ClipAvance->setSizePolicy(keep);
  }
  ClipAvance->installEventFilter(this);
  LayoutAvance->move(0, 0);
  LayoutAvance->hide();
  ClipAvance->hide();

  // The position is relative to ClipAvance, which cuts off what lies outside it: at y = -273 the
  // part is above its place, at 0 it is in it.
  FloatAnimationParamAvance = new QPropertyAnimation(LayoutAvance, "pos", this);
  FloatAnimationParamAvance->setStartValue(QPoint(0, kSlideFrom));
  FloatAnimationParamAvance->setEndValue(QPoint(0, 0));
  // finished comes when a slide reaches its end, not when stop() cuts it short, so a slide out
  // that is interrupted by a new tick does not hide the part.
  connect(FloatAnimationParamAvance, &QPropertyAnimation::finished, this, [this] {
    // The end of a slide out hides the part.
    if (FloatAnimationParamAvance->direction() == QAbstractAnimation::Backward) {
      LayoutAvance->hide();
      ClipAvance->hide();
    }
  });
  connect(OptionsAvance, &QCheckBox::toggled, this, [this](bool On) {
    if (FShowing) return;
    FPresenter.OptionsAvanceChange(On);
    // Stopped first, because start() does nothing on a running animation. From the stopped state a
    // forward run begins at the start value and a backward one at the end value, so a quick second
    // click restarts from a full position, not from where the part was. With effects off the slide
    // still runs, for 1 ms, and the finished handler hides the part in both cases.
    FloatAnimationParamAvance->stop();
    FloatAnimationParamAvance->setDuration(FNoUiEffect ? 1 : 400);
    // Shown before the slide in starts, or there would be nothing to see moving. On the way out
    // the hiding waits for the end.
    if (On) {
      ClipAvance->show();
      LayoutAvance->show();
    }
    FloatAnimationParamAvance->setDirection(On ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
    FloatAnimationParamAvance->start();
  });

  FWarningFade = new QSequentialAnimationGroup(this);
  // The group plays its members in turn: 3000 ms during which the opacity is left alone, then the
  // 1000 ms fade, 4 seconds in all.
  FWarningFade->addPause(3000);
  auto* fade = new QPropertyAnimation(FWarningOpacity, "opacity", FWarningFade);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  fade->setDuration(1000);
  FWarningFade->addAnimation(fade);

  // Two columns sharing the window's width: the connection, and the advanced part's room.
  auto* columns = new QHBoxLayout;
  columns->setSpacing(32);
  // Equal stretch gives each column half the width, and since ClipAvance keeps its room when
  // hidden, the connection box does not widen when the options are closed.
  columns->addWidget(connection, 1, Qt::AlignTop);
  columns->addWidget(ClipAvance, 1, Qt::AlignTop);
  root->addLayout(columns);
  root->addStretch(1);

  connect(ButtonPrior, &QPushButton::clicked, this, [this] { FPresenter.ButtonPriorClick(); });
  FPresenter.OnChanged = [this](const TParametrageState& State) { StateChanged(State); };
  FPresenter.OnWarning = [this] { ShowWarning(); };
  // A picker set beforehand is kept. This one returns false on a cancel and leaves Chosen
  // untouched.
  if (!FPresenter.PickFile) {
    FPresenter.PickFile = [this](const std::string& Title, const std::string& Filter, const std::string& Initial,
                                 std::string& Chosen) {
      // In the chosen file's folder, the file preselected.
      QFileDialog dialog(this, Q(Title), Q(Initial), Q(Filter));
      MakeFileDialogFrench(dialog);
      dialog.setFileMode(QFileDialog::ExistingFile);
      if (!Initial.empty()) dialog.selectFile(Q(Initial));
      if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
      Chosen = S(dialog.selectedFiles().front());
      return true;
    };
  }
  // The presenter may already hold values, so the first drawing does not wait for a change.
  StateChanged(FPresenter.State());
}

// Adds one labelled row: the label in column 0, the box across columns 1 and 2. The owner is read
// from the grid, so the grid must already be set on its group box. Box is captured by value and
// tells the presenter which setting the typing belongs to.
QLineEdit* TFormParametrage::AddBox(QGridLayout* Grid, int Row, const QString& Label, const char* Name, TParamBox Box,
                                    bool Masked) {
  QWidget* owner = Grid->parentWidget();
  Grid->addWidget(new QLabel(Label, owner), Row, 0);
  auto* edit = new QLineEdit(owner);
  edit->setObjectName(QString::fromLatin1(Name));
  if (Masked) edit->setEchoMode(QLineEdit::Password);
  Grid->addWidget(edit, Row, 1, 1, 2);
  connect(edit, &QLineEdit::textEdited, this, [this, Box](const QString& T) { FPresenter.BoxEdited(Box, S(T)); });
  return edit;
}

// Equal text is left alone because setText would move the cursor. When the state returns what the
// user has just typed, say "80" in the port box, the cursor stays after the 0 instead of jumping
// to the start.
void TFormParametrage::SetText(QLineEdit* Edit, const std::string& Text) {
  const QString t = Q(Text);
  if (Edit->text() == t) return;
  Edit->setText(t);
  // A text too long for its box shows its start (a path's drive and first folders).
  Edit->setCursorPosition(0);
}

// Redraws the controls from the whole state, whatever part of it changed. FShowing must be lowered
// on the way out, or later edits of the service account and ticks of the advanced options would be
// ignored.
void TFormParametrage::StateChanged(const TParametrageState& St) {
  FShowing = true;
  SetText(EHost, St.EHost);
  SetText(EditPort, St.EditPort);
  SetText(Elogin, St.Elogin);
  SetText(EPassword, St.EPassword);
  SetText(ECertificat, St.ECertificat);
  ECertificat->setToolTip(ECertificat->text());
  SetText(EPassCert, St.EPassCert);
  SetText(EKeyCom, St.EKeyCom);
  SetText(EdKey, St.EdKey);
  CheckBoxProxy->setChecked(St.CheckBoxProxy);
  GroupBoxProxy->setEnabled(St.GroupBoxProxyEnabled);
  SetText(Pserver, St.Pserver);
  SetText(PPort, St.PPort);
  SetText(PUser, St.PUser);
  SetText(PPassword, St.PPassword);
  chkVss->setChecked(St.chkVss);
  {
    // Clearing and refilling moves the current index several times; the blocker keeps those steps
    // from being signalled. An index of -1 leaves no user selected.
    const QSignalBlocker block(cbbUsers);
    cbbUsers->clear();
    for (const auto& u : St.Users) cbbUsers->addItem(Q(u));
    cbbUsers->setCurrentIndex(St.UserIndex);
  }
  {
    // The text goes in last: clear() empties an editable box and the first item added becomes its
    // text. With accounts A and B and a state text of C, the box would otherwise show A.
    const QSignalBlocker block(EditUserSVC);
    EditUserSVC->clear();
    for (const auto& a : St.LocalAccounts) EditUserSVC->addItem(Q(a));
    EditUserSVC->setEditText(Q(St.EditUserSVC));
  }
  SetText(EditPasswordSVC, St.EditPasswordSVC);
  // One svcsetup at a time: the button comes back when it has ended.
  ButtonValidSVC->setEnabled(!St.SetupRunning);
  // The filler is shown dark gray until the box is first entered.
  EditPasswordSVC->setStyleSheet(St.PasswordPlaceholder ? QStringLiteral("color: #505050;") : QString());
  FShowing = false;
}

void TFormParametrage::showEvent(QShowEvent* Event) {
  // The lists as they are now: an account or a user folder may have been made since.
  FPresenter.RefreshLists();
  QWidget::showEvent(Event);
}

// Stopping first makes a second warning start over: one that arrives during the fade gets the full
// 3 seconds again. The opacity is set by hand because the fade does not drive it during the pause.
void TFormParametrage::ShowWarning() {
  FWarningFade->stop();
  FWarningOpacity->setOpacity(1.0);
  FWarningFade->start();
}

// Watches two widgets and consumes nothing: both events go on to their widget through the base's
// answer. The filter runs before the password box handles its own focus event, so the presenter is
// told first.
bool TFormParametrage::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == EditPasswordSVC && Event->type() == QEvent::FocusIn) FPresenter.EditPasswordSVCEnter();
  if (Watched == ClipAvance && Event->type() == QEvent::Resize &&
      ClipAvance->width() >= LayoutAvance->minimumSizeHint().width()) {
    // The advanced part is as wide as its column; its slide moves it only up and down. A
    // column narrower than the part (laid out before the window has its size) would make it
    // as tall as a word a line, and the screen that high.
    const int width = ClipAvance->width();
    // The wrapped warning label makes the height depend on the width: a narrower column means more
    // lines and a taller part.
    const int height = LayoutAvance->hasHeightForWidth() ? LayoutAvance->heightForWidth(width)
                                                         : LayoutAvance->sizeHint().height();
    LayoutAvance->resize(width, height);
    // A new minimum makes the column lay itself out again, which can bring another Resize here. At
    // the same width the height comes out the same, so the test ends the round.
    if (ClipAvance->minimumHeight() != height) ClipAvance->setMinimumHeight(height);
  }
  return QWidget::eventFilter(Watched, Event);
}
