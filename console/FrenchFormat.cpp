/*
 * Builds French display text from numbers, byte counts and dates. A floating-point value is
 * expanded to a long decimal string and rounded as text, then HashPattern or FormatFixed gives it
 * its final shape; the integer ratios that FormatSize needs stay in integer arithmetic and share
 * only HashPattern. DecodeDateTimeValue splits a day count into calendar fields, and
 * FormatFrenchDateTime walks a pattern run by run to print them. Nothing is remembered between
 * calls, so their order does not matter.
 */
#include "FrenchFormat.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

// A non-negative decimal "I.F" rounded half away from zero to Decimals digits after the
// point; the result holds exactly Decimals digits after the point (no point for 0).
std::string RoundDecimalText(std::string Text, int Decimals) {
  const size_t point = Text.find('.');
  std::string whole = point == std::string::npos ? Text : Text.substr(0, point);
  std::string frac = point == std::string::npos ? "" : Text.substr(point + 1);
  // Padding makes sure the digit at index Decimals exists, so the rounding test can read it even
  // when the text has no fraction.
  if (static_cast<int>(frac.size()) < Decimals + 1) frac.append(static_cast<size_t>(Decimals + 1) - frac.size(), '0');
  const bool up = frac[static_cast<size_t>(Decimals)] >= '5';
  std::string digits = whole + frac.substr(0, static_cast<size_t>(Decimals));
  if (up) {
    // The carry runs leftwards over whole part and fraction joined together, turning each 9 into 0
    // until a smaller digit takes it. "9.99" with one decimal becomes "99", then "00", and the 1
    // inserted in front makes "100", which is split into "10.0".
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[static_cast<size_t>(i)] == '9') {
        digits[static_cast<size_t>(i)] = '0';
      } else {
        ++digits[static_cast<size_t>(i)];
        break;
      }
    }
    if (i < 0) digits.insert(digits.begin(), '1');
  }
  const size_t wholeLength = digits.size() - static_cast<size_t>(Decimals);
  std::string out = digits.substr(0, wholeLength);
  if (Decimals > 0) out += "." + digits.substr(wholeLength);
  return out;
}

// The exact decimal expansion of |Value|, far enough for any rounding the formats need.
std::string ExactDecimal(double Value) {
  // The largest double has 309 digits before the point.
  char buffer[400];
  // Forty decimals keep a value just below a half from being rounded up too early: 2.675 is held
  // as 2.67499..., so its two-decimal text is 2.67. The longest result, 309 digits, a point and 40
  // decimals, fits in the buffer.
  const int size = std::snprintf(buffer, sizeof buffer, "%.40f", std::fabs(Value));
  return std::string(buffer, static_cast<size_t>(size > 0 ? size : 0));
}

bool IsZeroText(std::string_view Text) {
  for (char c : Text)
    if (c >= '1' && c <= '9') return false;
  return true;
}

// "#.##" applied to a rounded non-negative "I.FF" text, with its sign.
std::string HashPattern(std::string Rounded, bool Negative) {
  while (!Rounded.empty() && Rounded.back() == '0' && Rounded.find('.') != std::string::npos) Rounded.pop_back();
  if (!Rounded.empty() && Rounded.back() == '.') Rounded.pop_back();
  if (IsZeroText(Rounded)) return "0";
  if (Rounded.starts_with("0.")) Rounded.erase(0, 1);
  return (Negative ? "-" : "") + Rounded;
}

// C++ division truncates towards zero, which would misplace dates before the origin; this rounds
// down, so -1 / 4 gives -1 instead of 0.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

// Days since 1970-01-01 to a Gregorian date.
void CivilFromDays(int64_t Days, int& Year, int& Month, int& Day) {
  // The shift makes day 0 the first of March of year 0. With years that start in March the leap
  // day comes last, so one formula gives all month starts.
  Days += 719468;
  const int64_t era = FloorDiv(Days, 146097);
  const int64_t doe = Days - era * 146097;
  // The corrections take the leap days out of the day within the 400-year era, so that dividing by
  // 365 gives the year of the era. For Days = 0, era is 4, doe 135080, yoe 369, doy 306 and mp 10,
  // which is 1 January 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  Year = static_cast<int>(yoe + era * 400 + (Month <= 2 ? 1 : 0));
}

