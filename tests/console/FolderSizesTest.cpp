// The console's reading and writing of the folder-size file: which lines are kept, the last
// line of a folder winning, byte-order mark and line breaks, a bad number, the retried read on
// a clock the test moves, and the rewrites.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ConsoleTestDoubles.h"
#include "FolderSizes.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Each test writes a selection and a size file into a temporary folder of its own, lets
// TFolderSizes load, change or save the list, and then compares the lookups with the text left on
// disk. The selection has to be there before a load, because it decides which size lines are kept.
// Time passes only on the fake clock, so the retry tests take no real seconds.
class FolderSizesTest : public ::testing::Test {
 protected:
  void SetUp() override { Sizes.SetUserFolder(Dir.str() + "/"); }

  void Selection(std::string_view Text) { testsupport::WriteFile(Dir / "directoryBackup.dir", Text); }
  void SizeFile(std::string_view Text) { testsupport::WriteFile(Dir / "dirSize.txt", Text); }
  std::string SizeFileText() { return testsupport::ReadFile(Dir / "dirSize.txt"); }

  testsupport::TempDir Dir;
  TFakeClock Clock;
  // Built from Clock, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  TFolderSizes Sizes{Clock};
};

TEST_F(FolderSizesTest, OnlyFourFieldLinesOfSelectedFoldersAreKeptAndTheLastOneWins) {
  Selection("/data/Docs\r\n@/data/Sync\r\n@Exclude *.tmp\r\n/data/Three\r\n/data/Five\r\n/data/Twice\r\n");
  // The mark in front must not become part of the first folder's name, or "/data/Docs" would match
  // nothing. The last line ends in ">", which makes a fourth, empty field, so it is kept while the
  // three-field line is not.
  SizeFile(
      "\xEF\xBB\xBF"
      "/data/Docs>1536>3>5:3:2024:09:07:03\r\n"
      "/data/Sync>10>1>5:3:2024:09:07:03\r\n"
      "/data/Three>10>1\r\n"
      "/data/Five>10>1>5:3:2024:09:07:03>x\r\n"
      "/data/Gone>10>1>5:3:2024:09:07:03\r\n"
      "/data/docs>99>9>5:3:2024:09:07:03\r\n"
      "/data/Twice>1>1>5:3:2024:09:07:03\r\n"
      "/data/Twice>2>2>\r\n");
  ASSERT_TRUE(Sizes.LoadFolderSizes());
  // Docs, Sync and both Twice lines: duplicates stay in the list, and it is the lookup that lets
  // the last one win.
  ASSERT_EQ(Sizes.List().size(), 4u);
  EXPECT_EQ(Sizes.FolderSizeOf("/data/Docs"), 1536);
  EXPECT_EQ(Sizes.FolderFileCountOf("/data/Docs"), 3);
  EXPECT_EQ(Sizes.List()[0].timeStamp.wYear, 2024);
  EXPECT_EQ(Sizes.List()[0].timeStamp.wHour, 9);
  EXPECT_EQ(Sizes.FolderSizeOf("@/data/Sync"), 10) << "a cloud entry matches its folder's line";
  // -2 is the answer for a folder that has no entry in the list.
  EXPECT_EQ(Sizes.FolderSizeOf("/data/Three"), -2) << "three fields";
  EXPECT_EQ(Sizes.FolderSizeOf("/data/Five"), -2) << "five fields";
  EXPECT_EQ(Sizes.FolderSizeOf("/data/Gone"), -2) << "no longer selected";
  EXPECT_EQ(Sizes.FolderSizeOf("/data/docs"), -2) << "case matters";
  EXPECT_EQ(Sizes.FolderSizeOf("/data/Twice"), 2);
  EXPECT_EQ(Sizes.FolderFileCountOf("/data/Twice"), 2);
  EXPECT_EQ(Sizes.List()[3].timeStamp, Year2000Time()) << "an empty stamp reads as the year 2000";
}

