// The look the restore screens share: the header with the back button, the screen's caption
// and the logo; the coloured background panel that holds the screen's groups; and the list of
// the chosen day's backups.
#pragma once

#include <QString>
#include <Qt>

class QAbstractItemView;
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

// An item's age text ("3 Jours"), which a list set up by SetBackupListLook draws on the right.
inline constexpr int kBackupAgeRole = Qt::UserRole + 1;
// The list of a day's backups. A day with one backup chosen at once disables the list: it
// still reads as that day's backup (black on white), not as a greyed-out control. A list of
// single-column items also gets each item's age (kBackupAgeRole) drawn on the right.
void SetBackupListLook(QAbstractItemView* List);
