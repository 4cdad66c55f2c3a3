/*
 * Stores chunk and whole-file digests of file-list entries compactly, and reads and writes those
 * entries on a stream. A chunk list keeps one digest in place and moves to a heap block for more.
 * The entry records in FFlags where each of its two digests comes from: a constant, the chunks,
 * the block's spare slot or the rare block. While a digest depends on the chunks the list is
 * frozen, so the entry pins or unfreezes before changing them. Methods that change digests first
 * set the sources, then call UpdateFrozen, then TrimRare.
 */
#include "BaseClientFile.h"

#include <algorithm>

#include "StreamEncoding.h"

// SaveToStream and LoadFromStream move the whole array as raw bytes, so a second field or padding
// in TClientChunk would change the wire form.
static_assert(sizeof(TClientChunk) == sizeof(TDigest), "chunk digests are written back to back");
static_assert(alignof(TClientChunk) == 1, "the digests follow a block's header unaligned");

// ---- TClientChunkList -----------------------------------------------------------------------

TClientChunkList::TClientChunkList(TClientChunkList&& Source) {
  if (Source.FState & kFrozen)
    Assign(Source);  // the owner's digests are worked out from it: it stays as it is
  else
    Take(Source);
}

TClientChunkList& TClientChunkList::operator=(TClientChunkList&& Source) {
  if (this == &Source) return *this;
  CheckNotFrozen();
  if (Source.FState & kFrozen) {
    Assign(Source);
  } else {
    // Take overwrites the store without freeing it, so the old block has to go first or it would
    // leak.
    Release();
    Take(Source);
  }
  return *this;
}

void TClientChunkList::CheckNotFrozen() const {
  if (FState & kFrozen)
    throw std::logic_error("TClientChunkList: the entry's digests are worked out from these chunks");
}

// Leaves an empty in-place list and keeps the frozen bit. That bit is not checked here, because
// the destructor also runs this on frozen lists.
void TClientChunkList::Release() noexcept {
  if (InBlock()) ::operator delete(F.Many);
  F.One = TClientChunk{};
  FState &= kFrozen;
}

// Expects this list to hold no block. The source ends empty with a zero state, so its destructor
// does not free the block that has moved here.
void TClientChunkList::Take(TClientChunkList& Source) noexcept {
  if (Source.InBlock())
    F.Many = Source.F.Many;
  else
    F.One = Source.F.One;
  // The frozen bit belongs to the owning entry, not to the chunks, so each list keeps its own and
  // the remaining bits move over.
  FState = static_cast<uint8_t>((FState & kFrozen) | (Source.FState & ~kFrozen));
  Source.F.One = TClientChunk{};
  Source.FState = 0;
}

// In place the count is a single bit, so the caller must have reserved a block before setting 2 or
// more.
void TClientChunkList::SetCount(uint32_t N) {
  if (InBlock())
    F.Many->Count = N;
  else
    FState = static_cast<uint8_t>(N ? FState | kOneInPlace : FState & ~kOneInPlace);
}

// Keeps the block, its capacity and the spare digest, so refilling the list need not allocate.
void TClientChunkList::Clear() {
  CheckNotFrozen();
  SetCount(0);
}

void TClientChunkList::Reserve(size_t N) {
  CheckNotFrozen();
  if (N <= Capacity()) return;
  if (N > UINT32_MAX) throw std::length_error("TClientChunkList::Reserve");
  // Allocated before anything is changed: if this throws, the list is still as it was.
  auto* block = static_cast<TBlock*>(::operator new(sizeof(TBlock) + N * sizeof(TClientChunk)));
  const auto count = static_cast<uint32_t>(Count());
  std::copy(begin(), end(), ItemsOf(block));
  block->Count = count;
  block->Capacity = static_cast<uint32_t>(N);
  // The spare digest and the chunks are copied out before Release frees the old block. Release
  // also clears the in-place and block bits, so kInBlock is set after it.
  block->Spare = InBlock() ? F.Many->Spare : TDigest{};
  Release();
  F.Many = block;
  FState |= kInBlock;
}

