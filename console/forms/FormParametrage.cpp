#include "FormParametrage.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

TFormParametrage::TFormParametrage(QWidget* Parent) : QWidget(Parent) {
  setObjectName("LayoutFondParametrage");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  auto* header = new QHBoxLayout;
  ButtonPrior = new QPushButton(style()->standardIcon(QStyle::SP_ArrowBack), QStringLiteral("Retour"), this);
  ButtonPrior->setObjectName("ButtonPrior");
  header->addWidget(ButtonPrior);
  header->addStretch();
  ImgULVO = new QLabel(QStringLiteral("ulvo"), this);
  QFont logo = ImgULVO->font();
  logo.setPointSize(30);
  logo.setBold(true);
  ImgULVO->setFont(logo);
  header->addWidget(ImgULVO);
  root->addLayout(header);
  root->addStretch(1);

  auto* group = new QGroupBox(QStringLiteral("Serveur"), this);
  group->setMinimumWidth(480);
  auto* form = new QFormLayout(group);
  EHost = new QLineEdit(group);
  EHost->setObjectName("EHost");
  EditPort = new QLineEdit(group);
  EditPort->setObjectName("EditPort");
  EditPort->setMaximumWidth(100);
  form->addRow(QStringLiteral("Adresse :"), EHost);
  form->addRow(QStringLiteral("Port :"), EditPort);
  auto* center = new QHBoxLayout;
  center->addStretch();
  center->addWidget(group);
  center->addStretch();
  root->addLayout(center);
  root->addStretch(2);
  connect(ButtonPrior, &QPushButton::clicked, this, [this] {
    if (OnBack) OnBack();
  });
}
