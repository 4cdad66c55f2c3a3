// The updater's window: it shows the presenter's state, its buttons call back, and each state
// renders to a PNG (saved under $ULVO_RENDER_DIR when set, for review).
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "FormMainUpdater.h"

namespace {

TUpdaterState ReadyState() {
  TUpdaterState s;
  s.StartEnabled = true;
  return s;
}

TUpdaterState ExtractingState() {
  TUpdaterState s;
  s.Title = "Mise à jour en cours";
  s.Infos = "14:07:09 Extraction du fichier ulvoSvc .";
  s.InfosVisible = true;
  s.ProgressVisible = true;
  s.ProgressValue = 9;
  s.CloseEnabled = false;
  return s;
}

// Keeps the visible bar and the disabled close button of ExtractingState and swaps in byte counts,
// exactly half done.
TUpdaterState DownloadingState() {
  TUpdaterState s = ExtractingState();
  s.Infos = "Téléchargement du package.";
  s.ProgressMax = 5000000000LL;  // more than an int holds
  s.ProgressValue = 2500000000LL;
  return s;
}

// The bar stands at 20, its full length here, and closing is allowed again.
TUpdaterState DoneState() {
  TUpdaterState s = ExtractingState();
  s.Title = "Mise à jour terminée";
  s.Infos = " Redémarrage du service SvcULVO ";
  s.ProgressValue = 20;
  s.CloseEnabled = true;
  return s;
}

// The bar stays at 6, short of the end, while the close button works again so the user can leave.
TUpdaterState FailedState() {
  TUpdaterState s = ExtractingState();
  s.Title = "Echec de la mise à jour";
  s.Infos = " Début d'extraction des fichiers.";
  s.ProgressValue = 6;
  s.CloseEnabled = true;
  return s;
}

TUpdaterState SelfUpdateState() {
  TUpdaterState s;
  s.Title = "Mise à jour de l'updater, téléchargement en cours";
  s.ProgressVisible = true;
  s.ProgressMax = 1000;
  s.ProgressValue = 350;
  return s;
}

}  // namespace

// Qt Test runs each private slot as a test. Each one builds its own window, so no state passes
// from one to the next.
class FormMainUpdaterTest : public QObject {
  Q_OBJECT

