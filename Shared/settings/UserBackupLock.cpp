#include "UserBackupLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "UserFolders.h"
#include "WinError.h"

std::string BackupLockFileOf(std::string_view UserFolder) {
  std::string Path(UserFolder);
  if (!Path.empty() && Path.back() != '/') Path += '/';
  Path += BackupLockFileName;
  return Path;
}

std::optional<TUserBackupLock> TUserBackupLock::TryAcquire(std::string_view UserFolder) {
  const std::string Path = BackupLockFileOf(UserFolder);
  // O_NOFOLLOW: a link planted in the folder must not make us create or lock another file.
  int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0 && errno == EACCES) {
    // A lock file made by another account (an older root-owned one): locking needs no write.
    Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (Fd < 0) {
    throw EUserFolderError("Impossible d'ouvrir le verrou de sauvegarde " + Path + " : " +
                           ErrnoMessage(errno));
  }
  int Rc;
  do {
    Rc = ::flock(Fd, LOCK_EX | LOCK_NB);
  } while (Rc != 0 && errno == EINTR);
  if (Rc != 0) {
    const int Err = errno;
    ::close(Fd);
    if (Err == EWOULDBLOCK) return std::nullopt;
    throw EUserFolderError("Impossible de prendre le verrou de sauvegarde " + Path + " : " +
                           ErrnoMessage(Err));
  }
  return TUserBackupLock(Fd);
}

TUserBackupLock::TUserBackupLock(TUserBackupLock&& Other) noexcept
    : FFd(std::exchange(Other.FFd, -1)) {}

TUserBackupLock& TUserBackupLock::operator=(TUserBackupLock&& Other) noexcept {
  if (this != &Other) {
    if (FFd >= 0) ::close(FFd);
    FFd = std::exchange(Other.FFd, -1);
  }
  return *this;
}

TUserBackupLock::~TUserBackupLock() {
  if (FFd >= 0) ::close(FFd);  // closing the only descriptor releases the flock
}
