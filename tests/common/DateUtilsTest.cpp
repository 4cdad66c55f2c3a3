/*
 * Checks the conversions between calendar fields, TDateTime values, Unix times and packed DOS
 * times, then the DOS times read from and set on an open file. DateOf, TimeOf and Dos build the
 * expected values from plain fields. TimeZoneScope changes the zone around a conversion, to show
 * that DOS times are taken as UTC and not as local time.
 */
#include "DateUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "FileStream.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Also runs while the parsing table is being built; a date that can't be encoded is then reported
// as a test failure and counts as 0.
TDateTime DateOf(int Y, int M, int D) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDate(Y, M, D, v));
  return v;
}
TDateTime TimeOf(int H, int N, int S = 0, int Z = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeTime(H, N, S, Z, v));
  return v;
}

// A date is the count of days since 30 December 1899 and a time is a fraction of a day, so noon is
// 0.5. 1900 is no leap year, being divisible by 100 but not by 400.
TEST(DateUtilsTest, EncodesTheWireOrigin) {
  EXPECT_EQ(DateOf(1899, 12, 30), 0.0);
  EXPECT_EQ(DateOf(1900, 1, 1), 2.0);
  EXPECT_EQ(DateOf(2026, 12, 14), 46370.0);
  EXPECT_DOUBLE_EQ(TimeOf(12, 0), 0.5);
  TDateTime v;
  EXPECT_FALSE(TryEncodeDate(2026, 2, 29, v));
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
}

// Each field takes as many characters as its letters in the format, which is why "1/2/2026" fails
// under "dd/mm/yyyy". Text that gives no valid date or time yields kNoDateTime; nothing is thrown.
TEST(DateUtilsTest, ParseDateTime) {
  const struct {
    const char* Format;
    const char* Text;
    std::optional<TDateTime> Expected;  // empty: the missing-date value
  } cases[] = {
      {"dd/mm/yyyy", "14/12/2026", DateOf(2026, 12, 14)},
      {"dd/mm/yyyy", "14-12-2026", DateOf(2026, 12, 14)},  // separators are not compared
      {"dd/mm/yyyy", "1/2/2026", std::nullopt},            // the day field reads "1/"
      {"dd/mm/yyyy", "", std::nullopt},
      {"dd/mm/yyyy", "31/02/2026", std::nullopt},
      {"dd/mm/yyyy", "00/12/2026", std::nullopt},
      {"dd/mm/yyyy", "14/13/2026", std::nullopt},
      {"dd/mm/yy", "14/12/26", DateOf(2026, 12, 14)},
      {"yyyy-mm-dd hh:nn:ss", "2026-12-14 23:59:58", DateOf(2026, 12, 14) + TimeOf(23, 59, 58)},
      {"yyyy-mm-dd hh:nn:ss.zzz", "2026-12-14 01:02:03.456", DateOf(2026, 12, 14) + TimeOf(1, 2, 3, 456)},
      {"hh:nn", "24:00", std::nullopt},
      {"hh:nn:ss", "10:00:60", std::nullopt},
      {"hh:nn ampm", "03:15 PM", TimeOf(15, 15)},
      {"hh:nn ampm", "03:15 pm", TimeOf(15, 15)},
      {"hh:nn ampm", "03:15 AM", TimeOf(3, 15)},
      {"hh:nn ampm", "12:00 PM", TimeOf(12, 0)},
      {"hh:nn ampm", "12:00 AM", 0.0},  // midnight
      {"hh:nn ampm", "12:30 am", TimeOf(0, 30)},
      {"ampm hh:nn", "PM 03:15", TimeOf(15, 15)},
      {"hh:nn", "ab:cd", 0.0},  // fields that are not numbers count as 0
      {"\"le \"dd/mm/yyyy", "le 14/12/2026", DateOf(2026, 12, 14)},
      {"\"x\"\"y\"dd", "x\"y05", std::nullopt},  // a doubled quote skips one character; day 5 alone has month 0
      {"\"x\"\"y\"dd/mm/yyyy", "x\"y05/01/2026", DateOf(2026, 1, 5)},
      {"xyz", "abc", std::nullopt},  // no field at all
      {"dd/mm/yyyy", "05/01/1899", DateOf(1899, 1, 5)},
      {"dd/mm/yyyy", "14/12/20", DateOf(20, 12, 14)},  // a field cut short by the text reads what is there
      {"dd/mm/yyyy hh:nn", "29/12/1899 06:00", -1.25},  // before the origin the time counts away from zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Format) + " <- " + c.Text);
    const TDateTime got = ParseDateTime(c.Format, c.Text);
    if (!c.Expected) {
      EXPECT_EQ(got, kNoDateTime);
    } else {
      // Adding a date and a time can round differently from the parser. The tolerance is about
      // 0.09 ms, still fine enough to catch an error of one millisecond.
      EXPECT_NEAR(got, *c.Expected, 1e-9);
    }
  }
}

