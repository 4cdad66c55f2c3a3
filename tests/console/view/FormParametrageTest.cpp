// The connection settings screen in the console's window: a test through the boxes against the
// reference server on loopback that saves the settings and copies the certificate, the advanced
// part with the proxy and the service account, and the screen rendered to PNGs (saved under
// $ULVO_RENDER_DIR when set, for review).
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>
#include <filesystem>

#include "CertificateContainerWriter.h"
#include "ConnectionTest.h"
#include "ConsoleTestDoubles.h"
#include "FormGestion.h"
#include "FormMain.h"
#include "FormParametrage.h"
#include "FrenchFormat.h"
#include "IniFile.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "QtSeams.h"
#include "ServiceManager.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "UserFolders.h"
#include "ViewRender.h"

namespace {

const IDisplays& kScreen = viewtest::Screen();

// A console on a data folder of its own, with a service manager of its own in which the backup
// service runs under Account.
struct TConsole {
  explicit TConsole(const std::string& Account = kLocalSystemAccount) {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.NoUiEffect = true;
    TServiceConfig c;
    c.Name = "SvcULVO";
    c.Account = Account;
    c.Command = {(Dir / "install" / "ulvoSvc").string()};
    Manager.CreateService(c);
    Window.Parametrage.Manager = &Manager;
    Window.Parametrage.Launcher = &Launcher;
    Window.Parametrage.ListAccounts = [] { return std::vector<std::string>{"jean", "marie"}; };
    Window.FormCreate(ConsoleUserName());
  }
  std::string Key(const char* Section, const char* Name) {
    return TIniFile(G.SettingsFileName()).ReadString(Section, Name, "(none)");
  }

  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TManualDispatcher Dispatcher;
  TServiceManager Manager{(Dir / "sc").string()};
  TRecordingLauncher Launcher;
  TFormMain Window{G, Dialogs, kScreen, Dispatcher};
};

using viewtest::Save;

using viewtest::Show;

void Type(QLineEdit* Edit, const QString& Text) {
  Edit->setFocus();
  Edit->selectAll();
  QTest::keyClick(Edit, Qt::Key_Backspace);
  QTest::keyClicks(Edit, Text);
}

}  // namespace

class FormParametrageTest : public QObject {
  Q_OBJECT

