// The days a backup-date calendar highlights: the days holding a backup, kept once each in the
// order added, with the colour of their highlight. The restore screens fill it from the
// restore catalogue; the calendar widget lays a translucent rectangle of that colour over each
// highlighted day of the month on show.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "DateUtils.h"

struct TCalendarDay {
  int Year = 0;
  int Month = 0;  // 1 to 12
  int Day = 0;    // 1 to 31
  auto operator<=>(const TCalendarDay&) const = default;
};

// The day of a date-time value (days since 30/12/1899; the time of day is dropped).
TCalendarDay CalendarDayOf(TDateTime Value);
// The day as a date-time value at midnight (kNoDateTime for a day that does not exist).
TDateTime DateTimeOf(const TCalendarDay& Day);

// The highlights' fill: indian red, as the restore screens' background panel.
inline constexpr uint32_t kIndianRed = 0xFFCD5C5Cu;
// The highlight rectangles' opacity.
inline constexpr double kHighlightOpacity = 0.3;

class THighLightDays {
 public:
  // Adds the day of Value unless it is there already.
  void AddHighlightDate(TDateTime Value);
  void SetHighlightColor(uint32_t Argb) { colorHighlight = Argb; }
  // Forgets every day (a restore screen opens on another user's or a purged catalogue).
  void CleanHighLights() { FDaysHighlighted.clear(); }

  const std::vector<TCalendarDay>& Days() const { return FDaysHighlighted; }
  bool IsHighlighted(const TCalendarDay& Day) const;
  // The highlighted days of one month, in the order added: the rectangles it shows.
  std::vector<TCalendarDay> DaysInMonth(int Year, int Month) const;
  uint32_t HighlightColor() const { return colorHighlight; }

 private:
  std::vector<TCalendarDay> FDaysHighlighted;
  uint32_t colorHighlight = kIndianRed;
};
