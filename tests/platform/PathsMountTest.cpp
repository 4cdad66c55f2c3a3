#include <gtest/gtest.h>

#include "Paths.h"

namespace {

TEST(MountTableTest, ParsesMountPointsTypesAndEscapes) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /home rw,relatime shared:2 - xfs /dev/sda2 rw\n"
      "40 35 0:40 / /home/anna/My\\040Share rw - cifs //srv/share rw\n"
      "41 22 0:41 / /mnt/remote rw - fuse.sshfs anna@host: rw\n"
      "garbage line\n"
      "42 22 0:42 / /srv/nfs rw master:3 - nfs4 srv:/export rw";
  const std::vector<TMountEntry> t = ParseMountInfo(text);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].MountPoint, "/");
  EXPECT_EQ(t[0].FileSystemType, "ext4");
  EXPECT_EQ(t[2].MountPoint, "/home/anna/My Share");
  EXPECT_EQ(t[2].FileSystemType, "cifs");
  EXPECT_EQ(t[4].FileSystemType, "nfs4");

  struct {
    const char* Path;
    const char* Mount;
  } cases[] = {
      {"/etc/passwd", "/"},
      {"/home", "/home"},
      {"/home/", "/home"},
      {"/homework/x", "/"},  // whole names only
      {"/home/anna/My Share/doc.txt", "/home/anna/My Share"},
      {"/home/anna/x/../My Share/a", "/home/anna/My Share"},
      {"/srv/nfs/data", "/srv/nfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const TMountEntry* e = FindMountOf(c.Path, t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->MountPoint, c.Mount);
  }
  EXPECT_EQ(FindMountOf("relative/path", t), nullptr);
  EXPECT_EQ(FindMountOf("C:\\Data", t), nullptr);
}

TEST(MountTableTest, LastMountOnTheSamePointWins) {
  const auto t = ParseMountInfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:2 / /data rw - ext4 /dev/sdb1 rw\n"
      "3 1 0:9 / /data rw - nfs srv:/x rw\n");
  const TMountEntry* e = FindMountOf("/data/file", t);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FileSystemType, "nfs");
}

TEST(MountTableTest, NetworkFileSystemTypes) {
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"}) EXPECT_TRUE(IsNetworkFileSystemType(t)) << t;
  for (const char* t : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "fuse", ""}) EXPECT_FALSE(IsNetworkFileSystemType(t)) << t;
}

TEST(MountTableTest, TheRealTableHoldsTheRoot) {
  EXPECT_FALSE(MountPointOf("/").empty());
  EXPECT_FALSE(MountPointOf("/no/such/folder/anywhere").empty());  // its existing part decides
  EXPECT_TRUE(MountPointOf("relative").empty());
  EXPECT_FALSE(IsNetworkPath("relative"));
}

TEST(PathShapeTest, NormalizeAndUnder) {
  EXPECT_EQ(NormalizePath("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(NormalizePath("/a/b/"), "/a/b/");
  EXPECT_EQ(NormalizePath("/../.."), "/");
  EXPECT_EQ(NormalizePath("a/../../b"), "../b");
  EXPECT_TRUE(PathIsUnder("/home/anna", "/home"));
  EXPECT_TRUE(PathIsUnder("/home", "/home/"));
  EXPECT_FALSE(PathIsUnder("/homework", "/home"));
  EXPECT_TRUE(PathIsUnder("/anything", "/"));
  EXPECT_FALSE(PathIsUnder("relative", "/"));
}

TEST(SnapshotMappingTest, PathRelativeToTheMountPointLiesUnderTheRoot) {
  struct {
    const char* Root;
    const char* Mount;
    const char* Path;
    const char* Snapshot;
  } cases[] = {
      {"/run/snap/1", "/home", "/home/anna/Data", "/run/snap/1/anna/Data"},
      {"/run/snap/1/", "/home/", "/home/anna/Data/", "/run/snap/1/anna/Data/"},
      {"/run/snap/1", "/home", "/home", "/run/snap/1"},
      {"/run/snap/1", "/", "/etc/app", "/run/snap/1/etc/app"},
      {"/run/snap/1", "/", "/", "/run/snap/1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string snap = MapToSnapshotPath(c.Root, c.Mount, c.Path);
    EXPECT_EQ(snap, c.Snapshot);
    // A file found below the mapped folder goes back under the mount point.
    const std::string file = IncludeTrailingPathDelimiter(snap) + "a.txt";
    EXPECT_EQ(MapFromSnapshotPath(file, c.Root, c.Mount), IncludeTrailingPathDelimiter(c.Path) + "a.txt");
  }
  EXPECT_THROW(MapToSnapshotPath("/run/snap/1", "/home", "/homework/x"), std::invalid_argument);
  EXPECT_EQ(MapFromSnapshotPath("/elsewhere/a", "/run/snap/1", "/home"), "/elsewhere/a");
  EXPECT_EQ(MapFromSnapshotPath("/run/snap/10/a", "/run/snap/1", "/home"), "/run/snap/10/a");
}

}  // namespace
