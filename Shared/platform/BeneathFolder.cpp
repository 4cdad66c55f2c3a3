/*
 * Opens and, on request, creates folders below a base descriptor without following links, and
 * lists folder names. OpenBaseFolder yields the starting descriptor, which OpenFolderBeneath only
 * borrows. The latter tries one kernel call for the whole path and falls back to a
 * component-by-component walk, which also creates folders and finds out which component failed. A
 * process-wide flag remembers whether the single call is worth trying.
 */
#include "BeneathFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "WinError.h"

void TUniqueFd::Reset(int Fd) {
  // The old descriptor is closed before the new one is stored, so Fd must not be the one already
  // held.
  if (FFd >= 0) ::close(FFd);
  FFd = Fd;
}

std::string TBeneathResult::Message(std::string_view BaseName) const {
  std::string shown(BaseName);
  if (!shown.empty() && shown.back() != '/') shown += '/';
  shown += Component;
  switch (Failure) {
    case TBeneathFailure::None:
      return {};
    case TBeneathFailure::Missing:
      return "Le dossier \"" + shown + "\" n'existe pas.";
    case TBeneathFailure::Link:
      return "\"" + shown + "\" est un lien symbolique : la restauration ne suit pas les liens.";
    case TBeneathFailure::NotFolder:
      return "\"" + shown + "\" n'est pas un dossier.";
    case TBeneathFailure::Other:
      break;
  }
  return "Ouverture du dossier \"" + shown + "\" impossible : " + ErrnoMessage(Errno);
}

namespace {

std::atomic<bool> gFastPath{true};

// O_PATH descriptors serve as a base for further *at calls but cannot be read, so FolderEntriesAt
// needs one opened for reading.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One call for the whole path, when the kernel can; -1 with errno otherwise.
int OpenBeneathAtOnce(int BaseFd, const std::string& RelPath) {
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, BaseFd, RelPath.c_str(), &how, sizeof how));
}

}  // namespace

bool BeneathFastPathAvailable() { return gFastPath.load(); }
void SetBeneathFastPath(bool Enabled) { gFastPath.store(Enabled); }

TUniqueFd OpenBaseFolder(const std::string& Path, bool Create, int& Errno) {
  Errno = 0;
  if (Create) {
    std::error_code ec;
    // Folders that already exist are no error here, so ec is set only on real failures.
    std::filesystem::create_directories(Path, ec);
    if (ec) {
      Errno = ec.value();
      return {};
    }
  }
  TUniqueFd fd(::open(Path.c_str(), kFolderFlags));
  if (!fd.Valid()) Errno = errno;
  return fd;
}

TUniqueFd OpenFolderBeneath(int BaseFd, std::string_view RelPath, bool Create, TBeneathResult& Result) {
  Result = {};
  if (RelPath.empty()) {
    TUniqueFd fd(::openat(BaseFd, ".", kFolderFlags));
    if (!fd.Valid()) Result = {TBeneathFailure::Other, errno, "."};
    return fd;
  }
  if (gFastPath.load()) {
    TUniqueFd fd(OpenBeneathAtOnce(BaseFd, std::string(RelPath)));
    if (fd.Valid()) return fd;
    // A kernel without the call (or a filter that hides it) keeps to the walk from now on;
    // any other failure is walked again to make what is missing and to name what is wrong.
    if (errno == ENOSYS || errno == EPERM) gFastPath.store(false);
  }
  TUniqueFd current;
  int at = BaseFd;
  size_t start = 0;
  while (start < RelPath.size()) {
    size_t end = RelPath.find('/', start);
    if (end == std::string_view::npos) end = RelPath.size();
    const std::string name(RelPath.substr(start, end - start));
    // For "a/b/c", the second round has start 2 and end 3: name is "b" and component "a/b", the
    // part reported on failure.
    const std::string component(RelPath.substr(0, end));
    TUniqueFd next(::openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next.Valid() && errno == ENOENT && Create) {
      // EEXIST is accepted because another process may have made the name meanwhile; the reopening
      // below still refuses a link or a file.
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        Result = {TBeneathFailure::Other, errno, component};
        return {};
      }
      next.Reset(::openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    if (!next.Valid()) {
      // Saved first, since fstatat may overwrite errno.
      const int code = errno;
      struct stat st {};
      if (code == ENOENT) {
        Result = {TBeneathFailure::Missing, code, component};
      } else if ((code == ENOTDIR || code == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Result = {S_ISLNK(st.st_mode) ? TBeneathFailure::Link : TBeneathFailure::NotFolder, code, component};
      } else {
        Result = {TBeneathFailure::Other, code, component};
      }
      return {};
    }
    // This closes the previous parent, no longer needed once its child is open; BaseFd is never
    // owned by current and stays open.
    current = std::move(next);
    at = current.Get();
    start = end + 1;
  }
  return current;
}

std::vector<std::string> FolderEntriesAt(int Fd, size_t Limit) {
  std::vector<std::string> names;
  // A copy of the descriptor for the listing: closing it leaves Fd open. The two share one
  // position, hence the rewind.
  const int listFd = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  // On success the stream owns listFd and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return names;
  }
  ::rewinddir(dir);
  while (names.size() < Limit) {
    const dirent* e = ::readdir(dir);
    // End of folder and read error both stop here, so the names gathered so far are returned.
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}
