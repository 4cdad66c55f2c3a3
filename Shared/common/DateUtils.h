// Dates: the date-time value of the wire (days since 30/12/1899, the time of day as the
// fraction), the parser of the protocol's date texts, and MS-DOS date-times.
//
// MS-DOS date-times of this system hold UTC: the date word (year - 1980, month, day) in the
// high 16 bits, the time word (hour, minute, second / 2) in the low 16 bits, taken from and set
// back to the UTC file times without any time-zone conversion. Only 1980 to 2107 have a DOS
// form; a time outside it is refused, never wrapped.
#pragma once

#include <cstdint>
#include <string_view>

using TDateTime = double;
// The value that stands for a missing date.
constexpr TDateTime kNoDateTime = -700000.0;

// Date and time from their parts; false for a date or time that does not exist (day 0,
// month 13, 30 February, hour 24, second 60...).
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Value);
bool TryEncodeTime(int Hour, int Minute, int Second, int MilliSecond, TDateTime& Value);

// Reads Text by Format, walking both from the left while both hold characters: "yyyy", "yy"
// (2000 +), "mm" (always the month), "dd", "hh", "nn" (minutes), "ss", "zzz" and "ampm" read
// as many text characters as they have letters; any other format character, and every
// character between double quotes, skips one text character without comparing. A field that
// is not a number counts as 0. Gives kNoDateTime when no field was read or the date or time
// does not exist. "12:00 AM" is midnight and "12:00 PM" noon.
TDateTime ParseDateTime(std::string_view Format, std::string_view Text);

// UTC seconds since 1970 to a DOS date-time (the seconds rounded down to even); false outside
// 1980-01-01 to 2107-12-31.
bool UnixTimeToDosDateTime(int64_t Seconds, int32_t& DosDateTime);
// A DOS date-time to UTC seconds since 1970; false when its fields make no date or time.
bool DosDateTimeToUnixTime(int32_t DosDateTime, int64_t& Seconds);

// The creation, last-access and last-write times of an open file as DOS date-times; false
// when they cannot be read or one has no DOS form. Where the file system keeps no creation
// time, the earlier of the last-write and status-change times stands for it.
bool GetFileDosTimes(int Handle, int32_t& Creation, int32_t& LastAccess, int32_t& LastWrite);
// Sets the last-access and last-write times of an open file from DOS date-times; false, with
// nothing set, when one of the three does not convert, or when the setting fails. Linux
// cannot set a creation time: it is checked and otherwise left as the system keeps it.
bool SetFileDosTimes(int Handle, int32_t Creation, int32_t LastAccess, int32_t LastWrite);
