// What a user backs up: the entries of the selection file "directoryBackup.dir", the two
// texts the hosts build from them for a run (the source text and the cloud text), and the
// backup sets the engine makes of the source text.
//
// Entries are native Linux paths. A path must be absolute: the Windows forms (drive letter,
// "\\server\share", long-path prefixes) name nothing here and an entry written so is
// refused as not found. The volume of a path is its mount point (snapshots, Paths.h) and a
// network source is one on a network file system. The entry format reserves "?" (old-form
// fields) and "<" (separator), characters Windows names could not hold: a path holding
// them cannot be selected (IsSelectablePath).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "EngineErrors.h"
#include "Progress.h"

// Lines of a text as the runtime's string lists split them: at CRLF, CR or LF; a line
// break at the very end adds no empty line.
std::vector<std::string> SplitLines(std::string_view Text);

// The selection file: entries in the ANSI code page, one a line, each ended by CRLF; a
// last line without line break is read too. The reader raises the file stream errors
// (EFOpenErrorCode, EFReadErrorCode), the writer EInOutError. The writer replaces the file whole (a new file renamed over the old one),
// so a reader never meets half a list; it refuses an entry holding a line break
// (std::invalid_argument).
inline constexpr const char* SelectionFileName = "directoryBackup.dir";
std::vector<std::string> LoadSelectionFile(const std::string& FileName);
void SaveSelectionFile(const std::string& FileName, const std::vector<std::string>& Entries);

// An entry that begins with "@Exclude", "@Program", "@Service" or "@RunProgram", exactly
// as written (case matters).
bool IsKeywordEntry(std::string_view Entry);

// The texts handed to StartBackup, in the ANSI code page. Source: every entry followed by
// "<", keyword entries unchanged, others without their leading "@". Cloud: the entries
// that begin with "@" and are no keyword entry, without the "@", each followed by "<".
struct TSourceTexts {
  std::string SourcePath;
  std::string CloudPath;
};
TSourceTexts BuildSourceTexts(const std::vector<std::string>& Entries);

// The entries of a source text: split at "<", or at ";" when the text holds no "<".
std::vector<std::string> SplitSourceText(std::string_view SourceText);

// False for a path the selection format cannot carry ("?", "<", a line break) or that is
// not absolute.
bool IsSelectablePath(std::string_view Path);

// One source of a run.
class TBackupSet {
 public:
  // Builds a set from one entry (ANSI code page): a plain path or an old-form entry
  // "path?type?value?mask>mask...". Raises EClientException when the path names neither
  // a folder nor a file.
  TBackupSet(std::string_view ASource, TBackupClientProgressEvent AOnProgress);

  // Splits an entry; ADir is UTF-8, the others stay in the ANSI code page. AExclusions,
  // when given, is cleared first.
  static void ParseSourceItem(std::string_view Source, std::string& ADir, std::string& ADepType,
                              std::string& ADepValue, std::vector<std::string>* AExclusions);

  // The old-form dependency as a dependency entry ("@Service Spooler"), or "" for none.
  std::string ConvertToDependencyV2() const;
  // The masks joined by CRLF, blanks and line breaks trimmed at both ends.
  std::string ConvertToExcludeV2() const;

  // The set's volume read through a snapshot whose root is SnapshotRoot, taken of the
  // volume mounted at MountPoint.
  void SetVssShadow(std::string SnapshotRoot, std::string MountPoint);
  // The set's path inside its snapshot: the snapshot root followed by the path relative to
  // the mount point.
  std::string MapToShadowPath() const;
  // The path the scan reads: inside the snapshot when there is one, else the path itself.
  std::string ScanPath() const;
  // A folder below the set that its snapshot shows empty (another volume, or a nested one):
  // the scan reads ScanRoot in its place, and what it finds there is shown under DisplayPath.
  void AddVssNested(std::string DisplayPath, std::string ScanRoot);
  const std::vector<std::pair<std::string, std::string>>& VssNested() const { return FVssNested; }
  // The folder a scan reads in place of ScanFolder, empty when it reads ScanFolder itself.
  std::string NestedScanFolder(std::string_view ScanFolder) const;

  const std::string& Path() const { return FPath; }  // UTF-8, as written (final "/" kept)
  bool IsFile() const { return FIsFile; }
  const std::string& DepType() const { return FDepType; }
  const std::string& DepValue() const { return FDepValue; }
  const std::vector<std::string>& Exclusions() const { return FExclusions; }
  const std::string& VssShadowDrive() const { return FVssShadowDrive; }
  const std::string& VssMountPoint() const { return FVssMountPoint; }
  const TBackupClientProgressEvent& OnProgress() const { return FOnProgress; }

 private:
  std::string FPath;
  bool FIsFile = false;
  std::string FDepType;
  std::string FDepValue;
  std::vector<std::string> FExclusions;
  std::string FVssShadowDrive;
  std::string FVssMountPoint;
  std::vector<std::pair<std::string, std::string>> FVssNested;  // display path, scan root
  TBackupClientProgressEvent FOnProgress;
};

// The run's sets in entry order; it owns them.
class TBackupSetList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TBackupSet& GetItem(int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
  void Add(std::unique_ptr<TBackupSet> Set) { FItems.push_back(std::move(Set)); }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<std::unique_ptr<TBackupSet>> FItems;
};

// A source text sorted into what a run does with it, entries in order.
struct TSourceEntries {
  std::vector<std::string> Exclusions;    // masks: "@Exclude" entries, then every set's own
  std::vector<std::string> Dependencies;  // other "@" entries and old-form dependencies
  std::vector<std::string> Errors;        // sources that could not be made into a set
};
// Appends a set to Sets for every source entry; a source that cannot be made into one
// leaves its message in Errors and the next entry is taken.
TSourceEntries ClassifySourceEntries(std::string_view SourceText, TBackupSetList& Sets,
                                     const TBackupClientProgressEvent& OnProgress);

// The form of a scanned path the user wrote: a path inside a snapshot is written back under
// the mount point the snapshot was taken of; any other path is already in that form.
std::string ScanPathToDisplayPath(std::string_view ScannedPath, std::string_view SnapshotRoot,
                                  std::string_view MountPoint);
std::string ScanPathToDisplayPath(std::string_view ScannedPath, const TBackupSet& Set);
