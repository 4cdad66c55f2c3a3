// Folders and files below a base folder, reached without ever following a symbolic link: each
// component is opened relative to its parent's descriptor (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, an openat walk with O_NOFOLLOW otherwise), so
// that a link planted anywhere below the base cannot send a write elsewhere, and so that the
// length of the whole path is never limited (only each name is).
//
// The base folder itself is opened by its path, links followed: it is the one the user chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An owned descriptor, closed when it goes.
class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int Fd) : FFd(Fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& Other) noexcept : FFd(Other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int Fd = -1);

 private:
  int FFd = -1;
};

// Why a path below the base could not be reached.
enum class TBeneathFailure {
  None,
  Missing,    // a component does not exist (and was not to be made)
  Link,       // a component is a symbolic link
  NotFolder,  // a component is neither a folder nor a link
  Other,      // the system refused (rights, I/O...); Errno says why
};

struct TBeneathResult {
  TBeneathFailure Failure = TBeneathFailure::None;
  int Errno = 0;
  std::string Component;  // the path (relative to the base) up to the component that failed
  bool Ok() const { return Failure == TBeneathFailure::None; }
  // A French sentence naming the component under BaseName (the base folder's path).
  std::string Message(std::string_view BaseName) const;
};

// Opens the base folder (links followed) as a path descriptor; Create makes it and its missing
// parents first (mode 0777 less the umask). Invalid on failure, with Errno set.
TUniqueFd OpenBaseFolder(const std::string& Path, bool Create, int& Errno);

// Opens the folder RelPath ("a/b/c"; empty: the base itself) below BaseFd as a path
// descriptor (O_PATH), refusing every link and every component that is not a folder. Create
// makes the missing folders with mkdirat (mode 0777 less the umask). RelPath must hold no empty,
// "." or ".." component. Invalid on failure, Result saying why.
TUniqueFd OpenFolderBeneath(int BaseFd, std::string_view RelPath, bool Create, TBeneathResult& Result);

// The names in the folder open for reading as Fd, "." and ".." left out, read from its start;
// at most Limit of them. Fd stays open. Empty when the folder cannot be read.
std::vector<std::string> FolderEntriesAt(int Fd, size_t Limit = SIZE_MAX);

// Whether the kernel resolves whole paths beneath a folder in one call (openat2); the walk is
// used otherwise. Tests may turn it off to run the walk.
bool BeneathFastPathAvailable();
void SetBeneathFastPath(bool Enabled);
