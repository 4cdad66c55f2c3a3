/*
 * Checks the backup lock of a folder both within one process and against a forked one. Acquiring a
 * free folder gives a holder, acquiring a held one gives an empty optional, and a folder whose
 * lock file cannot be properly opened throws. Each test has its own temporary folder, so tests do
 * not contend with each other.
 */
#include "UserBackupLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "UserFolders.h"

using testsupport::TempDir;

namespace {

TEST(UserBackupLockTest, OneHolderAtATimeAndFreedOnRelease) {
  TempDir Dir;
  const std::string Folder = Dir.str() + "/";
  auto First = TUserBackupLock::TryAcquire(Folder);
  ASSERT_TRUE(First.has_value());
  EXPECT_FALSE(TUserBackupLock::TryAcquire(Folder).has_value()) << "a second run got in";

  struct stat st {};
  ASSERT_EQ(::stat(BackupLockFileOf(Folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TUserBackupLock Moved = std::move(*First);
  First.reset();  // the moved-from object must not release the lock
  EXPECT_FALSE(TUserBackupLock::TryAcquire(Folder).has_value());
  { TUserBackupLock Gone = std::move(Moved); }
  // The block above ended the last holder's life, and that alone frees the folder.
  EXPECT_TRUE(TUserBackupLock::TryAcquire(Folder).has_value());
}

TEST(UserBackupLockTest, AnotherProcessIsRefusedUntilTheHolderEnds) {
  TempDir Dir;
  const std::string Folder = Dir.str();
  auto Held = TUserBackupLock::TryAcquire(Folder);
  ASSERT_TRUE(Held.has_value());
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  // The child's exit code carries its verdict: 0 refused, 1 acquired. _exit skips destructors, so
  // the child does not delete the folder the parent still uses.
  if (Child == 0) {
    // The child inherits no lock of its own: flock belongs to the open file, which it shares,
    // so it opens the file anew as another run would.
    _exit(TUserBackupLock::TryAcquire(Folder).has_value() ? 1 : 0);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "another process took a held lock";
}

TEST(UserBackupLockTest, PlantedLinkAndMissingFolderAreErrors) {
  TempDir Dir;
  const std::string Folder = Dir.str() + "/";
  // The link's target does not exist: an open that followed the link could create it, which the
  // exists check below would reveal.
  std::filesystem::create_symlink(Dir / "elsewhere", BackupLockFileOf(Folder));
  EXPECT_THROW(TUserBackupLock::TryAcquire(Folder), EUserFolderError);
  EXPECT_FALSE(std::filesystem::exists(Dir / "elsewhere"));
  EXPECT_THROW(TUserBackupLock::TryAcquire(Folder + "missing/"), EUserFolderError);
}

}  // namespace