const char* const kDays[] = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
const char* const kShortDays[] = {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."};
const char* const kMonths[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                               "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
const char* const kShortMonths[] = {"janv.", "févr.", "mars", "avr.", "mai",  "juin",
                                    "juil.", "août",  "sept.", "oct.", "nov.", "déc."};

std::string Padded(int Value, size_t Digits) {
  std::string text = std::to_string(Value);
  if (text.size() < Digits) text.insert(0, Digits - text.size(), '0');
  return text;
}

}  // namespace

std::string FormatHashTwoDecimals(double Value) {
  if (!std::isfinite(Value)) return std::isnan(Value) ? "NAN" : (Value < 0 ? "-INF" : "INF");
  return HashPattern(RoundDecimalText(ExactDecimal(Value), 2), Value < 0);
}

std::string FormatHashTwoDecimals(int64_t Numerator, int64_t Denominator) {
  // Hundredths rounded half away from zero, in exact integer arithmetic.
  const __int128 scaled = static_cast<__int128>(Numerator) * 100;
  // The sign is set aside so that rounding works on the magnitude; in 128 bits even the lowest
  // int64_t can be multiplied by 100 and negated without overflow.
  const bool negative = scaled < 0;
  const __int128 magnitude = negative ? -scaled : scaled;
  // An odd denominator has no exact half: compare twice the remainder instead.
  const __int128 quotient = magnitude / Denominator;
  const __int128 remainder = magnitude % Denominator;
  // Half or more adds one hundredth: for 2 / 3, 200 / 3 is 66 with remainder 2, and 4 >= 3 makes
  // it 67, shown as ".67".
  const __int128 hundredths = quotient + (remainder * 2 >= Denominator ? 1 : 0);
  const std::string whole = std::to_string(static_cast<unsigned long long>(hundredths / 100));
  const int cents = static_cast<int>(hundredths % 100);
  return HashPattern(whole + "." + Padded(cents, 2), negative);
}

std::string Fill(std::string_view Template, std::string_view Value) {
  std::string text(Template);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, Value);
  return text;
}

std::string FormatFixed(double Value, int Width, int Decimals) {
  if (Decimals < 0) Decimals = 0;
  std::string text;
  if (!std::isfinite(Value)) {
    text = std::isnan(Value) ? "NAN" : (Value < 0 ? "-INF" : "INF");
  } else {
    text = RoundDecimalText(ExactDecimal(Value), Decimals);
    // The sign is added after rounding, so -0.04 with one decimal reads "0.0" and not "-0.0".
    if (Value < 0 && !IsZeroText(text)) text.insert(0, "-");
  }
  if (static_cast<int>(text.size()) < Width) text.insert(0, static_cast<size_t>(Width) - text.size(), ' ');
  return text;
}

std::string FormatSize(int64_t Bytes) {
  switch (Bytes) {
    case 0: return "Vide !";
    case -1: return "Calcul en cours...";
    case -2: return "Dossier introuvable.";
    case -3: return "Accès au dossier impossible, veuillez vérifier la configuration du service.";
    default: break;
  }
  constexpr int64_t Ko = 1024, Mo = Ko * 1024, Go = Mo * 1024, To = Go * 1024;
  // The comparisons are strict, so exactly one unit is still shown in the smaller one: 1024 gives
  // "1024 Octets", 1536 gives "1.5 Ko".
  if (Bytes > To) return FormatHashTwoDecimals(Bytes, To) + " To";
  if (Bytes > Go) return FormatHashTwoDecimals(Bytes, Go) + " Go";
  if (Bytes > Mo) return FormatHashTwoDecimals(Bytes, Mo) + " Mo";
  if (Bytes > Ko) return FormatHashTwoDecimals(Bytes, Ko) + " Ko";
  return FormatHashTwoDecimals(Bytes, 1) + " Octets";
}

std::string FrenchDayName(int DayOfWeek) { return DayOfWeek >= 1 && DayOfWeek <= 7 ? kDays[DayOfWeek - 1] : ""; }
std::string FrenchShortDayName(int DayOfWeek) {
  return DayOfWeek >= 1 && DayOfWeek <= 7 ? kShortDays[DayOfWeek - 1] : "";
}
std::string FrenchMonthName(int Month) { return Month >= 1 && Month <= 12 ? kMonths[Month - 1] : ""; }
std::string FrenchShortMonthName(int Month) { return Month >= 1 && Month <= 12 ? kShortMonths[Month - 1] : ""; }

int DayOfWeekOf(int Year, int Month, int Day) {
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (Month < 1 || Month > 12) return 0;
  // January and February count with the previous year, so a leap day affects only the dates after
  // it. For 1 January 2000, y is 1999 and w is 1999 + 499 - 19 + 4 + 0 + 1 = 2484; the remainder
  // by 7 is 6, which gives 7, Saturday.
  const int64_t y = Month < 3 ? int64_t(Year) - 1 : Year;
  const int64_t w = y + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400) + offsets[Month - 1] + Day;
  return static_cast<int>(((w % 7) + 7) % 7) + 1;
}

