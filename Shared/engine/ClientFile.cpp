#include "ClientFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "DateUtils.h"
#include "FileStream.h"
#include "LzoPack.h"
#include "WinError.h"

std::string ExceptionClassName(const std::exception& E) {
  if (dynamic_cast<const EFileChangedError*>(&E)) return "EFileChangedError";
  if (dynamic_cast<const EFReadErrorCode*>(&E)) return "EFReadErrorCode";
  if (dynamic_cast<const EFOpenErrorCode*>(&E)) return "EFOpenErrorCode";
  if (dynamic_cast<const EFCreateErrorCode*>(&E)) return "EFCreateErrorCode";
  if (dynamic_cast<const EReadError*>(&E)) return "EReadError";
  if (dynamic_cast<const EWriteError*>(&E)) return "EWriteError";
  if (dynamic_cast<const EStreamError*>(&E)) return "EStreamError";
  if (dynamic_cast<const ELzoError*>(&E)) return "ELzoError";
  if (dynamic_cast<const EOSError*>(&E)) return "EOSError";
  if (dynamic_cast<const std::bad_alloc*>(&E)) return "EOutOfMemory";
  return "Exception";
}

namespace {

// The DOS date-time of a file time; 0 when the format cannot carry it.
int32_t DosDateOf(int64_t Seconds) {
  int32_t dos = 0;
  return UnixTimeToDosDateTime(Seconds, dos) ? dos : 0;
}

}  // namespace

TClientFile::~TClientFile() = default;

// What every file of an inventory costs, its bare name aside (which shares the block).
static_assert(sizeof(TClientFile) <= 80, "an inventory entry fits in 80 bytes");

void TClientFile::SetVssFileName(std::string Value) {
  if (FPath.Equals(Value)) Value.clear();  // the display path is not kept twice
  if (Value.empty() && !ExtraIfAny()) return;
  Extra().VssFileName = std::move(Value);
  TrimRare();
}

TMemoryStream& TClientFile::SecurityDescriptor() {
  TExtra& extra = Extra();
  if (!extra.SecurityDescriptor) extra.SecurityDescriptor = std::make_unique<TMemoryStream>();
  return *extra.SecurityDescriptor;
}

const std::string& TClientFile::ReadErrorText() const {
  static const std::string kNone;
  return ExtraIfAny() ? ExtraIfAny()->ReadErrorText : kNone;
}