 private slots:
  void initialLook() {
    TTFormMainUpdater form;
    QCOMPARE(form.size(), QSize(598, 473));
    QVERIFY(form.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(form.btnStart->text(), QString::fromUtf8("Démarrer la mise à jour"));
    QVERIFY(!form.btnStart->isEnabled());
    // isHidden reads the widget's own flag. The form is not shown yet, so isVisible would be false
    // for its children whatever their setting.
    QVERIFY(form.lblInfos->isHidden());
    QVERIFY(form.progressBar->isHidden());
    QCOMPARE(form.progressBar->maximum(), 20);
  }

  void showsTheState() {
    TTFormMainUpdater form;
    // Needed for the isVisible checks below: a child counts as visible only once its window is
    // shown.
    form.show();
    form.StateChanged(ExtractingState());
    QCOMPARE(form.lblTitle->text(), QString::fromUtf8("Mise à jour en cours"));
    QCOMPARE(form.lblInfos->text(), QString::fromUtf8("14:07:09 Extraction du fichier ulvoSvc ."));
    QVERIFY(form.lblInfos->isVisible());
    QVERIFY(form.progressBar->isVisible());
    QCOMPARE(form.progressBar->value(), 9);
    QCOMPARE(form.progressBar->maximum(), 20);
    QVERIFY(!form.btnStart->isEnabled());
    QVERIFY(!form.btnClose->isEnabled());
    // A byte count beyond an int is scaled, in proportion.
    form.StateChanged(DownloadingState());
    QVERIFY(form.progressBar->maximum() > 0);
    // Half of the bytes are in, so twice the value should match the maximum. Dividing both by 100
    // hides small rounding: 500 of 1001 gives 1000 / 100 = 10 and 1001 / 100 = 10.
    QCOMPARE(form.progressBar->value() * 2 / 100, form.progressBar->maximum() / 100);
  }

  void buttonsCallBack() {
    TTFormMainUpdater form;
    form.show();
    int starts = 0, closes = 0;
    form.OnStart = [&] { ++starts; };
    form.OnClose = [&] { ++closes; };
    // A disabled button swallows the click, so the callback must not run until ReadyState enables
    // it.
    QTest::mouseClick(form.btnStart, Qt::LeftButton);
    QCOMPARE(starts, 0);  // disabled at first
    form.StateChanged(ReadyState());
    QTest::mouseClick(form.btnStart, Qt::LeftButton);
    QCOMPARE(starts, 1);
    QTest::mouseClick(form.btnClose, Qt::LeftButton);
    QCOMPARE(closes, 1);
  }

  void noCloseWhileUpdating() {
    TTFormMainUpdater form;
    form.show();
    form.StateChanged(ExtractingState());
    // close() returns false when the window ignores the close event, which it must do while
    // CloseEnabled is false.
    QVERIFY(!form.close());
    QVERIFY(form.isVisible());
    form.StateChanged(DoneState());
    QVERIFY(form.close());
  }

  void rendersEveryState() {
    // Without the variable the windows are still rendered and checked, but no image is written.
    const QString dir = qEnvironmentVariable("ULVO_RENDER_DIR");
    const struct {
      const char* Name;
      TUpdaterState State;
    } states[] = {{"updater-ready", ReadyState()},         {"updater-selfupdate", SelfUpdateState()},
                  {"updater-downloading", DownloadingState()}, {"updater-extracting", ExtractingState()},
                  {"updater-done", DoneState()},           {"updater-failed", FailedState()}};
    for (const auto& s : states) {
      // A new window for each state, so nothing left by the previous state can show in the
      // picture.
      TTFormMainUpdater form;
      form.StateChanged(s.State);
      form.show();
      // Grabs only after the window system has exposed the window; the check fails if that does
      // not happen in time.
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      const QImage image = form.grab().toImage();
      // The image is measured in device pixels: at a ratio of 2 it is 1196 x 946.
      QCOMPARE(image.size(), QSize(598, 473) * form.devicePixelRatio());
      if (!dir.isEmpty()) {
        // The dialog loop further down saves to the same folder and relies on it being created
        // here.
        QDir().mkpath(dir);
        QVERIFY(image.save(dir + "/" + s.Name + ".png"));
      }
    }
    // The dialogs the update may show, over the window.
    const struct {
      const char* Name;
      QMessageBox::Icon Icon;
      const char* Text;
      QMessageBox::StandardButtons Buttons;
    } boxes[] = {
        {"updater-ask-consoles", QMessageBox::Information,
         "Ulvo est en cours d'éxécution sur cette session ou celle d'un autre utilisateur, voulez vous forcer la "
         "fermeture d'ulvo ?",
         QMessageBox::Yes | QMessageBox::No},
        {"updater-error-extract", QMessageBox::Critical,
         "Erreur lors de l'extraction des fichiers. Contactez la maintenance.\\nEntrée refusée \"../x\" : nom "
         "contenant \"..\"",
         QMessageBox::Ok},
    };
    TTFormMainUpdater form;
    form.StateChanged(ExtractingState());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (const auto& b : boxes) {
      auto box = form.NewMessageBox(b.Icon, b.Text, b.Buttons);
      // show() returns at once, where exec() would block the test waiting for an answer.
      box->show();
      QVERIFY(QTest::qWaitForWindowExposed(box.get()));
      const QImage image = box->grab().toImage();
      // Only a lower bound, since a dialog's width depends on its text, font and style.
      QVERIFY(image.width() > 200);
      QCOMPARE(box->text(), QString::fromUtf8(b.Text));
      if (!dir.isEmpty()) QVERIFY(image.save(dir + "/" + b.Name + ".png"));
    }
  }
};

// Supplies main with the application object. The .moc include after it is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(FormMainUpdaterTest)
#include "FormMainUpdaterTest.moc"
