// The folder-size file's grammar both ways (lines, codes, marks and line breaks), the rule that
// makes the service count a line again, the line of a path, where the engine writes the
// file, and its atomic replacement.
#include "FolderSizeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "CodePage.h"
#include "TestAccount.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The fields are path, size, count and stamp. With a wrong number of fields nothing is taken from
// the line. With a bad number the path and stamp are kept, but size and count read -1 and 0
// together, even when just one of them is wrong, as in "1>1.5". A size one above the largest int64
// is a bad number and does not wrap round.
TEST(FolderSizeLineTest, LinesReadAsTheirFourFieldsSay) {
  struct TCase {
    const char* Line;
    TFolderSizeLineForm Form;
    const char* Path;
    int64_t Size, Count;
    const char* Stamp;
  };
  const TCase cases[] = {
      {"/data/Docs>1536>3>5:3:2024:09:07:03", TFolderSizeLineForm::WellFormed, "/data/Docs", 1536, 3, "5:3:2024:09:07:03"},
      {"/data/New>-1>0>1:1:2000:0:0:0", TFolderSizeLineForm::WellFormed, "/data/New", -1, 0, "1:1:2000:0:0:0"},
      {"/data/Gone>-2>0>", TFolderSizeLineForm::WellFormed, "/data/Gone", -2, 0, ""},
      {"/data/Shut>-3>0>", TFolderSizeLineForm::WellFormed, "/data/Shut", -3, 0, ""},
      {"/big>9223372036854775807>1>x", TFolderSizeLineForm::WellFormed, "/big", INT64_MAX, 1, "x"},
      {"/data/Three>10>1", TFolderSizeLineForm::NotFourFields, "", -1, 0, ""},
      {"/data/Five>10>1>stamp>x", TFolderSizeLineForm::NotFourFields, "", -1, 0, ""},
      {"", TFolderSizeLineForm::NotFourFields, "", -1, 0, ""},
      {"/data/Word>ten>1>stamp", TFolderSizeLineForm::BadNumber, "/data/Word", -1, 0, "stamp"},
      {"/data/Empty>>1>stamp", TFolderSizeLineForm::BadNumber, "/data/Empty", -1, 0, "stamp"},
      {"/data/Over>9223372036854775808>1>stamp", TFolderSizeLineForm::BadNumber, "/data/Over", -1, 0, "stamp"},
      {"/data/Count>1>1.5>stamp", TFolderSizeLineForm::BadNumber, "/data/Count", -1, 0, "stamp"},
  };
  for (const TCase& c : cases) {
    // A new line for each row keeps the values of one case from passing for the result of the
    // next.
    TFolderSizeLine line;
    EXPECT_EQ(ParseFolderSizeLine(c.Line, line), c.Form) << c.Line;
    EXPECT_EQ(line.Path, c.Path) << c.Line;
    EXPECT_EQ(line.Size, c.Size) << c.Line;
    EXPECT_EQ(line.Count, c.Count) << c.Line;
    EXPECT_EQ(line.Stamp, c.Stamp) << c.Line;
  }
  // Empty fields at the end are kept. That is what lets "/data/Gone>-2>0>" count as four fields
  // with an empty stamp.
  EXPECT_EQ(SplitFolderSizeLine("a>>"), (std::vector<std::string>{"a", "", ""}));
}

TEST(FolderSizeLineTest, WrittenLinesReadBackAsWritten) {
  EXPECT_EQ(FormatFolderSizeLine("/data/Été", 1536, 3, "5:3:2024:09:07:03"), "/data/Été>1536>3>5:3:2024:09:07:03");
  EXPECT_EQ(FormatFolderSizeLine("/data/Gone", FolderSizeNotFound, 0, ""), "/data/Gone>-2>0>");
  EXPECT_EQ(NotCountedSizeLine("/data/New"), "/data/New>-1>0>1:1:2000:0:0:0");
  // The largest size is used here so that a loss of digits on either way would show. The stamp
  // travels as text, so its zero padding must survive as well.
  const TFolderSizeLine written{"/data/x", INT64_MAX, 42, "1:2:2025:03:04:05"};
  TFolderSizeLine read;
  ASSERT_EQ(ParseFolderSizeLine(FormatFolderSizeLine(written), read), TFolderSizeLineForm::WellFormed);
  EXPECT_EQ(read.Path, written.Path);
  EXPECT_EQ(read.Size, written.Size);
  EXPECT_EQ(read.Count, written.Count);
  EXPECT_EQ(read.Stamp, written.Stamp);
}

