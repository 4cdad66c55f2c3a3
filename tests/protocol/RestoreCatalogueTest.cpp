#include "RestoreCatalogue.h"

#include <gtest/gtest.h>

#include <optional>

#include "Paths.h"

namespace {

// A file with versions stored in the given backups, found deleted in DeletedIn.
TRestoreFile& AddFile(TRestoreFileList& List, std::initializer_list<int32_t> Backups, int32_t DeletedIn = -1) {
  TRestoreFile& f = *List.AddFile();
  for (int32_t id : Backups) List.AddVersion(f)->FBackupID = id;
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
      TRestoreFileVersion& v = *list.AddVersion(f);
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
    TRestoreFile& f = *list.AddFile(name);
    f.FFileIndex = list.Count();
  }
  list.SortByFileName();
  std::vector<std::string> order;
  for (int i = 0; i < list.Count(); ++i) order.push_back(list.GetItem(i).FileName());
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
    list.SetName(f, std::to_string(list.Count()));
  }
  list.SortByFileIndex();
  int index = -1;
  ASSERT_TRUE(list.IndexOfFileIndex(7, index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list.GetItem(index).FileName(), "2");  // the first 7 added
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
    EXPECT_THROW(selection.AddVersion(a), std::logic_error);
    EXPECT_THROW(selection.AddVersions(a, 1), std::logic_error);
    EXPECT_THROW(selection.SetName(a, "b"), std::logic_error);
    TStringList dirs;
    EXPECT_THROW(CompleteRestoreFileNames(selection, dirs), std::logic_error);
    selection.Clear();  // must not destroy the catalogue's file
  }
  EXPECT_EQ(catalogue.GetItem(0).FFileIndex, 5);
}

TEST(RestoreCatalogueTest, NamesAreCompletedFromTheFolderTable) {
  TRestoreFileList files;
  TRestoreFile& x = *files.AddFile("x");
  x.FDirIndex = 2;
  x.FRootPathLen = 100;
  TRestoreFile& y = *files.AddFile("y");
  y.FDirIndex = 1;
  y.FRootPathLen = 6;
  TStringList dirs;
  dirs.Add("/home/u/", 2);
  dirs.Add("/home/", 1);
  CompleteRestoreFileNames(files, dirs);
  EXPECT_EQ(x.FileName(), "/home/u/x");
  EXPECT_EQ(y.FileName(), "/home/y");
  EXPECT_EQ(dirs.Objects(0), 1);  // sorted by number
  // The root part stays within the name, whatever length the server sent.
  EXPECT_EQ(x.RootPath(), "/home/u/x");
  EXPECT_EQ(y.RootPath(), "/home/");

  // The folders' texts are the list's own: the table may change afterwards.
  dirs.Strings(0) = "/changed/";
  EXPECT_EQ(y.FileName(), "/home/y");
  EXPECT_TRUE(y.HasFileName("/home/y"));
  EXPECT_FALSE(y.HasFileName("/home/"));
  EXPECT_FALSE(y.HasFileName("/home/yy"));
  EXPECT_FALSE(y.HasFileName("/homey"));

  // A number the table lacks fails the whole completion: no name changes.
  TRestoreFile& z = *files.AddFile("z");
  z.FDirIndex = 3;
  y.FDirIndex = 2;
  try {
    CompleteRestoreFileNames(files, dirs);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dir not found");
  }
  EXPECT_EQ(y.FileName(), "/home/y");
  EXPECT_EQ(z.FileName(), "z");
}

// The owning list keeps names and versions back to back in large blocks: files made in any
// order, with versions added to earlier files, long names and many files all read back as
// they were given.
TEST(RestoreCatalogueTest, NamesAndVersionsSurviveTheStore) {
  TRestoreFileList list;
  constexpr int kFiles = 20000;  // several blocks' worth
  for (int i = 0; i < kFiles; ++i) {
    TRestoreFile& f = *list.AddFile("fichier " + std::to_string(i));
    f.FFileIndex = i;
    TRestoreFileVersion* v = list.AddVersions(f, static_cast<uint32_t>(i % 3));
    for (int k = 0; k < i % 3; ++k) v[k].FBackupID = i * 10 + k;
  }
  // Versions added to files made long before: they move, with the ones they had.
  for (int i = 0; i < kFiles; i += 7) list.AddVersion(list.GetItem(i))->FBackupID = -i;
  // A name longer than a block, and a renamed file.
  const std::string longName(600 * 1024, 'n');
  list.AddFile(longName)->FFileIndex = kFiles;
  list.SetName(list.GetItem(1), "renommé");

  ASSERT_EQ(list.Count(), kFiles + 1);
  for (int i = 0; i < kFiles; ++i) {
    const TRestoreFile& f = list.GetItem(i);
    SCOPED_TRACE(i);
    ASSERT_EQ(f.FFileIndex, i);
    ASSERT_EQ(f.Name(), i == 1 ? std::string("renommé") : "fichier " + std::to_string(i));
    const bool moved = i % 7 == 0;
    ASSERT_EQ(f.Versions().Count(), i % 3 + (moved ? 1 : 0));
    for (int k = 0; k < i % 3; ++k) ASSERT_EQ(f.Versions().GetItem(k).FBackupID, i * 10 + k);
    if (moved) {
      ASSERT_EQ(f.Versions().GetItem(i % 3).FBackupID, -i);
      ASSERT_EQ(f.Versions().GetItem(i % 3).FFileSize, 0);
    }
  }
  EXPECT_EQ(list.GetItem(kFiles).Name(), longName);
  EXPECT_THROW(list.GetItem(0).Versions().GetItem(1), std::out_of_range);
  EXPECT_THROW(list.GetItem(0).Versions().GetItem(-1), std::out_of_range);
  EXPECT_THROW(list.AddVersions(list.GetItem(2), 1), std::logic_error);  // it has versions already
}

}  // namespace
