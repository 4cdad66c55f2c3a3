// Routines on a backup selection (the entries of "directoryBackup.dir", ANSI code page) that
// the folder list, the exclusion editor, the in-console backup and the restore screens share.
//
// Folders compare as the file system names them: byte for byte, case included, and a folder
// holds another only across a "/" boundary (/data/Docs holds /data/Docs/x, not /data/Docs2).
// Nothing here takes a folder name for a mask: "[", "?" and "*" are ordinary characters.
// Keyword entries (exclusions, dependencies) and empty entries are never folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The entry without its leading "@" (a cloud entry); any other entry as it is.
std::string StripCloudPrefix(std::string_view Entry);

// The folder with exactly one "/" at its end, for comparisons across folder boundaries.
std::string FolderKey(std::string_view Folder);

// The last entry, as stored ("@" included), that holds Path strictly; "" when none does.
std::string FindParentSelectionEntry(const std::vector<std::string>& Entries, std::string_view Path);

// The number of entries lying strictly inside Folder; they are removed when Delete is true.
int RemoveNestedSelectionEntries(std::vector<std::string>& Entries, std::string_view Folder, bool Delete);

// Removes Folder's own entries (plain or cloud) and the exclusion entries whose mask lies in
// Folder ("@Exclude /data/Docs/*.tmp" for /data/Docs); true when an own entry was removed.
bool RemoveSelectionEntry(std::vector<std::string>& Entries, std::string_view Folder);

// Exclusion entries: "@Exclude " and a mask. The console writes a folder's exclusions with the
// folder quoted (MaskLiteral, FileMask.h), so that the engine matches the folder's name as it
// is; entries written before, with the name as it is, still count as the folder's.
inline constexpr std::string_view kExcludePrefix = "@Exclude ";
// The mask of an exclusion entry; false for any other entry.
bool ExclusionMask(std::string_view Entry, std::string& Mask);
// The start of the masks of Folder's exclusions: the quoted folder and one "/".
std::string ExclusionFolderPrefix(std::string_view Folder);
// Whether Mask is Folder itself or lies below it, across a "/" boundary (quoted or as written);
// Rest is what follows the folder and its "/" then.
bool IsMaskInFolder(std::string_view Mask, std::string_view Folder, std::string* Rest = nullptr);

// The cloud text handed to the backup engine: every cloud entry without its "@", each
// followed by "<".
std::string BuildCloudPathText(const std::vector<std::string>& Entries);

// A mapped network drive replaced by its network name. Linux mounts a network share on a
// folder of the one tree, and that folder is the name to back up: the path comes back as it is.
std::string MapToUncPath(std::string_view Path);

// True when the folder holds no entry at all; false for a missing or unreadable folder.
bool IsFolderEmpty(const std::string& Folder);

// The number of files of a restore catalogue that are part of backup BackupID: the first
// version stored at or before it, and never deleted or deleted in a later backup. A file
// without versions is part of no backup and is skipped. FileList is the catalogue's file list
// (Count(), GetItem(i) with Versions() and FDeletedInBackupID, versions with FBackupID).
template <class FileList>
int CountFilesInBackup(const FileList& Files, int32_t BackupID) {
  int count = 0;
  for (int i = 0; i < Files.Count(); ++i) {
    const auto& file = Files.GetItem(i);
    if (file.Versions().Count() == 0) continue;
    if (file.Versions().GetItem(0).FBackupID > BackupID) continue;
    if (file.FDeletedInBackupID < 0 || file.FDeletedInBackupID > BackupID) ++count;
  }
  return count;
}
