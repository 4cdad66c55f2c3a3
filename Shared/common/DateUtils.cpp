/*
 * Converts between calendar dates, floating-point day counts, packed 32-bit DOS stamps and Unix
 * seconds, parses dates from text by a format, and reads or sets a file's times as DOS stamps. The
 * calendar work goes through day numbers counted from 1970-01-01, which DaysFromCivil and
 * CivilFromDays produce and take apart; the other routines add an origin or a time of day. Failure
 * is reported by a false result or, when parsing, by kNoDateTime. No time zone is applied: Unix
 * seconds are split into DOS fields, and rebuilt from them, as they stand.
 */
#include "DateUtils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to the date-time origin 1899-12-30.
constexpr int64_t kUnixEpochDay = 25569;

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Month indexes the table directly, so callers must have checked that it is 1 to 12 first; both do
// so earlier in the same condition.
int DaysInMonth(int Year, int Month) {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeapYear(Year) ? 29 : days[Month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // The adjustment for negative years makes the division round down, which keeps yoe within 0 to
  // 399. For 1970-01-01 the shifted year is 1969, era is 4, yoe 369 and doy 306, and the result is
  // 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Rounds down for days before the shifted origin as well, so doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year, undoing the shift made in
  // DaysFromCivil. Day 0 gives yoe 369, era 4 and month 1, hence 1970.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The integer in a date field; 0 when the characters are not one.
int FieldValue(std::string_view Field) {
  // Leading spaces and one sign are accepted, but any other stray character makes the whole field
  // 0: " 7" is 7 and "7 " is 0. Fields here have at most four characters, so the value cannot
  // overflow.
  size_t i = 0;
  while (i < Field.size() && Field[i] == ' ') ++i;
  bool negative = false;
  if (i < Field.size() && (Field[i] == '+' || Field[i] == '-')) negative = Field[i++] == '-';
  if (i == Field.size()) return 0;
  int v = 0;
  for (; i < Field.size(); ++i) {
    if (Field[i] < '0' || Field[i] > '9') return 0;
    v = v * 10 + (Field[i] - '0');
  }
  return negative ? -v : v;
}

bool EqualsNoCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? a - 32 : a) == (b >= 'a' && b <= 'z' ? b - 32 : b);
         });
}

}  // namespace

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Value) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month)) return false;
  // The result counts days from 1899-12-30, so 1970-01-01 gives 25569. Value is left untouched
  // when the date is refused.
  Value = static_cast<TDateTime>(DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) +
                                 kUnixEpochDay);
  return true;
}

bool TryEncodeTime(int Hour, int Minute, int Second, int MilliSecond, TDateTime& Value) {
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || MilliSecond < 0 ||
      MilliSecond > 999)
    return false;
  // The time is a fraction of a day: 06:00 is 21600000 / 86400000 = 0.25.
  Value = ((Hour * 3600 + Minute * 60 + Second) * 1000.0 + MilliSecond) / (kSecondsPerDay * 1000.0);
  return true;
}

TDateTime ParseDateTime(std::string_view Format, std::string_view Text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  bool dateSet = false, timeSet = false;
  enum { kNone, kAM, kPM } meridiem = kNone;

  size_t f = 0, t = 0;
  bool quoted = false;
  const auto take = [&](size_t Letters) {
    const std::string_view field = Text.substr(t, Letters);
    f += Letters;
    t += Letters;
    return field;
  };
  // Tokens are matched in lower case only, and the longer must be tested before the shorter: if
  // "yy" came first, "yyyy" would be read as two short years.
  const auto at = [&](std::string_view Token) { return Format.substr(f, Token.size()) == Token; };

  // Stops at the end of the shorter of the two. With "dd/mm/yyyy hh:nn" and "15/03/2024" no time
  // field is reached and the time stays at midnight, while a missing month or day stays 0 and is
  // refused below.
  while (f < Format.size() && t < Text.size()) {
    if (quoted) {
      // Inside quotes a doubled quote stands for one text character, so the format advances by two
      // and the text by one.
      if (Format[f] == '"' && f + 1 < Format.size() && Format[f + 1] == '"') {
        f += 2;
        ++t;
      } else if (Format[f] == '"') {
        quoted = false;
        ++f;
      } else {
        ++f;
        ++t;
      }
      continue;
    }
    if (Format[f] == '"') {
      quoted = true;
      ++f;
    } else if (at("ampm")) {
      f += 2;  // 4 format letters for 2 text characters
      const std::string_view mark = take(2);
      meridiem = EqualsNoCase(mark, "PM") ? kPM : EqualsNoCase(mark, "AM") ? kAM : kNone;
      timeSet = true;
    } else if (at("yyyy")) {
      year = FieldValue(take(4));
      dateSet = true;
    } else if (at("zzz")) {
      msec = FieldValue(take(3));
      timeSet = true;
    } else if (at("yy")) {
      year = 2000 + FieldValue(take(2));
      dateSet = true;
    } else if (at("mm")) {
      month = FieldValue(take(2));
      dateSet = true;
    } else if (at("dd")) {
      day = FieldValue(take(2));
      dateSet = true;
    } else if (at("hh")) {
      hour = FieldValue(take(2));
      timeSet = true;
    } else if (at("nn")) {
      minute = FieldValue(take(2));
      timeSet = true;
    } else if (at("ss")) {
      second = FieldValue(take(2));
      timeSet = true;
    } else {
      take(1);  // separators are not compared
    }
  }

  if (!dateSet && !timeSet) return kNoDateTime;
  // Applied once every field is read, so the marker may come before or after the hour.
  if (meridiem == kPM && hour < 12) hour += 12;
  // 12 AM is midnight, hour 0, whereas 12 PM is left at 12 by the test above.
  if (meridiem == kAM && hour == 12) hour = 0;

  // A part that was not read counts as 0, giving a pure date or a pure time of day. Before the
  // origin the fraction is subtracted: 1899-12-29 at 06:00 is -1.25.
  TDateTime date = 0, time = 0;
  if (dateSet && !TryEncodeDate(year, month, day, date)) return kNoDateTime;
  if (timeSet && !TryEncodeTime(hour, minute, second, msec, time)) return kNoDateTime;
  // Before the origin the time of day counts away from zero, as the value's encoding wants.
  return date < 0 ? date - time : date + time;
}

