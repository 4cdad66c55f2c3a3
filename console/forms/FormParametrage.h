// The connection settings screen: the server, the login and the keys, the certificate, the
// users list, and (under "Options avancées") the proxy, the shadow-copy option and the backup
// service's account. Every change goes to the presenter, which holds the rules.
#pragma once

#include <QWidget>

#include "ParametragePresenter.h"

class QCheckBox;
class QComboBox;
class QGraphicsOpacityEffect;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;
class QSequentialAnimationGroup;
class QToolButton;

class TFormParametrage : public QWidget {
  Q_OBJECT

 public:
  // NoUiEffect: the console's flag, read at each slide.
  TFormParametrage(TParametragePresenter& Presenter, const bool& NoUiEffect, QWidget* Parent = nullptr);
  void StateChanged(const TParametrageState& State);
  // LabelWarning made opaque, then faded out after 3 s over 1 s.
  void ShowWarning();

  QPushButton* ButtonPrior;
  QLabel* ImgULVO;
  QLineEdit* EHost;
  QLineEdit* EditPort;
  QLineEdit* Elogin;
  QLineEdit* EPassword;
  QLineEdit* ECertificat;
  QToolButton* ButtonDialogueCertif;
  QLineEdit* EPassCert;
  QLineEdit* EKeyCom;
  QLineEdit* EdKey;
  QComboBox* cbbUsers;
  QCheckBox* OptionsAvance;
  QPushButton* ButtonTests;
  QWidget* ClipAvance;   // the clipping container of the advanced part
  QWidget* LayoutAvance;
  QCheckBox* CheckBoxProxy;
  QGroupBox* GroupBoxProxy;
  QLineEdit* Pserver;
  QLineEdit* PPort;
  QLineEdit* PUser;
  QLineEdit* PPassword;
  QCheckBox* chkVss;
  QGroupBox* GroupBoxSVCConfig;
  QComboBox* EditUserSVC;
  QLineEdit* EditPasswordSVC;
  QPushButton* ButtonValidSVC;
  QLabel* LabelWarning;
  QPropertyAnimation* FloatAnimationParamAvance;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

 private:
  QLineEdit* AddBox(class QGridLayout* Grid, int Row, const QString& Label, const char* Name, TParamBox Box,
                    bool Masked);
  void SetText(QLineEdit* Edit, const std::string& Text);

  TParametragePresenter& FPresenter;
  const bool& FNoUiEffect;
  bool FShowing = false;  // drawing the state: the controls' signals are not the user's
  QGraphicsOpacityEffect* FWarningOpacity;
  QSequentialAnimationGroup* FWarningFade;
};
