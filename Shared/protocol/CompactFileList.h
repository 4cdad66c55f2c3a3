// The lists the backup client reads from the server, held compactly for runs of a million
// files: each folder once (interned), the bare names back to back in one block, and one
// fixed-size record per file in one array. Few large blocks instead of a million small ones:
// freed, they go back to the system at once instead of leaving holes among the inventory's.
//
// They read the same bytes as the item lists of the same kind (SerializableFileList.h,
// BaseClientFile.h) and refuse the same input with the same errors; they can be filled from,
// and turned back into, those lists. The item lists stay what the server side, the restore
// code and the tests use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BaseClientFile.h"
#include "FilePath.h"

// The paths of one compact list.
class TCompactPaths {
 public:
  // One path: its folder (a number in this table) and its bare name (a place in the block).
  struct TPath {
    uint32_t Folder = 0;
    uint32_t NameOffset = 0;
    uint32_t NameLength = 0;
  };

  // Folder must be empty or end with "/", and Name hold no "/".
  TPath Add(const TFolderRef& Folder, std::string_view Name);
  // Splits the path at its last "/".
  TPath Add(std::string_view Path);

  std::string_view Folder(const TPath& Path) const { return FFolderTexts[Path.Folder]; }
  std::string_view Name(const TPath& Path) const { return {FNames.data() + Path.NameOffset, Path.NameLength}; }
  std::string Str(const TPath& Path) const;
  // Byte order of the whole paths, as CompareFileNames gives it (-1, 0, 1).
  int Compare(const TPath& A, const TPath& B) const;
  int Compare(const TPath& A, std::string_view Path) const;
  bool Equals(const TPath& A, std::string_view Path) const;

  // Room for that many bytes of names, asked for once (a list knows about how many before it
  // reads); what is left unused is given back by TrimNames when it is much.
  void ReserveNames(size_t Bytes) { FNames.reserve(Bytes); }
  void TrimNames();
  size_t NameBytes() const { return FNames.size(); }
  // Gives the names' block back (the paths can no longer be read).
  void ReleaseNames();
  void Clear();

 private:
  uint32_t FolderNumber(const TFolderRef& Folder);
  std::vector<TFolderRef> FFolders;
  std::vector<std::string_view> FFolderTexts;           // the interned texts, by number
  std::unordered_map<std::string_view, uint32_t> FByText;  // keys view the interned texts
  uint32_t FLast = UINT32_MAX;                           // the previous path's folder
  std::vector<char> FNames;
};

// A compact list of paths with a fixed-size payload each, in the order read or added until
// sorted.
template <class TPayload>
class TCompactFileList {
 public:
  struct TRecord {
    TCompactPaths::TPath Path;
    TPayload Payload;
  };

  int Count() const { return static_cast<int>(FRecords.size()); }
  bool Empty() const { return FRecords.empty(); }
  bool Sorted() const { return FSorted; }
  std::string FileName(int Index) const { return FPaths.Str(Record(Index).Path); }
  const TCompactPaths& Paths() const { return FPaths; }
  const TRecord& Record(int Index) const { return FRecords.at(static_cast<size_t>(Index)); }

  // Sorts by path (byte order); equal paths keep their order, so a look-up finds the first
  // one read.
  void SortByFileName();
  // Binary search on a sorted list: true and the first matching position, or false and the
  // position where the path would go. Fails (EFileListError) on an unsorted list.
  bool IndexOfFileName(std::string_view FileName, int& Index) const;
  void Clear() {
    FPaths.Clear();
    FRecords.clear();
    FRecords.shrink_to_fit();
    FSorted = false;
  }

 protected:
  void AddRecord(const TCompactPaths::TPath& Path, const TPayload& Payload) {
    FRecords.push_back({Path, Payload});
    FSorted = false;
  }
  // Reads a list written by TSerializableFileList::SaveToStream, appending its items;
  // ReadFields(Stream) reads what follows an item's path and gives its payload. An item that
  // fails leaves the ones read before it in the list.
  template <class TReadFields>
  void LoadItems(TStream& Stream, TReadFields ReadFields);

  TCompactPaths FPaths;
  std::vector<TRecord> FRecords;
  bool FSorted = false;
};

// What a support already holds: each file with its last-write date.
class TCompactFileDateList : public TCompactFileList<int32_t> {
 public:
  void AddFile(std::string_view FileName, int32_t FileDate) { AddRecord(FPaths.Add(FileName), FileDate); }
  // The date of FileName on a sorted list; false (FileDate unchanged) when it is not there.
  bool DateOf(std::string_view FileName, int32_t& FileDate) const;
  int32_t FileDate(int Index) const { return Record(Index).Payload; }

  // The same bytes as TFileDateList::LoadFromStream reads.
  void LoadFromStream(TStream& Stream);
  // Appends the items of an item list, in its order.
  void Append(const TFileDateList& Source);
  // Appends this list's files, in this list's order, to an item list.
  void AppendTo(TFileDateList& Target) const;
};

// For each file the server wants, the numbers of the chunks to send. One number (the usual
// case) is held in the record; more go to one shared array.
struct TChunkNumbers {
  int32_t FirstOrOnly = 0;  // the number itself when Count is 1, else the place in the array
  uint32_t Count = 0;
};

class TCompactChunkIndexesList : public TCompactFileList<TChunkNumbers> {
 public:
  void AddFile(std::string_view FileName, std::span<const int32_t> ChunkIndexes);
  std::span<const int32_t> ChunkIndexes(int Index) const;
  void Clear() {
    TCompactFileList::Clear();
    std::vector<int32_t>().swap(FMany);
  }

  // The same bytes as TFileWithChunkIndexesList::LoadFromStream reads.
  void LoadFromStream(TStream& Stream);
  void Append(const TFileWithChunkIndexesList& Source);
  void AppendTo(TFileWithChunkIndexesList& Target) const;
  // Gives the paths' memory back once every file has been found by its name; the chunk
  // numbers stay.
  void ReleasePaths() { FPaths.ReleaseNames(); }

 private:
  TChunkNumbers Store(std::span<const int32_t> ChunkIndexes);
  std::vector<int32_t> FMany;
};

// The fields of a TBaseClientFile as the wire carries them, its chunk digests aside.
struct TClientFileFields {
  int64_t FileSize = 0;
  int32_t RootPathLen = 0;
  int32_t FileDate = 0;
  int32_t ErrorCode = 0;
  uint32_t FirstChunk = 0;  // the place of its digests in the list's shared array
  uint32_t ChunkCount = 0;
  bool FileScanned = false;
  TDigestCRC Md5{};
  TDigest Md5OfChunks{};
};

// For each file the server wants in the client-side mode, the version it holds: its fields,
// and its chunk digests in one array shared by the list.
class TCompactClientFileList : public TCompactFileList<TClientFileFields> {
 public:
  const TClientFileFields& Fields(int Index) const { return Record(Index).Payload; }
  std::span<const TClientChunk> Chunks(int Index) const;
  void Clear() {
    TCompactFileList::Clear();
    std::vector<TClientChunk>().swap(FChunks);
  }

  // The same bytes as TBaseClientFileList::LoadFromStream reads.
  void LoadFromStream(TStream& Stream);
  void Append(const TBaseClientFileList& Source);
  void AppendTo(TBaseClientFileList& Target) const;

 private:
  std::vector<TClientChunk> FChunks;
};