TSystemTime DecodeDateTimeValue(TDateTime Value) {
  TSystemTime t;
  if (!std::isfinite(Value)) return t;
  double whole = 0;
  const double frac = std::modf(Value, &whole);
  int64_t days = static_cast<int64_t>(whole);
  // The fraction is a time of day even in a negative value, so its sign is dropped: -1.25 is
  // 29/12/1899 at 06:00.
  int64_t ms = std::llround(std::fabs(frac) * 86400000.0);
  // Rounding to milliseconds can reach a full day, which would otherwise decode as hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += Value < 0 ? -1 : 1;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days - 25569, year, month, day);  // 30/12/1899 is 25569 days before 1970
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDay = static_cast<uint16_t>(day);
  t.wDayOfWeek = static_cast<uint16_t>(DayOfWeekOf(year, month, day) - 1);
  t.wHour = static_cast<uint16_t>(ms / 3600000);
  t.wMinute = static_cast<uint16_t>(ms / 60000 % 60);
  t.wSecond = static_cast<uint16_t>(ms / 1000 % 60);
  t.wMilliseconds = static_cast<uint16_t>(ms % 1000);
  return t;
}

std::string FormatFrenchDateTime(std::string_view Pattern, const TSystemTime& Time) {
  std::string out;
  bool afterHour = false;  // an "m" now means minutes
  size_t i = 0;
  const auto runOf = [&](char Letter) {
    size_t n = 0;
    while (i + n < Pattern.size() && std::tolower(static_cast<unsigned char>(Pattern[i + n])) == Letter) ++n;
    return n;
  };
  const int dayOfWeek = DayOfWeekOf(Time.wYear, Time.wMonth, Time.wDay);
  while (i < Pattern.size()) {
    const char c = Pattern[i];
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"' || c == '\'') {
      // Quoted text is copied without its quotes, and a missing closing quote takes the rest of
      // the pattern. This branch moves i itself, so it must skip the common step at the end of the
      // loop.
      const size_t end = Pattern.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? Pattern.size() : end;
      out.append(Pattern.substr(i + 1, stop - i - 1));
      i = end == std::string_view::npos ? Pattern.size() : end + 1;
      continue;
    }
    size_t n = 0;
    switch (lower) {
      case 'd':
        n = runOf('d');
        if (n == 1) out += std::to_string(Time.wDay);
        else if (n == 2) out += Padded(Time.wDay, 2);
        else if (n == 3) out += FrenchShortDayName(dayOfWeek);
        else out += FrenchDayName(dayOfWeek);
        afterHour = false;
        break;
      case 'm':
        n = runOf('m');
        // One or two letters after an hour are minutes, so "HH:MM" can give 20:30, while "mmm" is
        // still a month name. Clearing the flag afterwards makes a later "mm" the month again.
        if (afterHour && n <= 2) out += n == 1 ? std::to_string(Time.wMinute) : Padded(Time.wMinute, 2);
        else if (n == 1) out += std::to_string(Time.wMonth);
        else if (n == 2) out += Padded(Time.wMonth, 2);
        else if (n == 3) out += FrenchShortMonthName(Time.wMonth);
        else out += FrenchMonthName(Time.wMonth);
        afterHour = false;
        break;
      case 'y':
        n = runOf('y');
        out += n <= 2 ? Padded(Time.wYear % 100, 2) : Padded(Time.wYear, 4);
        afterHour = false;
        break;
      case 'h':
        n = runOf('h');
        out += n == 1 ? std::to_string(Time.wHour) : Padded(Time.wHour, 2);
        afterHour = true;
        break;
      case 'n':
        n = runOf('n');
        out += n == 1 ? std::to_string(Time.wMinute) : Padded(Time.wMinute, 2);
        afterHour = false;
        break;
      case 's':
        n = runOf('s');
        out += n == 1 ? std::to_string(Time.wSecond) : Padded(Time.wSecond, 2);
        afterHour = false;
        break;
      case 'z':
        n = runOf('z');
        out += n == 1 ? std::to_string(Time.wMilliseconds) : Padded(Time.wMilliseconds, 3);
        afterHour = false;
        break;
      default:
        // A separator keeps an hour's hold on the next "m"; other letters end it.
        if (std::isalpha(static_cast<unsigned char>(c))) afterHour = false;
        // Copying byte by byte leaves multi-byte UTF-8 characters such as "à" intact.
        out += c;
        n = 1;
        break;
    }
    i += n;
  }
  return out;
}

std::string FormatFrenchDateTime(std::string_view Pattern, TDateTime Value) {
  return FormatFrenchDateTime(Pattern, DecodeDateTimeValue(Value));
}
