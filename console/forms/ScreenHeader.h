// The header row every screen of the console shares: "Retour" on the left, the screen's
// caption when it has one, and the product's logo on the right.
#pragma once

#include <QString>

class QBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

// Makes the row's widgets (children of Screen, with their object names) and adds the row to
// Layout. An empty Caption leaves the caption out.
void AddScreenHeader(QWidget* Screen, QBoxLayout* Layout, QPushButton*& ButtonPrior, QLabel*& ImgULVO,
                     const QString& Caption = QString(), int CaptionPointSize = 18, bool CaptionBold = true);
// The product's logo as the screens show it.
QLabel* NewLogoLabel(QWidget* Parent);
