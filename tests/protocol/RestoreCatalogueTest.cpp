#include "RestoreCatalogue.h"

#include <gtest/gtest.h>

#include <optional>

#include "Paths.h"

namespace {

// A file with versions stored in the given backups, found deleted in DeletedIn.
TRestoreFile& AddFile(TRestoreFileList& List, std::initializer_list<int32_t> Backups, int32_t DeletedIn = -1) {
  TRestoreFile& f = *List.AddFile();
  for (int32_t id : Backups) f.Versions().AddVersion()->FBackupID = id;
  f.FDeletedInBackupID = DeletedIn;
  return f;
}

TEST(RestoreCatalogueTest, VersionOfABackupOverGapsAndDeletions) {
  struct Case {
    std::vector<int32_t> Versions;
    int32_t DeletedIn;
    int32_t Backup;
    std::optional<int32_t> Version;    // GetVersionOfBackup: the version's backup, or none
    std::optional<int32_t> InBackup;   // VersionInBackup (present and not deleted)
  };
  const std::optional<int32_t> none;
  const Case cases[] = {
      // Versions in 2, 5 and 9: the newest one at or before the backup.
      {{2, 5, 9}, -1, 7, 5, 5},
      {{2, 5, 9}, -1, 9, 9, 9},
      {{2, 5, 9}, -1, 12, 9, 9},
      {{2, 5, 9}, -1, 2, 2, 2},
      {{2, 5, 9}, -1, 4, 2, 2},
      {{2, 5, 9}, -1, 1, none, none},
      {{2, 5, 9}, -1, 0, none, none},
      {{2, 5, 9}, -1, -1, none, none},
      // Without versions: never part of a backup.
      {{}, -1, 1, none, none},
      {{}, -1, 100, none, none},
      // Deleted in 6: present up to 5 only, whatever GetVersionOfBackup says.
      {{2, 5}, 6, 5, 5, 5},
      {{2, 5}, 6, 6, 5, none},
      {{2, 5}, 6, 20, 5, none},
      {{2, 5}, 6, 1, none, none},
      // Deleted in backup 0 (a real id): gone from the start.
      {{0}, 0, 0, 0, none},
      // Two versions of one backup: the last one wins.
      {{3, 3}, -1, 3, 3, 3},
      // Versions out of order: still the newest one at or before the backup.
      {{9, 2, 5}, -1, 7, 5, 5},
      {{9, 2, 5}, -1, 1, none, none},
  };
  for (const Case& c : cases) {
    TRestoreFileList list;
    TRestoreFile& f = *list.AddFile();
    for (size_t i = 0; i < c.Versions.size(); ++i) {
      TRestoreFileVersion& v = *f.Versions().AddVersion();
      v.FBackupID = c.Versions[i];
      v.FFileDate = static_cast<int32_t>(i);  // tells equal ids apart
    }
    f.FDeletedInBackupID = c.DeletedIn;
    std::string trace = "versions";
    for (int32_t v : c.Versions) trace += " " + std::to_string(v);
    SCOPED_TRACE(trace + ", deleted " + std::to_string(c.DeletedIn) + ", backup " + std::to_string(c.Backup));

    const TRestoreFileVersion* v = f.GetVersionOfBackup(c.Backup);
    ASSERT_EQ(v != nullptr, c.Version.has_value());
    if (v) {
      EXPECT_EQ(v->FBackupID, *c.Version);
    }
    const TRestoreFileVersion* in = f.VersionInBackup(c.Backup);
    ASSERT_EQ(in != nullptr, c.InBackup.has_value());
    EXPECT_EQ(f.IsInBackup(c.Backup), c.InBackup.has_value());
    if (in) {
      EXPECT_EQ(in->FBackupID, *c.InBackup);
    }
    if (in && c.Versions.size() == 2 && c.Versions[0] == c.Versions[1]) {
      EXPECT_EQ(in->FFileDate, 1);
    }
  }
}

TEST(RestoreCatalogueTest, NameKeysDropTheLeadingDelimiters) {
  EXPECT_EQ(RestoreNameKey("/a/x"), "a/x");
  EXPECT_EQ(RestoreNameKey("a/x"), "a/x");
  EXPECT_EQ(RestoreNameKey("//srv/x"), "srv/x");
  EXPECT_EQ(RestoreNameKey("ab:c"), "ab:c");
  EXPECT_EQ(RestoreNameKey("C:\\a\\x"), "C:\\a\\x");  // no drive on this system
  EXPECT_EQ(RestoreNameKey("/"), "");
}

TEST(RestoreCatalogueTest, SearchByNameComparesKeysExactly) {
  TRestoreFileList list;
  for (const char* name : {"/home/b", "/home/A", "/home/a", "/zz", "/home/a"}) {
    TRestoreFile& f = *list.AddFile();
    f.FFileName = name;
    f.FFileIndex = list.Count();
  }
  list.SortByFileName();
  std::vector<std::string> order;
  for (int i = 0; i < list.Count(); ++i) order.push_back(list.GetItem(i).FFileName);
  EXPECT_EQ(order, (std::vector<std::string>{"/home/A", "/home/a", "/home/a", "/home/b", "/zz"}));

  int index = -1;
  // The full name is not the key form: nothing found.
  EXPECT_FALSE(list.IndexOfFileName("/home/a", index));
  // The key: the first of the equal names (equal keys keep their order).
  ASSERT_TRUE(list.IndexOfFileName("home/a", index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.GetItem(index).FFileIndex, 3);
  // Case matters on this system.
  ASSERT_TRUE(list.IndexOfFileName("home/A", index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(list.IndexOfFileName("home/ab", index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.IndexOfFileName("zzz", index));
  EXPECT_EQ(index, 5);
}

TEST(RestoreCatalogueTest, SearchByFileIndexFindsTheFirstOfEqualNumbers) {
  TRestoreFileList list;
  for (int32_t n : {9, 7, 3, 7}) {
    TRestoreFile& f = *list.AddFile();
    f.FFileIndex = n;
    f.FFileName = std::to_string(list.Count());
  }
  list.SortByFileIndex();
  int index = -1;
  ASSERT_TRUE(list.IndexOfFileIndex(7, index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.GetItem(index).FFileName, "2");  // the first 7 added
  EXPECT_FALSE(list.IndexOfFileIndex(8, index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(list.GetItem(index).FFileIndex, 9);
  EXPECT_FALSE(list.IndexOfFileIndex(1, index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(list.IndexOfFileIndex(10, index));
  EXPECT_EQ(index, 4);
}

TEST(RestoreCatalogueTest, ASelectionRefersToTheCataloguesFiles) {
  TRestoreFileList catalogue;
  TRestoreFile& a = AddFile(catalogue, {1});
  a.FFileIndex = 5;
  {
    TRestoreFileList selection(false);
    selection.Add(a);
    EXPECT_THROW(selection.AddFile(), std::logic_error);
    selection.Clear();  // must not destroy the catalogue's file
  }
  EXPECT_EQ(catalogue.GetItem(0).FFileIndex, 5);
}

TEST(RestoreCatalogueTest, NamesAreCompletedFromTheFolderTable) {
  TRestoreFileList files;
  TRestoreFile& x = *files.AddFile();
  x.FFileName = "x";
  x.FDirIndex = 2;
  x.FRootPathLen = 100;
  TRestoreFile& y = *files.AddFile();
  y.FFileName = "y";
  y.FDirIndex = 1;
  y.FRootPathLen = 6;
  TStringList dirs;
  dirs.Add("/home/u/", 2);
  dirs.Add("/home/", 1);
  CompleteRestoreFileNames(files, dirs);
  EXPECT_EQ(x.FFileName, "/home/u/x");
  EXPECT_EQ(y.FFileName, "/home/y");
  EXPECT_EQ(dirs.Objects(0), 1);  // sorted by number
  // The root part stays within the name, whatever length the server sent.
  EXPECT_EQ(x.RootPath(), "/home/u/x");
  EXPECT_EQ(y.RootPath(), "/home/");

  TRestoreFile& z = *files.AddFile();
  z.FFileName = "z";
  z.FDirIndex = 3;
  try {
    CompleteRestoreFileNames(files, dirs);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dir not found");
  }
}

}  // namespace
