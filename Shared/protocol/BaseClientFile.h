// The item kinds of the file lists that the backup and restore exchanges carry, and their
// typed lists:
//   TBaseClientFile        a backed-up file: size, dates, whole-file digest, chunk digests
//   TFileDate              a file with its last-write date (what a support already holds)
//   TFileWithChunkIndexes  a file with the numbers of the chunks the server asks for
// Dates are 32-bit MS-DOS date-times (date word high, time word low), taken from UTC.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "MD5.h"
#include "SerializableFileList.h"

// Size of the chunks a file is cut into: chunk k covers bytes [k * 524288, (k + 1) * 524288).
constexpr int64_t kChunkSize = 524288;

// The digest of one chunk's plain bytes, as read from the file before packing and encryption.
struct TClientChunk {
  TDigest FOriginalMd5{};
  const TDigest& OriginalMd5() const { return FOriginalMd5; }
};

// The chunk digests of one file, in chunk order (the list owns its entries). Most files are
// one chunk: a single digest is held in place, more in one block of their own.
class TClientChunkList {
 public:
  TClientChunkList() = default;
  TClientChunkList(const TClientChunkList& Source) { Assign(Source); }
  TClientChunkList(TClientChunkList&& Source) noexcept { Take(Source); }
  TClientChunkList& operator=(const TClientChunkList& Source) {
    Assign(Source);
    return *this;
  }
  TClientChunkList& operator=(TClientChunkList&& Source) noexcept {
    if (this != &Source) {
      Release();
      Take(Source);
    }
    return *this;
  }
  ~TClientChunkList() { Release(); }

  int Count() const { return static_cast<int>(FCount); }
  const TClientChunk& GetItem(int Index) const {
    if (Index < 0 || static_cast<uint32_t>(Index) >= FCount) throw std::out_of_range("TClientChunkList::GetItem");
    return data()[Index];
  }
  void AddChunk(const TDigest& OriginalMd5);
  void Assign(const TClientChunkList& Source);
  void Clear() { FCount = 0; }
  void Reserve(size_t N);

  // The chunks' 16-byte digests back to back, as the wire carries them.
  void SaveToStream(TStream& Stream) const;
  // Replaces the list with Count digests read back to back.
  void LoadFromStream(TStream& Stream, int32_t Count);

  const TClientChunk* begin() const { return data(); }
  const TClientChunk* end() const { return data() + FCount; }

 private:
  bool InPlace() const { return FCapacity <= 1; }
  const TClientChunk* data() const { return InPlace() ? &F.One : F.Many; }
  TClientChunk* data() { return InPlace() ? &F.One : F.Many; }
  void Release() noexcept;
  void Take(TClientChunkList& Source) noexcept;

  union TStore {
    TStore() : One{} {}
    TClientChunk One;
    TClientChunk* Many;
  } F;
  uint32_t FCount = 0;
  uint32_t FCapacity = 1;
};

// Wire form after the base part: RootPathLen i32, FileSize i64, FileDate i32, FileScanned i32
// (1 or 0), md5 (20 bytes: MD5 and CRC-32), md5OfChunksOriginalMd5 (16 bytes), ErrorCode i32,
// chunk count i32, then each chunk's 16-byte digest. The last-access and creation dates do
// not travel here (the start-file packet carries them).
class TBaseClientFile : public TSerializableFile {
 public:
  std::string_view ClassName() const override { return "TBaseClientFile"; }

  // Empties the name and the chunks, zeroes the numbers and dates; the digests are kept
  // (every reader overwrites them).
  void Clear() override;
  void Assign(const TSerializableFile& Source) override;
  void SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const override;
  // The same with FileDate written in place of the entry's date.
  void SaveToStream(TStream& Stream, TFolderTableWriter* DirList, int32_t FileDate) const;
  void LoadFromStream(TStream& Stream, TFolderTableReader* DirList) override;

