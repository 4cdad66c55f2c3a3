// The item kinds of the file lists that the backup and restore exchanges carry, and their
// typed lists:
//   TBaseClientFile        a backed-up file: size, dates, whole-file digest, chunk digests
//   TFileDate              a file with its last-write date (what a support already holds)
//   TFileWithChunkIndexes  a file with the numbers of the chunks the server asks for
// Dates are 32-bit MS-DOS date-times (date word high, time word low), taken from UTC.
#pragma once

#include <cstdint>
#include <memory>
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
// one chunk: a single digest is held in place, more in one block of their own that also holds
// their count and room for one digest more, which the owning entry may use (its whole-file
// MD5).
//
// The entry that owns a list may work its digests out from the chunks (see TBaseClientFile);
// it then freezes the list, and changing a frozen list raises std::logic_error rather than
// let the entry's digests silently change with it.
class TClientChunkList {
 public:
  TClientChunkList() = default;
  TClientChunkList(const TClientChunkList& Source) { Assign(Source); }
  TClientChunkList(TClientChunkList&& Source);
  TClientChunkList& operator=(const TClientChunkList& Source) {
    Assign(Source);
    return *this;
  }
  TClientChunkList& operator=(TClientChunkList&& Source);
  ~TClientChunkList() { Release(); }

  int Count() const {
    return static_cast<int>(InBlock() ? F.Many->Count : static_cast<uint32_t>(FState & kOneInPlace));
  }
  const TClientChunk& GetItem(int Index) const {
    if (Index < 0 || Index >= Count()) throw std::out_of_range("TClientChunkList::GetItem");
    return data()[Index];
  }
  void AddChunk(const TDigest& OriginalMd5);
  void Assign(const TClientChunkList& Source);
  void Clear();
  void Reserve(size_t N);

  // The chunks' 16-byte digests back to back, as the wire carries them.
  void SaveToStream(TStream& Stream) const;
  // Replaces the list with Count digests read back to back.
  void LoadFromStream(TStream& Stream, int32_t Count);

  const TClientChunk* begin() const { return data(); }
  const TClientChunk* end() const { return data() + Count(); }

 private:
  friend class TBaseClientFile;

  // The digests follow the header in the same block.
  struct TBlock {
    uint32_t Count;
    uint32_t Capacity;
    TDigest Spare;  // the owner's; moves with the block
  };
  static constexpr uint8_t kOneInPlace = 1;  // in place: the count (0 or 1)
  static constexpr uint8_t kInBlock = 2;
  static constexpr uint8_t kFrozen = 4;

  bool InBlock() const { return FState & kInBlock; }
  uint32_t Capacity() const { return InBlock() ? F.Many->Capacity : 1; }
  TDigest* Spare() const { return InBlock() ? &F.Many->Spare : nullptr; }
  static TClientChunk* ItemsOf(TBlock* Block) { return reinterpret_cast<TClientChunk*>(Block + 1); }
  const TClientChunk* data() const { return InBlock() ? ItemsOf(F.Many) : &F.One; }
  TClientChunk* data() { return InBlock() ? ItemsOf(F.Many) : &F.One; }
  void SetCount(uint32_t N);
  void CheckNotFrozen() const;
  void Freeze(bool Frozen) { FState = static_cast<uint8_t>(Frozen ? FState | kFrozen : FState & ~kFrozen); }
  void Release() noexcept;
  void Take(TClientChunkList& Source) noexcept;

  union TStore {
    TStore() : One{} {}
    TClientChunk One;
    TBlock* Many;
  } F;
  uint8_t FState = 0;
};

// The digest of the chunk digests: each one's 32 lower-case hexadecimal characters followed
// by CRLF, in chunk order (an empty list gives the MD5 of the empty text).
TDigest DigestOfChunkDigests(const TClientChunkList& Chunks);

