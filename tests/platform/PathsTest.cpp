/*
 * Checks the translation of errno values into Windows error codes and French messages, the
 * expansion of paths, and the mount table that tells local disks from other file systems. Most
 * expectations are fixed tables; a few tests use the machine's temporary folder, working folder,
 * program folder or real mount table. The tests share no state beyond the constant mount text.
 */
#include "Paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "WinError.h"

namespace {

// Several errno values share a code (EACCES, EPERM and EISDIR all give 5, ENOSPC and EDQUOT both
// 112), so a code cannot be turned back into its errno.
TEST(WinErrorTest, ErrnoTable) {
  const struct {
    int Errno;
    uint32_t Code;
  } cases[] = {
      {0, 0},          {ENOENT, 2},   {ENOTDIR, 3},   {EMFILE, 4},        {EACCES, 5},   {EPERM, 5},
      {EISDIR, 5},     {EBADF, 6},    {EROFS, 19},    {ETXTBSY, 32},      {EEXIST, 80},  {EINVAL, 87},
      {ENOSPC, 112},   {EDQUOT, 112}, {ENOTEMPTY, 145}, {ENAMETOOLONG, 206}, {EIO, 1117}, {EHOSTDOWN, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Errno);
    EXPECT_EQ(WinErrorFromErrno(c.Errno), c.Code);
  }
}

// ENOENT is the same for a missing file and a missing folder, so the path settles it: 2 when the
// parent folder exists, 3 when it does not or when the path is empty. Other errors, such as
// EACCES, keep their plain code whatever the path.
TEST(WinErrorTest, MissingFolderIsThreeMissingFileIsTwo) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(WinErrorFromErrnoForPath(ENOENT, tmp + "/ulvo-no-such-file"), 2u);
  EXPECT_EQ(WinErrorFromErrnoForPath(ENOENT, tmp + "/ulvo-no-such-folder/f"), 3u);
  EXPECT_EQ(WinErrorFromErrnoForPath(ENOENT, ""), 3u);
  EXPECT_EQ(WinErrorFromErrnoForPath(EACCES, tmp + "/x"), 5u);
}

TEST(WinErrorTest, MessagesAreTheSystemsOwn) {
  EXPECT_EQ(SysErrorMessage(2), "Le fichier spécifié est introuvable.");
  EXPECT_EQ(SysErrorMessage(32),
            "Le processus ne peut pas accéder au fichier car ce fichier est utilisé par un autre processus.");
  // A code without a text of its own still yields a message, which carries the number.
  EXPECT_EQ(SysErrorMessage(987654), "Erreur système 987654.");
  const EOSError e(112);
  EXPECT_EQ(e.ErrorCode(), 112u);
  // The exception joins its own prefix, the code and the SysErrorMessage text of that code.
  EXPECT_STREQ(e.what(), "Erreur système. Code : 112. Espace insuffisant sur le disque.");
}