void TClientChunkList::AddChunk(const TDigest& OriginalMd5) {
  CheckNotFrozen();
  const auto count = static_cast<uint32_t>(Count());
  // An empty list has room for one digest in place. The second chunk reserves 2, the third 4, the
  // fifth 8.
  if (count == Capacity()) Reserve(std::max<size_t>(2, size_t{count} * 2));
  data()[count].FOriginalMd5 = OriginalMd5;
  SetCount(count + 1);
}

// Copies the chunks alone: neither the spare digest nor the frozen bit comes along. A single chunk
// copied into a fresh list stays in place even when the source has it in a block.
void TClientChunkList::Assign(const TClientChunkList& Source) {
  if (this == &Source) return;
  CheckNotFrozen();
  const auto count = static_cast<uint32_t>(Source.Count());
  // With the count at zero, Reserve does not copy old digests that are about to be replaced.
  SetCount(0);
  Reserve(count);
  std::copy(Source.begin(), Source.end(), data());
  SetCount(count);
}

void TClientChunkList::SaveToStream(TStream& Stream) const {
  if (Count() > 0) Stream.WriteBuffer(data(), static_cast<int64_t>(Count() * sizeof(TClientChunk)));
}

void TClientChunkList::LoadFromStream(TStream& Stream, int32_t Count) {
  Clear();
  if (Count < 0) throw EListError::Capacity(Count);
  const int64_t bytes = int64_t{Count} * static_cast<int64_t>(sizeof(TClientChunk));
  // The count comes from the stream, so it is checked against the bytes left before memory is
  // reserved: 4 chunks need 64 bytes.
  if (bytes > Stream.Remaining()) throw EReadError();
  Reserve(static_cast<size_t>(Count));
  // The entries are zeroed and counted before the read, so a read that throws does not leave
  // uninitialised bytes in the list.
  std::fill(data(), data() + Count, TClientChunk{});
  SetCount(static_cast<uint32_t>(Count));
  if (Count > 0) Stream.ReadBuffer(data(), bytes);
}

// Nothing is cached: each call hashes 34 bytes per chunk again. The CRLF is set once, since the
// loop rewrites just the first 32 bytes of the line.
TDigest DigestOfChunkDigests(const TClientChunkList& Chunks) {
  static constexpr char kDigits[] = "0123456789abcdef";
  TMD5 md5;
  uint8_t line[34];
  line[32] = '\r';
  line[33] = '\n';
  for (const TClientChunk& chunk : Chunks) {
    for (size_t i = 0; i < chunk.FOriginalMd5.size(); ++i) {
      // High half first: the byte 0xA7 becomes "a7".
      line[2 * i] = static_cast<uint8_t>(kDigits[chunk.FOriginalMd5[i] >> 4]);
      line[2 * i + 1] = static_cast<uint8_t>(kDigits[chunk.FOriginalMd5[i] & 15]);
    }
    md5.AddBuffer(line, sizeof line);
  }
  return md5.Digest();
}

// ---- TBaseClientFile ------------------------------------------------------------------------

