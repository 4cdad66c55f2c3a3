// svcsetup's window: the verdict line at the top, the picture of the work (turning), of a
// success or of a failure in the middle, the progress lines over it while "Détails" is ticked,
// and OK, which comes on when the work has ended. It only draws the presenter's state; its
// controls call back.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "SvcSetupPresenter.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The pictures: the desktop's icon theme first, the copies bundled with the program otherwise.
QIcon SetupPictureIcon(TSetupPicture Picture);
// The colour of the verdict line and of its picture.
QColor SetupToneColor(TSetupTone Tone);

class TFormSvcSetup : public QWidget {
  Q_OBJECT

 public:
  explicit TFormSvcSetup(QWidget* Parent = nullptr);

  std::function<void(bool)> OnDetails;  // CheckBox1 clicked
  std::function<bool()> CanClose;       // none: always

  void StateChanged(const TSvcSetupWindowState& State);

  QLabel* Label1;
  QLabel* ImgLoading;
  QLabel* ImgValid;
  QLabel* ImgNoValid;
  QPlainTextEdit* MemoWrite;
  QPushButton* ButtonOk;
  QCheckBox* CheckBox1;

 protected:
  // No close before the work has ended: the service may be stopped at that moment.
  void closeEvent(QCloseEvent* Event) override;

 private:
  void Turn();

  QPixmap FWorkPicture;
  QTimer FTurn;
  int FAngle = 0;
  size_t FMemoShown = 0;  // lines of the state in MemoWrite
};
