/*
 * Builds the header row from left to right and hands the back button and the logo label to the
 * caller through its reference parameters. Screen owns the widgets, and the layout only places
 * them.
 */
#include "ScreenHeader.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "Pictures.h"

QLabel* NewLogoLabel(QWidget* Parent) {
  auto* logo = new QLabel(Parent);
  logo->setObjectName("ImgULVO");
  logo->setPixmap(LogoPixmap(44));
  logo->setAccessibleName(QStringLiteral("ulvo"));
  return logo;
}

void AddScreenHeader(QWidget* Screen, QBoxLayout* Layout, QPushButton*& ButtonPrior, QLabel*& ImgULVO,
                     const QString& Caption, int CaptionPointSize, bool CaptionBold) {
  auto* header = new QHBoxLayout;
  ButtonPrior = new QPushButton(Screen->style()->standardIcon(QStyle::SP_ArrowBack), QStringLiteral("Retour"), Screen);
  ButtonPrior->setObjectName("ButtonPrior");
  header->addWidget(ButtonPrior);
  if (!Caption.isEmpty()) {
    header->addSpacing(16);
    auto* caption = new QLabel(Caption, Screen);
    caption->setObjectName("LabelCaption");
    QFont font = caption->font();
    font.setPointSize(CaptionPointSize);
    font.setBold(CaptionBold);
    caption->setFont(font);
    header->addWidget(caption);
  }
  // The stretch takes up the spare width, which keeps the logo at the right edge with or without a
  // caption.
  header->addStretch();
  ImgULVO = NewLogoLabel(Screen);
  header->addWidget(ImgULVO);
  Layout->addLayout(header);
}
