// The engine's folder scanner and the tests it shares on UTF-8 paths.
//
// Paths are native Linux paths held as UTF-8. A scan lists regular files and enters
// folders (symbolic links to folders included, as junctions are on Windows); device
// nodes, pipes and sockets hold no data to back up and are left out, and so are the
// virtual file systems of the kernel (/proc, /sys...), which no user data lives in. A
// folder that cannot be read, a folder link that leads back to the scanned folder, to one of
// its parents or to a folder already on the path being scanned, and a virtual file system met
// on the way are each reported as an error line (Errors()) of its kind (ErrorKinds()), never
// skipped in silence. The shadow-copy helper's own folders at the root of a volume (root's
// ".ulvo-vss", or ".ulvo-vss-" and 32 hexadecimal digits, which hold snapshots) are never
// entered.
//
// A scan's cost follows what it reads, whatever links a tree holds: within one run (the scans
// that share a TScanRun, or one ScanDir) a folder is read once, known by its device and inode;
// a link to a folder already read, or to the starting folder of another scan of the run, is
// left out with an error line naming it; and the paths a run enumerates are bounded, the rest
// being left out with one line. A folder is read through its own path wherever the run reads
// that path: a link into one of the run's starting folders is left out (named) whether it is
// met before or after the folder it leads to, so the order of a listing never moves a folder's
// files under a link's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TBackupSet;

// Windows file attributes, as the server receives them.
namespace FileAttr {
constexpr uint32_t ReadOnly = 0x01;
constexpr uint32_t Hidden = 0x02;
constexpr uint32_t Directory = 0x10;
constexpr uint32_t Archive = 0x20;
constexpr uint32_t ReparsePoint = 0x400;
}  // namespace FileAttr

// One scanned file.
struct TDirScanFile {
  std::string FFileName;  // full path, UTF-8
  int64_t FFileSize = 0;
  // MS-DOS date-time of the last write, from its UTC value; a time before 1980 or after 2107
  // is held at the nearest date the format can carry.
  uint32_t FFileDate = 0;
  uint32_t FFileAttr = 0;
};

// The scanned files in the order found.
class TDirScanFileList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  const TDirScanFile& GetItem(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
  void Add(TDirScanFile File) { FItems.push_back(std::move(File)); }
  const TDirScanFile& Last() const { return FItems.back(); }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<TDirScanFile> FItems;
};

// A folder as the system knows it, whatever path leads to it.
struct TFolderId {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool operator==(const TFolderId&) const = default;
};
struct TFolderIdHash {
  size_t operator()(const TFolderId& Id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(Id.Ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(Id.Dev));
  }
};

// The most paths (names listed in folders) one run enumerates: far above any tree a person
// keeps, and a bound on the time and memory a tree of links or names can cost.
inline constexpr uint64_t kMaxScanPathsPerRun = 10000000;

// What the scans of one run share: the folders read so far, the starting folders of its scans
// and the count of paths enumerated.
class TScanRun {
 public:
  explicit TScanRun(uint64_t MaxPaths = kMaxScanPathsPerRun) : FMaxPaths(MaxPaths) {}

  // A folder one of the run's scans starts from: the others, meeting it through a link,
  // leave it to that scan. Nothing happens for a path that is no folder.
  void AddRoot(const std::string& Folder);
  bool IsRoot(const TFolderId& Id) const { return FRoots.count(Id) != 0; }
  // Whether the folder a link (its own path) leads to lies in one of the starting folders,
  // where the run reads it through its own path.
  bool LeadsIntoRoot(const std::string& Link) const;
  // True the first time a folder is met in the run, false every time after.
  bool MarkRead(const TFolderId& Id) { return FRead.insert(Id).second; }
  // Counts one more path; false once the bound is passed (BoundReached then stays true).
  bool CountPath() {
    if (FPaths >= FMaxPaths) return false;
    ++FPaths;
    return true;
  }
  bool BoundReached() const { return FPaths >= FMaxPaths; }
  uint64_t MaxPaths() const { return FMaxPaths; }
  uint64_t Paths() const { return FPaths; }

 private:
  uint64_t FMaxPaths;
  uint64_t FPaths = 0;
  std::unordered_set<TFolderId, TFolderIdHash> FRead;
  std::unordered_set<TFolderId, TFolderIdHash> FRoots;
  std::vector<std::string> FRootPaths;  // the starting folders' real paths
};