TEST_F(FolderSizesTest, LinesReadTheSameWithOrWithoutMarkAndWithAnyLineBreak) {
  Selection("/data/A\n/data/B\n");
  // The first text has line feeds and no final break; the second has the mark, a lone carriage
  // return between the lines and a pair at the end.
  for (const char* text : {"/data/A>1>1>1:1:2024:00:00:00\n/data/B>2>2>1:1:2024:00:00:00",
                           "\xEF\xBB\xBF/data/A>1>1>1:1:2024:00:00:00\r/data/B>2>2>1:1:2024:00:00:00\r\n"}) {
    SizeFile(text);
    ASSERT_TRUE(Sizes.LoadFolderSizes());
    // Still 2 on the second pass with the same object: a load replaces the list instead of adding
    // to it.
    EXPECT_EQ(Sizes.List().size(), 2u);
    EXPECT_EQ(Sizes.FolderSizeOf("/data/B"), 2) << text;
  }
}

TEST_F(FolderSizesTest, NamesCompareInUtf8WithTheSelectionsCodePage) {
  // The selection holds "/data/Été" in Windows-1252, the size file in UTF-8.
  Selection("/data/\xC9t\xE9\r\n");
  SizeFile("\xEF\xBB\xBF/data/\xC3\x89t\xC3\xA9>42>1>1:1:2024:00:00:00\r\n");
  ASSERT_TRUE(Sizes.LoadFolderSizes());
  // The lookup takes the name in the selection's bytes, one per accented letter, though the file
  // spells each with two.
  EXPECT_EQ(Sizes.FolderSizeOf("/data/\xC9t\xE9"), 42);
}

TEST_F(FolderSizesTest, ABadNumberFailsTheLoadKeepingTheLinesBeforeIt) {
  Selection("/data/A\r\n/data/B\r\n/data/C\r\n");
  // "12x" stops the load at the second line: A is already in the list and C is never reached.
  SizeFile("/data/A>1>1>\r\n/data/B>12x>1>\r\n/data/C>3>1>\r\n");
  EXPECT_THROW(Sizes.LoadFolderSizes(), EFolderSizeError);
  ASSERT_EQ(Sizes.List().size(), 1u);
  EXPECT_EQ(Sizes.FolderSizeOf("/data/A"), 1);
  SizeFile("/data/A>1>99999999999999999999>\r\n");
  EXPECT_THROW(Sizes.LoadFolderSizes(), EFolderSizeError) << "a count beyond 64 bits";
  // The unselected folder's "x" and "y" are skipped before any number is parsed. A negative size
  // such as -3 is a valid number.
  SizeFile("/data/Other>x>y>\r\n/data/A>-3>0>\r\n");
  ASSERT_TRUE(Sizes.LoadFolderSizes()) << "a line that is not kept is not read";
  EXPECT_EQ(Sizes.FolderSizeOf("/data/A"), -3);
}

TEST_F(FolderSizesTest, AMissingFileGivesAnEmptyListWithoutFailure) {
  Selection("/data/A\r\n");
  EXPECT_FALSE(Sizes.LoadFolderSizes());
  SizeFile("/data/A>1>1>\r\n");
  std::filesystem::remove(Dir / "directoryBackup.dir");
  EXPECT_FALSE(Sizes.LoadFolderSizes());
  EXPECT_TRUE(Sizes.List().empty());
  // A missing file is answered at once and does not go through the half-second retries.
  EXPECT_EQ(Clock.Elapsed(), 0ms) << "nothing waited for";
}

