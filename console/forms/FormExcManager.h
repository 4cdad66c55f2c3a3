// The exclusion editor's window and the extension picker's: they draw their presenters' states
// and forward the user's actions; neither blocks the main window.
#pragma once

#include <QDialog>

#include "ExceptionManagerPresenter.h"
#include "PopupExtPresenter.h"
#include "QtSeams.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;

// The file dialog of the exclusion editor.
class TQtFilePicker : public IFilePicker {
 public:
  explicit TQtFilePicker(QWidget* Parent = nullptr) : FParent(Parent) {}
  bool PickFiles(const std::string& Title, const std::string& Folder, std::vector<std::string>& Files) override;
  // The picker lists with the rights of this account.
  void SetListingAccount(TListingAccount Account) { FListingAccount = std::move(Account); }

 private:
  QWidget* FParent;
  TListingAccount FListingAccount;
};

class TFormExcManager : public QDialog {
  Q_OBJECT

 public:
  TFormExcManager(TExcManagerPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TExcState& State);

  QLabel* lbPath;
  QGroupBox* grpList;
  QListWidget* ListBoxExculde;
  QPushButton* btnAdd;
  QPushButton* btnDelete;
  QPushButton* btnedit;
  QMenu* pmAdd;
  QAction* MenuItemExt;
  QAction* MenuItemFolder;
  QAction* MenuItemFile;

  // Every way of closing ends here (the close button, Escape, a close from the program), so the
  // folder list always shows the exclusions again.
  void done(int Result) override;

 private:
  TExcManagerPresenter& FPresenter;
  bool FShowing = false;
};

class TFormPopupExt : public QDialog {
  Q_OBJECT

 public:
  TFormPopupExt(TPopupExtPresenter& Presenter, QWidget* Parent = nullptr);
  void StateChanged(const TPopupExtState& State);

  QLabel* lbInfo;
  QComboBox* ComboEdit1;
  QPushButton* OK;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  TPopupExtPresenter& FPresenter;
  bool FShowing = false;
};
