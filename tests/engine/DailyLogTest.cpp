/*
 * Pins the text and the refusals of the daily log, and the reading, writing and comparing of
 * colon-separated time stamps. The log tests write into a fresh temporary folder at fixed
 * instants, then read the file back byte by byte, because encoding, line ends and escaping all
 * count. Their fixture changes the process-wide time zone and code page, so those tests depend on
 * its set-up having run. The stamp tests need no fixture: they build a TSystemTime field by field
 * and check conversion, range limits, differences in seconds and the age at which a stamp becomes
 * stale.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "CodePage.h"
#include "DailyLog.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Runs the test in a fixed time zone, so local dates are known.
class DailyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value has to be copied before setenv replaces it, and the flag records that there
    // was one: an unset TZ and an empty TZ are different states to restore.
    if (const char* tz = getenv("TZ")) FSavedTz = tz, FHadTz = true;
    setenv("TZ", "UTC0", 1);
    // The C library keeps its own parsed copy of TZ; tzset makes it read the new value.
    tzset();
    // Expected bytes such as \xE9 for "é" hold only under this code page.
    SetAnsiCodePage(TCodePage::Windows1252);
  }
  void TearDown() override {
    if (FHadTz) setenv("TZ", FSavedTz.c_str(), 1);
    else unsetenv("TZ");
    // Needed after the restore too, or later tests in the process could go on with UTC0.
    tzset();
  }
  // Builds an instant from Unix seconds, with milliseconds apart so that a test can place itself
  // just before a second or a day changes.
  static std::chrono::system_clock::time_point At(int64_t UnixSeconds, int Millis = 0) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(UnixSeconds) + std::chrono::milliseconds(Millis));
  }
  TempDir tmp;

 private:
  std::string FSavedTz;
  bool FHadTz = false;
};

TEST_F(DailyLogTest, CreatesTheFolderAndAppendsStampedLines) {
  const std::string folder = tmp.str() + "/data/logs/";
  // 2024-03-05 09:07:03 UTC, then the same day at 23:59:59.9.
  WriteDailyLog(folder, LogTypeService, "Le VSS est désactivé", At(1709629623));
  // The 900 ms must be cut, not rounded: rounding up would stamp 00:00:00 and move the line to the
  // file of 2024-03-06.
  WriteDailyLog(folder, LogTypeService, "second", At(1709683199, 900));
  const std::string file = folder + "SVC-2024-03-05.log";
  EXPECT_EQ(DailyLogFileName(folder, "SVC", At(1709629623)), file);
  // The text goes in as UTF-8 and lands in the file as one byte per accented letter. Each line
  // ends in CR LF, and the second call adds to the first line instead of replacing it.
  EXPECT_EQ(ReadFile(file),
            "2024-03-05 09:07:03 > Le VSS est d\xE9sactiv\xE9\r\n"
            "2024-03-05 23:59:59 > second\r\n");
}

// A line carrying a peer's text (a server's error, a file name) stays one line, with no live
// control character for whoever reads the log in a terminal.
TEST_F(DailyLogTest, ControlCharactersAreWrittenEscaped) {
  const std::string folder = tmp.str() + "/logs/";
  // The text holds an escape sequence, then a CR LF followed by what looks like a stamped line of
  // its own. Written raw, it would show up as a second, forged entry.
  WriteDailyLog(folder, LogTypeConsole, "Erreur sur serveur: \x1B[2Jfaux\r\n2024-03-05 00:00:00 > ok", At(1709629623));
  // The doubled backslashes stand for visible characters in the file: \x1B is four of them. Only
  // the last CR LF is a real line end.
  EXPECT_EQ(ReadFile(folder + "UI-2024-03-05.log"),
            "2024-03-05 09:07:03 > Erreur sur serveur: \\x1B[2Jfaux\\r\\n2024-03-05 00:00:00 > ok\r\n");
}

TEST_F(DailyLogTest, OneFilePerTypeAndDay) {
  const std::string folder = tmp.str() + "/logs/";
  WriteDailyLog(folder, LogTypeVss, "a", At(1709629623));
  WriteDailyLog(folder, LogTypeConsole, "b", At(1709629623));
  // One second after the 23:59:59 used in the first test, so 2024-03-06 00:00:00: midnight already
  // belongs to the new file.
  WriteDailyLog(folder, LogTypeRestore, "c", At(1709683200));  // next day
  // The double dash keeps this type apart from the service log, whose file for the same day is
  // SVC-2024-03-05.log.
  EXPECT_TRUE(fs::exists(folder + "SVC--2024-03-05.log"));
  EXPECT_TRUE(fs::exists(folder + "UI-2024-03-05.log"));
  EXPECT_TRUE(fs::exists(folder + "Restore-2024-03-06.log"));
  // A folder given without its final delimiter names the same files.
  WriteDailyLog(tmp.str() + "/logs", LogTypeConsole, "d", At(1709629623));
  // Both lines in one file, in call order, show that the two spellings of the folder led to the
  // same name.
  EXPECT_EQ(ReadFile(folder + "UI-2024-03-05.log"), "2024-03-05 09:07:03 > b\r\n2024-03-05 09:07:03 > d\r\n");
}

TEST_F(DailyLogTest, ASymbolicLinkIsNeverFollowed) {
  const std::string folder = tmp.str() + "/logs/";
  fs::create_directories(folder);
  testsupport::WriteFile(tmp / "target", "keep");
  // The link sits at exactly the name the write will pick for that type and day; at another name
  // the test would prove nothing.
  fs::create_symlink(tmp / "target", folder + "SVC-2024-03-05.log");
  EXPECT_THROW(WriteDailyLog(folder, "SVC", "x", At(1709629623)), EInOutError);
  // The exception alone is not enough: the target must also be unchanged, neither truncated nor
  // appended to.
  EXPECT_EQ(ReadFile(tmp / "target"), "keep");
}

// The log folder is shared by every account: a name made there by another account (a hard
// link to someone else's file, a pipe, a file of another owner) is refused, never appended to.
TEST_F(DailyLogTest, OnlyAPlainFileOfTheWritersOwnIsAppendedTo) {
  const std::string folder = tmp.str() + "/logs/";
  fs::create_directories(folder);
  const std::string name = folder + "SVC-2024-03-05.log";

  testsupport::WriteFile(tmp / "victim", "keep");
  // A hard link is a regular file with the same owner as the writer, so neither a type check nor
  // an owner check tells it apart; what differs is that the file has a second name.
  fs::create_hard_link(tmp / "victim", name);
  EXPECT_THROW(WriteDailyLog(folder, "SVC", "x", At(1709629623)), EInOutError);
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep");
  // Each case frees the name for the next one, so that every refusal comes from its own obstacle.
  fs::remove(name);

  // Opening a pipe for writing normally blocks until someone reads from it, so a plain open would
  // stall the test here instead of raising.
  ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
  EXPECT_THROW(WriteDailyLog(folder, "SVC", "x", At(1709629623)), EInOutError);  // and does not hang
  fs::remove(name);

  // Giving a file to another owner takes root's rights, so this case runs only under root and is
  // passed over for other accounts.
  if (geteuid() == 0) {
    testsupport::WriteFile(name, "autre\r\n");
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    EXPECT_THROW(WriteDailyLog(folder, "SVC", "x", At(1709629623)), EInOutError);
    EXPECT_EQ(ReadFile(name), "autre\r\n");
    fs::remove(name);
  }
  // With the name free again the same call succeeds, which shows that the refusals above came from
  // what stood at the name and not from the folder or the arguments.
  WriteDailyLog(folder, "SVC", "x", At(1709629623));
  EXPECT_EQ(ReadFile(name), "2024-03-05 09:07:03 > x\r\n");
}

TEST_F(DailyLogTest, FolderThatCannotBeCreatedRaises) {
  // A regular file stands where a folder is needed, so creation fails for every account, root
  // included; permission bits would not stop root.
  testsupport::WriteFile(tmp / "file", "");
  EXPECT_THROW(WriteDailyLog(tmp.str() + "/file/logs/", "SVC", "x"), EInOutError);
}

TEST(StampTextTest, WritesWithoutLeadingZerosOnTheDate) {
  TSystemTime t;
  t.wYear = 2024, t.wMonth = 3, t.wDay = 5, t.wHour = 9, t.wMinute = 7, t.wSecond = 3;
  // Order is day, month, year, then the time. Day and month are written as they are, while hour,
  // minute and second are padded to two digits.
  EXPECT_EQ(SystemTimeToStamp(t), "5:3:2024:09:07:03");
  // Clears the hour, minute and second left from the case above, which would otherwise appear in
  // the next text.
  t = {};
  t.wYear = 2000, t.wMonth = 1, t.wDay = 1;
  EXPECT_EQ(SystemTimeToStamp(t), "1:1:2000:00:00:00");
  t.wDay = 31, t.wMonth = 12, t.wHour = 23, t.wMinute = 59, t.wSecond = 59;
  EXPECT_EQ(SystemTimeToStamp(t), "31:12:2000:23:59:59");
}

// Reading is looser than writing in some ways and strict in others: padding is optional and a
// leading plus passes, but there must be exactly six decimal fields, none empty and none with a
// blank around it.
TEST(StampTextTest, ReadingTable) {
  struct {
    const char* Text;
    bool Ok;
    // The zeros fill the rows that must be refused; their fields are not compared.
    uint16_t D = 0, M = 0, Y = 0, h = 0, m = 0, s = 0;
  } cases[] = {
      {"1:1:2000:00:00:00", true, 1, 1, 2000, 0, 0, 0},
      {"1:1:2000:0:0:0", true, 1, 1, 2000, 0, 0, 0},
      {"5:3:2024:09:07:03", true, 5, 3, 2024, 9, 7, 3},
      {"+5:3:2024:9:7:3", true, 5, 3, 2024, 9, 7, 3},
      {"0:0:1601:99:99:99", true, 0, 0, 1601, 99, 99, 99},  // no range test here
      {"", false},
      {"1:1:2000:00:00", false},
      {"1:1:2000:00:00:00:00", false},
      {"1:x:2000:00:00:00", false},
      {"1::2000:00:00:00", false},
      {"1:1:2000:00:00: 0", false},
      {"1:1:2000:00:00:0 ", false},
      {"-1:1:2000:00:00:00", false},
      {"1:1:67536:00:00:00", false},  // would wrap to 2000
      {"1:1:2000:00:00:0x1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TSystemTime t;
    // The text has no place for these two fields. Values other than zero make it visible if the
    // reader were to reset them.
    t.wDayOfWeek = 4, t.wMilliseconds = 321;
    ASSERT_EQ(TryStampToSystemTime(c.Text, t), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(t.wDay, c.D);
    EXPECT_EQ(t.wMonth, c.M);
    EXPECT_EQ(t.wYear, c.Y);
    EXPECT_EQ(t.wHour, c.h);
    EXPECT_EQ(t.wMinute, c.m);
    EXPECT_EQ(t.wSecond, c.s);
    EXPECT_EQ(t.wDayOfWeek, 4);  // left as they were
    EXPECT_EQ(t.wMilliseconds, 321);
  }
}

TEST(StampTextTest, RoundTripThroughTheText) {
  const TSystemTime now = NowUtcSystemTime();
  // Starts as a copy because the text does not carry the weekday or the milliseconds; from an
  // empty value the comparison below could fail on those fields.
  TSystemTime back = now;
  ASSERT_TRUE(TryStampToSystemTime(SystemTimeToStamp(now), back));
  EXPECT_EQ(back, now);
}

TEST(StampTextTest, ValidityBoundaries) {
  auto make = [](uint16_t Y, uint16_t M, uint16_t D, uint16_t h = 0, uint16_t m = 0, uint16_t s = 0) {
    TSystemTime t;
    t.wYear = Y, t.wMonth = M, t.wDay = D, t.wHour = h, t.wMinute = m, t.wSecond = s;
    return t;
  };
  // Accepted years run from 1602 to 30826, one year narrower at each end than what
  // SecondsBetweenSystemTimes takes further down.
  EXPECT_FALSE(IsValidStampTime(make(1601, 1, 1)));
  EXPECT_TRUE(IsValidStampTime(make(1602, 1, 1)));
  EXPECT_TRUE(IsValidStampTime(make(30826, 12, 31, 23, 59, 59)));
  EXPECT_FALSE(IsValidStampTime(make(30827, 1, 1)));
  EXPECT_FALSE(IsValidStampTime(make(2000, 13, 1)));
  EXPECT_TRUE(IsValidStampTime(make(2000, 0, 0)));  // month and day 0 pass
  EXPECT_FALSE(IsValidStampTime(make(2000, 1, 32)));
  EXPECT_FALSE(IsValidStampTime(make(2000, 1, 1, 24)));
  EXPECT_FALSE(IsValidStampTime(make(2000, 1, 1, 0, 60)));
  EXPECT_FALSE(IsValidStampTime(make(2000, 1, 1, 0, 0, 60)));
}

TEST(StampTextTest, SecondsAndStalenessAcrossBoundaries) {
  auto make = [](uint16_t Y, uint16_t M, uint16_t D, uint16_t h, uint16_t m, uint16_t s, uint16_t ms = 0) {
    TSystemTime t;
    t.wYear = Y, t.wMonth = M, t.wDay = D, t.wHour = h, t.wMinute = m, t.wSecond = s, t.wMilliseconds = ms;
    return t;
  };
  // Across a year end and a leap day.
  EXPECT_EQ(SecondsBetweenSystemTimes(make(2025, 1, 1, 0, 0, 0), make(2024, 12, 31, 23, 59, 59)), 1);
  // In 2024 the 29th lies between the two dates, so two days; the same dates in 2023 are one day
  // apart.
  EXPECT_EQ(SecondsBetweenSystemTimes(make(2024, 3, 1, 0, 0, 0), make(2024, 2, 28, 0, 0, 0)), 2 * 86400);
  EXPECT_EQ(SecondsBetweenSystemTimes(make(2023, 3, 1, 0, 0, 0), make(2023, 2, 28, 0, 0, 0)), 86400);
  // The result is the first time minus the second, so swapping them changes the sign.
  EXPECT_EQ(SecondsBetweenSystemTimes(make(2024, 12, 31, 23, 59, 59), make(2025, 1, 1, 0, 0, 0)), -1);
  // Cut toward zero, milliseconds counted.
  EXPECT_EQ(SecondsBetweenSystemTimes(make(2024, 1, 1, 0, 0, 1, 999), make(2024, 1, 1, 0, 0, 0)), 1);
  // The exact difference is -1.999 s. Cutting toward zero gives -1, where rounding down would give
  // -2.
  EXPECT_EQ(SecondsBetweenSystemTimes(make(2024, 1, 1, 0, 0, 0), make(2024, 1, 1, 0, 0, 1, 999)), -1);
  EXPECT_EQ(SecondsBetweenSystemTimes(make(1601, 1, 1, 0, 0, 0), make(1601, 1, 1, 0, 0, 0)), 0);
  // No 29 February in 2023, so there is no result at all. That differs from the 0 of two equal
  // times above, and callers have to tell them apart.
  EXPECT_FALSE(SecondsBetweenSystemTimes(make(2023, 2, 29, 0, 0, 0), make(2023, 1, 1, 0, 0, 0)));
  // From 1601-01-01 to 30828-01-01 there are 10674942 days, and the time used is one second short
  // of that. The 64-bit type is needed, as the product is far beyond 32 bits.
  EXPECT_EQ(SecondsBetweenSystemTimes(make(30827, 12, 31, 23, 59, 59), make(1601, 1, 1, 0, 0, 0)),
            int64_t{10674942} * 86400 - 1);  // the whole range file times can hold
  // The first day past the range, and below it the last day before it: both give no result.
  EXPECT_FALSE(SecondsBetweenSystemTimes(make(30828, 1, 1, 0, 0, 0), make(2023, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(SecondsBetweenSystemTimes(make(1600, 12, 31, 0, 0, 0), make(2023, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(SecondsBetweenSystemTimes(make(2023, 0, 1, 0, 0, 0), make(2023, 1, 1, 0, 0, 0)));

  // 90000 seconds is 1 day, 1 hour: 2025-01-01 01:00:00 minus 90000 s = 2024-12-31 00:00:00.
  const TSystemTime now = make(2025, 1, 1, 1, 0, 0);
  // The limit itself still counts as fresh; one second more, on the next line, is stale.
  EXPECT_FALSE(IsStampStale(make(2024, 12, 31, 0, 0, 0), now));  // exactly 90000 s old
  EXPECT_TRUE(IsStampStale(make(2024, 12, 30, 23, 59, 59), now));  // 90001 s old
  EXPECT_FALSE(IsStampStale(make(2030, 1, 1, 0, 0, 0), now));     // in the future
  // A stamp whose date does not exist has no age, and is taken as stale so that a damaged one does
  // not pass for recent.
  EXPECT_TRUE(IsStampStale(make(2024, 0, 31, 0, 0, 0), now));     // cannot be converted
  EXPECT_TRUE(IsStampStale(make(2024, 4, 31, 0, 0, 0), now));
  EXPECT_FALSE(IsStampStale(NowUtcSystemTime()));
}

}  // namespace