// The system's reasons, in French whatever the machine's language: the C library says them in
// English on a machine without a French locale, and the programs speak French.
TEST(WinErrorTest, SystemReasonsAreFrench) {
  const struct {
    int Errno;
    const char* Text;
  } cases[] = {
      {ENOSPC, "Aucun espace disponible sur le périphérique"},
      {ENOENT, "Aucun fichier ou dossier de ce type"},
      {EACCES, "Permission non accordée"},
      {EDQUOT, "Quota de disque dépassé"},
      {EROFS, "Système de fichiers accessible en lecture seulement"},
      {ECONNREFUSED, "Connexion refusée"},
      {987654, "Erreur inconnue 987654"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoMessage(c.Errno), c.Text) << c.Errno;
  // None is the C library's English (this test runs in the C locale).
  for (int e = 1; e < 134; ++e) EXPECT_NE(ErrnoMessage(e), std::string(std::strerror(e))) << e;
}

TEST(PathsTest, ExpandFileName) {
  // "." and the empty name between the two slashes are dropped, and ".." removes c, which leaves
  // /a/b/d.
  EXPECT_EQ(ExpandFileName("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(ExpandFileName("/a/b/"), "/a/b/");
  // ".." at the root stays at the root.
  EXPECT_EQ(ExpandFileName("/../x"), "/x");
  EXPECT_EQ(ExpandFileName("/"), "/");
  // Empty stays empty; it does not become the working folder.
  EXPECT_EQ(ExpandFileName(""), "");
  const std::string cwd = std::filesystem::current_path().string();
  // When the working folder is "/", adding "/x/y" to it would give "//x/y", hence the empty
  // prefix.
  EXPECT_EQ(ExpandFileName("x/y"), (cwd == "/" ? "" : cwd) + "/x/y");
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x"));
  EXPECT_FALSE(IsAbsolutePath(""));
}

TEST(PathsTest, CommandLinePathIsOfTheWorkingFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::string full, error;
  // The test makes no certs folder: a name followed by ".." drops out of the result.
  ASSERT_TRUE(CommandLinePath("certs/../a.cer", full, error)) << error;
  EXPECT_EQ(full, (cwd / "a.cer").string());
  ASSERT_TRUE(CommandLinePath("/x/./y.cer", full, error)) << error;
  EXPECT_EQ(full, "/x/y.cer");
}

TEST(PathsTest, ProgramFolderHoldsTheRunningProgram) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // The final delimiter is part of the result, so callers append a file name directly, as the next
  // check does.
  EXPECT_EQ(folder.back(), '/');
  // This ties the test to the name of its own executable: if test_platform is renamed, change it
  // here too.
  EXPECT_TRUE(std::filesystem::exists(folder + "test_platform"));
}

TEST(PathsTest, ToLongPathKeepsNativePaths) {
  EXPECT_EQ(ToLongPath("/home/u/restore/a.txt"), "/home/u/restore/a.txt");
  EXPECT_EQ(ToLongPath(""), "");
}

// The order of the lines matters: the tests take the fifth entry by index, and the tmpfs on /srv
// must come after the ext4 it hides. The last line is malformed on purpose.
const char* const kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "24 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n"
    "30 22 0:25 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
    "31 22 8:17 / /media/usb\\040key rw - vfat /dev/sdb1 rw\n"
    "32 22 0:40 / /mnt/nas rw - nfs4 nas:/export rw\n"
    "33 22 0:41 / /mnt/share rw master:3 - cifs //srv/share rw\n"
    "34 22 0:42 / /home/u/remote rw - fuse.sshfs u@host: rw\n"
    "35 22 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "36 32 8:2 / /mnt/nas/local rw - xfs /dev/sda2 rw\n"
    "37 22 0:50 / /srv rw - ext4 /dev/sda3 rw\n"
    "38 37 0:51 / /srv rw - tmpfs tmpfs rw\n"
    "broken line\n";

TEST(PathsTest, MountTable) {
  const TMountTable table = ParseMountInfo(kMountInfo);
  // Thirteen lines give twelve entries: the malformed one is skipped without failing the whole
  // parse.
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table[4], (TMountEntry{"/media/usb key", "vfat", "/dev/sdb1"}));

  // Local is about the type of the deepest mount: ext4, vfat and xfs count, while tmpfs, proc,
  // nfs4, cifs, fuse.sshfs and iso9660 do not. So /mnt/nas/local/f is local although the share
  // around it is not.
  const struct {
    const char* Path;
    const char* Mount;  // nullptr: none
    bool Local;
  } cases[] = {
      {"/home/u/docs/a.txt", "/", true},
      {"/tmp/x", "/tmp", false},                       // memory
      {"/tmpfile", "/", true},                         // not under /tmp
      {"/media/usb key/photos", "/media/usb key", true},  // removable
      {"/mnt/nas/backup", "/mnt/nas", false},          // network
      {"/mnt/nas/local/f", "/mnt/nas/local", true},    // a disk mounted inside a share
      {"/mnt/share", "/mnt/share", false},
      {"/home/u/remote/x", "/home/u/remote", false},
      {"/media/cdrom/x", "/media/cdrom", false},       // optical
      {"/proc/1", "/proc", false},                     // virtual
      {"/srv/data", "/srv", false},                    // the later mount hides the earlier
      {"/mnt/nas/../share/x", "/mnt/share", false},    // expanded first
      {"relative/path", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const TMountEntry* m = MountOfPath(c.Path, table);
    if (c.Mount) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->MountPoint, c.Mount);
    } else {
      EXPECT_EQ(m, nullptr);
    }
    // A path without a mount is not local either, so the two last rows expect false.
    EXPECT_EQ(IsLocalDrivePath(c.Path, table), c.Local);
  }
  EXPECT_TRUE(IsNetworkFileSystem("cifs"));
  EXPECT_FALSE(IsNetworkFileSystem("ext4"));
  EXPECT_FALSE(IsLocalDrivePath("relative"));
  // Reads the machine's own table, so the test needs a mounted /proc.
  EXPECT_FALSE(ReadMountTable().empty());
}

}  // namespace
