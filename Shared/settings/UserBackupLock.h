// The lock that keeps two backups of one user apart: the service's scheduled or requested run
// and the console's own backup both hold it for the whole run, so they never send the same
// user's files to the server at once.
//
// It is an advisory lock (flock) on "backup.lock" in the per-user folder. The kernel frees it
// when the holder's process ends, so a crashed run never leaves a user locked out. Two holders
// in one process exclude each other too (each opens the file on its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view BackupLockFileName = "backup.lock";

std::string BackupLockFileOf(std::string_view UserFolder);

class TUserBackupLock {
 public:
  // Takes the user's lock without waiting. Empty when another run holds it. The file is
  // created (0600) when missing, with the caller's rights: a root service calls it under
  // TActAsUser so the file belongs to the user. Raises EUserFolderError when the file can
  // be neither created nor opened.
  static std::optional<TUserBackupLock> TryAcquire(std::string_view UserFolder);

  TUserBackupLock(TUserBackupLock&& Other) noexcept;
  TUserBackupLock& operator=(TUserBackupLock&& Other) noexcept;
  TUserBackupLock(const TUserBackupLock&) = delete;
  TUserBackupLock& operator=(const TUserBackupLock&) = delete;
  ~TUserBackupLock();

 private:
  explicit TUserBackupLock(int Fd) : FFd(Fd) {}
  int FFd = -1;
};
