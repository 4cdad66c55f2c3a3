/*
 * Holds file lists as flat arrays and converts them to and from a stream and the per-item lists.
 * LoadItems takes each path into FPaths and lets the derived list's callback read the fields,
 * which become one record. Data of varying length goes to an array shared by the list, and the
 * record keeps its start and count. Adding a record clears the sorted flag, so SortByFileName must
 * run after the last addition and before a look-up by name.
 */
#include "CompactFileList.h"

#include <algorithm>
#include <stdexcept>

#include "MD5.h"
#include "StreamEncoding.h"

namespace {

int Sign(int C) { return C < 0 ? -1 : (C > 0 ? 1 : 0); }

}  // namespace

// ---- TCompactPaths --------------------------------------------------------------------------

uint32_t TCompactPaths::FolderNumber(const TFolderRef& Folder) {
  // Files of one folder tend to follow each other, so the previous number is tried before hashing.
  // The initial UINT32_MAX fails the size test.
  if (FLast < FFolders.size() && FFolders[FLast] == Folder) return FLast;
  const auto it = FByText.find(Folder.Text());
  if (it != FByText.end()) {
    FLast = it->second;
    return FLast;
  }
  // Keeps the largest number at UINT32_MAX - 1, so the "no previous folder" mark is never a real
  // folder.
  if (FFolders.size() >= UINT32_MAX) throw std::length_error("TCompactPaths: too many folders");
  const auto number = static_cast<uint32_t>(FFolders.size());
  FFolders.push_back(Folder);
  // The view comes from the stored reference, not from the parameter, which may be a temporary, as
  // in Add(Path).
  FFolderTexts.push_back(FFolders.back().Text());
  FByText.emplace(FFolderTexts.back(), number);
  FLast = number;
  return number;
}

TCompactPaths::TPath TCompactPaths::Add(const TFolderRef& Folder, std::string_view Name) {
  // Offset and length are 32-bit. Offsets, unlike pointers, stay right when the block moves as it
  // grows.
  if (FNames.size() + Name.size() > UINT32_MAX) throw std::length_error("TCompactPaths: names too long");
  const TPath path{FolderNumber(Folder), static_cast<uint32_t>(FNames.size()), static_cast<uint32_t>(Name.size())};
  FNames.insert(FNames.end(), Name.begin(), Name.end());
  return path;
}

TCompactPaths::TPath TCompactPaths::Add(std::string_view Path) {
  const size_t slash = Path.rfind('/');
  if (slash == std::string_view::npos) return Add(TFolderRef(), Path);
  // "/a/b" gives folder "/a/" and name "b"; the slash stays with the folder, so joining the two
  // restores the path.
  return Add(TFolderRef(Path.substr(0, slash + 1)), Path.substr(slash + 1));
}

std::string TCompactPaths::Str(const TPath& Path) const {
  const std::string_view folder = Folder(Path);
  const std::string_view name = Name(Path);
  std::string out;
  out.reserve(folder.size() + name.size());
  out.append(folder).append(name);
  return out;
}

int TCompactPaths::Compare(const TPath& A, const TPath& B) const {
  // With the folder in common, the names alone decide the order.
  if (A.Folder == B.Folder) return Sign(Name(A).compare(Name(B)));
  // Folders can't be compared on their own: "a/" sorts before "a/b/", yet "a/z" sorts after
  // "a/b/c".
  return CompareJoined(Folder(A), Name(A), Folder(B), Name(B));
}

int TCompactPaths::Compare(const TPath& A, std::string_view Path) const {
  // The whole path stands as the first part with an empty name, so it needs no splitting.
  return CompareJoined(Folder(A), Name(A), Path, {});
}

bool TCompactPaths::Equals(const TPath& A, std::string_view Path) const {
  const std::string_view folder = Folder(A);
  // The length test comes first: it ensures that Path is at least as long as the folder, so
  // neither substr can start past the end.
  return Path.size() == folder.size() + A.NameLength && Path.substr(0, folder.size()) == folder &&
         Path.substr(folder.size()) == Name(A);
}

