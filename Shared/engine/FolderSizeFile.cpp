/*
 * Turns folder-size lines into records and file bytes, and back. Loading reads the bytes under a
 * size limit, decodes them by their byte-order mark and cuts them into lines; saving builds the
 * complete text first, then replaces the file under the user's file identity. The line functions
 * work on memory alone, and the file functions turn the read and write errors they catch into
 * EFolderSizeError, so callers have one type to handle.
 */
#include "FolderSizeFile.h"

#include "SafeFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "BackupSet.h"
#include "CodePage.h"
#include "FileIdentity.h"
#include "IniFile.h"
#include "SafeFileRead.h"
#include "WinError.h"

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string Utf16BytesToUtf8(std::string_view Bytes, bool BigEndian) {
  std::u16string units;
  units.reserve(Bytes.size() / 2);
  // Stops before a lone last byte, which is dropped. The bytes 41 00 give 0x0041 in little-endian
  // order and 0x4100 in big-endian.
  for (size_t i = 0; i + 1 < Bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(Bytes[i]);
    const auto b = static_cast<unsigned char>(Bytes[i + 1]);
    units += static_cast<char16_t>(BigEndian ? (a << 8) | b : (b << 8) | a);
  }
  return Utf16ToUtf8(units);
}

// For its life, the calling thread reaches files with the file-system ids of User (and its
// group alone as groups). Only a root process switches; the others keep their own rights.
class TFileSystemIdentity {
 public:
  explicit TFileSystemIdentity(const std::optional<TActingUser>& User) {
    // Leaving FIdentity empty means that nothing was switched. Root must be tested by the
    // effective id, since that decides whether the switch is permitted.
    if (!User || ::geteuid() != 0) return;
    try {
      FIdentity.emplace(User->Uid, User->Gid, std::vector<gid_t>{User->Gid});
    } catch (const std::runtime_error& e) {
      throw EFolderSizeError(e.what());
    }
  }

 private:
  // Destroyed with this object, which is how the switch ends, on an exception too.
  std::optional<TThreadFileIdentity> FIdentity;
};

}  // namespace

std::vector<std::string> SplitFolderSizeLine(std::string_view Line) {
  std::vector<std::string> fields;
  for (;;) {
    const size_t pos = Line.find('>');
    // Without a further ">", pos is npos and substr takes all that remains, so an empty line gives
    // one empty field.
    fields.emplace_back(Line.substr(0, pos));
    if (pos == std::string_view::npos) return fields;
    Line.remove_prefix(pos + 1);
  }
}

bool ReadDecimalInt64(std::string_view Text, int64_t& Value) {
  const bool negative = !Text.empty() && Text[0] == '-';
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) Text.remove_prefix(1);
  if (Text.empty()) return false;
  uint64_t v = 0;
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus
  // sign.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Checks before multiplying, so v never passes the limit. With v at 922337203685477580, a last
    // digit 7 is accepted for a positive number and 8 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic also works for the lowest value, whose positive counterpart
  // does not fit int64_t. Value is written only on success.
  Value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

TFolderSizeLineForm ParseFolderSizeLine(std::string_view Line, TFolderSizeLine& Out) {
  std::vector<std::string> fields = SplitFolderSizeLine(Line);
  if (fields.size() != 4) return TFolderSizeLineForm::NotFourFields;
  Out.Path = std::move(fields[0]);
  Out.Stamp = std::move(fields[3]);
  // Both numbers are read into locals first, so a bad count does not leave Out with a new size
  // beside an old count.
  int64_t size = 0, count = 0;
  if (!ReadDecimalInt64(fields[1], size) || !ReadDecimalInt64(fields[2], count)) return TFolderSizeLineForm::BadNumber;
  Out.Size = size;
  Out.Count = count;
  return TFolderSizeLineForm::WellFormed;
}

// Path and Stamp are written as given. A ">" in either would give the line more than four fields,
// and ParseFolderSizeLine would refuse it.
std::string FormatFolderSizeLine(std::string_view Path, int64_t Size, int64_t Count, std::string_view Stamp) {
  std::string line(Path);
  line += '>';
  line += std::to_string(Size);
  line += '>';
  line += std::to_string(Count);
  line += '>';
  line += Stamp;
  return line;
}

std::string NotCountedSizeLine(std::string_view Path) {
  return FormatFolderSizeLine(Path, FolderSizeNotCounted, 0, NotCountedStamp);
}

int IndexOfPathLine(const std::vector<std::string>& Lines, std::string_view Path) {
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string& line = Lines[i];
    // The length test comes first because it keeps the index Path.size() within the line. The rest
    // of the line is not checked, so a line with bad numbers is found too.
    if (line.size() > Path.size() && line.compare(0, Path.size(), Path) == 0 && line[Path.size()] == '>')
      return static_cast<int>(i);
  }
  return -1;
}

