#include "HighLightCalendar.h"

#include <QColor>
#include <QLocale>
#include <QPainter>

TStyledHighLightCalendar::TStyledHighLightCalendar(QWidget* Parent) : QCalendarWidget(Parent) {
  setObjectName("Calendar");
  setLocale(QLocale(QLocale::French, QLocale::France));
  setFirstDayOfWeek(Qt::Monday);
  setGridVisible(false);
  setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
}

void TStyledHighLightCalendar::AddHighlightDate(TDateTime Value) {
  FDays.AddHighlightDate(Value);
  PaintHighlights();
}

void TStyledHighLightCalendar::SetHighlightColor(uint32_t Argb) {
  // Takes effect at the next painting, as a colour change of the highlights always has.
  FDays.SetHighlightColor(Argb);
}

void TStyledHighLightCalendar::SetHighlights(const THighLightDays& Days) {
  if (Days.Days() == FDays.Days() && Days.HighlightColor() == FDays.HighlightColor()) return;
  FDays = Days;
  PaintHighlights();
}

void TStyledHighLightCalendar::CleanHighLights() {
  FDays.CleanHighLights();
  PaintHighlights();
}

bool TStyledHighLightCalendar::HasHighlight(QDate Date) const {
  if (!Date.isValid() || Date.month() != monthShown() || Date.year() != yearShown()) return false;
  return FDays.IsHighlighted({Date.year(), Date.month(), Date.day()});
}

int TStyledHighLightCalendar::HighlightCount() const {
  return static_cast<int>(FDays.DaysInMonth(yearShown(), monthShown()).size());
}

void TStyledHighLightCalendar::paintCell(QPainter* Painter, const QRect& Rect, QDate Date) const {
  if (!HasHighlight(Date)) {
    QCalendarWidget::paintCell(Painter, Rect, Date);
    return;
  }
  QColor fill = QColor::fromRgba(FDays.HighlightColor());
  fill.setAlphaF(static_cast<float>(kHighlightOpacity * fill.alphaF()));
  // The cell paints its own opaque background: the translucent rectangle goes over it, the
  // day's number still showing through.
  QCalendarWidget::paintCell(Painter, Rect, Date);
  Painter->fillRect(Rect.adjusted(1, 1, -1, -1), fill);
  // The chosen day's own fill hides the tint: a bar of the full colour marks it instead.
  if (Date == selectedDate())
    Painter->fillRect(QRect(Rect.left() + 1, Rect.bottom() - 4, Rect.width() - 2, 4), QColor::fromRgba(FDays.HighlightColor()));
}