TEST(FolderSizeLineTest, APathsLineIsTheWholePathFollowedByTheSeparator) {
  // The comparison is case-sensitive and runs up to the separator. Two lines stand for "/data", at
  // 3 and 4, and the first one is the answer.
  const std::vector<std::string> lines = {"/data2>1>1>s", "/data/sub>1>1>s", "/Data>1>1>s", "/data>5>1>s", "/data>6>1>s"};
  EXPECT_EQ(IndexOfPathLine(lines, "/data"), 3) << "neither /data2 nor /data/sub nor /Data answers for /data";
  EXPECT_EQ(IndexOfPathLine(lines, "/data2"), 0);
  EXPECT_EQ(IndexOfPathLine(lines, "/dat"), -1);
  EXPECT_EQ(IndexOfPathLine({"/data"}, "/data"), -1) << "a line without fields belongs to no path";
}

// A size of -1 is stale whatever its stamp. Other sizes, -2 and -3 included, go by the age of the
// stamp, and a line that cannot be read or whose stamp is not a real date is stale.
TEST(FolderSizeLineTest, StaleLinesAreTheOnesTheServiceCountsAgain) {
  // A fixed moment makes the ages exact to the second, so the limit can be tested on both sides
  // without depending on the clock.
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{12};
  const TSystemTime nowUtc = ToSystemTime(now, true);
  // Builds the stamp of a line counted the given time before the fixed moment.
  const auto stampAt = [&](std::chrono::seconds Before) { return SystemTimeToStamp(ToSystemTime(now - Before, true)); };
  const std::string fresh = stampAt(std::chrono::seconds(60));
  struct TCase {
    std::string Line;
    bool Stale;
  };
  // The limit is 90000 seconds, or 25 hours: that age is still fresh and one second more is stale.
  // A stamp one hour in the future counts as fresh.
  const TCase cases[] = {
      {"/d>10>1>" + fresh, false},
      {"/d>10>1>" + stampAt(std::chrono::seconds(90000)), false},
      {"/d>10>1>" + stampAt(std::chrono::seconds(90001)), true},
      {"/d>10>1>" + SystemTimeToStamp(ToSystemTime(now + std::chrono::hours(1), true)), false},
      {"/d>-1>0>" + fresh, true},
      {"/d>-1>0>1:1:2000:0:0:0", true},
      {"/d>-1>1>0:0:2000:00:00:00", true},
      {"/d>10>1>0:0:2024:00:00:00", true},  // reads, is valid, but names no day
      {"/d>-2>0>" + fresh, false},
      {"/d>-3>0>" + fresh, false},
      {"/d>-2>0>", true},
      {"/d>-3>0>", true},
      {"/d>ten>1>" + fresh, true},
      {"/d>10>1>25:13:2024:00:00:00", true},
      {"/d>10>1>not a stamp", true},
      {"/d>10>" + fresh, true},
      {"/d>10>1>" + fresh + ">x", true},
  };
  // The rule takes fields that are already split, so lines with three or five fields reach it as
  // well and have to come out stale.
  for (const TCase& c : cases) EXPECT_EQ(IsSizeLineStale(SplitFolderSizeLine(c.Line), nowUtc), c.Stale) << c.Line;
}

TEST(FolderSizeFileTextTest, TheFileIsUtf8WithItsMarkAndEveryLineEndsWithCrLf) {
  // A file without lines still carries its three-byte mark.
  EXPECT_EQ(FolderSizeFileText({}), "\xEF\xBB\xBF");
  EXPECT_EQ(FolderSizeFileText({"/a>1>1>s", "/b>2>2>s"}), "\xEF\xBB\xBF/a>1>1>s\r\n/b>2>2>s\r\n");
  // A line break inside an entry would read back as two lines, so the text is refused instead of
  // written.
  EXPECT_THROW(FolderSizeFileText({"/a\n/b>1>1>s"}), EFolderSizeError);
}

TEST(FolderSizeFileTextTest, MarksChooseTheEncodingAndUnmarkedBytesFollowTheCaller) {
  SetAnsiCodePage(TCodePage::Windows1252);
  // The mark outweighs the caller's choice: read as Windows-1252, the bytes C3 A9 would have
  // become two characters instead of one.
  EXPECT_EQ(DecodeFolderSizeText("\xEF\xBB\xBF/\xC3\xA9>1", TNoMarkEncoding::AnsiCodePage), "/\xC3\xA9>1");
  // The length is given because the text holds zero bytes, and a string built from the bare
  // literal would end at the first of them. The six bytes are the mark and two little-endian
  // units; the next case has the same units in big-endian order.
  EXPECT_EQ(DecodeFolderSizeText(std::string("\xFF\xFE/\0\xE9\0", 6), TNoMarkEncoding::Utf8), "/\xC3\xA9");
  EXPECT_EQ(DecodeFolderSizeText(std::string("\xFE\xFF\0/\0\xE9", 6), TNoMarkEncoding::Utf8), "/\xC3\xA9");
  EXPECT_EQ(DecodeFolderSizeText("/\xC3\xA9", TNoMarkEncoding::Utf8), "/\xC3\xA9");
  // E9 alone is not valid UTF-8, so this result can come only from the code page.
  EXPECT_EQ(DecodeFolderSizeText("/\xE9", TNoMarkEncoding::AnsiCodePage), "/\xC3\xA9");
}