bool IsSizeLineStale(const std::vector<std::string>& Fields, const TSystemTime& NowUtc) {
  if (Fields.size() != 4) return true;
  TSystemTime stamp;
  // The order counts: the age is worked out only for a stamp that was read and is a valid time. An
  // empty stamp makes the line stale, even with size -2 or -3.
  if (!TryStampToSystemTime(Fields[3], stamp) || !IsValidStampTime(stamp) || IsStampStale(stamp, NowUtc)) return true;
  int64_t size = 0;
  // The count field is not examined, so a bad count alone does not make a line stale.
  return !ReadDecimalInt64(Fields[1], size) || size == FolderSizeNotCounted;
}

std::string DecodeFolderSizeText(std::string_view Bytes, TNoMarkEncoding NoMark) {
  // The mark is removed here; left in place, it would become part of the first line's path and
  // IndexOfPathLine would miss that line.
  if (Bytes.starts_with(kUtf8Bom)) return std::string(Bytes.substr(kUtf8Bom.size()));
  if (Bytes.starts_with("\xFF\xFE")) return Utf16BytesToUtf8(Bytes.substr(2), false);
  if (Bytes.starts_with("\xFE\xFF")) return Utf16BytesToUtf8(Bytes.substr(2), true);
  return NoMark == TNoMarkEncoding::Utf8 ? std::string(Bytes) : AnsiToUtf8(Bytes);
}

std::string FolderSizeFileText(const std::vector<std::string>& Lines) {
  // An empty list still gives a file, holding the mark alone.
  std::string text(kUtf8Bom);
  for (const std::string& line : Lines) {
    // A break inside a line would make two lines of one, and a line of nothing.
    if (line.find_first_of("\r\n") != std::string::npos)
      throw EFolderSizeError("Une ligne du fichier des tailles contient un saut de ligne : \"" + line + "\"");
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string ReadFolderSizeBytes(const std::string& FileName, size_t MaxBytes) {
  try {
    // A file of a per-user folder: neither the folder nor the file through a link.
    std::optional<std::string> text = ReadFileSafely(FileName, TSafeReadRules{MaxBytes, 2});
    // An empty result means the file does not exist, so the message is built from ENOENT instead
    // of errno.
    if (!text) throw EFolderSizeError("Lecture du fichier \"" + FileName + "\" impossible : " + ErrnoMessage(ENOENT));
    return std::move(*text);
  } catch (const EFileReadRefused& e) {
    throw EFolderSizeError(e.what());
  }
}

std::vector<std::string> LoadFolderSizeFile(const std::string& FileName, TNoMarkEncoding NoMark, size_t MaxBytes) {
  return SplitLines(DecodeFolderSizeText(ReadFolderSizeBytes(FileName, MaxBytes), NoMark));
}

void SaveFolderSizeFile(const std::string& FileName, const std::vector<std::string>& Lines,
                        const std::optional<TActingUser>& User) {
  // Built before the identity is switched and the file touched: a line with a break in it raises
  // while the old file is still whole.
  const std::string text = FolderSizeFileText(Lines);
  // Has to stay alive across ReplaceFileContent, so that the new file is created with the user's
  // ids.
  TFileSystemIdentity identity(User);
  try {
    ReplaceFileContent(FileName, text);
  } catch (const EIniFileError& e) {
    throw EFolderSizeError(e.what());
  }
}

std::string EngineFolderSizeFileOf(std::string_view ClientCertFile) {
  if (ClientCertFile.empty()) return {};
  // The certificate's folder without its final "/", then that folder's own folder.
  const size_t slash = ClientCertFile.rfind('/');
  if (slash == std::string_view::npos) return std::string(FolderSizeFileName);
  // "/u/anna/certificat/c.pem" gives the folder "/u/anna/certificat", then "/u/anna/" and so
  // "/u/anna/dirSize.txt". For "certificat/c.pem" the folder has no "/" and the bare file name is
  // returned.
  const std::string_view folder = ClientCertFile.substr(0, slash);
  const size_t parent = folder.rfind('/');
  if (parent == std::string_view::npos) return std::string(FolderSizeFileName);
  return std::string(folder.substr(0, parent + 1)) + std::string(FolderSizeFileName);
}

size_t FolderSizeFileBound(const std::vector<std::string>& Sources) {
  // A line: the path, three ">", two 64-bit numbers, a stamp and CRLF (at most 80 bytes
  // besides the path). Twice that, for lines the console or an older selection left.
  size_t bytes = 64u << 10;
  for (const std::string& source : Sources) bytes += 2 * (source.size() + 80);
  return bytes;
}
