// The folder-size file "dirSize.txt" of a per-user folder: the size and file count of every
// source of the user's selection. The backup engine rewrites it after its count, the backup
// service keeps it current, the console seeds and shows it; all three read and write it
// through this unit.
//
// The file is UTF-8 and every writer starts it with the UTF-8 byte-order mark; one line per
// source, every line (the last too) ended by CRLF:
//   <path>">"<size>">"<file count>">"<stamp>
//   path   the source as selected, UTF-8, without the "@" of a cloud entry
//   size   decimal bytes of the files no exclusion mask leaves out, or a code below
//   count  decimal number of those files (0 with the codes -2 and -3)
//   stamp  when the figures were established, UTC, as a stamp text (DailyLog.h); may be
//          empty on a "-2" or "-3" line
// A line is well formed when it splits into exactly four fields at ">".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DailyLog.h"
#include "Processes.h"

inline constexpr std::string_view FolderSizeFileName = "dirSize.txt";

// Size codes.
inline constexpr int64_t FolderSizeNotCounted = -1;   // not counted yet
inline constexpr int64_t FolderSizeNotFound = -2;     // the folder was not found
inline constexpr int64_t FolderSizeNotReadable = -3;  // the folder's owner may not read it

// The stamp of a line for a source not counted yet: year 2000, the 1st of January.
inline constexpr std::string_view NotCountedStamp = "1:1:2000:0:0:0";

// A folder-size file that cannot be read or written, or a line that does not read.
class EFolderSizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TFolderSizeLine {
  std::string Path;
  int64_t Size = FolderSizeNotCounted;
  int64_t Count = 0;
  std::string Stamp;  // the stamp text as written (may be empty or not read)
};

// The fields of a line cut at every ">", empty fields kept ("a>>" gives three).
std::vector<std::string> SplitFolderSizeLine(std::string_view Line);

enum class TFolderSizeLineForm {
  WellFormed,    // four fields, size and count decimal integers
  NotFourFields, // nothing is read
  BadNumber,     // four fields (Path and Stamp are read) but the size or the count is no number
};
// Reads a line into Out; only WellFormed fills Size and Count.
TFolderSizeLineForm ParseFolderSizeLine(std::string_view Line, TFolderSizeLine& Out);

// A decimal integer with an optional sign and nothing else, within 64 bits.
bool ReadDecimalInt64(std::string_view Text, int64_t& Value);

std::string FormatFolderSizeLine(std::string_view Path, int64_t Size, int64_t Count, std::string_view Stamp);
inline std::string FormatFolderSizeLine(const TFolderSizeLine& Line) {
  return FormatFolderSizeLine(Line.Path, Line.Size, Line.Count, Line.Stamp);
}
// Path + ">-1>0>1:1:2000:0:0:0": a source the service will count at its next pass.
std::string NotCountedSizeLine(std::string_view Path);

// The index of the line that belongs to Path: the first whose text is Path followed by ">"
// (so a line of "/data2" never answers for "/data"); -1 when there is none.
int IndexOfPathLine(const std::vector<std::string>& Lines, std::string_view Path);

// Whether the service must count a line again: not exactly four fields; a stamp that does not
// read, is no valid time or lies more than 90000 seconds before NowUtc; a size that is not a
// 64-bit integer or is -1. A "-2" or "-3" line with a fresh stamp is not stale.
bool IsSizeLineStale(const std::vector<std::string>& Fields, const TSystemTime& NowUtc);

// How bytes without a byte-order mark are read.
enum class TNoMarkEncoding { Utf8, AnsiCodePage };
// The text of the file's bytes as UTF-8: a UTF-8 or UTF-16 byte-order mark chooses that
// encoding, else NoMark does.
std::string DecodeFolderSizeText(std::string_view Bytes, TNoMarkEncoding NoMark);
// The whole file's bytes: mark, then every line followed by CRLF. Raises EFolderSizeError
// for a line that holds a line break.
std::string FolderSizeFileText(const std::vector<std::string>& Lines);

// Reads the whole file as ReadFileSafely does (a regular file of at most MaxBytes, neither it
// nor its folder a link). Raises EFolderSizeError naming the file, a missing file included.
std::string ReadFolderSizeBytes(const std::string& FileName, size_t MaxBytes = SIZE_MAX);
// The file's lines (at CRLF, CR or LF). Raises EFolderSizeError.
std::vector<std::string> LoadFolderSizeFile(const std::string& FileName,
                                            TNoMarkEncoding NoMark = TNoMarkEncoding::Utf8,
                                            size_t MaxBytes = SIZE_MAX);
// The largest folder-size file a reader accepts for these sources: a line per source (the path
// in UTF-8, three numbers and a stamp), twice over, and room for a few more.
size_t FolderSizeFileBound(const std::vector<std::string>& Sources);
// Replaces the file with these lines: a temporary file beside it renamed over it, so a reader
// meets the old file or the new one, never half of one. With User (and a process that runs
// as root), the file is written with that account's file-system rights, so that it belongs
// to the user whose folder it lies in. Raises EFolderSizeError.
void SaveFolderSizeFile(const std::string& FileName, const std::vector<std::string>& Lines,
                        const std::optional<TActingUser>& User = std::nullopt);

// The file the engine rewrites: beside the folder that holds the client certificate file
// (its parent folder, the per-user folder when the certificate lies in its "certificat"
// folder); the bare file name for a certificate given without a folder; "" (no file) for no
// certificate.
std::string EngineFolderSizeFileOf(std::string_view ClientCertFile);