// Wire form after the base part: RootPathLen i32, FileSize i64, FileDate i32, FileScanned i32
// (1 or 0), md5 (20 bytes: MD5 and CRC-32), md5OfChunksOriginalMd5 (16 bytes), ErrorCode i32,
// chunk count i32, then each chunk's 16-byte digest. The last-access and creation dates do
// not travel here (the start-file packet carries them).
//
// An inventory holds a million of these, so an entry keeps only what it cannot work out: the
// whole-file MD5 of a file of one chunk is that chunk's digest, that of an empty file the MD5
// of nothing, that of a file of several chunks sits in its chunk block, and the digest of the
// chunk digests is worked out from the chunks when asked. Digests that none of this gives,
// and an error code, live in a block that few entries have.
class TBaseClientFile : public TSerializableFile {
 public:
  TBaseClientFile() = default;
  ~TBaseClientFile() override;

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
  bool FileScanned() const { return FFlags & kScanned; }
  void SetFileScanned(bool Value) { SetFlag(kScanned, Value); }
  int32_t ErrorCode() const { return FRare ? FRare->ErrorCode : 0; }
  void SetErrorCode(int32_t Value);
  bool HasError() const { return ErrorCode() != 0; }
  TDigestCRC md5() const;
  void Setmd5(const TDigestCRC& Value);
  TDigest md5OfChunksOriginalMd5() const;
  void Setmd5OfChunksOriginalMd5(const TDigest& Value);

 protected:
  // What few entries carry. A subclass adds its own rare fields by deriving from it and
  // making its own in NewRare.
  struct TRare {
    virtual ~TRare() = default;
    // True when the subclass's fields hold nothing.
    virtual bool Idle() const { return true; }
    TDigest Md5{};        // the whole-file MD5 when held here
    TDigest ChunksMd5{};  // the digest of the chunk digests when held here
    int32_t ErrorCode = 0;
  };
  virtual std::unique_ptr<TRare> NewRare() const { return std::make_unique<TRare>(); }
  TRare& Rare();
  TRare* RareIfAny() const { return FRare.get(); }
  // Frees the rare block once it holds nothing.
  void TrimRare();

  // The scan's result: the chunk list as read, the content's MD5 and CRC-32; the digest of
  // the chunk digests is the one worked out from the chunks.
  void SetScannedDigests(const TDigest& Whole, uint32_t Crc);
  // Before the chunk list changes: the digests worked out from it are held as they are.
  void PinDigests();

  // Bits of FFlags left to subclasses.
  static constexpr uint8_t kSubclassFlag1 = 0x40;
  static constexpr uint8_t kSubclassFlag2 = 0x80;
  bool Flag(uint8_t Bit) const { return FFlags & Bit; }
  void SetFlag(uint8_t Bit, bool Value) { FFlags = static_cast<uint8_t>(Value ? FFlags | Bit : FFlags & ~Bit); }

  // Fields in an order without holes: the entry takes 80 bytes with the subclass's pointer.
  [[no_unique_address]] TClientChunkList FChunkList;
  uint8_t FFlags = 0;
  int32_t FRootPathLen = 0;
  int64_t FFileSize = 0;
  int32_t FFileDate = 0;
  int32_t FFileLastAccessDate = 0;
  int32_t FFileCreationDate = 0;
  uint32_t FCrc = 0;  // the CRC-32 half of md5()
  std::unique_ptr<TRare> FRare;

 private:
  static constexpr uint8_t kScanned = 0x01;
  // Where the whole-file MD5 comes from (3 bits).
  static constexpr uint8_t kMd5Shift = 1;
  enum TMd5Source : uint8_t { kMd5Zero = 0, kMd5OfNothing = 1, kMd5OfFirstChunk = 2, kMd5InChunkBlock = 3, kMd5Held = 4 };
  // Where the digest of the chunk digests comes from (2 bits).
  static constexpr uint8_t kChunksMd5Shift = 4;
  enum TChunksMd5Source : uint8_t { kChunksMd5Zero = 0, kChunksMd5Worked = 1, kChunksMd5Held = 2 };

  TMd5Source Md5Source() const { return static_cast<TMd5Source>((FFlags >> kMd5Shift) & 7); }
  TChunksMd5Source ChunksMd5Source() const { return static_cast<TChunksMd5Source>((FFlags >> kChunksMd5Shift) & 3); }
  void SetMd5Source(TMd5Source Source);
  void SetChunksMd5Source(TChunksMd5Source Source);
  // The whole-file MD5 as given: worked out from the chunks only when MayUseChunks.
  void StoreMd5(const TDigest& Value, bool MayUseChunks);
  void StoreChunksMd5(const TDigest& Value, bool MayUseChunks);
  // Freezes the chunk list exactly while a digest is worked out from it.
  void UpdateFrozen();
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
