// One file of a backup as the engine knows it: the entry that travels to the server in the
// check packets, plus what the engine needs to read the file (the path to open, the open
// stream, the changed flag). ScanFile reads the file once in chunks of kChunkSize bytes and
// computes everything the server compares: one MD5 per chunk, the MD5 and CRC-32 of the whole
// content, and the MD5 of the list of chunk digests.
//
// A read that fails is never taken for the end of the file: the entry then carries an error
// code and no chunk, so that no partial content passes for the whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseClientFile.h"
#include "Classes.h"

class TClientFile;
class TClientFileList;

// Called by ScanFile after every read: the entry, its display path (UTF-8), the stream
// position and the file size.
using TFileProgressEvent =
    std::function<void(TClientFile& Sender, const std::string& FileName, int64_t BytesDone, int64_t TotalByte)>;

// Error codes of a file that could not be opened when the failure carried no system code.
constexpr int32_t kCreateErrorNoCode = 9991;
constexpr int32_t kOpenErrorNoCode = 9992;
constexpr int32_t kOtherOpenError = 9993;
// The code of a read failure (or a changed file) that carried no system code.
constexpr int32_t kReadErrorNoCode = -1;

// A file whose content no longer matches what its analysis read (it changed in between).
class EFileChangedError : public EReadError {
 public:
  using EReadError::EReadError;
};
inline constexpr const char* kFileChangedText = "Le fichier a été modifié pendant la sauvegarde.";

// One reusable chunk buffer: each thread that reads files allocates one and lends it to every
// read (two scans never share one).
using TChunkBuffer = std::vector<uint8_t>;

// The exception's class name for error lines ("EFReadErrorCode", "ELzoError"...).
std::string ExceptionClassName(const std::exception& E);

class TClientFile : public TBaseClientFile {
 public:
  TClientFile() = default;
  ~TClientFile() override;

  std::string_view ClassName() const override { return "TClientFile"; }

  // Plain blocks; an entry made by CreateFile also holds its bare name at its end.
  static void* operator new(size_t Size) { return ::operator new(Size); }
  static void operator delete(void* Block) noexcept { ::operator delete(Block); }

  // Creates an entry and appends it to OwnerList: FileName the display path (UTF-8),
  // VssFileName the path to open first (the scan path). Returns nullptr, adding nothing,
  // when anything fails; never raises.
  static TClientFile* CreateFile(TClientFileList& OwnerList, const std::string& utf8FileName,
                                 const std::string& vssFileName, int32_t RootPathLen, int32_t FileDate,
                                 int64_t FileSize, bool FileDateChanged);

  // Opens the file for reading, others allowed to read but not to write: the scan path
  // first, else the display path. On success the size and the creation and last-access
  // dates are taken from the open file; on failure the entry gets its error code, size 0
  // and the scanned flag. Never raises. True at once when already open.
  bool OpenFile();
  // Closes the file; nothing when none is open.
  void CloseFile();
  bool IsOpen() const { return ExtraIfAny() && ExtraIfAny()->Stream; }
  TStream& FileStream() { return *ExtraIfAny()->Stream; }

  // Reads the whole file and fills the chunk list and the digests. LockFile leaves the file
  // open afterwards. A read failure gives the entry an error code (ReadFailed() true), no
  // chunk and size 0, and closes the file. Buffer is the caller's chunk buffer, grown to
  // kChunkSize when smaller.
  void ScanFile(bool LockFile, const TFileProgressEvent& OnScanFileProgress, TChunkBuffer& Buffer);
  void ScanFile(bool LockFile, const TFileProgressEvent& OnScanFileProgress = {});

  // The path to open first; the display path unless another one was given.
  std::string VssFileName() const {
    const TExtra* extra = ExtraIfAny();
    return extra && !extra->VssFileName.empty() ? extra->VssFileName : FileName();
  }
  void SetVssFileName(std::string Value);
  bool FileDateChanged() const { return Flag(kDateChanged); }
  void SetFileDateChanged(bool Value) { SetFlag(kDateChanged, Value); }
  TMemoryStream& SecurityDescriptor();
  // The security descriptor when one was set, else nullptr (asking for it makes none).
  TMemoryStream* SecurityDescriptorIfAny() { return ExtraIfAny() ? ExtraIfAny()->SecurityDescriptor.get() : nullptr; }
  // True when the error code comes from a read failure, not from the open.
  bool ReadFailed() const { return Flag(kReadFailed); }
  // "<message>/<class>" of the read failure, for the error line.
  const std::string& ReadErrorText() const;

 protected:
  // Opens one path for reading; tests replace it to inject streams that fail.
  virtual std::unique_ptr<TStream> OpenStream(const std::string& Path);

 private:
  static constexpr uint8_t kDateChanged = kSubclassFlag1;
  static constexpr uint8_t kReadFailed = kSubclassFlag2;

  // What few entries need, kept in the entry's rare block so that an inventory of a million
  // entries does not carry it for each: the open stream, a scan path other than the display
  // path, a security descriptor and the text of a read failure. Freed again once none of it
  // (nor any rare field of the base) is left.
  struct TExtra : TRare {
    bool Idle() const override {
      return !Stream && VssFileName.empty() && !SecurityDescriptor && ReadErrorText.empty();
    }
    std::unique_ptr<TStream> Stream;
    std::string VssFileName;  // empty: the display path
    std::unique_ptr<TMemoryStream> SecurityDescriptor;
    std::string ReadErrorText;
  };
  std::unique_ptr<TRare> NewRare() const override { return std::make_unique<TExtra>(); }
  TExtra& Extra() { return static_cast<TExtra&>(Rare()); }
  const TExtra* ExtraIfAny() const { return static_cast<const TExtra*>(RareIfAny()); }
  TExtra* ExtraIfAny() { return static_cast<TExtra*>(RareIfAny()); }

  // CreateFile writes the bare name in the tail of the entry's own block: one block per file.
  struct TNameRoom {
    size_t Bytes;
  };
  static void* operator new(size_t Size, TNameRoom Room) { return ::operator new(Size + Room.Bytes); }
  static void operator delete(void* Block, TNameRoom) noexcept { ::operator delete(Block); }

  void SetOpenError(const std::exception* E);
};

// The inventory of a run: it owns its entries, so freeing it closes every file still open.
class TClientFileList : public TOwnedFileList<TClientFile> {};
