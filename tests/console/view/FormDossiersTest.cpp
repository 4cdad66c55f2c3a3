// The folder list screen, the exclusion editor and the extension picker in the console's
// window: the folder tile shows the list, a picked folder is added and saved, an item opens its
// exclusions, typed extensions become entries; and the three windows render to PNGs (saved
// under $ULVO_RENDER_DIR when set, for review).
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QtTest>
#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "BackupSet.h"
#include "ConsoleTestDoubles.h"
#include "FormDossiers.h"
#include "FormExcManager.h"
#include "FormGestion.h"
#include "FormMain.h"
#include "QtSeams.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserFolders.h"
#include "ViewRender.h"

namespace {

namespace fs = std::filesystem;

const IDisplays& kScreen = viewtest::Screen();

// A configured console on a data folder of its own, with folders to back up.
struct TConsole {
  TConsole() {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    G.IniWrite("CONNECT", "adresseip", "sauvegarde.exemple.fr:4040");  // a partner's server: the cloud
    G.IniWrite("CONNECT", "login", "jean@exemple.fr");
    G.IniWrite("VOLUME", "TAILLEMAX", "107374182400");
    G.ConnectionTester->Routine = [](TBackupClient&, const _CONNECT_SVR&) {
      TConnectionTestResult r;
      r.Passed = true;
      r.SupportSize = 107374182400;
      return r;
    };
    Src = (Dir / "home" / "jean").string();
    for (const char* f : {"Documents", "Images/Vacances", "Musique", "Projets/ulvo"}) fs::create_directories(Src + "/" + f);
  }
  void Selection(const std::vector<std::string>& Entries, const std::string& Sizes) {
    SaveSelectionFile(SelectionFileOf(G.UserFolder()), Entries);
    testsupport::WriteFile(G.FolderSizes.FileName(), "\xEF\xBB\xBF" + Sizes);
  }
  void Start() {
    Window.FormCreate(ConsoleUserName());
    viewtest::Show(Window);
    Dispatcher.Advance(std::chrono::milliseconds(1000));  // the folder sizes are read
  }
  std::vector<std::string> Saved() { return LoadSelectionFile(SelectionFileOf(G.UserFolder())); }

  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TManualDispatcher Dispatcher;
  TFormMain Window{G, Dialogs, kScreen, Dispatcher};
  std::string Src;
};

using viewtest::Save;

void ClickItem(QListWidget* List, int Row) {
  const QRect r = List->visualItemRect(List->item(Row));
  QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, r.center());
}

// A started console on the folder screen, with the exclusion editor opened on its first folder.
void OpenExclusionsOfTheFirstFolder(TConsole& c) {
  c.Start();
  c.Window.Main.ShowScreen(TConsoleScreen::Dossiers);
  ClickItem(c.Window.FormDossiers->ListBoxDirs, 0);
  QTest::mouseClick(c.Window.FormDossiers->btException, Qt::LeftButton);
}

}  // namespace

class FormDossiersTest : public QObject {
  Q_OBJECT

