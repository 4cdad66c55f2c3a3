// svcsetup's window: it shows the presenter's state (verdict and its colour, the picture, the
// memo under "Détails", OK), stays alive while the work runs on its worker, refuses to close
// before the end, and renders its three states to PNGs (under $ULVO_RENDER_DIR when set).
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <condition_variable>
#include <mutex>

#include "FormSvcSetup.h"
#include "SvcSetupPresenter.h"

namespace {

const std::vector<std::string> kLines = {"Succes Change Services Options", "Service stopped succesfully",
                                         "Service start pending", "Service started succesfully"};

TSvcSetupWindowState WorkState() {
  TSvcSetupWindowState s;
  s.Memo = {kLines[0], kLines[1]};
  return s;
}

TSvcSetupWindowState SuccessState() {
  TSvcSetupWindowState s;
  s.Memo = kLines;
  s.Memo.push_back("*****FINI SANS ERREURS*****");
  return FinishedState(s, {true, 0});
}

TSvcSetupWindowState FailureState() {
  TSvcSetupWindowState s;
  s.Memo = {kLines[0], kLines[1], "Service failed to start error 1069", "Service failed to start",
            "Loading default configuration", "Service start pending",
            "Service started succesfully with the default parameters", "*****FINI AVEC DES ERREURS*****"};
  return FinishedState(s, {false, 1069});
}

QColor LabelColor(const TFormSvcSetup& Form) { return Form.Label1->palette().color(QPalette::WindowText); }

// The queue of the window's thread, as the program posts to it.
TSvcSetupPresenter::TPost PostTo(QObject* Context) {
  return [Context](std::function<void()> Task) {
    QMetaObject::invokeMethod(Context, std::move(Task), Qt::QueuedConnection);
  };
}

}  // namespace

class FormSvcSetupTest : public QObject {
  Q_OBJECT

 private slots:
  void initialLook() {
    TFormSvcSetup form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Ulvo Service Configuration"));
    QCOMPARE(form.size(), QSize(674, 301));
    QCOMPARE(form.Label1->text(), QString::fromUtf8("Configuration du service en cours..."));
    QVERIFY(!form.ImgLoading->isHidden());
    QVERIFY(form.ImgValid->isHidden());
    QVERIFY(form.ImgNoValid->isHidden());
    QVERIFY(form.MemoWrite->isHidden());
    QVERIFY(form.MemoWrite->isReadOnly());
    QCOMPARE(form.CheckBox1->text(), QString::fromUtf8("Détails"));
    QVERIFY(!form.CheckBox1->isChecked());
    QCOMPARE(form.ButtonOk->text(), QStringLiteral("OK"));
    QVERIFY(!form.ButtonOk->isEnabled());
    // Every picture is there, from the theme or the bundled copies.
    for (TSetupPicture p : {TSetupPicture::Work, TSetupPicture::Success, TSetupPicture::Failure})
      QVERIFY(!SetupPictureIcon(p).pixmap(96, 96).isNull());
  }

  void showsTheVerdict() {
    const struct {
      const char* Name;
      TSvcSetupWindowState State;
      const char* Verdict;
      QColor Color;
      int Picture;  // 0 work, 1 success, 2 failure
    } cases[] = {
        {"success", SuccessState(), "Configuration réussie", SetupToneColor(TSetupTone::Success), 1},
        {"failure", FailureState(), "Configuration échoué : Erreur de log-in, le mot de passe est incorrect",
         SetupToneColor(TSetupTone::Failure), 2},
    };
    for (const auto& k : cases) {
      TFormSvcSetup form;
      form.show();
      form.StateChanged(k.State);
      QCOMPARE(form.Label1->text(), QString::fromUtf8(k.Verdict));
      QCOMPARE(LabelColor(form), k.Color);
      QCOMPARE(form.ImgLoading->isVisible(), k.Picture == 0);
      QCOMPARE(form.ImgValid->isVisible(), k.Picture == 1);
      QCOMPARE(form.ImgNoValid->isVisible(), k.Picture == 2);
      QVERIFY(form.ButtonOk->isEnabled());
      QCOMPARE(form.MemoWrite->document()->blockCount(), static_cast<int>(k.State.Memo.size()));
    }
    QVERIFY(SetupToneColor(TSetupTone::Success) != SetupToneColor(TSetupTone::Failure));
  }

  // The real presenter and a work that waits for the test: the window answers meanwhile, and
  // OK comes on only with the verdict.
  void staysAliveWhileTheWorkRuns() {
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    TFormSvcSetup form;
    TSvcSetupPresenter presenter(
        [&](const TSvcSetupPresenter::TMemo& Memo) {
          Memo(kLines[0]);
          std::unique_lock<std::mutex> l(lock);
          // Bounded: a window blocked by the work fails the test, never hangs it.
          released.wait_for(l, std::chrono::seconds(20), [&] { return release; });
          Memo(kLines[3]);
          Memo("*****FINI SANS ERREURS*****");
          return TSetupOutcome{true, 0};
        },
        PostTo(&form));
    presenter.OnChanged = [&](const TSvcSetupWindowState& S) { form.StateChanged(S); };
    form.OnDetails = [&](bool Checked) { presenter.CheckBox1Click(Checked); };
    form.CanClose = [&] { return presenter.CanClose(); };
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    presenter.Timer1Timer();
    // The first line arrives through the window's queue while the work still waits.
    QTRY_COMPARE(form.MemoWrite->document()->blockCount(), 1);
    QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
    QVERIFY(form.MemoWrite->isVisible());
    QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
    QVERIFY(!form.MemoWrite->isVisible());
    QVERIFY(!form.ButtonOk->isEnabled());
    QVERIFY(!form.close());  // the service may be stopped at this moment
    QVERIFY(form.isVisible());
    {
      std::lock_guard<std::mutex> l(lock);
      release = true;
    }
    released.notify_all();
    QTRY_VERIFY(form.ButtonOk->isEnabled());
    QCOMPARE(form.Label1->text(), QString::fromUtf8("Configuration réussie"));
    QCOMPARE(form.MemoWrite->toPlainText(), QString::fromUtf8("Succes Change Services Options\nService started "
                                                              "succesfully\n*****FINI SANS ERREURS*****"));
    QTest::mouseClick(form.ButtonOk, Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QCOMPARE(presenter.ExitCode(), 0u);
  }

  void rendersItsThreeStates() {
    const QString dir = qEnvironmentVariable("ULVO_RENDER_DIR");
    const struct {
      const char* Name;
      TSvcSetupWindowState State;
    } states[] = {{"svcsetup-work", WorkState()},
                  {"svcsetup-success", SuccessState()},
                  {"svcsetup-failure", FailureState()},
                  {"svcsetup-failure-details", [] {
                     TSvcSetupWindowState s = FailureState();
                     s.Details = true;
                     return s;
                   }()}};
    for (const auto& s : states) {
      TFormSvcSetup form;
      form.StateChanged(s.State);
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      const QImage image = form.grab().toImage();
      QCOMPARE(image.size(), QSize(674, 301) * form.devicePixelRatio());
      if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        QVERIFY(image.save(dir + "/" + s.Name + ".png"));
      }
    }
  }
};

QTEST_MAIN(FormSvcSetupTest)
#include "FormSvcSetupTest.moc"