 private slots:
  void aTestThroughTheBoxesAgainstTheServerSavesTheSettings() {
    auto core = std::make_shared<TExchangeCore>();
    core->AddAccount({"jean@exemple.fr", MD5DigestToStr(MD5OfString("secret")), "ckey", "jeanatexempledotfr",
                      "Support Jean", 5000000000});
    TTestServer server(LoopbackServerConfig(SharedTestPki()), core);
    const uint16_t port = server.Start();
    TConsole c;
    const auto chosen = c.Dir / "cles" / "jean.nvc";
    std::filesystem::create_directories(chosen.parent_path());
    const TTestPki& pki = SharedTestPki();
    WriteCertificateContainer(chosen.string(), "pw", pki.CA.CertPem, pki.Client.CertDer, pki.Client.KeyDer);
    Show(c.Window);
    auto* f = c.Window.FormParametrage;
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), f);  // a first start

    // A host typed with a wrong port: the retry on "4040" is refused too, and the port shown
    // again is the one typed.
    Type(f->EHost, QStringLiteral("127.0.0.1:1"));
    QTest::keyClick(f->EHost, Qt::Key_Return);  // leaving the box
    QCOMPARE(f->EHost->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(f->EditPort->text(), QStringLiteral("1"));
    Type(f->Elogin, QStringLiteral(" jean@exemple.fr "));
    Type(f->EPassword, QStringLiteral("secret"));
    Type(f->ECertificat, QString::fromStdString(chosen.string()));
    Type(f->EPassCert, QStringLiteral("pw"));
    Type(f->EKeyCom, QStringLiteral("ckey"));
    Type(f->EdKey, QStringLiteral("ma cle"));
    QTest::mouseClick(f->ButtonTests, Qt::LeftButton);
    QCOMPARE(c.Dialogs.Shown().size(), size_t(1));
    QCOMPARE(c.Dialogs.Shown()[0].Kind, TShownDialog::TKind::Error);
    QCOMPARE(f->EditPort->text(), QStringLiteral("1"));
    QCOMPARE(c.Key("CONNECT", "login"), std::string("(none)"));
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), f);

    // The right port with a wrong password: the server's refusal is said as such, and no other
    // port is tried (its failure to connect would hide the refusal).
    Type(f->EditPort, QString::number(port));
    Type(f->EPassword, QStringLiteral("pas le bon"));
    QTest::mouseClick(f->ButtonTests, Qt::LeftButton);
    QCOMPARE(c.Dialogs.Shown().size(), size_t(2));
    QCOMPARE(c.Dialogs.Shown()[1],
             (TShownDialog{TShownDialog::TKind::Error,
                           "Erreur de connexion : \r\n" + std::string(kCredentialsRefused) + " ."}));
    QCOMPARE(f->EditPort->text(), QString::number(port));

    Type(f->EPassword, QStringLiteral("secret"));
    QTest::mouseClick(f->ButtonTests, Qt::LeftButton);
    QCOMPARE(c.Dialogs.Shown().size(), size_t(3));
    QCOMPARE(c.Dialogs.Shown()[2].Text,
             "Vos paramètres de connexion sont valides.\r\nVolume maximum autorisé : " + FormatSize(5000000000) +
                 "\r\nVous pouvez enregistrer vos données dès maintenant.");
    QVERIFY(c.G.ConnectionOk);
    QCOMPARE(c.Window.LayoutPrincipal->currentWidget(), c.Window.FormGestion);
    QVERIFY(!c.Window.FormGestion->LabelWarning->isVisible());
    QCOMPARE(c.Key("CONNECT", "adresseip"), "127.0.0.1:" + std::to_string(port));
    QCOMPARE(c.Key("CONNECT", "login"), std::string("jean@exemple.fr"));
    QCOMPARE(c.Key("CONNECT", "SupportID"), std::string("jeanatexempledotfr"));
    const std::string copy = CertificateFolderOf(c.G.UserFolder()) + "jean.nvc";
    QCOMPARE(c.Key("CONNECT", "certificat"), copy);
    QCOMPARE(f->ECertificat->text(), QString::fromStdString(copy));
    QVERIFY(std::filesystem::exists(copy));
    server.Stop();
  }

  void theAdvancedPartSlidesInAndGuardsTheServiceAccount() {
    TConsole c(".\\daemon");
    Show(c.Window);
    auto* f = c.Window.FormParametrage;
    QVERIFY(!f->LayoutAvance->isVisible());
    f->OptionsAvance->click();
    QTRY_COMPARE_WITH_TIMEOUT(f->LayoutAvance->pos().y(), 0, 5000);
    QVERIFY(f->LayoutAvance->isVisible());
    QCOMPARE(f->EditUserSVC->currentText(), QStringLiteral("daemon"));
    QCOMPARE(f->EditPasswordSVC->text(), QStringLiteral("00000000"));
    QCOMPARE(f->EditUserSVC->count(), 2);

    // Saving with the filler: the warning, and nothing run.
    auto* opacity = qobject_cast<QGraphicsOpacityEffect*>(f->LabelWarning->graphicsEffect());
    QVERIFY(opacity);
    QCOMPARE(opacity->opacity(), 0.0);
    QTest::mouseClick(f->ButtonValidSVC, Qt::LeftButton);
    QCOMPARE(opacity->opacity(), 1.0);
    QCOMPARE(f->EditPasswordSVC->text(), QString());
    QVERIFY(c.Launcher.ElevatedRuns().empty());

    // The proxy: its group follows the box, unticking empties it, and any change is untested.
    c.G.ConnectionOk = true;
    QVERIFY(!f->GroupBoxProxy->isEnabled());
    f->CheckBoxProxy->click();
    QVERIFY(f->GroupBoxProxy->isEnabled());
    QVERIFY(!c.G.ConnectionOk);
    Type(f->Pserver, QStringLiteral("proxy.exemple.fr"));
    f->CheckBoxProxy->click();
    QCOMPARE(f->Pserver->text(), QString());

    // Sliding out hides the part at the end.
    f->OptionsAvance->click();
    QTRY_VERIFY_WITH_TIMEOUT(!f->LayoutAvance->isVisible(), 5000);
  }

  // The connection and the advanced part share the window's width; ticking "Options avancées"
  // and unticking it moves nothing; a long certificate path shows its start.
  // svcsetup's window stays open while the user reads it: the console's window goes on
  // answering, the button is off until svcsetup has ended (a double click runs it once), and
  // the lists learn the accounts made meanwhile when they are opened.
  void theServiceChangeRunsOnceWithoutHoldingTheWindow() {
    if (::geteuid() != 0) QSKIP("svcsetup is taken only when owned by root");
    TConsole c;
    const auto program = c.Dir / "prog" / "svcsetup";
    std::filesystem::create_directories(program.parent_path());
    testsupport::WriteFile(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    c.Window.Parametrage.ProgramFolder = program.parent_path().string();
    std::vector<std::string> accounts{"jean"};
    c.Window.Parametrage.ListAccounts = [&accounts] { return accounts; };
    TSignal windowOpen;
    c.Launcher.Hold = &windowOpen;
    Show(c.Window);
    auto* f = c.Window.FormParametrage;
    f->OptionsAvance->click();
    QTRY_COMPARE_WITH_TIMEOUT(f->LayoutAvance->pos().y(), 0, 5000);
    f->EditUserSVC->setEditText(QStringLiteral("jean"));
    Type(f->EditPasswordSVC, QStringLiteral("secret"));
    // A double click: the button's two clicks, the second once the first has been handled.
    QTest::mouseClick(f->ButtonValidSVC, Qt::LeftButton);
    QVERIFY(!f->ButtonValidSVC->isEnabled());
    QTest::mouseClick(f->ButtonValidSVC, Qt::LeftButton);
    QTest::keyClick(f->EditPasswordSVC, Qt::Key_Return);  // Enter in the password box does the same
    QTRY_COMPARE_WITH_TIMEOUT(c.Launcher.ElevatedRuns().size(), size_t(1), 10000);
    Type(f->EHost, QStringLiteral("srv.exemple.fr"));  // the window answers meanwhile
    QCOMPARE(f->EHost->text(), QStringLiteral("srv.exemple.fr"));
    Save(c.Window, "console-settings-svcsetup-running");

    accounts.push_back("zoe");
    f->EditUserSVC->showPopup();
    QCOMPARE(f->EditUserSVC->count(), 2);
    f->EditUserSVC->hidePopup();

    windowOpen.Set();
    for (int i = 0; i < 1000 && !f->ButtonValidSVC->isEnabled(); ++i) {
      c.Dispatcher.RunPending();
      QTest::qWait(10);
    }
    QVERIFY(f->ButtonValidSVC->isEnabled());
    QCOMPARE(c.Launcher.ElevatedRuns().size(), size_t(1));
    QVERIFY(c.Dialogs.Shown().empty());
  }

  void theScreenFillsTheWindowAndKeepsItsPlace() {
    TConsole c(".\\daemon");
    c.G.ConnectSettings.Certificat = c.G.UserFolder() + "certificat/un nom de certificat assez long pour déborder.nvc";
    c.Window.Parametrage.InitParams();
    Show(c.Window);
    c.Window.Main.ShowScreen(TConsoleScreen::Parametrage);
    QCoreApplication::processEvents();
    auto* f = c.Window.FormParametrage;
    auto* connection = f->findChild<QGroupBox*>(QStringLiteral("GroupBoxConnexion"));
    QVERIFY(connection);
    QVERIFY2(connection->width() + f->ClipAvance->width() >= f->width() * 8 / 10, "the two columns fill the width");
    QCOMPARE(f->ECertificat->cursorPosition(), 0);
    QCOMPARE(f->ECertificat->toolTip(), f->ECertificat->text());

    const QRect place = connection->geometry();
    for (const bool on : {true, false}) {
      f->OptionsAvance->click();
      QPropertyAnimation* slide = f->FloatAnimationParamAvance;  // to its end, without waiting
      slide->setCurrentTime(slide->direction() == QAbstractAnimation::Forward ? slide->duration() : 0);
      QCoreApplication::processEvents();
      QCOMPARE(f->LayoutAvance->isVisible(), on);
      QCOMPARE(connection->geometry(), place);
      if (on) {
        QCOMPARE(f->LayoutAvance->pos().y(), 0);
        QCOMPARE(f->LayoutAvance->width(), f->ClipAvance->width());
        QVERIFY2(f->ClipAvance->height() >= f->LayoutAvance->height(), "nothing of the part is cut off");
      }
    }
  }

  void rendersTheSettingsScreen() {
    TConsole c(".\\daemon");
    c.G.ConnectSettings.AdresseIP = "sauvegarde.exemple.fr:4040";
    c.G.ConnectSettings.Login = "jean.dupont@exemple.fr";
    c.G.ConnectSettings.Password = "secret";
    c.G.ConnectSettings.Certificat = c.G.UserFolder() + "certificat/jean.nvc";
    c.G.ConnectSettings.PwdCert = "pw";
    c.G.ConnectSettings.KeyCom = "ckey";
    c.G.ConnectSettings.KeyData = "ma clé";
    c.Window.Parametrage.InitParams();
    Show(c.Window);
    c.Window.Main.ShowScreen(TConsoleScreen::Parametrage);
    Save(c.Window, "console-settings");
    auto* f = c.Window.FormParametrage;
    f->OptionsAvance->click();
    QTRY_COMPARE_WITH_TIMEOUT(f->LayoutAvance->pos().y(), 0, 5000);
    f->CheckBoxProxy->click();
    Type(f->Pserver, QStringLiteral("proxy.exemple.fr"));
    Type(f->PPort, QStringLiteral("3128"));
    Save(c.Window, "console-settings-advanced");
    QTest::mouseClick(f->ButtonValidSVC, Qt::LeftButton);
    Save(c.Window, "console-settings-service-warning");

    const struct {
      const char* Name;
      QMessageBox::Icon Icon;
      std::string Text;
    } boxes[] = {
        {"console-box-settings-valid", QMessageBox::Information,
         "Vos paramètres de connexion sont valides.\r\nVolume maximum autorisé : " + FormatSize(5000000000) +
             "\r\nVous pouvez enregistrer vos données dès maintenant."},
        {"console-box-connection-error", QMessageBox::Critical,
         "Erreur de connexion : \r\nServeur TimeOut! Please contact your support. ."},
    };
    for (const auto& b : boxes) {
      QMessageBox box(b.Icon, QStringLiteral("Ulvo"), Q(b.Text), QMessageBox::Ok);
      box.setTextFormat(Qt::PlainText);
      box.show();
      QVERIFY(QTest::qWaitForWindowExposed(&box));
      Save(box, b.Name);
    }
  }
};

QTEST_MAIN(FormParametrageTest)
#include "FormParametrageTest.moc"
