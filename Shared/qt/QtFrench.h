// The programs speak French whatever the desktop's language: Qt's own texts (the file and
// folder pickers, the standard buttons, the edit boxes' menus) are put in French too.
#pragma once

#include <QStyledItemDelegate>

class QCoreApplication;
class QFileDialog;

// Installs Qt's French translations on App (from the folder Qt reads its translations from,
// else a "translations" folder beside the program), with the few texts they lack, and makes
// French the default locale. False when no translation file was found: most of Qt's texts then
// stay in English.
bool InstallQtFrench(QCoreApplication& App);

// Makes Dialog Qt's own file dialog (the desktop's follows the desktop's language) and writes
// the sizes and dates of its lists in French: Qt writes them in the machine's language, which
// the default locale does not change.
void MakeFileDialogFrench(QFileDialog& Dialog);

// The lists of a file dialog with their sizes and dates in French ("4,00 Kio",
// "24/07/2016 20:30").
class TFrenchFileDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // What the cell at Index shows.
  QString Text(const QModelIndex& Index) const;

 protected:
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override;
};
