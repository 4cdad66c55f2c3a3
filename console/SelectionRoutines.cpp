/*
 * Searches and edits a flat list in which plain folders, "@" cloud folders and keyword entries
 * stand side by side. Folders are compared through FolderKey, so that a plain prefix test on
 * strings respects folder boundaries. The lists belong to the caller and are changed in place;
 * nothing is kept between calls.
 */
#include "SelectionRoutines.h"

#include <dirent.h>

#include "BackupSet.h"
#include "FileMask.h"

namespace {

// The folder an entry names, or "" for an entry that names none (keyword, empty, "@").
std::string EntryFolder(const std::string& Entry) {
  if (Entry.empty() || IsKeywordEntry(Entry)) return {};
  return StripCloudPrefix(Entry);
}

// Whether Key (a FolderKey) lies strictly inside Folder (a FolderKey).
bool StrictlyInside(const std::string& Key, const std::string& Folder) {
  // Both keys end in "/", so "/data/Docs2/" does not start with "/data/Docs/". The size test rules
  // out the folder itself.
  return Key.size() > Folder.size() && Key.compare(0, Folder.size(), Folder) == 0;
}

constexpr std::string_view kExcludeKeyword = "@Exclude";

}  // namespace

std::string StripCloudPrefix(std::string_view Entry) {
  if (!Entry.empty() && Entry.front() == '@') Entry.remove_prefix(1);
  return std::string(Entry);
}

std::string FolderKey(std::string_view Folder) {
  while (!Folder.empty() && Folder.back() == '/') Folder.remove_suffix(1);
  // The root "/" is stripped to nothing and comes back as "/". An empty text gives "/" too, so
  // callers drop entries without a folder before they build a key.
  return std::string(Folder) + "/";
}

std::string FindParentSelectionEntry(const std::vector<std::string>& Entries, std::string_view Path) {
  const std::string p = FolderKey(Path);
  // The last match in list order wins, not the deepest folder: for /a/b/c, the entries /a/b then
  // /a give /a.
  for (auto it = Entries.rbegin(); it != Entries.rend(); ++it) {
    const std::string folder = EntryFolder(*it);
    if (folder.empty()) continue;
    if (StrictlyInside(p, FolderKey(folder))) return *it;
  }
  return {};
}

int RemoveNestedSelectionEntries(std::vector<std::string>& Entries, std::string_view Folder, bool Delete) {
  const std::string f = FolderKey(Folder);
  int count = 0;
  // Going backwards keeps the indexes still to visit valid after an erase.
  for (size_t i = Entries.size(); i-- > 0;) {
    const std::string folder = EntryFolder(Entries[i]);
    if (folder.empty() || !StrictlyInside(FolderKey(folder), f)) continue;
    ++count;
    if (Delete) Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return count;
}

bool RemoveSelectionEntry(std::vector<std::string>& Entries, std::string_view Folder) {
  const std::string f = FolderKey(Folder);
  bool removed = false;
  for (size_t i = 0; i < Entries.size();) {
    const std::string& entry = Entries[i];
    bool drop = false;
    if (const std::string folder = EntryFolder(entry); !folder.empty()) {
      if (FolderKey(folder) == f) {
        drop = true;
        removed = true;
      }
    } else if (entry.starts_with(kExcludeKeyword) && entry.size() > kExcludeKeyword.size()) {
      // The mask follows the keyword and one separating character.
      drop = IsMaskInFolder(std::string_view(entry).substr(kExcludeKeyword.size() + 1), Folder);
    }
    // After an erase the next entry has moved to index i, so i advances only past an entry that
    // stays.
    if (drop) Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(i));
    else ++i;
  }
  return removed;
}

std::string BuildCloudPathText(const std::vector<std::string>& Entries) {
  std::string text;
  // "@Exclude" entries start with "@" as well, hence the keyword test. The entries /a, @/b and @/c
  // give "/b</c<".
  for (const std::string& entry : Entries)
    if (!entry.empty() && entry.front() == '@' && !IsKeywordEntry(entry)) text += entry.substr(1) + "<";
  return text;
}

std::string MapToUncPath(std::string_view Path) { return std::string(Path); }

bool IsFolderEmpty(const std::string& Folder) {
  DIR* dir = ::opendir(Folder.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

bool ExclusionMask(std::string_view Entry, std::string& Mask) {
  // Mask is left untouched when the entry is no exclusion.
  if (!Entry.starts_with(kExcludePrefix)) return false;
  Mask = std::string(Entry.substr(kExcludePrefix.size()));
  return true;
}

std::string ExclusionFolderPrefix(std::string_view Folder) { return MaskLiteral(FolderKey(Folder)); }

bool IsMaskInFolder(std::string_view Mask, std::string_view Folder, std::string* Rest) {
  const std::string key = FolderKey(Folder);
  for (const std::string& prefix : {MaskLiteral(key), key}) {
    const std::string_view self = std::string_view(prefix).substr(0, prefix.size() - 1);
    if (Mask == self || Mask.starts_with(prefix)) {
      if (Rest) *Rest = Mask == self ? std::string() : std::string(Mask.substr(prefix.size()));
      return true;
    }
  }
  return false;
}
