// The restore catalogue of a support, as a restore session receives it once at its start:
// the backups made to the support, every file ever backed up with each of its stored
// versions, and the folder table of those files. The restore-init response reads it from the
// wire (RestorePackets.h); the restore client completes the names, searches it by file number
// and by name, and picks for every file the version in force at the chosen backup.
//
// Text fields hold the wire's 8-bit text (ANSI code page) as the server sent it: names are
// data, and RestoreDestinationPath (Paths.h) is the one place that turns a name into a path.
// The backups' text lists (ignored files, log) are program text (UTF-8) like every text list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "DateUtils.h"
#include "MD5.h"

struct TRestoreBackup {
  TStringList FIgnoredFiles;  // the lines of the backup's list of files left out
  TStringList FLog;           // the lines of the backup's log
  int32_t FID = 0;            // the backup's number on the support; versions refer to it
  std::string FName;
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
  std::string FOwnerUser;
  bool FDoneSuccessfully = false;

  TStringList& IgnoredFiles() { return FIgnoredFiles; }
  const TStringList& IgnoredFiles() const { return FIgnoredFiles; }
  TStringList& Log() { return FLog; }
  const TStringList& Log() const { return FLog; }
};

struct TRestoreFileVersion {
  int64_t FFileSize = 0;
  TDigest FFileMd5{};     // the MD5 of the content (the wire carries no CRC-32 here)
  int32_t FFileDate = 0;  // MS-DOS date-times
  int32_t FFileLastAccessDate = 0;
  int32_t FFileCreationDate = 0;
  int32_t FBackupID = 0;  // the FID of the backup that stored this version
};

