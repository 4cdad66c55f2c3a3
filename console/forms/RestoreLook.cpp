#include "RestoreLook.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "ScreenHeader.h"

void AddRestoreHeader(QWidget* Screen, QBoxLayout* Layout, const QString& Caption, QPushButton*& ButtonPrior,
                      QLabel*& ImgULVO) {
  AddScreenHeader(Screen, Layout, ButtonPrior, ImgULVO, Caption);
}

QFrame* NewRestorePanel(QWidget* Screen, unsigned Argb) {
  auto* panel = new QFrame(Screen);
  panel->setObjectName("Fond");
  const QString colour = QStringLiteral("#%1").arg(Argb & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
  // The groups stay white on the coloured panel so that their texts read well.
  panel->setStyleSheet(QStringLiteral("QFrame#Fond { background-color: %1; border-radius: 8px; }"
                                      "QGroupBox { background-color: white; border: 1px solid #b0b0b0;"
                                      " border-radius: 6px; margin-top: 14px; padding: 10px 8px 8px 8px;"
                                      " font-weight: bold; }"
                                      "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 1px 6px;"
                                      " background-color: white; border: 1px solid #b0b0b0; border-radius: 4px; }"
                                      "QGroupBox QLabel, QGroupBox QCheckBox { font-weight: normal; }")
                             .arg(colour));
  return panel;
}

QLabel* NewValueLabel(QWidget* Parent, const char* Name, const QString& Text) {
  auto* label = new QLabel(Text, Parent);
  label->setObjectName(Name);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}
