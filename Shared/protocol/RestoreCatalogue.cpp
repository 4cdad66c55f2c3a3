#include "RestoreCatalogue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <type_traits>

#include "CommonUtils.h"
#include "Paths.h"

static_assert(std::is_trivially_copyable_v<TRestoreFileVersion>);

const TRestoreFileVersion& TRestoreFileVersionList::GetItem(int Index) const {
  if (Index < 0 || static_cast<uint32_t>(Index) >= FCount) throw std::out_of_range("TRestoreFileVersionList::GetItem");
  return FItems[Index];
}

std::string TRestoreFile::FileName() const {
  std::string name;
  name.reserve(Folder().size() + FNameLength);
  name.append(Folder()).append(Name());
  return name;
}

bool TRestoreFile::HasFileName(std::string_view FullName) const {
  const std::string_view folder = Folder();
  return FullName.size() == folder.size() + FNameLength && FullName.substr(0, folder.size()) == folder &&
         FullName.substr(folder.size()) == Name();
}

const TRestoreFileVersion* TRestoreFile::GetVersionOfBackup(int32_t BackupID) const {
  // From the last version towards the first, so that of equal ids the last one wins; the
  // greatest id not above BackupID also holds when a server sent them out of order.
  const TRestoreFileVersion* best = nullptr;
  for (uint32_t i = FVersionCount; i-- > 0;) {
    const TRestoreFileVersion& v = FVersions[i];
    if (v.FBackupID <= BackupID && (!best || v.FBackupID > best->FBackupID)) best = &v;
  }
  return best;
}

bool TRestoreFile::IsInBackup(int32_t BackupID) const {
  if (FVersionCount == 0) return false;
  int32_t first = FVersions[0].FBackupID;
  for (uint32_t i = 1; i < FVersionCount; ++i) first = std::min(first, FVersions[i].FBackupID);
  if (first > BackupID) return false;
  return FDeletedInBackupID < 0 || FDeletedInBackupID > BackupID;
}

const TRestoreFileVersion* TRestoreFile::VersionInBackup(int32_t BackupID) const {
  return IsInBackup(BackupID) ? GetVersionOfBackup(BackupID) : nullptr;
}

std::string TRestoreFile::RootPath() const {
  const size_t full = Folder().size() + FNameLength;
  return FileName().substr(0, static_cast<size_t>(std::clamp<int64_t>(FRootPathLen, 0, static_cast<int64_t>(full))));
}

// ---- The owning list's store -------------------------------------------------------------------
//
// Records in a deque (their addresses never change, so selections and runs may point at them),
// and the names and version runs back to back in large blocks: a million files cost a few
// hundred allocations instead of several million, and nothing per file beyond its bytes.

class TRestoreFileList::TStore {
 public:
  std::deque<TRestoreFile> Files;
  std::deque<std::string> Folders;  // the folder texts the files point at; only ever added to

  char* AllocateText(size_t Bytes) { return static_cast<char*>(Allocate(Bytes, 1)); }

  TRestoreFileVersion* AllocateVersions(size_t Count) {
    return static_cast<TRestoreFileVersion*>(Allocate(Count * sizeof(TRestoreFileVersion), alignof(TRestoreFileVersion)));
  }

  // Makes room for one more version after a run that ends at End: true when the run was the
  // last thing allocated and its block has room, so that it grows where it lies.
  bool GrowInPlace(const TRestoreFileVersion* End) {
    if (reinterpret_cast<const char*>(End) != FTop || FLeft < sizeof(TRestoreFileVersion)) return false;
    FTop += sizeof(TRestoreFileVersion);
    FLeft -= sizeof(TRestoreFileVersion);
    return true;
  }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;

  void* Allocate(size_t Bytes, size_t Align) {
    const size_t pad = (Align - reinterpret_cast<uintptr_t>(FTop) % Align) % Align;
    if (FTop == nullptr || pad + Bytes > FLeft) {
      // A large item gets a block of its own, so that the current block's room stays usable.
      if (Bytes > kBlockSize / 4) {
        FBlocks.emplace_back(new char[Bytes]);
        return FBlocks.back().get();
      }
      FBlocks.emplace_back(new char[kBlockSize]);
      FTop = FBlocks.back().get();
      FLeft = kBlockSize;
      return Allocate(Bytes, Align);
    }
    char* at = FTop + pad;
    FTop = at + Bytes;
    FLeft -= pad + Bytes;
    return at;
  }

  std::vector<std::unique_ptr<char[]>> FBlocks;
  char* FTop = nullptr;  // the end of the last thing allocated in the current block
  size_t FLeft = 0;      // the room after it
};

TRestoreFileList::TRestoreFileList(bool AOwnObjects)
    : FStore(AOwnObjects ? std::make_unique<TStore>() : nullptr), FOwnObjects(AOwnObjects) {}

TRestoreFileList::~TRestoreFileList() = default;

TRestoreFileList::TStore& TRestoreFileList::Store(const char* Caller) const {
  if (!FStore) throw std::logic_error(std::string("TRestoreFileList::") + Caller + " on a list that does not own its items");
  return *FStore;
}

TRestoreFile* TRestoreFileList::AddFile(std::string_view Name) {
  TStore& store = Store("AddFile");
  TRestoreFile& file = store.Files.emplace_back();
  FItems.push_back(&file);
  SetName(file, Name);
  return &file;
}