TEST_F(FolderSizesTest, AFailedReadIsRetriedEveryHalfSecondForFiveSeconds) {
  const std::string file = (Dir / "later.txt").string();
  // The file appears when the clock reaches Appear.
  const auto readAppearingAt = [&](std::chrono::milliseconds Appear) {
    // The file left by the previous call has to go, or the next read would succeed at time zero.
    std::filesystem::remove(file);
    TFakeClock clock;
    clock.OnWait = [&](std::chrono::milliseconds Now) {
      // The hook gets the time before the wait is added. For 4500 ms the file is written at 4000,
      // and the read that follows the wait finds it at 4500.
      if (Now + 500ms >= Appear) testsupport::WriteFile(file, "\xEF\xBB\xBFok");
    };
    std::string text;
    try {
      text = ReadTextFileWithRetry(file, 5, clock);
    } catch (const EFolderSizeError&) {
      text = "(failed)";
    }
    return std::make_pair(text, clock.Elapsed());
  };
  EXPECT_EQ(readAppearingAt(4500ms), std::make_pair(std::string("ok"), std::chrono::milliseconds(4500ms)));
  EXPECT_EQ(readAppearingAt(5000ms), std::make_pair(std::string("ok"), std::chrono::milliseconds(5000ms)));
  // The last read is made at 5000 ms, so a file due at 5500 is too late and no further wait is
  // added.
  EXPECT_EQ(readAppearingAt(5500ms), std::make_pair(std::string("(failed)"), std::chrono::milliseconds(5000ms)));
}

TEST_F(FolderSizesTest, SavingWritesTheListInUtf8WithItsMarkAndNotesTheFilesAge) {
  Selection("/data/A\r\n/data/\xC9t\xE9\r\n");
  SizeFile("/data/A>7>2>5:3:2024:09:07:03\r\n");
  ASSERT_TRUE(Sizes.LoadFolderSizes());
  // A new entry starts with size -1, no files and the year 2000 stamp, which is saved as
  // "0:0:2000:00:00:00".
  EXPECT_EQ(Sizes.AddFolderSize("/data/\xC9t\xE9"), -1);
  EXPECT_EQ(Sizes.FolderSizeOf("/data/\xC9t\xE9"), -1);
  EXPECT_EQ(Sizes.FolderFileCountOf("/data/\xC9t\xE9"), 0);
  ASSERT_TRUE(Sizes.SaveFolderSizes());
  EXPECT_EQ(SizeFileText(),
            "\xEF\xBB\xBF/data/A>7>2>5:3:2024:09:07:03\r\n"
            "/data/\xC3\x89t\xC3\xA9>-1>0>0:0:2000:00:00:00\r\n");
  EXPECT_EQ(Sizes.FolderSizeFileAge, FileAgeOf(Sizes.FileName()));
  // Without this check the equality above could also hold with no age on either side.
  EXPECT_NE(Sizes.FolderSizeFileAge, kNoFileAge);

  Sizes.RemoveFolderSize("/data/A");
  // The removal rewrites the file by itself; no save is called in between.
  EXPECT_EQ(SizeFileText(), "\xEF\xBB\xBF/data/\xC3\x89t\xC3\xA9>-1>0>0:0:2000:00:00:00\r\n");
  EXPECT_EQ(Sizes.FolderSizeOf("/data/A"), -2);
}

TEST_F(FolderSizesTest, AResetAsksForEveryFolderToBeCountedAgainLeavingTheListAsItIs) {
  Selection("/data/A\r\n/data/B\r\n");
  SizeFile("/data/A>7>2>5:3:2024:09:07:03\r\n/data/B>8>3>5:3:2024:09:07:03\r\n");
  ASSERT_TRUE(Sizes.LoadFolderSizes());
  // An arbitrary value that no save would leave, to show below that the reset does not touch the
  // age.
  Sizes.FolderSizeFileAge = 1234;
  Sizes.ResetFolderSizes();
  // Only the file changes: each size becomes -1 and each count 1, whatever they were (2 and 3
  // here), while the list in memory still answers 7.
  EXPECT_EQ(SizeFileText(), "\xEF\xBB\xBF/data/A>-1>1>0:0:2000:00:00:00\r\n/data/B>-1>1>0:0:2000:00:00:00\r\n");
  EXPECT_EQ(Sizes.FolderSizeOf("/data/A"), 7);
  EXPECT_EQ(Sizes.FolderSizeFileAge, 1234);
}

}  // namespace