void TCompactPaths::TrimNames() {
  // Shrinking may copy the block, so it is done only when the spare room exceeds a quarter of the
  // use: for 1000 bytes, a capacity of 1250 is kept and 1251 is trimmed.
  if (FNames.capacity() - FNames.size() > FNames.size() / 4) FNames.shrink_to_fit();
}

void TCompactPaths::ReleaseNames() {
  // Swapping with an empty vector frees the block; clear() would keep its capacity. The folder
  // tables stay until Clear.
  std::vector<char>().swap(FNames);
  FByText.clear();
  FLast = UINT32_MAX;
}

void TCompactPaths::Clear() {
  // Goes first because the map's keys view texts held by FFolders.
  ReleaseNames();
  FFolderTexts.clear();
  FFolders.clear();
}

// ---- TCompactFileList -----------------------------------------------------------------------

template <class TPayload>
void TCompactFileList<TPayload>::SortByFileName() {
  // Stable: of two equal paths, a look-up finds the one read first.
  std::stable_sort(FRecords.begin(), FRecords.end(),
                   [this](const TRecord& A, const TRecord& B) { return FPaths.Compare(A.Path, B.Path) < 0; });
  FSorted = true;
}

template <class TPayload>
bool TCompactFileList<TPayload>::IndexOfFileName(std::string_view FileName, int& Index) const {
  if (!FSorted) throw EFileListError(kErrListSearchUnsorted);
  const auto it = std::lower_bound(FRecords.begin(), FRecords.end(), FileName, [this](const TRecord& R, std::string_view N) {
    return FPaths.Compare(R.Path, N) < 0;
  });
  Index = static_cast<int>(it - FRecords.begin());
  // lower_bound stops at the first path not less than FileName, which may be a different one,
  // hence the equality test. Index is set either way.
  return it != FRecords.end() && FPaths.Equals(it->Path, FileName);
}

template <class TPayload>
template <class TReadFields>
void TCompactFileList<TPayload>::LoadItems(TStream& Stream, TReadFields ReadFields) {
  TFolderTableReader dirs;
  const TListFrame frame = ReadListFrame(Stream, dirs);
  const int32_t count = frame.Count;
  FRecords.reserve(FRecords.size() + static_cast<size_t>(count));
  // The names take the items' bytes but their folder numbers, lengths and at least 4 bytes of
  // fields, and an eighth more for the letters that UTF-8 writes in two bytes: one block, most
  // often never moved.
  const int64_t nameBytes = frame.Table - frame.Items - 4 - int64_t{count} * 12;
  // Items are appended, so the room is added to the names already held. With 1000 bytes between
  // Items and Table and 10 items, nameBytes is 876 and 985 bytes are asked for.
  if (nameBytes > 0) FPaths.ReserveNames(FPaths.NameBytes() + static_cast<size_t>(nameBytes + nameBytes / 8));
  TFolderRef folder;
  std::string name;
  for (int32_t i = 0; i < count; ++i) {
    ReadListItemPath(Stream, dirs, folder, name);
    // Read before the path is added, so a failure here leaves no record without its fields.
    const TPayload payload = ReadFields(Stream);
    AddRecord(FPaths.Add(folder, name), payload);
  }
  FPaths.TrimNames();
  EndListFrame(Stream, frame);
}

// The template bodies are in this file, so a new payload type needs its own line here to link.
// LoadItems, itself a template, is instantiated by the LoadFromStream methods below.
template class TCompactFileList<int32_t>;
template class TCompactFileList<TChunkNumbers>;
template class TCompactFileList<TClientFileFields>;

// ---- TCompactFileDateList -------------------------------------------------------------------

bool TCompactFileDateList::DateOf(std::string_view FileName, int32_t& FileDate) const {
  int index;
  if (!IndexOfFileName(FileName, index)) return false;
  FileDate = FRecords[static_cast<size_t>(index)].Payload;
  return true;
}