namespace {

// Worked out on the first call and shared by all entries afterwards.
const TDigest& Md5OfNothing() {
  static const TDigest digest = TMD5().Digest();
  return digest;
}

bool IsZero(const TDigest& Digest) {
  return std::all_of(Digest.begin(), Digest.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

TBaseClientFile::~TBaseClientFile() = default;

// Goes through the virtual NewRare so that a subclass gets its own block type. The reference is
// good until TrimRare frees the block.
TBaseClientFile::TRare& TBaseClientFile::Rare() {
  if (!FRare) FRare = NewRare();
  return *FRare;
}

// Looks at the source bits, not at the digest values. Call it after the sources are set: a digest
// written to the rare block but not yet marked as held would be lost.
void TBaseClientFile::TrimRare() {
  if (FRare && FRare->ErrorCode == 0 && Md5Source() != kMd5Held && ChunksMd5Source() != kChunksMd5Held &&
      FRare->Idle())
    FRare.reset();
}

void TBaseClientFile::SetErrorCode(int32_t Value) {
  if (Value != 0) {
    // Only a non-zero code creates the rare block; zero just resets one that exists.
    Rare().ErrorCode = Value;
  } else if (FRare) {
    FRare->ErrorCode = 0;
    TrimRare();
  }
}

void TBaseClientFile::SetMd5Source(TMd5Source Source) {
  // The source sits in bits 1 to 3. With FFlags 0x01 and kMd5Held (4) the result is 0x09, and the
  // scanned flag in bit 0 is kept.
  FFlags = static_cast<uint8_t>((FFlags & ~(7u << kMd5Shift)) | (Source << kMd5Shift));
}

void TBaseClientFile::SetChunksMd5Source(TChunksMd5Source Source) {
  FFlags = static_cast<uint8_t>((FFlags & ~(3u << kChunksMd5Shift)) | (Source << kChunksMd5Shift));
}

void TBaseClientFile::UpdateFrozen() {
  // The spare slot counts as a dependency too, because it lives in the chunk block and goes when
  // the block is freed.
  FChunkList.Freeze(Md5Source() == kMd5OfFirstChunk || Md5Source() == kMd5InChunkBlock ||
                    ChunksMd5Source() == kChunksMd5Worked);
}

TDigestCRC TBaseClientFile::md5() const {
  TDigestCRC value;
  value.CRC32 = FCrc;
  switch (Md5Source()) {
    case kMd5Zero:
      break;
    case kMd5OfNothing:
      value.MD5 = Md5OfNothing();
      break;
    case kMd5OfFirstChunk:
      // Reading entry 0 relies on the freeze: this source is chosen when the list has a chunk, and
      // a frozen list cannot be cleared.
      value.MD5 = FChunkList.data()[0].FOriginalMd5;
      break;
    case kMd5InChunkBlock:
      value.MD5 = *FChunkList.Spare();
      break;
    case kMd5Held:
      // FRare is set here, since TrimRare keeps the block while the source is kMd5Held.
      value.MD5 = FRare->Md5;
      break;
  }
  return value;
}

TDigest TBaseClientFile::md5OfChunksOriginalMd5() const {
  switch (ChunksMd5Source()) {
    case kChunksMd5Worked:
      return DigestOfChunkDigests(FChunkList);
    case kChunksMd5Held:
      return FRare->ChunksMd5;
    default:
      return TDigest{};
  }
}

// Tries the places that cost no memory first. A file of one chunk has a whole-file MD5 equal to
// that chunk's digest and ends at kMd5OfFirstChunk. The caller must follow with UpdateFrozen and
// TrimRare.
void TBaseClientFile::StoreMd5(const TDigest& Value, bool MayUseChunks) {
  if (IsZero(Value)) {
    SetMd5Source(kMd5Zero);
  } else if (Value == Md5OfNothing()) {
    SetMd5Source(kMd5OfNothing);
  } else if (MayUseChunks && FChunkList.Count() >= 1 && Value == FChunkList.data()[0].FOriginalMd5) {
    SetMd5Source(kMd5OfFirstChunk);
  } else if (MayUseChunks && FChunkList.InBlock()) {
    *FChunkList.Spare() = Value;
    SetMd5Source(kMd5InChunkBlock);
  } else {
    Rare().Md5 = Value;
    SetMd5Source(kMd5Held);
  }
}

void TBaseClientFile::StoreChunksMd5(const TDigest& Value, bool MayUseChunks) {
  if (IsZero(Value)) {
    // Zero means no digest was given. It differs from the digest of an empty list, which is the
    // MD5 of empty text and is stored as worked out.
    SetChunksMd5Source(kChunksMd5Zero);
  } else if (MayUseChunks && Value == DigestOfChunkDigests(FChunkList)) {
    SetChunksMd5Source(kChunksMd5Worked);
  } else {
    Rare().ChunksMd5 = Value;
    SetChunksMd5Source(kChunksMd5Held);
  }
}

void TBaseClientFile::Setmd5(const TDigestCRC& Value) {
  // Given from outside: never tied to the chunks, which the caller may still change.
  StoreMd5(Value.MD5, false);
  FCrc = Value.CRC32;
  UpdateFrozen();
  TrimRare();
}

void TBaseClientFile::Setmd5OfChunksOriginalMd5(const TDigest& Value) {
  StoreChunksMd5(Value, false);
  UpdateFrozen();
  TrimRare();
}

// The chunk list must be complete before this call: it freezes the list, and AddChunk then throws
// until PinDigests or Clear has run.
void TBaseClientFile::SetScannedDigests(const TDigest& Whole, uint32_t Crc) {
  StoreMd5(Whole, true);
  FCrc = Crc;
  SetChunksMd5Source(kChunksMd5Worked);
  UpdateFrozen();
  TrimRare();
}

void TBaseClientFile::PinDigests() {
  if (Md5Source() == kMd5OfFirstChunk || Md5Source() == kMd5InChunkBlock) {
    // md5() reads through the current source, so the value is fetched before the source is
    // switched to kMd5Held.
    Rare().Md5 = md5().MD5;
    SetMd5Source(kMd5Held);
  }
  if (ChunksMd5Source() == kChunksMd5Worked) {
    Rare().ChunksMd5 = DigestOfChunkDigests(FChunkList);
    SetChunksMd5Source(kChunksMd5Held);
  }
  FChunkList.Freeze(false);
}

void TBaseClientFile::Clear() {
  TSerializableFile::Clear();
  // Has to come before the list is cleared, which throws on a frozen list. It also saves the
  // digests that would vanish with the chunks.
  PinDigests();
  FChunkList.Clear();
  FRootPathLen = 0;
  FFileSize = 0;
  FFileDate = 0;
  FFileLastAccessDate = 0;
  FFileCreationDate = 0;
  SetFlag(kScanned, false);
  SetErrorCode(0);
  TrimRare();
}

void TBaseClientFile::Assign(const TSerializableFile& Source) {
  TSerializableFile::Assign(Source);
  const auto* src = dynamic_cast<const TBaseClientFile*>(&Source);
  if (!src || src == this) return;
  // Unfrozen without pinning, because both old digests are replaced below.
  FChunkList.Freeze(false);
  FChunkList.Assign(src->FChunkList);
  FRootPathLen = src->FRootPathLen;
  FFileSize = src->FFileSize;
  FFileDate = src->FFileDate;
  FFileLastAccessDate = src->FFileLastAccessDate;
  FFileCreationDate = src->FFileCreationDate;
  SetFlag(kScanned, src->FileScanned());
  // The same chunks give the same worked-out digests; held ones are copied.
  TMd5Source md5Source = src->Md5Source();
  if (md5Source == kMd5InChunkBlock) {
    if (FChunkList.InBlock())
      *FChunkList.Spare() = *src->FChunkList.Spare();
    else
      md5Source = kMd5Held;  // the copy holds its chunk in place
  }
  // Read through md5() and not from the source's rare block: the digest may sit in the source's
  // spare slot when this copy has no block.
  if (md5Source == kMd5Held) Rare().Md5 = src->md5().MD5;
  if (src->ChunksMd5Source() == kChunksMd5Held) Rare().ChunksMd5 = src->FRare->ChunksMd5;
  // Set before SetErrorCode, which trims the rare block when the code is zero and would drop
  // digests not yet marked as held.
  SetMd5Source(md5Source);
  SetChunksMd5Source(src->ChunksMd5Source());
  FCrc = src->FCrc;
  SetErrorCode(src->ErrorCode());
  UpdateFrozen();
  TrimRare();
}

void TBaseClientFile::SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const {
  SaveToStream(Stream, DirList, FFileDate);
}

// The order of the writes must match the reads in LoadFromStream. Digests are written as values,
// so where this entry keeps them does not show on the wire.
void TBaseClientFile::SaveToStream(TStream& Stream, TFolderTableWriter* DirList, int32_t FileDate) const {
  TSerializableFile::SaveToStream(Stream, DirList);
  StreamWriteInteger(Stream, FRootPathLen);
  StreamWriteInt64(Stream, FFileSize);
  StreamWriteInteger(Stream, FileDate);
  StreamWriteInteger(Stream, FileScanned() ? 1 : 0);
  WriteDigestCRC(Stream, md5());
  StreamWriteDigest(Stream, md5OfChunksOriginalMd5());
  StreamWriteInteger(Stream, ErrorCode());
  StreamWriteInteger(Stream, FChunkList.Count());
  FChunkList.SaveToStream(Stream);
}

void TBaseClientFile::LoadFromStream(TStream& Stream, TFolderTableReader* DirList) {
  Clear();
  TSerializableFile::LoadFromStream(Stream, DirList);
  FRootPathLen = StreamReadInteger(Stream);
  FFileSize = StreamReadInt64(Stream);
  FFileDate = StreamReadInteger(Stream);
  SetFlag(kScanned, WireBool(StreamReadInteger(Stream)));
  // Both digests wait in locals until the chunks are read, because StoreMd5 and StoreChunksMd5
  // compare them with the chunk list.
  TDigestCRC md5;
  TDigest chunksMd5{};
  int read = 0;  // how many of the two digests were read
  try {
    md5 = ReadDigestCRC(Stream);
    ++read;
    chunksMd5 = StreamReadDigest(Stream);
    ++read;
    SetErrorCode(StreamReadInteger(Stream));
    FChunkList.LoadFromStream(Stream, StreamReadInteger(Stream));
  } catch (...) {
    // Cut short: the fields read so far are kept, as they would be read one by one.
    if (read >= 1) {
      // The chunk list may be incomplete here, so the digests must not be tied to it.
      StoreMd5(md5.MD5, false);
      FCrc = md5.CRC32;
    }
    if (read >= 2) StoreChunksMd5(chunksMd5, false);
    TrimRare();
    throw;
  }
  // A list from the other side holds the same digests as a scan would: kept the same way.
  StoreMd5(md5.MD5, true);
  FCrc = md5.CRC32;
  // A digest that disagrees with the chunks is not replaced by the worked-out one: it is held and
  // returned as received.
  StoreChunksMd5(chunksMd5, true);
  UpdateFrozen();
  TrimRare();
}

void TFileDate::Clear() {
  TSerializableFile::Clear();
  FFileDate = 0;
}

void TFileDate::Assign(const TSerializableFile& Source) {
  TSerializableFile::Assign(Source);
  if (const auto* src = dynamic_cast<const TFileDate*>(&Source)) FFileDate = src->FFileDate;
}

void TFileDate::SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const {
  TSerializableFile::SaveToStream(Stream, DirList);
  StreamWriteInteger(Stream, FFileDate);
}

void TFileDate::LoadFromStream(TStream& Stream, TFolderTableReader* DirList) {
  // Clearing first means a read that fails leaves a zero date, not the previous one.
  Clear();
  TSerializableFile::LoadFromStream(Stream, DirList);
  FFileDate = StreamReadInteger(Stream);
}

void TFileWithChunkIndexes::Clear() {
  TSerializableFile::Clear();
  FChunkIndexList.clear();
}

void TFileWithChunkIndexes::Assign(const TSerializableFile& Source) {
  TSerializableFile::Assign(Source);
  // A source of another kind passes on its base part and leaves these indexes unchanged.
  if (const auto* src = dynamic_cast<const TFileWithChunkIndexes*>(&Source)) FChunkIndexList = src->FChunkIndexList;
}

void TFileWithChunkIndexes::SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const {
  TSerializableFile::SaveToStream(Stream, DirList);
  StreamWriteIntList(Stream, FChunkIndexList);
}

void TFileWithChunkIndexes::LoadFromStream(TStream& Stream, TFolderTableReader* DirList) {
  Clear();
  TSerializableFile::LoadFromStream(Stream, DirList);
  StreamReadIntList(Stream, FChunkIndexList);
}

// Items of other kinds add nothing to the sum.
int32_t ChunkCountOf(const TSerializableFileList& List) {
  int64_t total = 0;
  for (int i = 0; i < List.Count(); ++i)
    if (const auto* file = dynamic_cast<const TBaseClientFile*>(&List.GetItem(i))) total += file->Chunks().Count();
  return static_cast<int32_t>(total);
}

// The entry goes in unsorted, so sort the list before DateOf searches it. The list owns the entry
// behind the returned pointer.
TFileDate* TFileDateList::AddFile(const std::string& Filename, int32_t FileDate) {
  auto item = std::make_unique<TFileDate>();
  item->SetFileName(Filename);
  item->SetFileDate(FileDate);
  return Add(std::move(item));
}

bool TFileDateList::DateOf(std::string_view Filename, int32_t& FileDate) const {
  int index;
  if (!IndexOfFileName(Filename, index)) return false;
  FileDate = GetItem(index).FileDate();
  return true;
}