TEST(FolderSizeFileTest, SavedLinesLoadBackAndReplaceTheOldFileWhole) {
  TempDir dir;
  const std::string file = (dir / "dirSize.txt").string();
  WriteFile(file, "/old>1>1>s\r\n/older>2>2>s\r\n");
  SaveFolderSizeFile(file, {"/données>1536>3>5:3:2024:09:07:03", "/gone>-2>0>"});
  EXPECT_EQ(ReadFile(file), "\xEF\xBB\xBF/données>1536>3>5:3:2024:09:07:03\r\n/gone>-2>0>\r\n");
  EXPECT_EQ(LoadFolderSizeFile(file), (std::vector<std::string>{"/données>1536>3>5:3:2024:09:07:03", "/gone>-2>0>"}));
  // Nothing but the file is left beside it.
  size_t entries = 0;
  // A temporary file left over from the replacement would make this count 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // Any line break reads as one.
  WriteFile(file, "\xEF\xBB\xBF/a>1>1>s\r/b>2>2>s\n/c>3>3>s");
  // The text above mixes a lone CR with a lone LF and has no break after its last line, which must
  // still be returned.
  EXPECT_EQ(LoadFolderSizeFile(file), (std::vector<std::string>{"/a>1>1>s", "/b>2>2>s", "/c>3>3>s"}));
}

TEST(FolderSizeFileTest, AFileThatCannotBeWrittenOrReadRaisesAndLeavesTheOldOne) {
  TempDir dir;
  // A missing parent folder is an error; saving does not create it.
  EXPECT_THROW(SaveFolderSizeFile((dir / "missing" / "dirSize.txt").string(), {"/a>1>1>s"}), EFolderSizeError);
  EXPECT_THROW(LoadFolderSizeFile((dir / "dirSize.txt").string()), EFolderSizeError);
  // A folder in the file's place is not replaced.
  fs::create_directories(dir / "dirSize.txt");
  EXPECT_THROW(SaveFolderSizeFile((dir / "dirSize.txt").string(), {"/a>1>1>s"}), EFolderSizeError);
  EXPECT_TRUE(fs::is_directory(dir / "dirSize.txt"));
  EXPECT_THROW(LoadFolderSizeFile((dir / "dirSize.txt").string()), EFolderSizeError);
}

TEST(FolderSizeFileTest, WrittenForAUserTheFileBelongsToThatUser) {
  testsupport::TestAccount account("fs");
  // User() gives null when there is no account to test with, and the test is then skipped, not
  // failed.
  if (!account.User()) GTEST_SKIP() << account.SkipReason();
  TempDir dir;
  const fs::path folder = dir / "user";
  fs::create_directories(folder);
  // The user has to pass through the temporary folder to reach its own, so others are let in here,
  // while the inner folder is given to the user and closed to everybody else.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), account.User()->Uid, account.User()->Gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const std::string file = (folder / "dirSize.txt").string();
  SaveFolderSizeFile(file, {"/a>1>1>s"}, account.User());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner and group must be those of the account, though the test itself runs under other rights.
  EXPECT_EQ(st.st_uid, account.User()->Uid);
  EXPECT_EQ(st.st_gid, account.User()->Gid);
  // The thread has its own rights back: a folder of its own that the user may not enter.
  EXPECT_EQ(ReadFile(file), "\xEF\xBB\xBF/a>1>1>s\r\n");
  // This folder belongs to the test's own account and is closed to others. Saving there without a
  // user shows that the earlier call gave the rights back, and the same save made for the user has
  // to fail.
  const fs::path mine = dir / "mine";
  fs::create_directories(mine);
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  EXPECT_NO_THROW(SaveFolderSizeFile((mine / "dirSize.txt").string(), {}));
  // The user cannot write into a folder it may not enter.
  EXPECT_THROW(SaveFolderSizeFile((mine / "dirSize.txt").string(), {}, account.User()), EFolderSizeError);
}

// The name of the certificate is dropped, then the folder that holds it, and "dirSize.txt" is put
// in what remains. "/x/anna.nvc" therefore gives a file in the root. A relative path with no
// folder above gives the bare file name, and an empty path gives an empty result.
TEST(EngineFolderSizeFileTest, TheFileLiesInTheFolderAboveTheCertificatesOwn) {
  struct TCase {
    const char* Cert;
    const char* File;
  };
  const TCase cases[] = {
      {"/data/Users/anna/certificat/anna.nvc", "/data/Users/anna/dirSize.txt"},
      {"/data/Users/anna/anna.nvc", "/data/Users/dirSize.txt"},
      {"/x/anna.nvc", "/dirSize.txt"},
      {"certificat/anna.nvc", "dirSize.txt"},
      {"anna.nvc", "dirSize.txt"},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(EngineFolderSizeFileOf(c.Cert), c.File) << c.Cert;
}

}  // namespace
