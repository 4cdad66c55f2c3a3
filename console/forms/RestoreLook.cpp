/*
 * Gives the restore screens their common header, coloured panel, value labels and backup list. The
 * colours are set through style sheets, while a delegate paints each backup's age over its row
 * from the item's kBackupAgeRole data. The header is passed on to AddScreenHeader with its default
 * caption size and weight.
 */
#include "RestoreLook.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>

#include "ScreenHeader.h"

namespace {

// Draws the item as usual, then its age right-aligned in the row, in a softer colour.
class TBackupAgeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The base class paints first, since its background would cover the age. The view uses one
  // painter for its rows, so font and pen are put back afterwards.
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QStyledItemDelegate::paint(Painter, Option, Index);
    const QString age = Index.data(kBackupAgeRole).toString();
    if (age.isEmpty()) return;
    const bool selected = Option.state & QStyle::State_Selected;
    Painter->save();
    Painter->setFont(Option.font);
    // The Active group is named outright so that a selected row in a disabled list keeps the
    // normal highlighted text colour.
    Painter->setPen(selected ? Option.palette.color(QPalette::Active, QPalette::HighlightedText)
                             : QColor(0x50, 0x50, 0x50));
    Painter->drawText(Option.rect.adjusted(0, 0, -8, 0), Qt::AlignRight | Qt::AlignVCenter, age);
    Painter->restore();
  }
};

}  // namespace

void AddRestoreHeader(QWidget* Screen, QBoxLayout* Layout, const QString& Caption, QPushButton*& ButtonPrior,
                      QLabel*& ImgULVO) {
  AddScreenHeader(Screen, Layout, ButtonPrior, ImgULVO, Caption);
}

QFrame* NewRestorePanel(QWidget* Screen, unsigned Argb) {
  auto* panel = new QFrame(Screen);
  panel->setObjectName("Fond");
  // The alpha byte is masked off and the rest padded to six digits: 0xFF0080FF gives "#0080ff".
  // Without the padding the leading zeros would be lost and the colour misread.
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

void SetBackupListLook(QAbstractItemView* List) {
  // The colours come from the application's palette and its Active group, not from the list's
  // current state, so a disabled list shows its chosen backup in the usual highlight.
  const QPalette normal = QApplication::palette(List);
  const QString highlight = normal.color(QPalette::Active, QPalette::Highlight).name();
  const QString highlighted = normal.color(QPalette::Active, QPalette::HighlightedText).name();
  List->setStyleSheet(QStringLiteral("QAbstractItemView { font-weight: normal; }"
                                     "QAbstractItemView:disabled { color: black; background-color: white;"
                                     " selection-background-color: %1; selection-color: %2; }")
                          .arg(highlight, highlighted));
  // A view does not take ownership of its delegate; the list as parent is what deletes it.
  List->setItemDelegate(new TBackupAgeDelegate(List));
}
