// Sizes, numbers and dates as the console shows them: French units, "." as the decimal point
// whatever the machine's locale, rounding half away from zero, French day and month names.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>

#include "FrenchFormat.h"

namespace {

// Checks the exact text produced for sizes, decimals and dates, mostly from tables that pair a
// value with its expected string and print the value when a row fails. The rows sit on the edges:
// unit limits, rounding ties, values a double cannot hold exactly, and the ends of the 64-bit
// range. The date test fills one TSystemTime and changes it as it goes, so its later lines depend
// on the earlier assignments.
struct TSizeCase {
  int64_t Bytes;
  const char* Text;
};

TEST(FrenchFormatTest, FormatSizeGivesTheUnitsAndSpecialValues) {
  // 0 to -3 are states with a sentence of their own; from -4 down the number is shown as bytes. A
  // unit starts strictly above its limit: 1024 stays in "Octets", while 1025 / 1024 = 1.0009...
  // gives "1 Ko". The largest value is one byte short of 8388608 To and rounds up to it. The
  // smallest has no positive counterpart in 64 bits, so it cannot simply be negated.
  const TSizeCase cases[] = {
      {0, "Vide !"},
      {-1, "Calcul en cours..."},
      {-2, "Dossier introuvable."},
      {-3, "Accès au dossier impossible, veuillez vérifier la configuration du service."},
      {1, "1 Octets"},
      {1024, "1024 Octets"},
      {1025, "1 Ko"},
      {1536, "1.5 Ko"},
      {1152, "1.13 Ko"},  // 1.125: a tie, rounded away from zero
      {1285, "1.25 Ko"},  // 1.2548...
      {1048576, "1024 Ko"},
      {1048577, "1 Mo"},
      {1179648, "1.13 Mo"},
      {1073741824, "1024 Mo"},
      {1073741825, "1 Go"},
      {1099511627776, "1024 Go"},
      {1099511627777, "1 To"},  // 2^40 + 1
      {1649267441664, "1.5 To"},
      {std::numeric_limits<int64_t>::max(), "8388608 To"},
      {-4, "-4 Octets"},
      {-5, "-5 Octets"},
      {-1025, "-1025 Octets"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 Octets"},
  };
  for (const TSizeCase& c : cases) EXPECT_EQ(FormatSize(c.Bytes), c.Text) << c.Bytes;
}

TEST(FrenchFormatTest, TheTwoDecimalPatternDropsZerosAndTheLeadingZero) {
  // Rounding follows the value the double really holds: 0.125 is an exact tie and goes up to
  // ".13", while 2.675 lies just below its tie and gives "2.67". A result that rounds to zero
  // loses its minus sign.
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {0.5, ".5"},     {0.125, ".13"},  {1.5, "1.5"},     {1234.5, "1234.5"}, {2.0, "2"},
      {1.005, "1"},    // held as 1.00499999...
      {2.675, "2.67"},  // held as 2.67499999...
      {0.995, ".99"},  // held as 0.99499...
         {-1.5, "-1.5"},  {-0.125, "-.13"}, {0.001, "0"},        {-0.001, "0"},
      {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHashTwoDecimals(c.Value), c.Text) << c.Value;
  // With two arguments the quotient is formatted: 1 / 8 = 0.125 gives ".13".
  EXPECT_EQ(FormatHashTwoDecimals(1, 8), ".13");
  EXPECT_EQ(FormatHashTwoDecimals(-3, 2), "-1.5");
  EXPECT_EQ(FormatHashTwoDecimals(2, 3), ".67");
}

TEST(FrenchFormatTest, TheFixedFormatRoundsHalfAwayFromZeroOnTheExactValue) {
  // 0.25 is an exact tie and gives "0.3". 0.15 is held slightly below its decimal value and gives
  // "0.1"; 0.05 is held slightly above and gives "0.1" as well.
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {5.0, "5.0"},   {0.0, "0.0"},      {0.25, "0.3"},  {0.75, "0.8"},    {0.15, "0.1"},  {0.05, "0.1"},
      {99.95, "100.0"}, {12.34, "12.3"}, {100.0, "100.0"}, {-2.25, "-2.3"}, {-0.04, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.Value), c.Text) << c.Value;
  // The second argument is a minimum width, filled with spaces on the left, and the third the
  // number of decimals. A width of 1 cuts nothing from "3.142".
  EXPECT_EQ(FormatFixed(5.0, 5, 1), "  5.0");
  EXPECT_EQ(FormatFixed(3.14159, 1, 3), "3.142");
}

TEST(FrenchFormatTest, TheMachinesLocaleChangesNothing) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string behind the pointer.
  const std::string saved = previous ? previous : "C";
  // A locale with a decimal comma, when the machine has one; the texts must not change.
  std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  // These stay EXPECT: a failed ASSERT would leave the test before the locale is put back, and the
  // change holds for the whole process.
  EXPECT_EQ(FormatSize(1536), "1.5 Ko");
  EXPECT_EQ(FormatFixed(12.34), "12.3");
  EXPECT_EQ(FormatHashTwoDecimals(0.5), ".5");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FrenchFormatTest, DatesUseFrenchNamesAndTheRuntimesPatternLetters) {
  TSystemTime t;
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 9;
  t.wMinute = 7;
  t.wSecond = 3;
  t.wMilliseconds = 42;
  // Case does not matter in the pattern, and "mm" means the month after a day but the minutes
  // after an hour.
  EXPECT_EQ(FormatFrenchDateTime("dddd DD/mm/YYYY à HH:MM:SS", t), "mardi 05/03/2024 à 09:07:03");
  EXPECT_EQ(FormatFrenchDateTime("dddd dd mmmm yyyy à hh:mm:ss", t), "mardi 05 mars 2024 à 09:07:03");
  // "n" is the minutes wherever it stands, and single letters are not padded with zeros.
  EXPECT_EQ(FormatFrenchDateTime("d/m/yy h:n:s.zzz", t), "5/3/24 9:7:3.042");
  EXPECT_EQ(FormatFrenchDateTime("ddd d mmm", t), "mar. 5 mars");
  // Text between single or double quotes is copied as it is, so the quoted "h" is not read as an
  // hour.
  EXPECT_EQ(FormatFrenchDateTime("'le' d \"à\" hh'h'nn", t), "le 5 à 09h07");
  t.wMonth = 8;
  t.wDay = 15;
  // No weekday is set in t: the name is worked out from the year, month and day.
  EXPECT_EQ(FormatFrenchDateTime("dddd d mmmm", t), "jeudi 15 août");
  t.wMonth = 12;
  t.wDay = 17;
  EXPECT_EQ(FormatFrenchDateTime("dddd d mmmm yyyy", t), "mardi 17 décembre 2024");

  // Days count from 1 for Sunday to 7 for Saturday.
  EXPECT_EQ(DayOfWeekOf(2000, 1, 1), 7);  // a Saturday
  EXPECT_EQ(DayOfWeekOf(2026, 12, 17), 5);
  EXPECT_EQ(FrenchDayName(1), "dimanche");
  EXPECT_EQ(FrenchMonthName(2), "février");
  EXPECT_EQ(FrenchShortMonthName(6), "juin");
  // Numbers outside 1 to 7 for days or 1 to 12 for months give an empty name.
  EXPECT_EQ(FrenchDayName(0), "");
  EXPECT_EQ(FrenchMonthName(13), "");
}

TEST(FrenchFormatTest, DateTimeValuesDecodeToTheMillisecond) {
  // The whole part counts days from 30 December 1899 and the fraction is the time of day: 45356 is
  // 5 March 2024 and 0.5 is noon.
  EXPECT_EQ(FormatFrenchDateTime("dd/mm/yyyy hh:nn:ss", 45356.0 + 0.5), "05/03/2024 12:00:00");
  EXPECT_EQ(FormatFrenchDateTime("dd/mm/yyyy hh:nn:ss", 0.0), "30/12/1899 00:00:00");
  // One millisecond short of midnight stays on its day; half a millisecond more rounds over.
  EXPECT_EQ(FormatFrenchDateTime("dd hh:nn:ss.zzz", 45356.0 + 86399999.0 / 86400000.0), "05 23:59:59.999");
  // The rounding has to carry into the date, or the result would be midnight on the 5th, a day too
  // early.
  EXPECT_EQ(FormatFrenchDateTime("dd hh:nn:ss.zzz", 45356.0 + 86399999.6 / 86400000.0), "06 00:00:00.000");
}

}  // namespace
