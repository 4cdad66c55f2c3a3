// The console's copy of the folder-size file "dirSize.txt" of the open per-user folder: the
// size and file count of every selected folder, as the backup service and the engine counted
// them. The console reads the file, looks values up, adds entries for new folders (not counted
// yet), removes the entries of removed folders, and can ask for everything to be counted again.
//
// The file's grammar (FolderSizeFile.h) is the one the engine and the service write: UTF-8
// with its byte-order mark, one "<folder>><size>><file count>><stamp>" line per folder, sizes
// -1 not counted yet, -2 folder not found, -3 access denied.
//
// Folders are given in the selection's form (ANSI code page, a cloud entry's "@" allowed) and
// compared with the file's, converted to UTF-8, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "Processes.h"

struct TSizeDir {
  std::string dir;  // UTF-8, without a leading "@"
  TSystemTime timeStamp;
  int64_t size = -1;
  int64_t numberFile = 0;
};

// A file modification time (nanoseconds since 1970), kNoFileAge for a file that is missing.
using TFileAge = int64_t;
inline constexpr TFileAge kNoFileAge = -1;
TFileAge FileAgeOf(const std::string& FileName);

// The year-2000 time (every other field 0): the stamp of an entry that must be counted again.
TSystemTime Year2000Time();

// The whole text of a file as UTF-8: a UTF-8 or UTF-16 byte-order mark chooses that encoding,
// else the bytes are in the ANSI code page. A failed read is tried again every 500 ms of
// Clock; once Seconds have passed since the first try, the failure is raised
// (EFolderSizeError). Another program may be rewriting the file.
std::string ReadTextFileWithRetry(const std::string& FileName, int Seconds, IClock& Clock);

class TFolderSizes {
 public:
  explicit TFolderSizes(IClock& Clock = SystemClock()) : FClock(Clock) {}

  // The per-user folder (ending with "/") whose files the list reads and writes; the list is
  // emptied.
  void SetUserFolder(std::string UserFolder);
  const std::string& UserFolder() const { return FUserFolder; }
  std::string FileName() const;
  // The account whose rights the file is written with (none: the process's own).
  void SetWriter(std::optional<TActingUser> Account) { FWriter = std::move(Account); }

  // Reads the file afresh, keeping the lines of the selection's folders with exactly four
  // fields. False, with an empty list, when the folder-size file or the selection file is
  // missing. Raises EFolderSizeError when the file stays unreadable for 5 seconds or a kept
  // line's size or count is not a decimal integer (the lines before it stay in the list), and
  // the selection file's read failure (ESettingsError).
  bool LoadFolderSizes();
  // The size or file count of the last entry of that folder; -2 when it has none.
  int64_t FolderSizeOf(std::string_view Path) const;
  int64_t FolderFileCountOf(std::string_view Path) const;
  // Writes the list as the file and notes its new modification time; false when it could not.
  bool SaveFolderSizes();
  // A new entry, not counted yet (-1, the year-2000 time), in memory only; returns -1.
  int64_t AddFolderSize(std::string_view Path);
  // Rewrites the file with every entry at -1, so that the service counts them all again; the
  // list in memory and FolderSizeFileAge stay as they are. Raises EFolderSizeError.
  void ResetFolderSizes();
  // Removes the first entry of that folder, then SaveFolderSizes.
  void RemoveFolderSize(std::string_view Path);

  const std::vector<TSizeDir>& List() const { return FList; }
  // The file's modification time when the list last wrote it (or the start-up noted it).
  TFileAge FolderSizeFileAge = kNoFileAge;

  // How long a read failure is retried.
  int RetrySeconds = 5;

 private:
  void WriteLines(const std::vector<std::string>& Lines);
  int64_t LastValueOf(std::string_view Path, bool Size) const;

  IClock& FClock;
  std::string FUserFolder;
  std::optional<TActingUser> FWriter;
  std::vector<TSizeDir> FList;
};
