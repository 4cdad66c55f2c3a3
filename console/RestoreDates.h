// The dates the restore screens show. The server's backup times and the files' DOS date-times
// hold UTC; the screens show them in the machine's local time, by its time zone's rules
// (summer time included, as the zone had it at that date), never with a fixed offset.
#pragma once

#include <chrono>
#include <cstdint>

#include "DailyLog.h"
#include "DateUtils.h"
#include "HighLightDays.h"

// A date-time value holding UTC to UTC seconds since 1970 (to the nearest second).
int64_t UtcDateTimeToUnixTime(TDateTime Utc);
// UTC seconds since 1970 as local calendar time by the time zone's rules (TZ, else the
// system's zone).
TSystemTime UnixTimeToLocal(int64_t Seconds);
// A date-time value holding UTC (a backup's start time) as local calendar time, and as a
// local date-time value.
TSystemTime UtcDateTimeToLocal(TDateTime Utc);
TDateTime UtcDateTimeToLocalValue(TDateTime Utc);
// A DOS date-time (UTC) as local calendar time; false when its fields make no date or time.
bool DosDateTimeToLocal(int32_t DosDateTime, TSystemTime& Local);
// The local day of a calendar time.
inline TCalendarDay DayOf(const TSystemTime& Time) { return {Time.wYear, Time.wMonth, Time.wDay}; }
// A calendar time as a date-time value.
TDateTime DateTimeValueOf(const TSystemTime& Time);
// Today in local time.
TCalendarDay LocalToday(std::chrono::system_clock::time_point Now);

// Whole days, and whole hours, from a UTC date-time value to Now (0 for a time ahead).
int64_t WholeDaysSince(TDateTime Utc, std::chrono::system_clock::time_point Now);
int64_t WholeHoursSince(TDateTime Utc, std::chrono::system_clock::time_point Now);
