/*
 * Checks which mount a path belongs to, and how a path is carried under a snapshot root and back.
 * Most tests work on fixed text, parsed by ParseMountInfo into the table that MountOfPath
 * searches, or on plain strings. One test asks the running machine through MountPointOf, so it
 * expects only what holds on an ordinary Linux system.
 */
#include <gtest/gtest.h>

#include "Paths.h"

namespace {

// Mount points as the sets need them: escaped names, whole-name prefixes, stacked mounts.
TEST(SetMountTest, MountOfSetPaths) {
  // The optional fields (shared:1, master:3) are absent from some lines, so the type and source
  // are found from the lone "-", not by a fixed column. The text holds \040, the octal escape of a
  // space.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /home rw,relatime shared:2 - xfs /dev/sda2 rw\n"
      "40 35 0:40 / /home/anna/My\\040Share rw - cifs //srv/share rw\n"
      "42 22 0:42 / /srv/nfs rw master:3 - nfs4 srv:/export rw\n"
      "43 22 8:3 / /data rw - ext4 /dev/sdb1 rw\n"
      "44 22 0:44 / /data rw - nfs srv:/x rw";
  const TMountTable t = ParseMountInfo(text);
  struct {
    const char* Path;
    const char* Mount;
    bool Network;
  } cases[] = {
      {"/etc/passwd", "/", false},
      {"/home", "/home", false},
      {"/home/", "/home", false},
      {"/homework/x", "/", false},  // whole names only
      {"/home/anna/My Share/doc.txt", "/home/anna/My Share", true},
      {"/home/anna/x/../My Share/a", "/home/anna/My Share", true},
      {"/srv/nfs/data", "/srv/nfs", true},
      {"/data/file", "/data", true},  // the later mount hides the earlier one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const TMountEntry* e = MountOfPath(c.Path, t);
    // Null means no mount holds the path, so stop before the entry is read.
    ASSERT_NE(e, nullptr);
    // The deepest mount wins: My Share/doc.txt also lies under "/" and "/home", yet the cifs mount
    // is the one returned.
    EXPECT_EQ(e->MountPoint, c.Mount);
    EXPECT_EQ(IsNetworkFileSystem(e->FsType), c.Network);
  }
  // Neither form starts with "/", so not even the root mount claims it.
  EXPECT_EQ(MountOfPath("C:\\Data", t), nullptr);
  EXPECT_EQ(MountOfPath("\\\\srv\\share", t), nullptr);
}

TEST(SetMountTest, TheRealTableFollowsLinksOfTheExistingPart) {
  EXPECT_FALSE(MountPointOf("/").empty());
  EXPECT_FALSE(MountPointOf("/no/such/folder/anywhere").empty());  // its existing part decides
  EXPECT_TRUE(MountPointOf("relative").empty());
  EXPECT_TRUE(MountPointOf("C:\\Data").empty());
  EXPECT_FALSE(IsNetworkPath("relative"));
  // /proc/self/cwd is a link: the mount of its target is the one that counts, not /proc.
  EXPECT_NE(MountPointOf("/proc/self/cwd/x"), "/proc");
  EXPECT_EQ(MountPointOf("/proc/cpuinfo"), "/proc");
}

TEST(PathShapeTest, PathIsUnder) {
  EXPECT_TRUE(PathIsUnder("/home/anna", "/home"));
  EXPECT_TRUE(PathIsUnder("/home", "/home/"));
  // A shared run of characters is not enough: the folder's name must end where the match ends.
  EXPECT_FALSE(PathIsUnder("/homework", "/home"));
  EXPECT_TRUE(PathIsUnder("/anything", "/"));
  EXPECT_FALSE(PathIsUnder("relative", "/"));
}

// The mount point is cut from the front of the path and the rest is put after the root:
// /home/anna/Data less /home goes under /run/snap/1 as anna/Data. A final delimiter on the path is
// kept, which is why "/" maps to /run/snap/1/ but /home to /run/snap/1.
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
  // A path outside the mount has no place in the snapshot, so mapping it throws; the way back
  // returns a foreign path unchanged instead.
  EXPECT_THROW(MapToSnapshotPath("/run/snap/1", "/home", "/homework/x"), std::invalid_argument);
  EXPECT_EQ(MapFromSnapshotPath("/elsewhere/a", "/run/snap/1", "/home"), "/elsewhere/a");
  // /run/snap/10 begins with the characters of /run/snap/1 but is another snapshot.
  EXPECT_EQ(MapFromSnapshotPath("/run/snap/10/a", "/run/snap/1", "/home"), "/run/snap/10/a");
}

}  // namespace
