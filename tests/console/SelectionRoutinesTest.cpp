// The selection routines the console's screens share: folders compared literally and only
// across folder boundaries, keyword entries never taken for folders, the cloud text, the
// empty-folder test and the count of a backup's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "SelectionRoutines.h"
#include "TestSupport.h"

namespace {

using TEntries = std::vector<std::string>;

TEST(SelectionRoutinesTest, StripCloudPrefixRemovesOneAt) {
  // A single leading "@" is taken off, so "@@x" keeps its second one, and a text without the mark,
  // or an empty one, comes back unchanged.
  EXPECT_EQ(StripCloudPrefix("@/data/Sync"), "/data/Sync");
  EXPECT_EQ(StripCloudPrefix("/data/Sync"), "/data/Sync");
  EXPECT_EQ(StripCloudPrefix("@@x"), "@x");
  EXPECT_EQ(StripCloudPrefix(""), "");
  // The key ends in exactly one slash, however many the path came with. That slash makes a prefix
  // comparison stop at a folder boundary: "/data/Docs/" does not begin "/data/Docs2/". The root
  // must stay "/", since "//" would begin no path below it.
  EXPECT_EQ(FolderKey("/data/Docs"), "/data/Docs/");
  EXPECT_EQ(FolderKey("/data/Docs//"), "/data/Docs/");
  EXPECT_EQ(FolderKey("/"), "/");
}

TEST(SelectionRoutinesTest, TheParentEntryIsTheLastThatHoldsThePathAcrossABoundary) {
  // "/data" stands first and also holds "/data/Sub/X", so a search that stopped at the first match
  // would fail the first row. The entry found is returned as stored, with its "@".
  const TEntries entries = {"/data", "@Exclude /data/*.tmp", "", "@/data/Sub", "/data/Docs"};
  const struct {
    const char* Path;
    const char* Parent;
  } cases[] = {
      {"/data/Sub/X", "@/data/Sub"},  // the last one that holds it
      {"/data/Sub", "/data"},
      {"/data", ""},                  // a folder is not its own parent
      {"/data/Docs2", "/data"},       // not inside /data/Docs
      {"/data/Docs/x", "/data/Docs"},
      {"/database/x", ""},
      {"/other", ""},                 // the empty entry holds nothing
      {"/data/Sub/", "/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindParentSelectionEntry(entries, c.Path), c.Parent) << c.Path;
  // Case matters: the file system tells /Data from /data.
  EXPECT_EQ(FindParentSelectionEntry(entries, "/Data/x"), "");
}

TEST(SelectionRoutinesTest, NestedEntriesAreCountedAndRemovedInsideTheFolderOnly) {
  TEntries entries = {"/data/Docs", "/data/Docs/a", "@/data/Docs/b/c", "/data/Docs2", "/data/Docs2/x",
                      "@Exclude /data/Docs/*.tmp", "@RunProgram /data/Docs/x.sh", ""};
  // With false the call only counts: "/data/Docs/a" and the cloud entry "/data/Docs/b/c" make 2,
  // the folder's own entry is not nested in itself, and the list keeps its 8 entries.
  EXPECT_EQ(RemoveNestedSelectionEntries(entries, "/data/Docs", false), 2);
  EXPECT_EQ(entries.size(), 8u);
  EXPECT_EQ(RemoveNestedSelectionEntries(entries, "/data/Docs/", true), 2);
  EXPECT_EQ(entries, (TEntries{"/data/Docs", "/data/Docs2", "/data/Docs2/x", "@Exclude /data/Docs/*.tmp",
                               "@RunProgram /data/Docs/x.sh", ""}));
}

TEST(SelectionRoutinesTest, RemovingAFolderTakesItsEntriesAndExclusionsButNotASiblingsWithTheSamePrefix) {
  TEntries entries = {"/data/Docs",
                      "@/data/Docs",
                      "/data/Docs2",
                      "@Exclude /data/Docs/*.tmp",
                      "@Exclude /data/Docs",
                      "@Exclude /data/Docs2/*.bak",
                      "@Exclude *.iso",
                      "/data/Docs/sub",
                      "/data/docs"};
  // Four of the nine entries go: the folder in its plain and its "@" form, and its two exclusions.
  // "/data/Docs/sub" stays, because nested entries are the work of RemoveNestedSelectionEntries,
  // and "/data/docs" stays because case counts.
  EXPECT_TRUE(RemoveSelectionEntry(entries, "/data/Docs"));
  EXPECT_EQ(entries, (TEntries{"/data/Docs2", "@Exclude /data/Docs2/*.bak", "@Exclude *.iso", "/data/Docs/sub",
                               "/data/docs"}));
  EXPECT_FALSE(RemoveSelectionEntry(entries, "/data/Nothing"));
  EXPECT_EQ(entries.size(), 5u);
}

TEST(SelectionRoutinesTest, FolderNamesWithMaskCharactersAreTakenLiterally) {
  TEntries entries = {"/data/a[1]", "/data/a1", "@Exclude /data/a1/*.tmp", "@Exclude /data/a[1]/*.tmp", "/data/a?",
                      "/data/ab", "/data/*", "/data/x"};
  EXPECT_TRUE(RemoveSelectionEntry(entries, "/data/a[1]"));
  EXPECT_TRUE(RemoveSelectionEntry(entries, "/data/a?"));
  EXPECT_TRUE(RemoveSelectionEntry(entries, "/data/*"));
  EXPECT_EQ(entries, (TEntries{"/data/a1", "@Exclude /data/a1/*.tmp", "/data/ab", "/data/x"}));
  const TEntries parents = {"/data/*", "/data/a?"};
  EXPECT_EQ(FindParentSelectionEntry(parents, "/data/x/y"), "");
  EXPECT_EQ(FindParentSelectionEntry(parents, "/data/a?/y"), "/data/a?");
}

TEST(SelectionRoutinesTest, TheCloudTextHoldsTheCloudEntriesOnly) {
  const TEntries entries = {"/data/a", "@/data/Sync", "", "@Exclude *.tmp", "@Service cups", "@/home/u/Cloud", "@"};
  // Each cloud path is followed by "<", the last one included. The lone "@" counts as a cloud
  // entry with an empty path, which gives the second "<" at the end.
  EXPECT_EQ(BuildCloudPathText(entries), "/data/Sync</home/u/Cloud<<");
  EXPECT_EQ(BuildCloudPathText({}), "");
}

TEST(SelectionRoutinesTest, APathComesBackFromTheNetworkMappingAsItIs) {
  EXPECT_EQ(MapToUncPath("/mnt/share/Docs"), "/mnt/share/Docs");
}

TEST(SelectionRoutinesTest, AFolderIsEmptyWhenItHoldsNoEntryAtAll) {
  testsupport::TempDir dir;
  const std::string empty = (dir / "empty").string();
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  EXPECT_TRUE(IsFolderEmpty(empty));
  testsupport::WriteFile(dir / "empty" / ".hidden", "");
  EXPECT_FALSE(IsFolderEmpty(empty)) << "a hidden file counts";
  const std::string sub = (dir / "withsub").string();
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sub + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(IsFolderEmpty(sub));
  // False does not prove that a folder has content: a missing path and a plain file give it too.
  EXPECT_FALSE(IsFolderEmpty((dir / "missing").string()));
  testsupport::WriteFile(dir / "file", "x");
  EXPECT_FALSE(IsFolderEmpty((dir / "file").string()));
}

// The shape of the restore catalogue's file list that CountFilesInBackup reads.
struct TFakeVersion {
  int32_t FBackupID = 0;
};
struct TFakeVersions {
  std::vector<TFakeVersion> Items;
  int Count() const { return static_cast<int>(Items.size()); }
  // The checked at() throws on a bad index, so a count that runs past the end fails the test
  // instead of reading stray memory.
  const TFakeVersion& GetItem(int I) const { return Items.at(static_cast<size_t>(I)); }
};
struct TFakeFile {
  TFakeVersions V;
  // -1 lies below every backup number, so it has to be told apart from a real deletion: a bare
  // "deleted after this backup" comparison would drop the file from all of them.
  int32_t FDeletedInBackupID = -1;
  const TFakeVersions& Versions() const { return V; }
};
struct TFakeFiles {
  std::vector<TFakeFile> Items;
  int Count() const { return static_cast<int>(Items.size()); }
  const TFakeFile& GetItem(int I) const { return Items.at(static_cast<size_t>(I)); }
};

TEST(SelectionRoutinesTest, ABackupCountsTheFilesStoredByThenAndNotYetDeleted) {
  TFakeFiles files;
  // From the outside in, the braces are the file, its version list, the vector and one version
  // each. Two versions still make one file: at backup 7 this one and the next give 2, not 3.
  files.Items.push_back({{{{5}, {7}}}, 9});  // stored in 5, deleted in 9
  files.Items.push_back({{{{2}}}, -1});      // never deleted
  files.Items.push_back({{}, -1});           // no version: in no backup, and no failure
  files.Items.push_back({{{{8}}}, -1});
  const struct {
    int32_t Backup;
    // The deleting backup no longer holds the file: 8 counts three files, while 9 counts two, as
    // the first was deleted in 9. Backup 4 has no version of its own and still counts the file
    // stored in 2.
    int Count;
  } cases[] = {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {7, 2}, {8, 3}, {9, 2}, {12, 2}};
  for (const auto& c : cases) EXPECT_EQ(CountFilesInBackup(files, c.Backup), c.Count) << c.Backup;
}

}  // namespace
