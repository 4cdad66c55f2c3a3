/*
 * Converts UTC date-time values and DOS date-times to local calendar time, and measures whole days
 * and hours up to a given instant. The conversions meet in Unix seconds: UtcDateTimeToUnixTime or
 * the DOS decoder produces them, and UnixTimeToLocal alone applies the time zone.
 */
#include "RestoreDates.h"

#include <cmath>
#include <ctime>

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 30/12/1899 to 1/1/1970

int64_t SecondsOf(std::chrono::system_clock::time_point Time) {
  return std::chrono::duration_cast<std::chrono::seconds>(Time.time_since_epoch()).count();
}

}  // namespace

// Rounded because a fraction of a day in a double seldom holds a second exactly, and truncation
// could lose one. 25570.25 is 1.25 days after the epoch, so 108000.
int64_t UtcDateTimeToUnixTime(TDateTime Utc) { return std::llround((Utc - kUnixEpochDays) * 86400.0); }

TSystemTime UnixTimeToLocal(int64_t Seconds) {
  // localtime_r applies the zone's rules in force at that instant (tzset reads TZ again, so
  // a zone changed while the console runs is taken into account).
  tzset();
  const time_t t = static_cast<time_t>(Seconds);
  std::tm tm{};
  TSystemTime out;
  // An instant that cannot be converted gives a default TSystemTime, not an error.
  if (!localtime_r(&t, &tm)) return out;
  out.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  out.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  out.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  out.wDay = static_cast<uint16_t>(tm.tm_mday);
  out.wHour = static_cast<uint16_t>(tm.tm_hour);
  out.wMinute = static_cast<uint16_t>(tm.tm_min);
  out.wSecond = static_cast<uint16_t>(tm.tm_sec);
  return out;
}

TSystemTime UtcDateTimeToLocal(TDateTime Utc) { return UnixTimeToLocal(UtcDateTimeToUnixTime(Utc)); }

TDateTime DateTimeValueOf(const TSystemTime& Time) {
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(Time.wYear, Time.wMonth, Time.wDay, date) ||
      !TryEncodeTime(Time.wHour, Time.wMinute, Time.wSecond, 0, time))
    return kNoDateTime;
  return date + time;
}

TDateTime UtcDateTimeToLocalValue(TDateTime Utc) { return DateTimeValueOf(UtcDateTimeToLocal(Utc)); }

// Local is left untouched when false is returned.
bool DosDateTimeToLocal(int32_t DosDateTime, TSystemTime& Local) {
  int64_t seconds = 0;
  if (!DosDateTimeToUnixTime(DosDateTime, seconds)) return false;
  Local = UnixTimeToLocal(seconds);
  return true;
}

TCalendarDay LocalToday(std::chrono::system_clock::time_point Now) { return DayOf(UnixTimeToLocal(SecondsOf(Now))); }

// Both ends are UTC seconds, so a summer time change does not alter the count. 90000 seconds give
// 1 day.
int64_t WholeDaysSince(TDateTime Utc, std::chrono::system_clock::time_point Now) {
  const int64_t seconds = SecondsOf(Now) - UtcDateTimeToUnixTime(Utc);
  return seconds > 0 ? seconds / 86400 : 0;
}

int64_t WholeHoursSince(TDateTime Utc, std::chrono::system_clock::time_point Now) {
  const int64_t seconds = SecondsOf(Now) - UtcDateTimeToUnixTime(Utc);
  return seconds > 0 ? seconds / 3600 : 0;
}