// A list that owns its items; AddX appends a new item and returns it.
template <class T>
class TRestoreOwnedList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  T& GetItem(int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
  void Delete(int Index) { FItems.erase(FItems.begin() + Index); }
  void Clear() { FItems.clear(); }
  void Reserve(size_t N) { FItems.reserve(N); }

 protected:
  T* Append() { return FItems.emplace_back(std::make_unique<T>()).get(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

class TRestoreBackupList : public TRestoreOwnedList<TRestoreBackup> {
 public:
  TRestoreBackup* AddBackup() { return Append(); }
};

// A file's versions in the order received (the server sends them oldest first). They lie side
// by side in the store of the list that owns the file.
class TRestoreFileVersionList {
 public:
  TRestoreFileVersionList(const TRestoreFileVersion* Items, uint32_t Count) : FItems(Items), FCount(Count) {}
  int Count() const { return static_cast<int>(FCount); }
  bool Empty() const { return FCount == 0; }
  // Fails (std::out_of_range) outside 0..Count() - 1.
  const TRestoreFileVersion& GetItem(int Index) const;
  const TRestoreFileVersion* begin() const { return FItems; }
  const TRestoreFileVersion* end() const { return FItems + FCount; }

 private:
  const TRestoreFileVersion* FItems;
  uint32_t FCount;
};

class TRestoreFileList;

// One file of a catalogue. A catalogue holds up to millions of them, so a file is a small
// fixed record: its name without the folder and its versions lie in the owning list's store,
// and its folder's text, once the catalogue is complete (CompleteRestoreFileNames), is shared
// by all the files of that folder. The owning list (TRestoreFileList::AddFile) makes files and
// gives them names and versions.
struct TRestoreFile {
  int32_t FDirIndex = 0;    // the folder's number in the folder table
  int32_t FFileIndex = 0;   // the server's number for the file; restore requests name files by it
  int32_t FRootPathLen = 0; // length of the leading part of the full name that is the backup source's root
  int32_t FDeletedInBackupID = -1;  // the backup in which the file was found deleted; negative: never

  // The name as received, without its folder.
  std::string_view Name() const { return {FName, FNameLength}; }
  // The text of the file's folder as the folder table gives it; empty until the catalogue is
  // complete.
  std::string_view Folder() const { return FFolder ? std::string_view(*FFolder) : std::string_view(); }
  // The full name: the folder's text followed by the name.
  std::string FileName() const;
  // Whether the full name is exactly FullName (without building it).
  bool HasFileName(std::string_view FullName) const;

  TRestoreFileVersionList Versions() const { return {FVersions, FVersionCount}; }

  // The version stored at or before BackupID with the greatest backup id (the last of those
  // when several share it): for versions sent oldest first, the newest one not above
  // BackupID. nullptr when every version is later, or there is none.
  const TRestoreFileVersion* GetVersionOfBackup(int32_t BackupID) const;
  // Whether the file is part of backup BackupID: its first version was stored at or before
  // it, and it was not found deleted at or before it.
  bool IsInBackup(int32_t BackupID) const;
  // The version to restore for backup BackupID: GetVersionOfBackup when the file is part of
  // that backup, else nullptr. A file without versions is never part of a backup.
  const TRestoreFileVersion* VersionInBackup(int32_t BackupID) const;
  // The root part of the full name: its first FRootPathLen bytes, within the name's length.
  std::string RootPath() const;

 private:
  friend class TRestoreFileList;
  friend void CompleteRestoreFileNames(TRestoreFileList& Files, TStringList& Dirs);
  const char* FName = "";
  TRestoreFileVersion* FVersions = nullptr;
  const std::string* FFolder = nullptr;
  uint32_t FNameLength = 0;
  uint32_t FVersionCount = 0;
};

// The catalogue's file list, or a selection of its files. An owning list (the catalogue's)
// holds its files, their names and versions in a store of a few large blocks; a list made with
// AOwnObjects false only refers to files that another list owns and keeps alive. Neither keeps
// a sorted flag: the caller sorts before it searches.
class TRestoreFileList {
 public:
  explicit TRestoreFileList(bool AOwnObjects = true);
  ~TRestoreFileList();
  TRestoreFileList(const TRestoreFileList&) = delete;
  TRestoreFileList& operator=(const TRestoreFileList&) = delete;

  bool OwnObjects() const { return FOwnObjects; }
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  TRestoreFile& GetItem(int Index) const { return *FItems.at(static_cast<size_t>(Index)); }

  // A new file named Name (without its folder) appended to an owning list. A list that does
  // not own its items refuses it (std::logic_error), as it refuses the calls below.
  TRestoreFile* AddFile(std::string_view Name = {});
  // Gives File, a file of this list, the name Name (without its folder).
  void SetName(TRestoreFile& File, std::string_view Name);
  // Appends a version to File, a file of this list, and returns it (zeroed). A file's versions
  // stay side by side: adding to a file other than the last one added moves its versions.
  TRestoreFileVersion* AddVersion(TRestoreFile& File);
  // Gives File, a file of this list without versions, Count zeroed versions at once, and
  // returns the first.
  TRestoreFileVersion* AddVersions(TRestoreFile& File, uint32_t Count);
  // Refers to a file owned elsewhere (a list that does not own its items).
  void Add(TRestoreFile& File);
  // Removes the file from the list; an owning list keeps its record until it is cleared.
  void Delete(int Index);
  void Clear();
  void Reserve(size_t N) { FItems.reserve(N); }

  // By file number, ascending (equal numbers keep their order).
  void SortByFileIndex();
  // Binary search on a list sorted by file number: true and the first position of that
  // number, or false and the position where it would go.
  bool IndexOfFileIndex(int32_t AFileIndex, int& Index) const;
  // By the names' comparison keys (RestoreNameKey; equal keys keep their order).
  void SortByFileName();
  // Binary search on a list sorted by name: each item's name is reduced to its key, AFileName
  // is compared as given (callers pass it in key form). True and the first matching position,
  // or false and the position where it would go.
  bool IndexOfFileName(std::string_view AFileName, int& Index) const;

 private:
  friend void CompleteRestoreFileNames(TRestoreFileList& Files, TStringList& Dirs);
  class TStore;
  TStore& Store(const char* Caller) const;

  std::vector<TRestoreFile*> FItems;
  std::unique_ptr<TStore> FStore;  // an owning list's records, names, versions and folders
  bool FOwnObjects;
};

// The file names of a catalogue just read: each file's folder number is looked up in the
// folder table (folder texts with their numbers) and the file takes that folder: its full
// name becomes the folder's text followed by the name. Fails with "Dir not found" for a number the table does not hold,
// leaving every name as it was. Dirs ends sorted by number. Files is the owning list.
void CompleteRestoreFileNames(TRestoreFileList& Files, TStringList& Dirs);
