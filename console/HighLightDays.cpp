/*
 * Turns date-time values into calendar days and back, and keeps the highlighted days in a plain
 * list, searched from the front, which is checked before adding so each day is held once.
 */
#include "HighLightDays.h"

#include <algorithm>

#include "FrenchFormat.h"

TCalendarDay CalendarDayOf(TDateTime Value) {
  const TSystemTime t = DecodeDateTimeValue(Value);
  return {t.wYear, t.wMonth, t.wDay};
}

TDateTime DateTimeOf(const TCalendarDay& Day) {
  TDateTime value = kNoDateTime;
  if (!TryEncodeDate(Day.Year, Day.Month, Day.Day, value)) return kNoDateTime;
  return value;
}

void THighLightDays::AddHighlightDate(TDateTime Value) {
  const TCalendarDay day = CalendarDayOf(Value);
  // Values at 09:00 and 17:00 of one day give the same TCalendarDay, so the second adds nothing.
  if (!IsHighlighted(day)) FDaysHighlighted.push_back(day);
}

bool THighLightDays::IsHighlighted(const TCalendarDay& Day) const {
  return std::find(FDaysHighlighted.begin(), FDaysHighlighted.end(), Day) != FDaysHighlighted.end();
}

std::vector<TCalendarDay> THighLightDays::DaysInMonth(int Year, int Month) const {
  std::vector<TCalendarDay> out;
  for (const TCalendarDay& d : FDaysHighlighted)
    if (d.Year == Year && d.Month == Month) out.push_back(d);
  return out;
}