void TRestoreFileList::SetName(TRestoreFile& File, std::string_view Name) {
  TStore& store = Store("SetName");
  if (Name.size() > UINT32_MAX) throw std::length_error("Nom de fichier trop long dans le catalogue");
  char* text = store.AllocateText(Name.size());
  if (!Name.empty()) std::memcpy(text, Name.data(), Name.size());
  File.FName = text;
  File.FNameLength = static_cast<uint32_t>(Name.size());
}

TRestoreFileVersion* TRestoreFileList::AddVersion(TRestoreFile& File) {
  TStore& store = Store("AddVersion");
  if (File.FVersionCount == UINT32_MAX) throw std::length_error("Trop de versions dans le catalogue");
  if (File.FVersionCount == 0 || !store.GrowInPlace(File.FVersions + File.FVersionCount)) {
    TRestoreFileVersion* moved = store.AllocateVersions(File.FVersionCount + 1u);
    std::copy_n(File.FVersions, File.FVersionCount, moved);
    File.FVersions = moved;
  }
  TRestoreFileVersion* added = File.FVersions + File.FVersionCount++;
  *added = TRestoreFileVersion{};
  return added;
}

TRestoreFileVersion* TRestoreFileList::AddVersions(TRestoreFile& File, uint32_t Count) {
  TStore& store = Store("AddVersions");
  if (File.FVersionCount != 0) throw std::logic_error("TRestoreFileList::AddVersions on a file with versions");
  File.FVersions = Count == 0 ? nullptr : store.AllocateVersions(Count);
  std::fill_n(File.FVersions, Count, TRestoreFileVersion{});
  File.FVersionCount = Count;
  return File.FVersions;
}

void TRestoreFileList::Add(TRestoreFile& File) { FItems.push_back(&File); }

void TRestoreFileList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("TRestoreFileList::Delete");
  FItems.erase(FItems.begin() + Index);
}

void TRestoreFileList::Clear() {
  FItems.clear();
  FItems.shrink_to_fit();
  if (FStore) FStore = std::make_unique<TStore>();
}

void TRestoreFileList::SortByFileIndex() {
  std::stable_sort(FItems.begin(), FItems.end(), [](const TRestoreFile* a, const TRestoreFile* b) {
    return a->FFileIndex < b->FFileIndex;
  });
}

bool TRestoreFileList::IndexOfFileIndex(int32_t AFileIndex, int& Index) const {
  const auto it = std::lower_bound(FItems.begin(), FItems.end(), AFileIndex,
                                   [](const TRestoreFile* e, int32_t v) { return e->FFileIndex < v; });
  Index = static_cast<int>(it - FItems.begin());
  return it != FItems.end() && (*it)->FFileIndex == AFileIndex;
}

void TRestoreFileList::SortByFileName() {
  // Each key is made once, not once per comparison.
  std::vector<std::pair<std::string, TRestoreFile*>> keys;
  keys.reserve(FItems.size());
  for (TRestoreFile* item : FItems) keys.emplace_back(RestoreNameKey(item->FileName()), item);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return CompareFileNames(a.first, b.first) < 0; });
  for (size_t i = 0; i < keys.size(); ++i) FItems[i] = keys[i].second;
}

bool TRestoreFileList::IndexOfFileName(std::string_view AFileName, int& Index) const {
  const auto it = std::lower_bound(FItems.begin(), FItems.end(), AFileName, [](const TRestoreFile* e, std::string_view n) {
    return CompareFileNames(RestoreNameKey(e->FileName()), n) < 0;
  });
  Index = static_cast<int>(it - FItems.begin());
  return it != FItems.end() && SameFileName(RestoreNameKey((*it)->FileName()), AFileName);
}

void CompleteRestoreFileNames(TRestoreFileList& Files, TStringList& Dirs) {
  TRestoreFileList::TStore& store = Files.Store("CompleteRestoreFileNames");
  std::vector<int> order(static_cast<size_t>(Dirs.Count()));
  for (int i = 0; i < Dirs.Count(); ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&Dirs](int a, int b) { return CompareObjectsAsIntegers(Dirs, a, b) < 0; });
  TStringList sorted;
  sorted.Reserve(order.size());
  for (int i : order) sorted.Add(Dirs.Strings(i), Dirs.Objects(i));
  Dirs = std::move(sorted);
  // Every number is looked up before any file changes, so that a failure leaves them all as
  // they were.
  std::vector<int> positions(static_cast<size_t>(Files.Count()));
  for (int i = 0; i < Files.Count(); ++i)
    if (!IndexOfSortedObject(Dirs, Files.GetItem(i).FDirIndex, positions[static_cast<size_t>(i)]))
      throw std::runtime_error("Dir not found");
  // The folders' texts are the store's own: the table may change afterwards.
  std::vector<const std::string*> folders(static_cast<size_t>(Dirs.Count()), nullptr);
  for (int i = 0; i < Files.Count(); ++i) {
    const auto position = static_cast<size_t>(positions[static_cast<size_t>(i)]);
    if (!folders[position]) folders[position] = &store.Folders.emplace_back(Dirs.Strings(static_cast<int>(position)));
    Files.GetItem(i).FFolder = folders[position];
  }
}