bool UnixTimeToDosDateTime(int64_t Seconds, int32_t& DosDateTime) {
  int64_t days = Seconds / kSecondsPerDay;
  int64_t rest = Seconds % kSecondsPerDay;
  // C++ division truncates towards zero, so times before 1970 need a step back to land in the
  // right day: -1 becomes day -1, second 86399.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // The year has seven bits counted from 1980, hence the last year 1980 + 127 = 2107.
  if (y < 1980 || y > 2107) return false;
  const auto hour = static_cast<uint32_t>(rest / 3600);
  const auto minute = static_cast<uint32_t>(rest / 60 % 60);
  const auto second = static_cast<uint32_t>(rest % 60);
  const uint32_t date = (static_cast<uint32_t>(y - 1980) << 9) | (m << 5) | d;
  // Five bits hold the seconds in steps of two, so an odd second is rounded down: 59 is stored as
  // 29 and read back as 58.
  const uint32_t time = (hour << 11) | (minute << 5) | (second / 2);
  DosDateTime = static_cast<int32_t>((date << 16) | time);
  return true;
}

bool DosDateTimeToUnixTime(int32_t DosDateTime, int64_t& Seconds) {
  // Years from 2044 on set the top bit; without the unsigned type, the shift would carry the sign
  // into the year.
  const auto v = static_cast<uint32_t>(DosDateTime);
  const int year = 1980 + static_cast<int>(v >> 25);
  const int month = static_cast<int>((v >> 21) & 15);
  const int day = static_cast<int>((v >> 16) & 31);
  const int hour = static_cast<int>((v >> 11) & 31);
  const int minute = static_cast<int>((v >> 5) & 63);
  const int second = static_cast<int>(v & 31) * 2;
  // The fields can hold more than a real date allows: a zero stamp has month 0, and a seconds
  // field of 30 or 31 gives 60 or 62. Both are refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return false;
  Seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
            hour * 3600 + minute * 60 + second;
  return true;
}

bool GetFileDosTimes(int Handle, int32_t& Creation, int32_t& LastAccess, int32_t& LastWrite) {
  struct statx st {};
  // With the empty path and AT_EMPTY_PATH, statx describes the open handle itself.
  if (::statx(Handle, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  // Not every file system records a creation time, and the mask tells whether it was supplied.
  // Otherwise the earlier of the modification and status-change times stands in.
  const int64_t created = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec
                                                       : std::min<int64_t>(st.stx_mtime.tv_sec, st.stx_ctime.tv_sec);
  // Local results keep the caller's three values unchanged unless all of them can be represented.
  int32_t c, a, w;
  if (!UnixTimeToDosDateTime(created, c) || !UnixTimeToDosDateTime(st.stx_atime.tv_sec, a) ||
      !UnixTimeToDosDateTime(st.stx_mtime.tv_sec, w))
    return false;
  Creation = c;
  LastAccess = a;
  LastWrite = w;
  return true;
}

bool SetFileDosTimes(int Handle, int32_t Creation, int32_t LastAccess, int32_t LastWrite) {
  int64_t created, accessed, written;
  if (!DosDateTimeToUnixTime(Creation, created) || !DosDateTimeToUnixTime(LastAccess, accessed) ||
      !DosDateTimeToUnixTime(LastWrite, written))
    return false;
  // futimens takes only the access and modification times, in this order. Creation must therefore
  // be a valid stamp for the call to succeed, but it is not stored.
  const timespec times[2] = {{static_cast<time_t>(accessed), 0}, {static_cast<time_t>(written), 0}};
  return ::futimens(Handle, times) == 0;
}
