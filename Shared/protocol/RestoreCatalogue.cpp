#include "RestoreCatalogue.h"

#include <algorithm>
#include <stdexcept>

#include "CommonUtils.h"
#include "Paths.h"

const TRestoreFileVersion* TRestoreFile::GetVersionOfBackup(int32_t BackupID) const {
  // From the last version towards the first, so that of equal ids the last one wins; the
  // greatest id not above BackupID also holds when a server sent them out of order.
  const TRestoreFileVersion* best = nullptr;
  for (int i = FVersions.Count() - 1; i >= 0; --i) {
    const TRestoreFileVersion& v = FVersions.GetItem(i);
    if (v.FBackupID <= BackupID && (!best || v.FBackupID > best->FBackupID)) best = &v;
  }
  return best;
}

bool TRestoreFile::IsInBackup(int32_t BackupID) const {
  if (FVersions.Empty()) return false;
  int32_t first = FVersions.GetItem(0).FBackupID;
  for (int i = 1; i < FVersions.Count(); ++i) first = std::min(first, FVersions.GetItem(i).FBackupID);
  if (first > BackupID) return false;
  return FDeletedInBackupID < 0 || FDeletedInBackupID > BackupID;
}

const TRestoreFileVersion* TRestoreFile::VersionInBackup(int32_t BackupID) const {
  return IsInBackup(BackupID) ? GetVersionOfBackup(BackupID) : nullptr;
}

std::string_view TRestoreFile::RootPath() const {
  const size_t len = static_cast<size_t>(std::clamp<int64_t>(FRootPathLen, 0, static_cast<int64_t>(FFileName.size())));
  return std::string_view(FFileName).substr(0, len);
}

TRestoreFile* TRestoreFileList::AddFile() {
  if (!FOwnObjects) throw std::logic_error("TRestoreFileList::AddFile on a list that does not own its items");
  FItems.emplace_back(new TRestoreFile, TEntryDeleter{true});
  return FItems.back().get();
}

void TRestoreFileList::Add(TRestoreFile& File) { FItems.emplace_back(&File, TEntryDeleter{false}); }

void TRestoreFileList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("TRestoreFileList::Delete");
  FItems.erase(FItems.begin() + Index);
}

void TRestoreFileList::Clear() { FItems.clear(); }

void TRestoreFileList::SortByFileIndex() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [](const auto& a, const auto& b) { return a->FFileIndex < b->FFileIndex; });
}

bool TRestoreFileList::IndexOfFileIndex(int32_t AFileIndex, int& Index) const {
  const auto it = std::lower_bound(FItems.begin(), FItems.end(), AFileIndex,
                                   [](const auto& e, int32_t v) { return e->FFileIndex < v; });
  Index = static_cast<int>(it - FItems.begin());
  return it != FItems.end() && (*it)->FFileIndex == AFileIndex;
}

void TRestoreFileList::SortByFileName() {
  // Each key is made once, not once per comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(FItems.size());
  for (size_t i = 0; i < FItems.size(); ++i) keys.emplace_back(RestoreNameKey(FItems[i]->FFileName), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return CompareFileNames(a.first, b.first) < 0; });
  decltype(FItems) sorted;
  sorted.reserve(FItems.size());
  for (const auto& k : keys) sorted.push_back(std::move(FItems[k.second]));
  FItems = std::move(sorted);
}

bool TRestoreFileList::IndexOfFileName(std::string_view AFileName, int& Index) const {
  const auto it = std::lower_bound(FItems.begin(), FItems.end(), AFileName, [](const auto& e, std::string_view n) {
    return CompareFileNames(RestoreNameKey(e->FFileName), n) < 0;
  });
  Index = static_cast<int>(it - FItems.begin());
  return it != FItems.end() && SameFileName(RestoreNameKey((*it)->FFileName), AFileName);
}

void CompleteRestoreFileNames(TRestoreFileList& Files, TStringList& Dirs) {
  std::vector<int> order(static_cast<size_t>(Dirs.Count()));
  for (int i = 0; i < Dirs.Count(); ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&Dirs](int a, int b) { return CompareObjectsAsIntegers(Dirs, a, b) < 0; });
  TStringList sorted;
  sorted.Reserve(order.size());
  for (int i : order) sorted.Add(Dirs.Strings(i), Dirs.Objects(i));
  Dirs = std::move(sorted);
  for (int i = 0; i < Files.Count(); ++i) {
    TRestoreFile& file = Files.GetItem(i);
    int index;
    if (!IndexOfSortedObject(Dirs, file.FDirIndex, index)) throw std::runtime_error("Dir not found");
    file.FFileName = Dirs.Strings(index) + file.FFileName;
  }
}