 private slots:
  void theFolderTileShowsTheListAndAPickedFolderIsSaved() {
    TConsole c;
    const std::string docs = c.Src + "/Documents";
    c.Selection({docs}, docs + ">1536000>1234>5:3:2024:09:07:03\r\n");
    c.Start();
    QTest::mouseClick(c.Window.FormGestion->GestionDossier, Qt::LeftButton);
    auto* f = c.Window.FormDossiers;
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), f);
    QCOMPARE(f->ListBoxDirs->count(), 1);
    QCOMPARE(f->lbNbFiles->text(), QStringLiteral("1 234 fichiers"));
    QVERIFY(!f->ButtonSupprimerDir->isVisible());

    c.Dialogs.PickNext({c.Src + "/Musique"});
    QTest::mouseClick(f->ButtonAjouterDir, Qt::LeftButton);
    QCOMPARE(f->ListBoxDirs->count(), 2);
    QCOMPARE(c.Saved(), (std::vector<std::string>{docs, c.Src + "/Musique"}));

    // A click on the new item shows its buttons; Delete asks, and Yes takes it out.
    ClickItem(f->ListBoxDirs, 1);
    QVERIFY(f->ButtonSupprimerDir->isVisible());
    QVERIFY(f->ButtonAjouterCloud->isVisible());
    QCOMPARE(f->btException->text(), QStringLiteral("Élements à exclure"));
    c.Dialogs.AnswerNext(true);
    QTest::keyClick(f->ListBoxDirs, Qt::Key_Delete);
    QCOMPARE(c.Saved(), std::vector<std::string>{docs});
    QCOMPARE(f->ListBoxDirs->count(), 1);
    QVERIFY(!f->ButtonSupprimerDir->isVisible());
    QVERIFY(c.Dialogs.Scripted());
    QTest::mouseClick(f->ButtonPrior, Qt::LeftButton);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
  }

  void anItemOpensItsExclusionsAndTypedExtensionsBecomeEntries() {
    TConsole c;
    const std::string docs = c.Src + "/Documents";
    c.Selection({docs, "@Exclude *.iso"}, "");
    OpenExclusionsOfTheFirstFolder(c);
    auto* f = c.Window.FormDossiers;
    auto* e = c.Window.FormExcManager;
    QVERIFY(e->isVisible());
    QCOMPARE(e->lbPath->text(), Q(docs));
    QCOMPARE(e->ListBoxExculde->count(), 0);
    e->MenuItemExt->trigger();
    auto* p = c.Window.FormPopupExt;
    QVERIFY(p->isVisible());
    p->ComboEdit1->lineEdit()->selectAll();
    QTest::keyClicks(p->ComboEdit1->lineEdit(), QStringLiteral("mp3, avi"));
    QTest::keyClick(p->ComboEdit1->lineEdit(), Qt::Key_Return);
    QVERIFY(!p->isVisible());
    QCOMPARE(e->ListBoxExculde->count(), 2);
    QCOMPARE(c.Saved(), (std::vector<std::string>{docs, "@Exclude *.iso", "@Exclude " + docs + "/*.mp3",
                                                  "@Exclude " + docs + "/*.avi"}));
    // Closing the editor shows the exclusions in the list.
    e->close();
    QCOMPARE(f->ListBoxDirs->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("Exceptions: *.avi, *.mp3,"));
    QVERIFY(c.Dialogs.Shown().empty());
  }

  // The close button, Escape and a close from the program all end the editor the same way: the
  // folder list shows the new exclusions at once.
  void everyWayOfClosingTheEditorShowsTheNewExclusions_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("close") << 0;
    QTest::newRow("escape") << 1;
    QTest::newRow("reject") << 2;
  }
  void everyWayOfClosingTheEditorShowsTheNewExclusions() {
    QFETCH(int, way);
    TConsole c;
    const std::string docs = c.Src + "/Documents";
    c.Selection({docs}, "");
    OpenExclusionsOfTheFirstFolder(c);
    auto* f = c.Window.FormDossiers;
    auto* e = c.Window.FormExcManager;
    QVERIFY(QTest::qWaitForWindowExposed(e));
    c.Window.ExcManager.AddExt("mp3", -1);
    QCOMPARE(f->ListBoxDirs->item(0)->data(Qt::UserRole + 1).toString(), QString());
    switch (way) {
      case 0: e->close(); break;
      case 1: QTest::keyClick(e, Qt::Key_Escape); break;
      default: e->reject(); break;
    }
    QVERIFY(!e->isVisible());
    QCOMPARE(f->ListBoxDirs->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("Exceptions: *.mp3,"));
  }

  // The editor and its extension picker are not modal: once the editor's folder leaves the
  // list, both close, and nothing more is written for that folder.
  void theEditorClosesWhenItsFolderLeavesTheList() {
    TConsole c;
    const std::string docs = c.Src + "/Documents", music = c.Src + "/Musique";
    c.Selection({docs, music}, "");
    OpenExclusionsOfTheFirstFolder(c);
    auto* e = c.Window.FormExcManager;
    QVERIFY(QTest::qWaitForWindowExposed(e));
    e->MenuItemExt->trigger();
    auto* p = c.Window.FormPopupExt;
    QVERIFY(p->isVisible());
    c.Dialogs.AnswerNext(true);
    QTest::mouseClick(c.Window.FormDossiers->ButtonSupprimerDir, Qt::LeftButton);
    QCOMPARE(c.Saved(), std::vector<std::string>{music});
    QVERIFY(!e->isVisible());
    QVERIFY(!p->isVisible());
    QVERIFY(!c.Window.ExcManager.Opened());
    QVERIFY(c.Dialogs.Scripted());
  }

  // Root's console switched to another user in the settings screen: the editor opened for the
  // first user closes, so that nothing of the first user's is written into the second's list.
  void theEditorClosesWhenTheConsoleSwitchesToAnotherUser() {
    if (::geteuid() != 0) QSKIP("another account's folder needs root");
    testsupport::TestAccount other("v");
    if (!other.Made()) QSKIP(other.SkipReason().c_str());
    TConsole c;
    ::chmod(c.Dir.str().c_str(), 0755);  // the account reaches its folder
    const std::string docs = c.Src + "/Documents";
    c.Selection({docs}, "");
    ForceUserFolder(UsersFolderOf(DataFolderOf(c.Dir.str())), other.Name());
    OpenExclusionsOfTheFirstFolder(c);
    auto* e = c.Window.FormExcManager;
    QVERIFY(QTest::qWaitForWindowExposed(e));
    c.Window.Parametrage.initCbbUsers();
    const auto& users = c.Window.Parametrage.State().Users;
    const auto at = std::find(users.begin(), users.end(), other.Name());
    QVERIFY(at != users.end());
    c.Window.Parametrage.onChangedCbbUser(static_cast<int>(at - users.begin()));
    QCOMPARE(c.G.CurrentUserName(), other.Name());
    QVERIFY(!e->isVisible());
    QVERIFY(!c.Window.ExcManager.Opened());
    QVERIFY(c.Dialogs.Shown().empty());
  }

  // Root's console picking for another account: the picker keeps only the rows the account
  // could see in a listing of its own; for the console's own account it lists as before.
  void aPickerForAnotherAccountListsWhatTheAccountSees() {
    if (::geteuid() != 0) QSKIP("another account's rights need root");
    testsupport::TestAccount other("p");
    if (!other.Made()) QSKIP(other.SkipReason().c_str());
    testsupport::TempDir dir;
    ::chmod(dir.str().c_str(), 0755);
    fs::create_directories(dir / "ouvert");
    fs::create_directories(dir / "prive" / "dedans");
    ::chmod((dir / "prive").c_str(), 0700);

    QFileDialog own;
    ListAsAccount(own, std::nullopt);
    QVERIFY(!own.proxyModel());
    QFileDialog dialog;
    ListAsAccount(dialog, FindUserAccount(other.Name()));
    QVERIFY(dialog.testOption(QFileDialog::DontUseNativeDialog));
    QAbstractProxyModel* filter = dialog.proxyModel();
    QVERIFY(filter);
    // The rows a file system model would give, by their paths.
    QStandardItemModel rows;
    for (const fs::path& p : {dir / "ouvert", dir / "prive", dir / "prive" / "dedans"}) {
      auto* item = new QStandardItem(Q(p.filename().string()));
      item->setData(Q(p.string()), QFileSystemModel::FilePathRole);
      rows.appendRow(item);
    }
    filter->setSourceModel(&rows);
    QStringList shown;
    for (int i = 0; i < filter->rowCount(); ++i) shown << filter->index(i, 0).data().toString();
    QCOMPARE(shown, (QStringList{"ouvert", "prive"}));
  }

  void rendersTheThreeWindows() {
    TConsole c;
    const std::string d = c.Src;
    c.Selection({d + "/Documents", "@" + d + "/Images/Vacances", d + "/Musique", d + "/Projets/ulvo", d + "/Ancien",
                 "@Exclude " + d + "/Documents/*.tmp", "@Exclude " + d + "/Documents/Brouillons/*",
                 "@Exclude " + d + "/Documents/notes[[]old].txt", "@Exclude *.iso", "@Exclude Thumbs.db"},
                d + "/Documents>1536000000>12345>5:3:2024:09:07:03\r\n" + d +
                    "/Images/Vacances>8589934592>2310>5:3:2024:09:07:03\r\n" + d + "/Musique>-1>0>\r\n" + d +
                    "/Projets/ulvo>734003>87>5:3:2024:09:07:03\r\n");
    fs::create_directories(d + "/Documents/Brouillons");
    c.Start();
    c.Window.Main.ShowScreen(TConsoleScreen::Dossiers);
    auto* f = c.Window.FormDossiers;
    QCOMPARE(f->ListBoxDirs->count(), 5);
    ClickItem(f->ListBoxDirs, 0);
    Save(c.Window, "console-folders");

    QTest::mouseClick(f->btException, Qt::LeftButton);
    auto* e = c.Window.FormExcManager;
    QVERIFY(QTest::qWaitForWindowExposed(e));
    QCOMPARE(e->ListBoxExculde->count(), 3);
    Save(*e, "console-exclusions-folder");
    e->MenuItemExt->trigger();
    auto* p = c.Window.FormPopupExt;
    QVERIFY(QTest::qWaitForWindowExposed(p));
    p->ComboEdit1->setEditText(QStringLiteral("mp3,avi"));
    Save(*p, "console-extension-picker");
    p->close();
    e->close();

    QTest::mouseClick(f->ListBoxDirs->viewport(), Qt::LeftButton, {}, QPoint(10, f->ListBoxDirs->viewport()->height() - 5));
    QCOMPARE(f->btException->text(), QStringLiteral("Élements généraux à exclure"));
    QTest::mouseClick(f->btException, Qt::LeftButton);
    QVERIFY(QTest::qWaitForWindowExposed(e));
    QCOMPARE(e->ListBoxExculde->count(), 2);
    QVERIFY(!e->MenuItemFolder->isVisible());
    Save(*e, "console-exclusions-general");
    e->close();
  }
};

QTEST_MAIN(FormDossiersTest)
#include "FormDossiersTest.moc"
