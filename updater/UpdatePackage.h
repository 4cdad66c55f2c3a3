// The product package: a zip of the installation folder's files. It is read whole and every
// entry checked before any installed file changes; the files are then moved into place one by
// one, the replaced ones kept aside, so that a failure puts the installation back as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

class EUpdatePackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TPackageEntry {
  std::string Name;   // as stored, "/" between folders
  bool IsFolder = false;
  uint32_t Mode = 0;  // permission bits when the archive records them, else 0
  uint64_t Size = 0;  // the declared size of a file's data
};

// The mode an installed file gets: never writable by group or others, executable when the
// archive says so (or, when it records no mode, when the file it replaces was).
uint32_t InstalledFileMode(uint32_t ArchiveMode, bool ReplacedWasExecutable);

// Entries whose extension (from the last "." of the file name) is exactly ".db" are never
// extracted: they hold data of the installation that a package must not overwrite.
bool IsKeptOutOfPackage(const std::string& EntryName);

// Raises EUpdatePackageError with the reason when the name could leave the target folder or
// is not a plain relative name ("/"-separated, no "..", no absolute or drive name, no "\").
void CheckEntryName(const std::string& EntryName);

// What a file system has room for, as statvfs gives it to an ordinary process (the blocks
// kept for root stay a reserve).
struct TDiskRoom {
  uint64_t BlockSize = 0;    // the allocation unit
  uint64_t FreeBlocks = 0;
  uint64_t FreeFiles = 0;    // inodes
  bool CountsFiles = false;  // false where the file system has no fixed number of inodes
};

// Room kept free beyond what a package takes: the services write their logs right after the
// update, and a file system's own records are not counted exactly.
inline constexpr uint64_t kUpdateFreeMarginBytes = 4 << 20;
inline constexpr uint64_t kUpdateFreeMarginFiles = 64;

// The blocks of BlockSize bytes that Entries take once written: each file's data rounded up to
// whole blocks, and one block more for each file and folder (inode, folder entry, extent
// records), folders implied by a file's name included. Raises EUpdatePackageError on overflow.
uint64_t PackageBlocks(const std::vector<TPackageEntry>& Entries, uint64_t BlockSize);
// The files and folders that Entries make, folders implied by a file's name included.
uint64_t PackageFileCount(const std::vector<TPackageEntry>& Entries);

class TUpdatePackage {
 public:
  // Reads the archive at ZipPath whole into StagingFolder (created afresh; it must lie on the
  // same file system as the target folder): every entry is checked (name, kind: plain files
  // and folders only, CRC, data of exactly its declared size), what the kept files take in
  // blocks and inodes, with a margin, is checked against the room on StagingFolder's parent's
  // file system before anything is written, and every kept file is written there. Raises
  // EUpdatePackageError on the first fault, with StagingFolder removed; the target folder is
  // not touched. OnEntry is called after each file.
  // An entry under ReservedFolder (a top-level folder name, such as the work folder) is refused.
  void Extract(const std::string& ZipPath, const std::string& StagingFolder, const std::string& ReservedFolder = {},
               const std::function<void(const std::string&)>& OnEntry = {});

  // Moves the extracted files into TargetFolder, creating sub-folders as needed, never
  // following a symbolic link, keeping every replaced file in BackupFolder (created afresh).
  // On any failure everything done is undone, the staged files are removed, BackupFolder too
  // when nothing is left in it, and EUpdatePackageError raised.
  // BeforeEach (a test seam) runs before each file is moved.
  void Install(const std::string& TargetFolder, const std::string& BackupFolder,
               const std::function<void(const std::string&)>& BeforeEach = {});

  const std::vector<TPackageEntry>& Entries() const { return FEntries; }  // the kept entries

  // The room on the file system of a folder (a test seam; statvfs by default).
  std::function<TDiskRoom(const std::string& Folder)> FreeSpace;

 private:
  struct TStagedItem {
    uint64_t Index;  // in the archive
    TPackageEntry Entry;
    bool Kept;
  };
  void WriteStaged(struct zip* Zip, const std::vector<TStagedItem>& Items,
                   const std::function<void(const std::string&)>& OnEntry);

  std::string FStaging;
  std::vector<TPackageEntry> FEntries;
};
