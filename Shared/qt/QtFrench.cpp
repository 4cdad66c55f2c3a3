/*
 * Puts Qt's own texts, sizes and dates in French, in two separate steps: one for the whole
 * application, one for each file dialog. The application step sets the default locale and installs
 * two translators, a small built-in table and then Qt's catalogue file. Qt asks the last installed
 * translator first, so the table only answers for what the catalogue leaves out.
 */
#include "QtFrench.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QTreeView>
#include <algorithm>
#include <cstring>

namespace {

const QLocale& French() {
  static const QLocale french(QLocale::French, QLocale::France);
  return french;
}

// The texts of Qt's file dialogs that its French catalogue leaves in English (the kind of an
// entry in the "Type" column).
class TFrenchSupplement : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // A QTranslator with no file loaded calls itself empty, and Qt then sends no language change
  // event when it is installed.
  bool isEmpty() const override { return false; }
  QString translate(const char* Context, const char* Source, const char* Disambiguation, int N) const override {
    (void)Disambiguation;
    (void)N;
    // A null string means "no translation here": Qt goes on to the next translator, and at last to
    // the source text.
    if (!Context || !Source || std::strcmp(Context, "QAbstractFileIconProvider") != 0) return {};
    static const struct {
      const char* Source;
      const char* Text;
    } kTexts[] = {{"Folder", "Dossier"}, {"Drive", "Lecteur"}, {"Shortcut", "Raccourci"}, {"Unknown", "Inconnu"}};
    for (const auto& t : kTexts)
      if (std::strcmp(Source, t.Source) == 0) return QString::fromUtf8(t.Text);
    return {};
  }
};

}  // namespace

QString TFrenchFileDelegate::Text(const QModelIndex& Index) const {
  const auto* model = qobject_cast<const QFileSystemModel*>(Index.model());
  // Folders fall through to the model's own text, as does any index whose model is not a
  // QFileSystemModel.
  if (model && Index.column() == 1 && !model->isDir(Index)) return French().formattedDataSize(model->size(Index));
  if (model && Index.column() == 3) return French().toString(model->lastModified(Index), QLocale::ShortFormat);
  return Index.data(Qt::DisplayRole).toString();
}

void TFrenchFileDelegate::initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const {
  QStyledItemDelegate::initStyleOption(Option, Index);
  // This must follow the base call, which fills the text from the model and would overwrite it.
  if (Index.column() == 1 || Index.column() == 3) Option->text = Text(Index);
}

bool InstallQtFrench(QCoreApplication& App) {
  QLocale::setDefault(French());
  QCoreApplication::installTranslator(new TFrenchSupplement(&App));
  // Qt's own catalogue for its base module (the widgets' texts live there).
  auto* translator = new QTranslator(&App);
  const QString folders[] = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                             QCoreApplication::applicationDirPath() + QStringLiteral("/translations")};
  for (const QString& folder : folders) {
    if (translator->load(French(), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
      QCoreApplication::installTranslator(translator);
      return true;
    }
  }
  // The supplement and the default locale stay in place even when false is returned.
  delete translator;
  return false;
}

void MakeFileDialogFrench(QFileDialog& Dialog) {
  // The delegate and the tree view below belong to Qt's own dialog; a native one would show
  // neither.
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setLocale(French());
  Dialog.setItemDelegate(new TFrenchFileDelegate(&Dialog));
  // The detail list's columns as wide as a French size and date.
  if (auto* view = Dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    const QFontMetrics metrics(view->font());
    QHeaderView* header = view->header();
    const auto fit = [&](int Column, const QString& Widest) {
      // The header's own size hint is the floor, so a column title wider than the sample is not
      // cut.
      header->resizeSection(Column, std::max(metrics.horizontalAdvance(Widest) + 16, header->sectionSizeHint(Column)));
    };
    fit(1, QStringLiteral("000,00 Kio"));
    fit(3, QStringLiteral("00/00/0000 00:00"));
  }
}