  TClientChunkList& Chunks() { return FChunkList; }
  const TClientChunkList& Chunks() const { return FChunkList; }
  int32_t RootPathLen() const { return FRootPathLen; }
  void SetRootPathLen(int32_t Value) { FRootPathLen = Value; }
  int64_t FileSize() const { return FFileSize; }
  void SetFileSize(int64_t Value) { FFileSize = Value; }
  int32_t FileDate() const { return FFileDate; }
  void SetFileDate(int32_t Value) { FFileDate = Value; }
  int32_t FileLastAccessDate() const { return FFileLastAccessDate; }
  void SetFileLastAccessDate(int32_t Value) { FFileLastAccessDate = Value; }
  int32_t FileCreationDate() const { return FFileCreationDate; }
  void SetFileCreationDate(int32_t Value) { FFileCreationDate = Value; }
  bool FileScanned() const { return FFileScanned; }
  void SetFileScanned(bool Value) { FFileScanned = Value; }
  int32_t ErrorCode() const { return FErrorCode; }
  void SetErrorCode(int32_t Value) { FErrorCode = Value; }
  bool HasError() const { return FErrorCode != 0; }
  const TDigestCRC& md5() const { return Fmd5; }
  void Setmd5(const TDigestCRC& Value) { Fmd5 = Value; }
  const TDigest& md5OfChunksOriginalMd5() const { return Fmd5OfChunksOriginalMd5; }
  void Setmd5OfChunksOriginalMd5(const TDigest& Value) { Fmd5OfChunksOriginalMd5 = Value; }

 protected:
  TClientChunkList FChunkList;
  int32_t FRootPathLen = 0;
  int64_t FFileSize = 0;
  int32_t FFileDate = 0;
  int32_t FFileLastAccessDate = 0;
  int32_t FFileCreationDate = 0;
  bool FFileScanned = false;
  int32_t FErrorCode = 0;
  TDigestCRC Fmd5{};
  TDigest Fmd5OfChunksOriginalMd5{};
};

// Wire form after the base part: FileDate i32.
class TFileDate : public TSerializableFile {
 public:
  std::string_view ClassName() const override { return "TFileDate"; }
  void Clear() override;
  void Assign(const TSerializableFile& Source) override;
  void SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const override;
  void LoadFromStream(TStream& Stream, TFolderTableReader* DirList) override;

  int32_t FileDate() const { return FFileDate; }
  void SetFileDate(int32_t Value) { FFileDate = Value; }

 protected:
  int32_t FFileDate = 0;
};

// Wire form after the base part: the chunk numbers as an int list.
class TFileWithChunkIndexes : public TSerializableFile {
 public:
  std::string_view ClassName() const override { return "TFileWithChunkIndexes"; }
  void Clear() override;
  void Assign(const TSerializableFile& Source) override;
  void SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const override;
  void LoadFromStream(TStream& Stream, TFolderTableReader* DirList) override;

  std::vector<int32_t>& ChunkIndexList() { return FChunkIndexList; }
  const std::vector<int32_t>& ChunkIndexList() const { return FChunkIndexList; }

 protected:
  std::vector<int32_t> FChunkIndexList;
};

// The sum of the chunk counts of a list's TBaseClientFile items.
int32_t ChunkCountOf(const TSerializableFileList& List);

// Client file entries owned by the list (the inventory, copies in a check packet, answers).
class TBaseClientFileList : public TOwnedFileList<TBaseClientFile> {
 public:
  int32_t ChunkCount() const { return ChunkCountOf(*this); }
};

// Client file entries that another list owns (a packet that refers to the inventory).
class TBaseClientFileRefList : public TReferencedFileList<TBaseClientFile> {
 public:
  int32_t ChunkCount() const { return ChunkCountOf(*this); }
};

// What a support already holds, looked up by name once sorted.
class TFileDateList : public TOwnedFileList<TFileDate> {
 public:
  // Appends a file with its date. Names are kept as given: on this system two names that
  // differ only in case are two files.
  TFileDate* AddFile(const std::string& Filename, int32_t FileDate);
  // The date of Filename on a sorted list; false (FileDate unchanged) when it is not there.
  bool DateOf(std::string_view Filename, int32_t& FileDate) const;
};

class TFileWithChunkIndexesList : public TOwnedFileList<TFileWithChunkIndexes> {};