void TCompactFileDateList::LoadFromStream(TStream& Stream) {
  LoadItems(Stream, [](TStream& S) { return StreamReadInteger(S); });
}

void TCompactFileDateList::Append(const TFileDateList& Source) {
  FRecords.reserve(FRecords.size() + static_cast<size_t>(Source.Count()));
  for (int i = 0; i < Source.Count(); ++i) {
    // The item's folder reference is passed on as it is, which avoids building and splitting the
    // full path.
    const TFileDate& item = Source.GetItem(i);
    AddRecord(FPaths.Add(item.Path().FolderRef(), item.Path().Name()), item.FileDate());
  }
}

void TCompactFileDateList::AppendTo(TFileDateList& Target) const {
  for (int i = 0; i < Count(); ++i) Target.AddFile(FileName(i), FileDate(i));
}

// ---- TCompactChunkIndexesList ---------------------------------------------------------------

TChunkNumbers TCompactChunkIndexesList::Store(std::span<const int32_t> ChunkIndexes) {
  // With 10 numbers already in FMany, {7} is stored as {7, 1} and {4, 9, 2} as {10, 3}.
  if (ChunkIndexes.size() == 1) return {ChunkIndexes[0], 1};
  // The start position is kept in a signed 32-bit field.
  if (FMany.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("TCompactChunkIndexesList: too many chunks");
  const TChunkNumbers numbers{static_cast<int32_t>(FMany.size()), static_cast<uint32_t>(ChunkIndexes.size())};
  FMany.insert(FMany.end(), ChunkIndexes.begin(), ChunkIndexes.end());
  return numbers;
}

void TCompactChunkIndexesList::AddFile(std::string_view FileName, std::span<const int32_t> ChunkIndexes) {
  AddRecord(FPaths.Add(FileName), Store(ChunkIndexes));
}

std::span<const int32_t> TCompactChunkIndexesList::ChunkIndexes(int Index) const {
  const TChunkNumbers& numbers = Record(Index).Payload;
  // This span points into the record itself, so adding or sorting records invalidates it; the one
  // below depends on FMany not growing.
  if (numbers.Count == 1) return {&numbers.FirstOrOnly, 1};
  if (numbers.Count == 0) return {};
  return {FMany.data() + numbers.FirstOrOnly, numbers.Count};
}

void TCompactChunkIndexesList::LoadFromStream(TStream& Stream) {
  // One buffer serves all the items; Store copies its numbers into the record or FMany.
  std::vector<int32_t> read;
  LoadItems(Stream, [this, &read](TStream& S) {
    StreamReadIntList(S, read);
    return Store(read);
  });
}

void TCompactChunkIndexesList::Append(const TFileWithChunkIndexesList& Source) {
  FRecords.reserve(FRecords.size() + static_cast<size_t>(Source.Count()));
  for (int i = 0; i < Source.Count(); ++i) {
    const TFileWithChunkIndexes& item = Source.GetItem(i);
    AddRecord(FPaths.Add(item.Path().FolderRef(), item.Path().Name()), Store(item.ChunkIndexList()));
  }
}

void TCompactChunkIndexesList::AppendTo(TFileWithChunkIndexesList& Target) const {
  for (int i = 0; i < Count(); ++i) {
    // Each item gets its own copy of the path and numbers, so Target does not depend on this list
    // afterwards.
    auto item = std::make_unique<TFileWithChunkIndexes>();
    item->SetFileName(FileName(i));
    const std::span<const int32_t> indexes = ChunkIndexes(i);
    item->ChunkIndexList().assign(indexes.begin(), indexes.end());
    Target.Add(std::move(item));
  }
}

// ---- TCompactClientFileList -----------------------------------------------------------------

std::span<const TClientChunk> TCompactClientFileList::Chunks(int Index) const {
  const TClientFileFields& fields = Fields(Index);
  if (fields.ChunkCount == 0) return {};
  return {FChunks.data() + fields.FirstChunk, fields.ChunkCount};
}

void TCompactClientFileList::LoadFromStream(TStream& Stream) {
  LoadItems(Stream, [this](TStream& S) {
    // In TBaseClientFile::LoadFromStream's order, with its checks.
    TClientFileFields fields;
    fields.RootPathLen = StreamReadInteger(S);
    fields.FileSize = StreamReadInt64(S);
    fields.FileDate = StreamReadInteger(S);
    fields.FileScanned = WireBool(StreamReadInteger(S));
    fields.Md5 = ReadDigestCRC(S);
    fields.Md5OfChunks = StreamReadDigest(S);
    fields.ErrorCode = StreamReadInteger(S);
    const int32_t count = StreamReadInteger(S);
    if (count < 0) throw EListError::Capacity(count);
    const int64_t bytes = int64_t{count} * static_cast<int64_t>(sizeof(TClientChunk));
    // Checked before the array grows, so a false count cannot cause a huge allocation. The product
    // is 64-bit and cannot overflow.
    if (bytes > S.Remaining()) throw EReadError();
    if (FChunks.size() + static_cast<size_t>(count) > UINT32_MAX)
      throw std::length_error("TCompactClientFileList: too many chunks");
    // Taken before the resize, while the size is still the position of this file's first digest.
    fields.FirstChunk = static_cast<uint32_t>(FChunks.size());
    fields.ChunkCount = static_cast<uint32_t>(count);
    FChunks.resize(FChunks.size() + static_cast<size_t>(count));
    // The digests are read as raw bytes straight into the array, so TClientChunk's memory layout
    // must match the stream's. If the read fails, the added entries belong to no record and
    // earlier files keep theirs.
    if (count > 0) S.ReadBuffer(FChunks.data() + fields.FirstChunk, bytes);
    return fields;
  });
}

void TCompactClientFileList::Append(const TBaseClientFileList& Source) {
  FRecords.reserve(FRecords.size() + static_cast<size_t>(Source.Count()));
  for (int i = 0; i < Source.Count(); ++i) {
    const TBaseClientFile& item = Source.GetItem(i);
    TClientFileFields fields;
    fields.FileSize = item.FileSize();
    fields.RootPathLen = item.RootPathLen();
    fields.FileDate = item.FileDate();
    fields.ErrorCode = item.ErrorCode();
    fields.FileScanned = item.FileScanned();
    fields.Md5 = item.md5();
    fields.Md5OfChunks = item.md5OfChunksOriginalMd5();
    // Must precede the insert below, as the current size is where this file's digests will start.
    fields.FirstChunk = static_cast<uint32_t>(FChunks.size());
    fields.ChunkCount = static_cast<uint32_t>(item.Chunks().Count());
    FChunks.insert(FChunks.end(), item.Chunks().begin(), item.Chunks().end());
    AddRecord(FPaths.Add(item.Path().FolderRef(), item.Path().Name()), fields);
  }
}

void TCompactClientFileList::AppendTo(TBaseClientFileList& Target) const {
  for (int i = 0; i < Count(); ++i) {
    const TClientFileFields& fields = Fields(i);
    auto item = std::make_unique<TBaseClientFile>();
    item->SetFileName(FileName(i));
    item->SetFileSize(fields.FileSize);
    item->SetRootPathLen(fields.RootPathLen);
    item->SetFileDate(fields.FileDate);
    item->SetErrorCode(fields.ErrorCode);
    item->SetFileScanned(fields.FileScanned);
    item->Setmd5(fields.Md5);
    item->Setmd5OfChunksOriginalMd5(fields.Md5OfChunks);
    // The count is known, so room is asked for once before the digests are added one by one.
    item->Chunks().Reserve(fields.ChunkCount);
    for (const TClientChunk& chunk : Chunks(i)) item->Chunks().AddChunk(chunk.FOriginalMd5);
    Target.Add(std::move(item));
  }
}