TClientFile* TClientFile::CreateFile(TClientFileList& OwnerList, const std::string& utf8FileName,
                                     const std::string& vssFileName, int32_t RootPathLen, int32_t FileDate,
                                     int64_t FileSize, bool FileDateChanged) {
  try {
    std::unique_ptr<TClientFile> file(new (TNameRoom{TFilePath::NameRoomFor(utf8FileName)}) TClientFile());
    // The room starts right after the entry, on its 8-byte boundary.
    file->FPath.AssignInRoom(utf8FileName, reinterpret_cast<char*>(file.get()) + sizeof(TClientFile));
    file->SetVssFileName(vssFileName);
    file->FRootPathLen = RootPathLen;
    file->FFileDate = FileDate;
    file->FFileSize = FileSize;
    file->SetFileDateChanged(FileDateChanged);
    return OwnerList.Add(std::move(file));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<TStream> TClientFile::OpenStream(const std::string& Path) {
  return std::make_unique<TvlkFileStream>(Path, fmOpenRead | fmShareDenyWrite, winfile::FILE_FLAG_SEQUENTIAL_SCAN);
}

void TClientFile::SetOpenError(const std::exception* E) {
  int32_t code = kOtherOpenError;
  if (E) {
    const auto system = static_cast<int32_t>(FileErrorCodeOf(*E));
    if (dynamic_cast<const EFCreateErrorCode*>(E))
      code = system != 0 ? system : kCreateErrorNoCode;
    else if (dynamic_cast<const EFOpenErrorCode*>(E))
      code = system != 0 ? system : kOpenErrorNoCode;
  }
  SetErrorCode(code);
  FFileSize = 0;
  SetFileScanned(true);
}

bool TClientFile::OpenFile() {
  if (IsOpen()) return true;
  try {
    std::unique_ptr<TStream> stream;
    if (const TExtra* extra = ExtraIfAny(); extra && !extra->VssFileName.empty()) {
      try {
        stream = OpenStream(extra->VssFileName);
      } catch (const std::exception&) {
        stream = OpenStream(FileName());
      }
    } else {
      stream = OpenStream(FileName());
    }
    // One status call gives the size and the dates of an open file: the one the open made,
    // or, for a stream opened otherwise, one made here.
    int64_t size = -1;
    const auto* file = dynamic_cast<const TvlkFileStream*>(stream.get());
    const struct statx* status = file ? file->OpenStatus() : nullptr;
    struct statx own {};
    if (!status) {
      const auto* handle = dynamic_cast<const TvlkHandleStream*>(stream.get());
      if (handle && statx(handle->Handle(), "", AT_EMPTY_PATH, TvlkFileStream::kStatusMask, &own) == 0) status = &own;
    }
    if (status) {
      const struct statx& sx = *status;
      // Linux file systems that keep no birth time leave the status-change time as the
      // nearest stand-in for the creation date.
      const int64_t created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
      FFileCreationDate = DosDateOf(created);
      FFileLastAccessDate = DosDateOf(sx.stx_atime.tv_sec);
      if ((sx.stx_mask & STATX_SIZE) && (sx.stx_mask & STATX_TYPE) && S_ISREG(sx.stx_mode))
        size = static_cast<int64_t>(sx.stx_size);
    }
    if (size < 0) size = stream->Size();
    FFileSize = size;
    Extra().Stream = std::move(stream);
    return true;
  } catch (const std::exception& e) {
    SetOpenError(&e);
  } catch (...) {
    SetOpenError(nullptr);
  }
  return false;
}

void TClientFile::CloseFile() {
  if (!ExtraIfAny()) return;
  ExtraIfAny()->Stream.reset();
  TrimRare();
}

void TClientFile::ScanFile(bool LockFile, const TFileProgressEvent& OnScanFileProgress) {
  TChunkBuffer buffer;
  ScanFile(LockFile, OnScanFileProgress, buffer);
}

void TClientFile::ScanFile(bool LockFile, const TFileProgressEvent& OnScanFileProgress, TChunkBuffer& Buffer) {
  const bool wasOpen = IsOpen();
  if (!OpenFile()) return;
  struct TCloser {
    TClientFile& File;
    bool Keep;
    ~TCloser() {
      if (!Keep || File.ReadFailed()) File.CloseFile();
    }
  } closer{*this, LockFile};

  // Digests of an earlier scan stay as they were should this one fail.
  PinDigests();
  FChunkList.Clear();
  FChunkList.Reserve(static_cast<size_t>((FFileSize + kChunkSize - 1) / kChunkSize));
  if (Buffer.size() < static_cast<size_t>(kChunkSize)) Buffer.resize(static_cast<size_t>(kChunkSize));
  SetFlag(kReadFailed, false);
  TExtra& extra = Extra();  // open: the stream is there
  extra.ReadErrorText.clear();
  try {
    TMD5 whole;
    TMD5 chunk;
    uint32_t crc = 0;
    TStream& stream = *extra.Stream;
    const std::string fileName = OnScanFileProgress ? FileName() : std::string();
    if (wasOpen) stream.SetPosition(0);  // a file opened here is at its start already
    int64_t position = 0;
    int64_t n;
    do {
      n = stream.ReadUpTo(Buffer.data(), kChunkSize);
      if (n > 0) {
        whole.AddBuffer(Buffer.data(), static_cast<uint32_t>(n));
        chunk.Reset();
        chunk.AddBuffer(Buffer.data(), static_cast<uint32_t>(n));
        FChunkList.AddChunk(chunk.Digest());
        crc = UpdateCRC32(crc, Buffer.data(), static_cast<size_t>(n));
        position += n;
      }
      if (OnScanFileProgress) OnScanFileProgress(*this, fileName, position, FFileSize);
    } while (n == kChunkSize);
    SetScannedDigests(whole.Digest(), crc);
    SetFileScanned(true);
  } catch (const EReadError& e) {
    // The digests would describe only the bytes before the failure: the entry keeps none.
    const auto code = static_cast<int32_t>(FileErrorCodeOf(e));
    SetErrorCode(code != 0 ? code : kReadErrorNoCode);
    SetFlag(kReadFailed, true);
    extra.ReadErrorText = std::string(e.what()) + "/" + ExceptionClassName(e);
    FChunkList.Clear();
    FFileSize = 0;
    SetFileScanned(true);
  }
}
