// Byte streams over files. Every file that a backup reads or a restore writes goes through
// TvlkFileStream: names are UTF-8 bytes in a std::string, the open modes are the Windows ones
// (access and sharing), and every failure carries the Windows error code, which the engine
// stores per file and sends to the server.
//
// Sharing. Linux has no mandatory share modes, so the sharing part of a mode becomes advisory
// open-file-description locks (F_OFD_SETLK) on bytes far beyond any file's data. They bind
// every process of this project, so the console and the service honour each other's sharing
// as they did on Windows (a log held with deny-write keeps other writers out, and the
// sharing-violation retries elsewhere meet real sharing violations); programs that do not take
// these locks are not held off. Two conflicting opens racing each other may both be refused
// (both then see a sharing violation, which callers already retry); neither is wrongly let in.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Classes.h"

// Open modes: the access part (Mode and 3) or-ed with the sharing part.
constexpr uint16_t fmCreate = 0xFF00;  // refused by TvlkFileStream's constructor: use CreateNewFile
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;      // no sharing
constexpr uint16_t fmShareExclusive = 0x0010;   // no sharing
constexpr uint16_t fmShareDenyWrite = 0x0020;   // others may read
constexpr uint16_t fmShareDenyRead = 0x0030;    // others may write
constexpr uint16_t fmShareDenyNone = 0x0040;    // others may read and write

// The Windows access, sharing, creation and attribute values that CreateCustom and the
// extra access of TvlkFileStream take.
namespace winfile {
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t FILE_READ_DATA = 0x0001;
constexpr uint32_t FILE_WRITE_DATA = 0x0002;
constexpr uint32_t FILE_APPEND_DATA = 0x0004;

constexpr uint32_t FILE_SHARE_READ = 0x0001;
constexpr uint32_t FILE_SHARE_WRITE = 0x0002;

constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;

// Of the attributes and flags, only these two change anything here; the others are accepted
// and have no effect.
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;  // read-ahead advice
constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;    // O_DSYNC
}  // namespace winfile

// The file-stream errors. Each carries the Windows error code of its failure, 0 when the
// system gave none; FileErrorCodeOf reads it from any exception.
class TFileErrorCode {
 public:
  virtual ~TFileErrorCode() = default;
  uint32_t ErrorCode() const { return FErrorCode; }

 protected:
  explicit TFileErrorCode(uint32_t Code) : FErrorCode(Code) {}
  uint32_t FErrorCode;
};

class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EFileStreamErrorCode : public EFileStreamError, public TFileErrorCode {
 public:
  EFileStreamErrorCode(const std::string& Message, uint32_t Code) : EFileStreamError(Message), TFileErrorCode(Code) {}
};

// Creating a file failed: "Impossible de créer le fichier "<full path>". <system message>".
class EFCreateErrorCode : public EFileStreamErrorCode {
 public:
  using EFileStreamErrorCode::EFileStreamErrorCode;
  static EFCreateErrorCode ForFile(const std::string& FileName, uint32_t Code);
};

// Opening a file failed: "Impossible d'ouvrir le fichier "<full path>". <system message>".
class EFOpenErrorCode : public EFileStreamErrorCode {
 public:
  using EFileStreamErrorCode::EFileStreamErrorCode;
  static EFOpenErrorCode ForFile(const std::string& FileName, uint32_t Code);
};

// A read that the system refused. A stream read error (EReadError), so callers that handle
// short reads handle it too, and never the end of the file.
class EFReadErrorCode : public EReadError, public TFileErrorCode {
 public:
  EFReadErrorCode(const std::string& Message, uint32_t Code) : EReadError(Message), TFileErrorCode(Code) {}
};

// A write that the system refused (disk full, quota, device error...).
class EFWriteErrorCode : public EWriteError, public TFileErrorCode {
 public:
  EFWriteErrorCode(const std::string& Message, uint32_t Code) : EWriteError(Message), TFileErrorCode(Code) {}
};

// The Windows code carried by a file-stream error or an EOSError; 0 for any other exception.
uint32_t FileErrorCodeOf(const std::exception& E);

// A stream over an open file descriptor, which it does not close.
//
// Read returns 0 only at the end of the file and fills the buffer as far as the file goes
// (a short read in the middle of a file is never passed on as the end); a failed read raises
// EFReadErrorCode, a failed write EFWriteErrorCode. Seek returns -1 when the position cannot
// be moved. SetSize leaves the position at the new size and raises EOSError on failure.
class TvlkHandleStream : public TStream {
 public:
  explicit TvlkHandleStream(int AHandle) : FHandle(AHandle) {}

  int Handle() const { return FHandle; }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override;

 protected:
  TvlkHandleStream() = default;
  // The file named in read and write errors; empty for a bare descriptor.
  virtual const std::string& ErrorName() const;

  int FHandle = -1;
};

// A file opened by name; it owns its descriptor and closes it (releasing its sharing).
class TvlkFileStream : public TvlkHandleStream {
 public:
  // Opens an existing file. Mode is an access part or-ed with a sharing part (fmOpenRead |
  // fmShareDenyWrite...); AditionalAccessMode adds Windows access rights (GENERIC_WRITE,
  // FILE_WRITE_DATA... widen the access, the others have no effect here). Raises
  // EFileStreamError "Utiliser CreateNewFile" for fmCreate, EFOpenErrorCode on failure.
  TvlkFileStream(const std::string& AFileName, uint16_t Mode,
                 uint32_t FlagsAndAttributes = winfile::FILE_ATTRIBUTE_NORMAL, uint32_t AditionalAccessMode = 0);
  ~TvlkFileStream() override;

  // Creates the file read-write, or empties an existing one, with the sharing part of Mode
  // (its access part is ignored). A name that is not valid UTF-8 is read in the ANSI code
  // page. Raises EFCreateErrorCode on failure.
  static std::unique_ptr<TvlkFileStream> CreateNewFile(const std::string& AFileName, uint16_t Mode,
                                                       uint32_t FlagsAndAttributes = winfile::FILE_ATTRIBUTE_NORMAL);
  // The Windows creation call with its values as given (winfile::); the security attributes
  // and template file of that call have no meaning here. Raises EFOpenErrorCode on failure.
  static std::unique_ptr<TvlkFileStream> CreateCustom(const std::string& AFileName, uint32_t dwDesiredAccess,
                                                      uint32_t dwShareMode, uint32_t dwCreationDisposition,
                                                      uint32_t dwFlagsAndAttributes);

  const std::string& FileName() const { return FFileName; }

  // What the system told of the file when it was opened (type, size, dates: the fields of
  // kStatusMask that stx_mask holds); nullptr when it could only give the type and size.
  static constexpr unsigned kStatusMask = STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_BTIME | STATX_CTIME;
  const struct statx* OpenStatus() const { return FHasStatus ? &FStatus : nullptr; }

 protected:
  const std::string& ErrorName() const override { return FFileName; }

 private:
  struct TOpenRequest;
  TvlkFileStream(const std::string& AFileName, const TOpenRequest& Request);

  std::string FFileName;
  int FLockHandle = -1;  // a second descriptor for the sharing locks of a write-only stream
  bool FHasStatus = false;
  struct statx FStatus {};
};
