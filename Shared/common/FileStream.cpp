#include "FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "CodePage.h"
#include "Paths.h"
#include "WinError.h"

namespace {

constexpr int64_t kMaxIo = int64_t{1} << 30;

std::string DisplayPath(const std::string& FileName) {
  std::string full = ExpandFileName(FileName);
  return full.empty() ? FileName : full;
}

// EBADF on a descriptor that is open, but not for this direction, is an access refusal.
uint32_t IoErrorCode(int Errno, int Fd, bool Writing) {
  if (Errno == EBADF) {
    const int fl = ::fcntl(Fd, F_GETFL);
    if (fl >= 0) {
      const int acc = fl & O_ACCMODE;
      if ((Writing && acc == O_RDONLY) || (!Writing && acc == O_WRONLY)) return winerr::ERROR_ACCESS_DENIED;
    }
  }
  return WinErrorFromErrno(Errno);
}

// The sharing locks. Each open marks, with a shared lock on one byte, the access it holds
// and the sharing it refuses; an open is refused when one of its marks meets a conflicting
// mark of another open. The bytes lie at the top of the offset range, where no data is.
enum TShareSlot : int { ssHasRead, ssHasWrite, ssDeniesRead, ssDeniesWrite };
constexpr off_t kShareLockBase = LLONG_MAX - 8;

struct flock ShareLock(short Type, TShareSlot Slot) {
  struct flock fl {};
  fl.l_type = Type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockBase + Slot;
  fl.l_len = 1;
  return fl;
}

// False when the file system takes no locks (some network and FUSE mounts): the file is then
// opened without sharing checks rather than not at all.
bool MarkShare(int Fd, TShareSlot Slot) {
  struct flock fl = ShareLock(F_RDLCK, Slot);
  return ::fcntl(Fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open holds a mark on one of the slots in Slots (a bit per slot). Neighbouring
// slots are asked about in one query: a reader that refuses writers asks once, not twice.
bool OthersHold(int Fd, unsigned Slots) {
  for (int slot = ssHasRead; slot <= ssDeniesWrite; ++slot) {
    if (!(Slots & (1u << slot))) continue;
    int last = slot;
    while (last < ssDeniesWrite && (Slots & (1u << (last + 1)))) ++last;
    struct flock fl = ShareLock(F_WRLCK, static_cast<TShareSlot>(slot));
    fl.l_len = last - slot + 1;
    if (::fcntl(Fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return true;
    slot = last;
  }
  return false;
}

// Places the marks of one open, then looks for the marks it conflicts with. Marking before
// looking means two conflicting opens at the same moment both see each other.
bool AcquireSharing(int LockFd, bool Read, bool Write, bool ShareRead, bool ShareWrite) {
  if ((Read && !MarkShare(LockFd, ssHasRead)) || (Write && !MarkShare(LockFd, ssHasWrite)) ||
      (!ShareRead && !MarkShare(LockFd, ssDeniesRead)) || (!ShareWrite && !MarkShare(LockFd, ssDeniesWrite)))
    return true;
  const auto bit = [](bool On, TShareSlot Slot) { return On ? 1u << Slot : 0u; };
  return !OthersHold(LockFd, bit(Read, ssDeniesRead) | bit(Write, ssDeniesWrite) | bit(!ShareRead, ssHasRead) |
                                 bit(!ShareWrite, ssHasWrite));
}

class TFd {
 public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return FFd; }
  int release() { return std::exchange(FFd, -1); }
  void reset(int Fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }

 private:
  int FFd;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

EFCreateErrorCode EFCreateErrorCode::ForFile(const std::string& FileName, uint32_t Code) {
  return EFCreateErrorCode("Impossible de créer le fichier \"" + DisplayPath(FileName) + "\". " + SysErrorMessage(Code),
                           Code);
}

EFOpenErrorCode EFOpenErrorCode::ForFile(const std::string& FileName, uint32_t Code) {
  return EFOpenErrorCode("Impossible d'ouvrir le fichier \"" + DisplayPath(FileName) + "\". " + SysErrorMessage(Code),
                         Code);
}

uint32_t FileErrorCodeOf(const std::exception& E) {
  if (const auto* f = dynamic_cast<const TFileErrorCode*>(&E)) return f->ErrorCode();
  if (const auto* os = dynamic_cast<const EOSError*>(&E)) return os->ErrorCode();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TvlkHandleStream

namespace {

// Moves Count bytes, or as many as the file has (read) or takes (write): a short transfer
// in the middle of a file never passes for its end. Bytes moved before a failure are handed
// over and the failure comes back at the next call; a failure before any byte raises.
int64_t Transfer(int Fd, bool Writing, uint8_t* Data, int64_t Count, const std::string& ErrorName) {
  int64_t done = 0;
  while (done < Count) {
    const size_t want = static_cast<size_t>(std::min(Count - done, kMaxIo));
    const ssize_t n = Writing ? ::write(Fd, Data + done, want) : ::read(Fd, Data + done, want);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (done > 0 || (n == 0 && !Writing)) break;  // a read of 0 bytes is the end of the file
    const uint32_t code = n == 0 ? winerr::ERROR_DISK_FULL : IoErrorCode(errno, Fd, Writing);
    const std::string what = Writing ? "Erreur d'écriture du " : "Erreur de lecture du ";
    const std::string text = (ErrorName.empty() ? what + "flux. " : what + "fichier \"" + ErrorName + "\". ") +
                             SysErrorMessage(code);
    if (Writing) throw EFWriteErrorCode(text, code);
    throw EFReadErrorCode(text, code);
  }
  return done;
}

}  // namespace

const std::string& TvlkHandleStream::ErrorName() const {
  static const std::string none;
  return none;
}

int64_t TvlkHandleStream::Read(void* Buffer, int64_t Count) {
  return Transfer(FHandle, false, static_cast<uint8_t*>(Buffer), Count, ErrorName());
}

int64_t TvlkHandleStream::Write(const void* Buffer, int64_t Count) {
  // write() does not change the bytes; the cast only lets one loop serve both directions.
  return Transfer(FHandle, true, static_cast<uint8_t*>(const_cast<void*>(Buffer)), Count, ErrorName());
}

int64_t TvlkHandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

void TvlkHandleStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EOSError(winerr::ERROR_NEGATIVE_SEEK);
  if (::lseek(FHandle, static_cast<off_t>(NewSize), SEEK_SET) < 0) RaiseOSErrorFromErrno(errno);
  while (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) {
    if (errno != EINTR) RaiseOSErrorFromErrno(errno);
  }
}

int64_t TvlkHandleStream::Size() {
  struct stat st {};
  if (::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  return TStream::Size();
}

// ---------------------------------------------------------------------------------------------
// TvlkFileStream

struct TvlkFileStream::TOpenRequest {
  bool Read = false;
  bool Write = false;
  bool ShareRead = false;
  bool ShareWrite = false;
  uint32_t Disposition = winfile::OPEN_EXISTING;
  uint32_t Flags = 0;
  bool Creating = false;   // failures raise EFCreateErrorCode
  std::string SystemName;  // the name handed to the system
  uint32_t RefusedCode = 0;  // set: fail with this code without a system call
};

namespace {

[[noreturn]] void RaiseFor(bool Creating, const std::string& FileName, uint32_t Code) {
  if (Creating) throw EFCreateErrorCode::ForFile(FileName, Code);
  throw EFOpenErrorCode::ForFile(FileName, Code);
}

}  // namespace

TvlkFileStream::TvlkFileStream(const std::string& AFileName, const TOpenRequest& R) : FFileName(AFileName) {
  if (R.RefusedCode != 0) RaiseFor(R.Creating, AFileName, R.RefusedCode);

  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // non-blocking only while opening: a FIFO must not hang us
  flags |= R.Write ? (R.Read ? O_RDWR : O_WRONLY) : O_RDONLY;
  bool truncate = false;
  switch (R.Disposition) {
    case winfile::CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case winfile::CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
    case winfile::OPEN_EXISTING: break;
    case winfile::OPEN_ALWAYS: flags |= O_CREAT; break;
    case winfile::TRUNCATE_EXISTING: truncate = true; break;
    default: RaiseFor(R.Creating, AFileName, winerr::ERROR_INVALID_PARAMETER);
  }
  if (R.Flags & winfile::FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;

  TFd fd(::open(R.SystemName.c_str(), flags, 0666));
  if (fd.get() < 0) RaiseFor(R.Creating, AFileName, WinErrorFromErrnoForPath(errno, R.SystemName));

  // One status call gives what the open needs and what a reader asks next (the dates).
  if (::statx(fd.get(), "", AT_EMPTY_PATH, kStatusMask, &FStatus) == 0 &&
      (FStatus.stx_mask & (STATX_TYPE | STATX_SIZE)) == (STATX_TYPE | STATX_SIZE)) {
    FHasStatus = true;
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) RaiseFor(R.Creating, AFileName, WinErrorFromErrno(errno));
    FStatus = {};
    FStatus.stx_mode = static_cast<uint16_t>(st.st_mode);
    FStatus.stx_size = static_cast<uint64_t>(st.st_size);
  }
  const mode_t mode = FStatus.stx_mode;
  const auto size = static_cast<int64_t>(FStatus.stx_size);
  if (S_ISDIR(mode)) RaiseFor(R.Creating, AFileName, winerr::ERROR_ACCESS_DENIED);
  // Regular files ignore the flag: two system calls per file saved on a backup of many.
  if (!S_ISREG(mode)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  TFd lockFd;
  if (S_ISREG(mode)) {
    // Locks need a descriptor open for reading: a write-only stream takes them on a second
    // description of the same file (through /proc, so it is the same file even if renamed);
    // a file that may be written but not read then goes without sharing checks.
    int lockOn = fd.get();
    if (R.Write && !R.Read) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
      lockFd.reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      lockOn = lockFd.get();
    }
    if (lockOn >= 0 && !AcquireSharing(lockOn, R.Read, R.Write, R.ShareRead, R.ShareWrite))
      RaiseFor(R.Creating, AFileName, winerr::ERROR_SHARING_VIOLATION);
  }

  // Emptying waits for the sharing check: a refused open leaves the file as it was.
  if (truncate && size != 0) {
    while (::ftruncate(fd.get(), 0) != 0) {
      if (errno != EINTR) RaiseFor(R.Creating, AFileName, IoErrorCode(errno, fd.get(), true));
    }
  }
  // Read-ahead advice pays only on files larger than the kernel's own read-ahead.
  if ((R.Flags & winfile::FILE_FLAG_SEQUENTIAL_SCAN) && size > 256 * 1024)
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  FHandle = fd.release();
  FLockHandle = lockFd.release();
}

namespace {

// Access and sharing of a mode; false when the mode holds values outside the table.
bool DecodeMode(uint16_t Mode, bool& Read, bool& Write, bool& ShareRead, bool& ShareWrite) {
  const unsigned access = Mode & 3;
  const unsigned share = (Mode & 0xFF) >> 4;
  if (access > 2 || share > 4) return false;
  Read = access == 0 || access == 2;
  Write = access == 1 || access == 2;
  ShareRead = share == 2 || share == 4;   // deny write: others may read
  ShareWrite = share == 3 || share == 4;  // deny read: others may write
  return true;
}

}  // namespace

TvlkFileStream::TvlkFileStream(const std::string& AFileName, uint16_t Mode, uint32_t FlagsAndAttributes,
                               uint32_t AditionalAccessMode)
    : TvlkFileStream(AFileName, [&] {
        if (Mode == fmCreate) throw EFileStreamError("Utiliser CreateNewFile");
        TOpenRequest r;
        if (!DecodeMode(Mode, r.Read, r.Write, r.ShareRead, r.ShareWrite))
          r.RefusedCode = winerr::ERROR_INVALID_PARAMETER;
        using namespace winfile;
        if (AditionalAccessMode & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) r.Read = true;
        if (AditionalAccessMode & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) r.Write = true;
        r.Disposition = OPEN_EXISTING;
        r.Flags = FlagsAndAttributes;
        r.SystemName = AFileName;
        return r;
      }()) {}

TvlkFileStream::~TvlkFileStream() {
  if (FLockHandle >= 0) ::close(FLockHandle);
  if (FHandle >= 0) ::close(FHandle);
}

std::unique_ptr<TvlkFileStream> TvlkFileStream::CreateNewFile(const std::string& AFileName, uint16_t Mode,
                                                              uint32_t FlagsAndAttributes) {
  TOpenRequest r;
  r.Creating = true;
  bool read, write;
  if (!DecodeMode(static_cast<uint16_t>(Mode & ~3u), read, write, r.ShareRead, r.ShareWrite))
    r.RefusedCode = winerr::ERROR_INVALID_PARAMETER;
  r.Read = r.Write = true;
  r.Disposition = winfile::CREATE_ALWAYS;
  r.Flags = FlagsAndAttributes;
  // A name that is not UTF-8 can only have been meant in the ANSI code page.
  r.SystemName = IsValidUtf8(AFileName) ? AFileName : AnsiToUtf8(AFileName);
  return std::unique_ptr<TvlkFileStream>(new TvlkFileStream(AFileName, r));
}

std::unique_ptr<TvlkFileStream> TvlkFileStream::CreateCustom(const std::string& AFileName, uint32_t dwDesiredAccess,
                                                             uint32_t dwShareMode, uint32_t dwCreationDisposition,
                                                             uint32_t dwFlagsAndAttributes) {
  using namespace winfile;
  TOpenRequest r;
  r.Read = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  r.Write = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  r.ShareRead = (dwShareMode & FILE_SHARE_READ) != 0;
  r.ShareWrite = (dwShareMode & FILE_SHARE_WRITE) != 0;
  r.Disposition = dwCreationDisposition;
  r.Flags = dwFlagsAndAttributes;
  r.SystemName = AFileName;
  return std::unique_ptr<TvlkFileStream>(new TvlkFileStream(AFileName, r));
}
