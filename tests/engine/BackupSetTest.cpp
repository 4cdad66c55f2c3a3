/*
 * Checks how the lines a user selects for a backup are told apart, written to text, split again
 * and turned into backup sets, exclusion masks and dependencies. The first tests feed plain
 * strings to the text helpers. The fixture tests need real paths, because building a set looks its
 * path up on disk, so they create a small tree in a temporary folder. The last test writes
 * selections to a file and reads them back. Expected paths mix UTF-8 and Windows-1252 bytes, so
 * tests that convert names set the code page first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "BackupSet.h"
#include "CodePage.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Keywords are matched with their case, so "@exclude" and "@SERVICE" are ordinary entries. A
// keyword needs no argument ("@Exclude" alone counts), but a shortened one such as "@RunProg" does
// not match.
TEST(SelectionEntryTest, KeywordEntries) {
  struct {
    const char* Entry;
    bool Keyword;
  } cases[] = {
      {"@Exclude *.tmp", true},   {"@Exclude", true},       {"@Service Spooler", true},
      {"@Program backup", true},  {"@Programs", true},      {"@RunProgram /bin/true", true},
      {"@RunProgram", true},      {"@RunProg x", false},    {"@exclude *.tmp", false},
      {"@SERVICE x", false},      {"@/srv/Sync", false},    {"Exclude *.tmp", false},
      {"/srv/data", false},       {"", false},              {"@", false},
  };
  // Streaming the entry names the failing row, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(IsKeywordEntry(c.Entry), c.Keyword) << c.Entry;
}

TEST(SelectionEntryTest, SourceAndCloudTexts) {
  const TSourceTexts t = BuildSourceTexts(
      {"/srv/data", "@/srv/Sync", "@Exclude *.tmp", "@Service cups", "@exclude *.bak", "@RunProgram /bin/dump"});
  // Each entry ends with "<". A keyword entry keeps its "@", while any other entry that starts
  // with "@" loses it here and is repeated in the cloud text. Since "@exclude *.bak" has the wrong
  // case for a keyword, it is handled as a cloud path and comes out as "exclude *.bak" in both
  // texts.
  EXPECT_EQ(t.SourcePath, "/srv/data</srv/Sync<@Exclude *.tmp<@Service cups<exclude *.bak<@RunProgram /bin/dump<");
  EXPECT_EQ(t.CloudPath, "/srv/Sync<exclude *.bak<");
  const TSourceTexts empty = BuildSourceTexts({});
  EXPECT_EQ(empty.SourcePath, "");
  EXPECT_EQ(empty.CloudPath, "");
}

TEST(SelectionEntryTest, SplittingTexts) {
  // CRLF, LF and CR each count as one break, and a break at the very end adds no empty line. An
  // empty line in the middle is kept.
  EXPECT_EQ(SplitLines("a\r\nb\nc\rd\r\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n\r\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitLines("").empty());
  // A ";" separates entries only when the text holds no "<"; otherwise it belongs to the path, as
  // in "/b;c". The final "<" closes an entry rather than opening one, so "/a<<" gives "/a" and one
  // empty entry.
  EXPECT_EQ(SplitSourceText("/a</b;c<"), (std::vector<std::string>{"/a", "/b;c"}));
  EXPECT_EQ(SplitSourceText("/a;/b"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(SplitSourceText("/a<<"), (std::vector<std::string>{"/a", ""}));
}

TEST(SelectionEntryTest, SelectablePaths) {
  EXPECT_TRUE(IsSelectablePath("/home/anna/Documents"));
  // ";" and ">" are allowed, whereas "?", "<" and line breaks are refused because they delimit
  // fields, entries or lines in the stored texts.
  EXPECT_TRUE(IsSelectablePath("/home/anna/a;b>c"));
  EXPECT_FALSE(IsSelectablePath("/home/anna/what?"));
  EXPECT_FALSE(IsSelectablePath("/home/anna/a<b"));
  EXPECT_FALSE(IsSelectablePath("/home/anna/a\nb"));
  EXPECT_FALSE(IsSelectablePath("C:\\Data"));
  EXPECT_FALSE(IsSelectablePath("Documents"));
  EXPECT_FALSE(IsSelectablePath(""));
}

TEST(SelectionEntryTest, ParseSourceItemFields) {
  SetAnsiCodePage(TCodePage::Windows1252);
  // The outputs start with leftovers so that a field the parser fails to overwrite shows up.
  std::string dir, type = "old", value = "old";
  std::vector<std::string> masks = {"stale"};
  // Fields are separated by "?": path, type, value, then masks separated by ">". A fifth field is
  // dropped.
  TBackupSet::ParseSourceItem("/srv/d\xE9j\xE0?Service?cups?*.tmp>*.bak?ignored", dir, type, value, &masks);
  EXPECT_EQ(dir, "/srv/d\xC3\xA9j\xC3\xA0");  // the path becomes UTF-8
  EXPECT_EQ(type, "Service");
  EXPECT_EQ(value, "cups");
  EXPECT_EQ(masks, (std::vector<std::string>{"*.tmp", "*.bak"}));

  // A type without a value counts as no dependency: both come back empty, and the old masks are
  // cleared.
  TBackupSet::ParseSourceItem("/srv/data?Service", dir, type, value, &masks);
  EXPECT_EQ(dir, "/srv/data");
  EXPECT_EQ(type, "");
  EXPECT_EQ(value, "");
  EXPECT_TRUE(masks.empty());

  // The mask list is optional; null is accepted.
  TBackupSet::ParseSourceItem("/srv/data?RunProgram?/usr/bin/dump", dir, type, value, nullptr);
  EXPECT_EQ(type, "RunProgram");
  EXPECT_EQ(value, "/usr/bin/dump");
  TBackupSet::ParseSourceItem("", dir, type, value, nullptr);
  EXPECT_EQ(dir, "");
}

class BackupSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    data = tmp.str() + "/Data";
    photos = tmp.str() + "/Photos";
    fs::create_directories(data);
    fs::create_directories(photos);
    testsupport::WriteFile(tmp / "single.txt", "x");
  }
  static std::string NotFound(const std::string& Path) {
    return "Le fichier ou répertoire \"" + Path + "\" est introuvable.";
  }
  TempDir tmp;
  std::string data, photos;
};

TEST_F(BackupSetTest, FoldersFilesAndMissingPaths) {
  TBackupSet folder(data, nullptr);
  EXPECT_FALSE(folder.IsFile());
  TBackupSet file(tmp.str() + "/single.txt", nullptr);
  EXPECT_TRUE(file.IsFile());
  TBackupSet trailing(data + "/", nullptr);
  EXPECT_EQ(trailing.Path(), data + "/");  // kept: its length is the root length of the set's files

  // Windows and relative forms get the same message as an absent path, with the refused text
  // quoted as it was given, even when empty.
  for (const std::string& missing : {tmp.str() + "/nope", std::string("C:\\Data"), std::string("\\\\srv\\share"),
                                     std::string(""), std::string("Data")}) {
    try {
      TBackupSet s(missing, nullptr);
      ADD_FAILURE() << "accepted " << missing;
    } catch (const EClientException& e) {
      EXPECT_EQ(e.what(), NotFound(missing));
    }
  }
}

TEST_F(BackupSetTest, RelativePathIsRefusedEvenWhenItExistsHere) {
  const fs::path old = fs::current_path();
  // SetUp made "Data" in this folder, so the relative name does exist from here and only its form
  // can cause the refusal. The working directory belongs to the whole process and must be put back
  // for the later tests.
  fs::current_path(tmp.path());
  EXPECT_THROW(TBackupSet("Data", nullptr), EClientException);
  fs::current_path(old);
}

TEST_F(BackupSetTest, OldFormDependencies) {
  // Only the exact types Service, Program and RunProgram, each with a value, become a dependency.
  // Other rows yield an empty text, yet their path is still cut at the first "?".
  struct {
    std::string Entry;
    std::string Dependency;
  } cases[] = {
      {data + "?Service?cups?*.tmp>*.bak", "@Service cups"},
      {data + "?Program?thunderbird", "@Program thunderbird"},
      {data + "?RunProgram?/usr/local/bin/dump.sh", "@RunProgram /usr/local/bin/dump.sh"},
      {data + "?Service", ""},
      {data + "?service?cups", ""},
      {data + "?Other?x", ""},
      {data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    TBackupSet s(c.Entry, nullptr);
    EXPECT_EQ(s.Path(), data);
    EXPECT_EQ(s.ConvertToDependencyV2(), c.Dependency);
  }
}

TEST_F(BackupSetTest, ExcludeTextTrimsOnlyTheEnds) {
  TBackupSet s(data + "?Service?cups? *.tmp>a b>*.bak \t", nullptr);
  // The parsed masks keep their blanks. Only the joined text is trimmed, at its two outer ends, so
  // the blank inside "a b" survives.
  EXPECT_EQ(s.Exclusions(), (std::vector<std::string>{" *.tmp", "a b", "*.bak \t"}));
  EXPECT_EQ(s.ConvertToExcludeV2(), "*.tmp\r\na b\r\n*.bak");
  EXPECT_EQ(TBackupSet(data, nullptr).ConvertToExcludeV2(), "");
}

TEST_F(BackupSetTest, ClassifyingSourceTexts) {
  {
    TBackupSetList sets;
    const TSourceEntries e = ClassifySourceEntries(data + "<@Exclude *.tmp<@Service cups<", sets, nullptr);
    ASSERT_EQ(sets.Count(), 1);
    EXPECT_EQ(sets.GetItem(0).Path(), data);
    EXPECT_EQ(e.Exclusions, std::vector<std::string>{"*.tmp"});
    EXPECT_EQ(e.Dependencies, std::vector<std::string>{"@Service cups"});
    EXPECT_TRUE(e.Errors.empty());
  }
  {
    TBackupSetList sets;
    const TSourceEntries e = ClassifySourceEntries(data + ";" + photos, sets, nullptr);
    ASSERT_EQ(sets.Count(), 2);
    EXPECT_EQ(sets.GetItem(1).Path(), photos);
  }
  {
    TBackupSetList sets;
    // The empty entry between the two "<" is reported as a missing path, and the sets around it
    // are still loaded.
    const TSourceEntries e = ClassifySourceEntries(data + "<<" + photos + "<", sets, nullptr);
    EXPECT_EQ(sets.Count(), 2);
    EXPECT_EQ(e.Errors, std::vector<std::string>{NotFound("")});
  }
  {
    // Masks of "@Exclude" entries first, then those of the sets; dependencies in entry order.
    TBackupSetList sets;
    const std::string text = "@RunProgram /bin/pre<" + data + "?Service?cups?*.bak>*.old<@Exclude *.tmp<" +
                             "exclude *.iso<" + photos + "?RunProgram?/bin/dump<@Exclude<@Exclude*.log<@Unknown x<";
    const TSourceEntries e = ClassifySourceEntries(text, sets, nullptr);
    ASSERT_EQ(sets.Count(), 2);
    // The one character after "@Exclude" is dropped whatever it is: "@Exclude*.log" gives ".log",
    // and "@Exclude" alone gives an empty mask.
    EXPECT_EQ(e.Exclusions, (std::vector<std::string>{"*.tmp", "", ".log", "*.bak", "*.old"}));
    // An "@" entry with an unknown word is kept as a dependency, whereas "exclude *.iso" has no
    // "@" and is tried as a path, which ends in the errors.
    EXPECT_EQ(e.Dependencies,
              (std::vector<std::string>{"@RunProgram /bin/pre", "@Service cups", "@RunProgram /bin/dump", "@Unknown x"}));
    EXPECT_EQ(e.Errors, std::vector<std::string>{NotFound("exclude *.iso")});
  }
  {
    TBackupSetList sets;
    // A wholly empty text holds no entry at all, so unlike "<<" it raises no error.
    const TSourceEntries e = ClassifySourceEntries("", sets, nullptr);
    EXPECT_EQ(sets.Count(), 0);
    EXPECT_TRUE(e.Errors.empty() && e.Exclusions.empty() && e.Dependencies.empty());
  }
}

TEST_F(BackupSetTest, CloudEntryRoundTripsThroughTheHostTexts) {
  const TSourceTexts t = BuildSourceTexts({"@" + photos});
  // The source text no longer carries the "@", so the cloud mark survives only in the second text.
  EXPECT_EQ(t.SourcePath, photos + "<");
  EXPECT_EQ(t.CloudPath, photos + "<");
  TBackupSetList sets;
  ClassifySourceEntries(t.SourcePath, sets, nullptr);
  ASSERT_EQ(sets.Count(), 1);
  EXPECT_EQ(sets.GetItem(0).Path(), photos);
}

TEST_F(BackupSetTest, SnapshotScanAndDisplayPaths) {
  TBackupSet s(data, nullptr);
  EXPECT_EQ(s.ScanPath(), data);
  EXPECT_EQ(ScanPathToDisplayPath(data + "/a.txt", s), data + "/a.txt");

  // The set's volume is mounted at the temporary folder's parent; its snapshot lies elsewhere.
  const std::string mount = tmp.path().parent_path().string();
  const std::string rel = tmp.str().substr(mount.size());  // "/ulvo-test-XXXXXX"
  // The mount prefix of the set's path is replaced by the snapshot folder. With a mount of "/tmp",
  // "/tmp/x/Data" would be scanned as "/run/ulvo-snap/7/x/Data", and display paths undo the same
  // swap.
  s.SetVssShadow("/run/ulvo-snap/7", mount);
  EXPECT_EQ(s.MapToShadowPath(), "/run/ulvo-snap/7" + rel + "/Data");
  EXPECT_EQ(s.ScanPath(), s.MapToShadowPath());
  EXPECT_EQ(ScanPathToDisplayPath(s.ScanPath() + "/sub/a.txt", s), data + "/sub/a.txt");

  // A root mount must not produce a double slash, and an empty snapshot prefix leaves the path as
  // it is.
  EXPECT_EQ(ScanPathToDisplayPath("/run/ulvo-snap/7/home/a/x", "/run/ulvo-snap/7", "/"), "/home/a/x");
  EXPECT_EQ(ScanPathToDisplayPath("/run/ulvo-snap/7/a/x", "/run/ulvo-snap/7", "/home"), "/home/a/x");
  EXPECT_EQ(ScanPathToDisplayPath("/home/a/x", "", "/home"), "/home/a/x");
}

}  // namespace

namespace {

TEST(SelectionFileTest, CrlfLinesInTheCodePageAndAWholeReplacement) {
  TempDir tmp;
  const std::string file = tmp.str() + "/" + SelectionFileName;
  const std::vector<std::string> entries = {"/srv/d\xE9j\xE0", "@/srv/Sync", "@Exclude *.tmp", ""};
  SaveSelectionFile(file, entries);
  // The bytes are written unconverted, and the empty last entry becomes a bare CRLF, which is what
  // lets it be read back as a fourth entry.
  EXPECT_EQ(testsupport::ReadFile(file), "/srv/d\xE9j\xE0\r\n@/srv/Sync\r\n@Exclude *.tmp\r\n\r\n");
  EXPECT_EQ(LoadSelectionFile(file), entries);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  testsupport::WriteFile(file, "/a\r\n/b");  // a last line without line break
  EXPECT_EQ(LoadSelectionFile(file), (std::vector<std::string>{"/a", "/b"}));

  // An entry holding a line break would come back as two entries, so it is refused before the
  // existing file is changed.
  EXPECT_THROW(SaveSelectionFile(file, {"/a\r\n/b"}), std::invalid_argument);
  EXPECT_EQ(LoadSelectionFile(file), (std::vector<std::string>{"/a", "/b"}));  // untouched
  EXPECT_THROW(LoadSelectionFile(tmp.str() + "/missing"), EStreamError);
  EXPECT_THROW(SaveSelectionFile(tmp.str() + "/no/folder/x", {"/a"}), EInOutError);
  // Nothing is left behind by the writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