// Runs the body under the time zone TZ, restoring the previous one afterwards.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* Zone) {
    // The value is copied because setenv may invalidate the pointer returned by getenv.
    if (const char* old = std::getenv("TZ")) FOld = old;
    ::setenv("TZ", Zone, 1);
    ::tzset();
  }
  // The variable is removed again if it was not set before. tzset must follow the change, or the C
  // library could keep using the zone of the test.
  ~TimeZoneScope() {
    if (FOld) ::setenv("TZ", FOld->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set, which differs from TZ set to an empty string.
  std::optional<std::string> FOld;
};

// Packs, from the top bit down, 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of
// minute and 5 of seconds halved: 57 s is stored as 28 and reads back as 56. The year is shifted
// unsigned because from 2044 on it reaches the sign bit. Nothing is checked, so the tests can
// build impossible dates.
int32_t Dos(int Y, int M, int D, int H, int N, int S) {
  return static_cast<int32_t>((static_cast<uint32_t>(Y - 1980) << 25) | (M << 21) | (D << 16) | (H << 11) |
                              (N << 5) | (S / 2));
}

TEST(DateUtilsTest, DosDateTimesHoldUtcWhateverTheZone) {
  // 2026-07-01 12:34:57 UTC; the odd second rounds down.
  const int64_t t = 1782909297;
  // The rules are spelled out in the TZ text, so no zone database is needed. In July these zones
  // stand at UTC, UTC+2 and UTC-4, so a conversion through local time would move the hour.
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    TimeZoneScope tz(zone);
    int32_t dos = 0;
    ASSERT_TRUE(UnixTimeToDosDateTime(t, dos));
    EXPECT_EQ(dos, Dos(2026, 7, 1, 12, 34, 56));
    int64_t back = 0;
    ASSERT_TRUE(DosDateTimeToUnixTime(dos, back));
    EXPECT_EQ(back, t - 1);
  }
}

TEST(DateUtilsTest, DosRangeIs1980To2107) {
  int32_t dos = 0;
  EXPECT_TRUE(UnixTimeToDosDateTime(315532800, dos));  // 1980-01-01 00:00:00
  EXPECT_EQ(dos, Dos(1980, 1, 1, 0, 0, 0));
  EXPECT_FALSE(UnixTimeToDosDateTime(315532799, dos));  // a second before
  EXPECT_FALSE(UnixTimeToDosDateTime(0, dos));
  EXPECT_FALSE(UnixTimeToDosDateTime(-86400, dos));
  EXPECT_TRUE(UnixTimeToDosDateTime(4354819199, dos));  // 2107-12-31 23:59:59
  // The year field is 127 here, so the value is negative as an int32_t; both sides are compared as
  // unsigned.
  EXPECT_EQ(static_cast<uint32_t>(dos), static_cast<uint32_t>(Dos(2107, 12, 31, 23, 59, 58)));
  EXPECT_FALSE(UnixTimeToDosDateTime(4354819200, dos));  // 2108: no DOS form, not year 1980 again

  int64_t s;
  EXPECT_FALSE(DosDateTimeToUnixTime(0, s));                          // month 0, day 0
  EXPECT_FALSE(DosDateTimeToUnixTime(Dos(2026, 2, 30, 0, 0, 0), s));  // 30 February
  EXPECT_FALSE(DosDateTimeToUnixTime(Dos(2026, 1, 1, 24, 0, 0), s));
  EXPECT_FALSE(DosDateTimeToUnixTime(Dos(2026, 1, 1, 0, 60, 0), s));
  // The seconds field counts in twos, so 30 stands for 60 seconds although it fits in the 5 bits.
  EXPECT_FALSE(DosDateTimeToUnixTime(Dos(2026, 1, 1, 0, 0, 0) | 30, s));  // 60 seconds
}

TEST(DateUtilsTest, FileDosTimesRoundTripInAnyZone) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  auto file = std::make_unique<TvlkFileStream>((dir / "f").string(), fmOpenReadWrite | fmShareDenyWrite);
  // Both times have even seconds, so halving loses nothing and they can be compared exactly.
  const int32_t written = Dos(2020, 2, 29, 23, 59, 58);
  const int32_t accessed = Dos(1999, 12, 31, 1, 2, 4);
  {
    // Set under one zone and read back under others: a shift by local time on either side would
    // show.
    TimeZoneScope tz("CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_TRUE(SetFileDosTimes(file->Handle(), Dos(2010, 5, 5, 5, 5, 4), accessed, written));
  }
  struct stat st {};
  ASSERT_EQ(::fstat(file->Handle(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1583020798);  // 2020-02-29 23:59:58 UTC
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    TimeZoneScope tz(zone);
    int32_t c = 0, a = 0, w = 0;
    ASSERT_TRUE(GetFileDosTimes(file->Handle(), c, a, w));
    EXPECT_EQ(w, written);
    EXPECT_EQ(a, accessed);
    // The first time is only checked for being present, not against the one passed to
    // SetFileDosTimes.
    EXPECT_NE(c, 0);
  }

  // A date with no DOS form changes nothing and says so.
  EXPECT_FALSE(SetFileDosTimes(file->Handle(), 0, accessed, Dos(2026, 1, 1, 0, 0, 0)));
  ASSERT_EQ(::fstat(file->Handle(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1583020798);

  // A file dated before 1980 has no DOS form to report.
  const timespec old[2] = {{0, 0}, {100, 0}};
  ASSERT_EQ(::futimens(file->Handle(), old), 0);
  int32_t c, a, w;
  EXPECT_FALSE(GetFileDosTimes(file->Handle(), c, a, w));
}

}  // namespace
