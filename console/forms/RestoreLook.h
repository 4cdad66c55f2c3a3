// The look the restore screens share: the header with the back button and the logo, and the
// coloured background panel that holds the screen's groups.
#pragma once

#include <QString>

class QBoxLayout;
class QFrame;
class QLabel;
class QPushButton;
class QWidget;

// Adds the header row (back button, caption, logo) to Layout.
void AddRestoreHeader(QWidget* Screen, QBoxLayout* Layout, const QString& Caption, QPushButton*& ButtonPrior,
                      QLabel*& ImgULVO);
// The background panel in the screen's colour (ARGB), with white groups on it.
QFrame* NewRestorePanel(QWidget* Screen, unsigned Argb);
// A value label that wraps and can be selected.
QLabel* NewValueLabel(QWidget* Parent, const char* Name, const QString& Text = QString());