// What an error line of a scan left out.
enum class TScanFault {
  UnreadableFolder,  // a folder that could not be listed: what it holds is missing
  UnreadableFile,    // an entry whose information could not be read
  RefusedFolder,     // a folder not entered: a link back up the tree, to a folder already
                     // read or into a starting folder, a virtual file system, or beyond the
                     // run's bound on paths
};

class TvlkUtf8DirScan {
 public:
  // Called once for every file a folder scan adds, with its full path (UTF-8). It may raise
  // (a stop request): the scan then ends with the exception.
  using TdcProgessEvent = std::function<void(TvlkUtf8DirScan& Sender, const std::string& utf8File)>;

  const TDirScanFileList& FileList() const { return FFileList; }
  // The caller's object attached to the scan (the engine attaches the set being scanned).
  const TBackupSet* Object1() const { return FObject1; }
  void SetObject1(const TBackupSet* Value) { FObject1 = Value; }
  const TdcProgessEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TdcProgessEvent Value) { FOnProgress = std::move(Value); }
  // Called for every file found, before its progress event, in place of adding it to
  // FileList (which then stays empty): a caller that keeps its own list of a million files
  // does not hold a second one meanwhile. It may raise, as the progress event may.
  using TFileSink = std::function<void(const TDirScanFile& File)>;
  void SetOnFile(TFileSink Value) { FOnFile = std::move(Value); }
  // Asked for every folder the scan is about to enter (its path with a final "/"): a
  // non-empty answer is the folder read in its place (the snapshot of a volume that the
  // scanned snapshot holds empty).
  using TFolderRedirect = std::function<std::string(const std::string& Folder)>;
  void SetFolderRedirect(TFolderRedirect Value) { FRedirect = std::move(Value); }
  // The run this scan belongs to (not owned; it outlives the scan). Without one, each ScanDir
  // is a run of its own.
  void SetRun(TScanRun* Run) { FRun = Run; }
  int64_t TotalSize() const;
  // Error lines of the last ScanDir and of every AddFile since (French, one per fault).
  const std::vector<std::string>& Errors() const { return FErrors; }
  // The kind of each error line, in the same order.
  const std::vector<TScanFault>& ErrorKinds() const { return FErrorKinds; }

  // Clears the list and the error lines, then scans the folder (a final "/" is added when
  // missing); Recurse enters sub-folders at the place they are met. An empty path scans
  // nothing (an error line), never the root.
  void ScanDir(std::string_view utf8Path, bool Recurse);
  // Appends the file at this path when one exists (a folder is not a file); a missing path
  // adds nothing and no error.
  void AddFile(std::string_view utf8FileName);
  void AddFile(std::string utf8FileName, int64_t AFileSize, uint32_t AFileDate, uint32_t AFileAttr);

 private:
  void ScanFolder(const std::string& Folder, bool Recurse, std::vector<TFolderId>& Chain,
                  const std::vector<TFolderId>& Parents, TScanRun& Run);
  void Fault(TScanFault Kind, std::string Line);

  TDirScanFileList FFileList;
  const TBackupSet* FObject1 = nullptr;
  TdcProgessEvent FOnProgress;
  TFileSink FOnFile;
  TFolderRedirect FRedirect;
  TScanRun* FRun = nullptr;
  std::vector<std::string> FErrors;
  std::vector<TScanFault> FErrorKinds;
};

// True when a regular file (not a folder) exists at the path, links followed.
bool FileExistsUtf8(std::string_view Path);
// True when a folder exists at the path, links followed.
bool DirectoryExistsUtf8(std::string_view Path);

// The engine and the console differ on pure ASCII: the engine's rule wants at least one
// multi-byte sequence, the console's takes any non-empty well-formed UTF-8.
enum class TUtf8TextRule { NeedsMultiByte, WellFormed };
bool IsUtf8Text(std::string_view Text, TUtf8TextRule Rule = TUtf8TextRule::NeedsMultiByte);
// The text in the ANSI code page when it is UTF-8 text, else unchanged (file names shown in
// progress reports).
std::string Utf8TextToAnsi(std::string_view Text);
