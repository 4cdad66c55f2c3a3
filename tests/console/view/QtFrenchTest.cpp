// Qt's own texts in the console's standard dialogs are French once the program has installed
// Qt's French translations: the folder and file pickers (labels and buttons) and the standard
// buttons of a message box. The folder picker renders to a PNG under $ULVO_RENDER_DIR.
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest>
#include <functional>

#include "FormExcManager.h"
#include "QtFrench.h"
#include "QtSeams.h"
#include "TestSupport.h"
#include "ViewRender.h"

namespace {

// Runs Inspect on the modal dialog that Open shows, then closes it with Cancel.
void InspectModal(const std::function<void()>& Open, const std::function<void(QDialog&)>& Inspect) {
  bool seen = false;
  // Open blocks in the dialog's own event loop, so the inspection has to be queued before the
  // call. The zero-delay timer fires once that loop runs, when the dialog is already the active
  // modal widget.
  QTimer::singleShot(0, qApp, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    seen = true;
    Inspect(*dialog);
    // Rejecting ends the dialog's loop and lets Open return. Inspect has to be finished by then,
    // since the widgets it reads belong to the open dialog.
    dialog->reject();
  });
  Open();
  QVERIFY2(seen, "no modal dialog was shown");
}

// A missing label gives "(none)" instead of a null dereference, so the caller's comparison fails
// with a readable value.
QString LabelText(const QDialog& Dialog, const char* Name) {
  const auto* label = Dialog.findChild<QLabel*>(QString::fromLatin1(Name));
  return label ? label->text() : QStringLiteral("(none)");
}

// Finds a button by its role and not by its text, as the text is what the tests check. The first
// button with the role wins, and a missing box or role gives "(none)".
QString ButtonText(const QDialog& Dialog, QDialogButtonBox::ButtonRole Role) {
  const auto* box = Dialog.findChild<QDialogButtonBox*>();
  if (!box) return QStringLiteral("(none)");
  for (const QAbstractButton* b : box->buttons())
    if (box->buttonRole(const_cast<QAbstractButton*>(b)) == Role) return b->text();
  return QStringLiteral("(none)");
}

}  // namespace

class QtFrenchTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the other tests, and a skip here skips them all. The translator has to be in
  // place before a dialog is built, because widgets take their texts when they are created.
  void initTestCase() {
    if (!InstallQtFrench(*qApp)) QSKIP("Qt's French translations are not installed (qt6-translations-l10n)");
  }

  // Only the accept button differs between the two pickers; the labels and the cancel button are
  // compared with the same texts for both rows. The ampersand marks the keyboard mnemonic and is
  // part of the button's text.
  void thePickersAreFrench_data() {
    QTest::addColumn<bool>("folders");
    QTest::addColumn<QString>("accept");
    QTest::newRow("folder picker") << true << QStringLiteral("&Choisir");
    QTest::newRow("file picker") << false << QStringLiteral("&Ouvrir");
  }
  void thePickersAreFrench() {
    QFETCH(bool, folders);
    QFETCH(QString, accept);
    testsupport::TempDir dir;
    TQtDialogs dialogs;
    TQtFilePicker files;
    std::vector<std::string> chosen;
    // Filled while the dialog is open and compared after it has closed: a failing QCOMPARE inside
    // the lambda would return from the lambda alone, not from the test.
    QString lookIn, types, ok, cancel;
    InspectModal(
        [&] {
          if (folders) dialogs.PickFolders("Choix", dir.str(), chosen);
          else files.PickFiles("Choix", dir.str(), chosen);
        },
        [&](QDialog& D) {
          lookIn = LabelText(D, "lookInLabel");
          types = LabelText(D, "fileTypeLabel");
          ok = ButtonText(D, QDialogButtonBox::AcceptRole);
          cancel = ButtonText(D, QDialogButtonBox::RejectRole);
          if (folders) {
            D.resize(800, 500);
            viewtest::Save(D, "console-folder-picker");
          }
        });
    QCOMPARE(lookIn, QStringLiteral("Voir dans :"));
    QCOMPARE(types, QStringLiteral("Fichiers de type :"));
    QCOMPARE(ok, accept);
    QCOMPARE(cancel, QStringLiteral("Annuler"));
    // The dialog was cancelled, so no path may have been added.
    QVERIFY(chosen.empty());
  }

  // The lists of the pickers: a folder's kind, and the sizes and dates, in French whatever the
  // machine's language (Qt writes these in the machine's, and its catalogue lacks the kind).
  void thePickersListsAreFrench() {
    testsupport::TempDir dir;
    QDir().mkpath(Q(dir.str() + "/Dossier"));
    // 4096 bytes are exactly 4 x 1024, which gives the "4,00 Kio" expected below.
    testsupport::WriteFile(dir / "notes.txt", std::string(4096, 'n'));
    QDateTime when(QDate(2016, 7, 24), QTime(20, 30));
    QFile notes(Q((dir / "notes.txt").string()));
    // setFileTime works only on an open file. The time is set after the content is written, since
    // a later write would replace it with the current time.
    QVERIFY(notes.open(QIODevice::ReadWrite));
    QVERIFY(notes.setFileTime(when, QFileDevice::FileModificationTime));
    notes.close();
    TQtFilePicker files;
    std::vector<std::string> chosen;
    QString kind, size, date;
    bool french = false;
    InspectModal([&] { files.PickFiles("Choix", dir.str(), chosen); },
                 [&](QDialog& D) {
                   // The static_cast is unchecked and relies on PickFiles opening a QFileDialog.
                   // The dynamic_cast is the real question: whether the picker was given the
                   // delegate that writes the French texts.
                   auto* delegate = dynamic_cast<TFrenchFileDelegate*>(static_cast<QFileDialog&>(D).itemDelegate());
                   french = delegate != nullptr;
                   auto* view = D.findChild<QTreeView*>(QStringLiteral("treeView"));
                   // Leaving early keeps the three texts empty, so the comparisons after the
                   // dialog report the failure.
                   if (!delegate || !view) return;
                   // The folder is read in the background: at most ten seconds.
                   const QAbstractItemModel* model = view->model();
                   const QModelIndex root = view->rootIndex();
                   // Two rows are expected, the folder and the file. qWait keeps the event loop
                   // turning, without which the entries read in the background would not reach the
                   // model.
                   for (int i = 0; i < 1000 && model->rowCount(root) < 2; ++i) QTest::qWait(10);
                   for (int row = 0; row < model->rowCount(root); ++row) {
                     const QString name = model->index(row, 0, root).data().toString();
                     // The kind is read from the model itself, while size (column 1) and date
                     // (column 3) go through the delegate, because those two are put into French
                     // only when displayed. Rows are matched by name, so their order does not
                     // matter.
                     if (name == QStringLiteral("Dossier")) kind = model->index(row, 2, root).data().toString();
                     if (name == QStringLiteral("notes.txt")) {
                       size = delegate->Text(model->index(row, 1, root));
                       date = delegate->Text(model->index(row, 3, root));
                     }
                   }
                   D.resize(800, 500);
                   viewtest::Save(D, "console-file-picker-list");
                 });
    QVERIFY(french);
    QCOMPARE(kind, QStringLiteral("Dossier"));
    QCOMPARE(size, QStringLiteral("4,00 Kio"));
    QCOMPARE(date, QStringLiteral("24/07/2016 20:30"));
  }

  void messageBoxButtonsAreFrench() {
    // The box is never shown: its standard buttons exist, with their texts, as soon as it is
    // constructed.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Ulvo"), QStringLiteral("?"),
                    QMessageBox::Save | QMessageBox::Close | QMessageBox::Cancel | QMessageBox::Yes);
    const struct {
      QMessageBox::StandardButton Button;
      const char* Text;
    } cases[] = {{QMessageBox::Save, "Enregistrer"},
                 {QMessageBox::Close, "Fermer"},
                 {QMessageBox::Cancel, "Annuler"},
                 {QMessageBox::Yes, "&Oui"}};
    for (const auto& c : cases) QCOMPARE(box.button(c.Button)->text(), QString::fromUtf8(c.Text));
  }
};

QTEST_MAIN(QtFrenchTest)
#include "QtFrenchTest.moc"
