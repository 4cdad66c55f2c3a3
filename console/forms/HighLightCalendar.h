// The backup-date calendar of the restore screens: Qt's month calendar with a translucent
// rectangle laid over every day of the month on show that holds a backup. The days and their
// colour are a THighLightDays; the cells are painted again whenever they change and whenever
// another month is shown.
#pragma once

#include <QCalendarWidget>

#include "HighLightDays.h"

class TStyledHighLightCalendar : public QCalendarWidget {
  Q_OBJECT

 public:
  explicit TStyledHighLightCalendar(QWidget* Parent = nullptr);

  // The three operations of the restore screens: add a day, set the colour, paint.
  void AddHighlightDate(TDateTime Value);
  void SetHighlightColor(uint32_t Argb);
  void PaintHighlights() { updateCells(); }
  // Replaces every day and the colour at once.
  void SetHighlights(const THighLightDays& Days);
  void CleanHighLights();
  const THighLightDays& Highlights() const { return FDays; }

  // The day of a cell has a rectangle: highlighted and in the month on show.
  bool HasHighlight(QDate Date) const;
  // The rectangles the month on show holds.
  int HighlightCount() const;

 protected:
  void paintCell(QPainter* Painter, const QRect& Rect, QDate Date) const override;

 private:
  THighLightDays FDays;
};
