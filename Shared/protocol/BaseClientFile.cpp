#include "BaseClientFile.h"

#include <algorithm>

#include "StreamEncoding.h"

static_assert(sizeof(TClientChunk) == sizeof(TDigest), "chunk digests are written back to back");

void TClientChunkList::Release() noexcept {
  if (!InPlace()) delete[] F.Many;
  FCapacity = 1;
  FCount = 0;
}

void TClientChunkList::Take(TClientChunkList& Source) noexcept {
  FCount = Source.FCount;
  FCapacity = Source.FCapacity;
  if (Source.InPlace())
    F.One = Source.F.One;
  else
    F.Many = Source.F.Many;
  Source.FCapacity = 1;
  Source.FCount = 0;
}

void TClientChunkList::Reserve(size_t N) {
  if (N <= FCapacity) return;
  if (N > UINT32_MAX) throw std::length_error("TClientChunkList::Reserve");
  auto* many = new TClientChunk[N];
  std::copy(begin(), end(), many);
  const uint32_t count = FCount;
  Release();
  F.Many = many;
  FCapacity = static_cast<uint32_t>(N);
  FCount = count;
}

void TClientChunkList::AddChunk(const TDigest& OriginalMd5) {
  if (FCount == FCapacity) Reserve(std::max<size_t>(2, size_t{FCapacity} * 2));
  data()[FCount++].FOriginalMd5 = OriginalMd5;
}

void TClientChunkList::Assign(const TClientChunkList& Source) {
  if (this == &Source) return;
  Clear();
  Reserve(Source.FCount);
  std::copy(Source.begin(), Source.end(), data());
  FCount = Source.FCount;
}

void TClientChunkList::SaveToStream(TStream& Stream) const {
  if (FCount > 0) Stream.WriteBuffer(data(), static_cast<int64_t>(FCount * sizeof(TClientChunk)));
}

void TClientChunkList::LoadFromStream(TStream& Stream, int32_t Count) {
  Clear();
  if (Count < 0) throw EListError::Capacity(Count);
  const int64_t bytes = int64_t{Count} * static_cast<int64_t>(sizeof(TClientChunk));
  if (bytes > Stream.Remaining()) throw EReadError();
  Reserve(static_cast<size_t>(Count));
  std::fill(data(), data() + Count, TClientChunk{});
  FCount = static_cast<uint32_t>(Count);
  if (Count > 0) Stream.ReadBuffer(data(), bytes);
}

void TBaseClientFile::Clear() {
  TSerializableFile::Clear();
  FChunkList.Clear();
  FRootPathLen = 0;
  FFileSize = 0;
  FFileDate = 0;
  FFileLastAccessDate = 0;
  FFileCreationDate = 0;
  FFileScanned = false;
  FErrorCode = 0;
}

void TBaseClientFile::Assign(const TSerializableFile& Source) {
  TSerializableFile::Assign(Source);
  const auto* src = dynamic_cast<const TBaseClientFile*>(&Source);
  if (!src) return;
  FChunkList.Assign(src->FChunkList);
  FRootPathLen = src->FRootPathLen;
  FFileSize = src->FFileSize;
  FFileDate = src->FFileDate;
  FFileLastAccessDate = src->FFileLastAccessDate;
  FFileCreationDate = src->FFileCreationDate;
  FFileScanned = src->FFileScanned;
  FErrorCode = src->FErrorCode;
  Fmd5 = src->Fmd5;
  Fmd5OfChunksOriginalMd5 = src->Fmd5OfChunksOriginalMd5;
}

void TBaseClientFile::SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const {
  SaveToStream(Stream, DirList, FFileDate);
}

void TBaseClientFile::SaveToStream(TStream& Stream, TFolderTableWriter* DirList, int32_t FileDate) const {
  TSerializableFile::SaveToStream(Stream, DirList);
  StreamWriteInteger(Stream, FRootPathLen);
  StreamWriteInt64(Stream, FFileSize);
  StreamWriteInteger(Stream, FileDate);
  StreamWriteInteger(Stream, FFileScanned ? 1 : 0);
  WriteDigestCRC(Stream, Fmd5);
  StreamWriteDigest(Stream, Fmd5OfChunksOriginalMd5);
  StreamWriteInteger(Stream, FErrorCode);
  StreamWriteInteger(Stream, FChunkList.Count());
  FChunkList.SaveToStream(Stream);
}

void TBaseClientFile::LoadFromStream(TStream& Stream, TFolderTableReader* DirList) {
  Clear();
  TSerializableFile::LoadFromStream(Stream, DirList);
  FRootPathLen = StreamReadInteger(Stream);
  FFileSize = StreamReadInt64(Stream);
  FFileDate = StreamReadInteger(Stream);
  FFileScanned = WireBool(StreamReadInteger(Stream));
  Fmd5 = ReadDigestCRC(Stream);
  Fmd5OfChunksOriginalMd5 = StreamReadDigest(Stream);
  FErrorCode = StreamReadInteger(Stream);
  FChunkList.LoadFromStream(Stream, StreamReadInteger(Stream));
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

int32_t ChunkCountOf(const TSerializableFileList& List) {
  int64_t total = 0;
  for (int i = 0; i < List.Count(); ++i)
    if (const auto* file = dynamic_cast<const TBaseClientFile*>(&List.GetItem(i))) total += file->Chunks().Count();
  return static_cast<int32_t>(total);
}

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
