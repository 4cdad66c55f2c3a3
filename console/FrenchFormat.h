// The console's number, size and date texts, in French and independent of the machine's
// locale: the decimal separator is ".", as the console has always shown it, and the day and
// month names are French whatever the system's language.
//
// Rounding is half away from zero on the value's exact decimal expansion (0.25 gives 0.3 with
// one decimal, 0.15, held as 0.1499..., gives 0.1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DailyLog.h"
#include "DateUtils.h"

// The pattern "#.##": at most two decimals, no trailing zeros, no decimal point when none is
// left, no zero before the point (0.5 -> ".5"). A value that rounds to zero gives "0".
std::string FormatHashTwoDecimals(double Value);
// The same pattern applied to Numerator / Denominator computed exactly (Denominator > 0).
std::string FormatHashTwoDecimals(int64_t Numerator, int64_t Denominator);

// The format "%W.Df": Decimals digits after the point, padded on the left with blanks to
// Width characters ("%2.1f": 5 -> "5.0", 99.95 -> "100.0").
std::string FormatFixed(double Value, int Width = 2, int Decimals = 1);

// A message with its first "%s" replaced by Value; the message as it is without one.
std::string Fill(std::string_view Template, std::string_view Value);

// A size for display in 1024-based units (Octets, Ko, Mo, Go, To) with "#.##"; 0, -1, -2 and
// -3 are the folder-size file's special values and have their own texts.
std::string FormatSize(int64_t Bytes);

// Names as the French calendar writes them, in lower case: day 1 is Sunday ("dimanche") to
// 7 Saturday ("samedi"); month 1 "janvier" to 12 "décembre". Short forms: "dim.", "janv."...
// Out-of-range numbers give "".
std::string FrenchDayName(int DayOfWeek);
std::string FrenchShortDayName(int DayOfWeek);
std::string FrenchMonthName(int Month);
std::string FrenchShortMonthName(int Month);
// 1 (Sunday) to 7 (Saturday) for a date of the Gregorian calendar.
int DayOfWeekOf(int Year, int Month, int Day);

// A date-time value (days since 30/12/1899) as calendar fields, to the nearest millisecond.
TSystemTime DecodeDateTimeValue(TDateTime Value);

// A date and time by a pattern of the runtime's kind, letters in either case: "d" "dd" the
// day, "ddd" "dddd" the day's name, "m" "mm" the month (the minutes when they follow an hour
// with only separators between), "mmm" "mmmm" the month's name, "yy" "yyyy" the year, "h"
// "hh" the hour, "n" "nn" the minutes, "s" "ss" the seconds, "z" "zzz" the milliseconds; text
// between quotes and every other character are copied ("dddd DD/mm/YYYY à HH:MM:SS").
std::string FormatFrenchDateTime(std::string_view Pattern, const TSystemTime& Time);
std::string FormatFrenchDateTime(std::string_view Pattern, TDateTime Value);
