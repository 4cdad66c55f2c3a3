#include "FolderSizes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "BackupSet.h"
#include "CodePage.h"
#include "ConnectSettings.h"
#include "IniFile.h"
#include "Paths.h"
#include "SelectionRoutines.h"
#include "UserFolders.h"

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string ReadWholeFile(const std::string& FileName) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EFolderSizeError("Lecture du fichier \"" + FileName + "\" impossible : " + std::strerror(errno));
  std::string text;
  char buffer[16384];
  int error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  while (error == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error != 0) throw EFolderSizeError("Lecture du fichier \"" + FileName + "\" impossible : " + std::strerror(error));
  return text;
}

std::string Utf16ToUtf8Bytes(std::string_view Bytes, bool BigEndian) {
  std::u16string units;
  units.reserve(Bytes.size() / 2);
  for (size_t i = 0; i + 1 < Bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(Bytes[i]);
    const auto b = static_cast<unsigned char>(Bytes[i + 1]);
    units += static_cast<char16_t>(BigEndian ? (a << 8) | b : (b << 8) | a);
  }
  return Utf16ToUtf8(units);
}

std::string DecodeText(const std::string& Bytes) {
  const std::string_view b = Bytes;
  if (b.starts_with(kUtf8Bom)) return std::string(b.substr(3));
  if (b.starts_with("\xFF\xFE")) return Utf16ToUtf8Bytes(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return Utf16ToUtf8Bytes(b.substr(2), true);
  return AnsiToUtf8(b);
}

// A decimal integer with an optional sign, nothing else.
bool ReadDecimal(std::string_view Text, int64_t& Value) {
  const bool negative = !Text.empty() && Text[0] == '-';
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) Text.remove_prefix(1);
  if (Text.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  Value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::vector<std::string> CutAt(std::string_view Line, char Separator) {
  std::vector<std::string> fields;
  for (;;) {
    const size_t pos = Line.find(Separator);
    fields.emplace_back(Line.substr(0, pos));
    if (pos == std::string_view::npos) return fields;
    Line.remove_prefix(pos + 1);
  }
}

// The folder of a selection entry or a caller's path, in the file's form.
std::string FileForm(std::string_view Path) { return AnsiToUtf8(StripCloudPrefix(Path)); }

}  // namespace

TFileAge FileAgeOf(const std::string& FileName) {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0) return kNoFileAge;
  return static_cast<TFileAge>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TSystemTime Year2000Time() {
  TSystemTime t;
  t.wYear = 2000;
  return t;
}

std::string ReadTextFileWithRetry(const std::string& FileName, int Seconds, IClock& Clock) {
  const auto start = Clock.Now();
  for (;;) {
    try {
      return DecodeText(ReadWholeFile(FileName));
    } catch (const EFolderSizeError&) {
      if (Clock.Now() - start >= std::chrono::seconds(Seconds)) throw;
    }
    Clock.Sleep(std::chrono::milliseconds(500));
  }
}

void TFolderSizes::SetUserFolder(std::string UserFolder) {
  FUserFolder = std::move(UserFolder);
  FList.clear();
}

std::string TFolderSizes::FileName() const { return IncludeTrailingPathDelimiter(FUserFolder) + std::string(FolderSizeFileName); }

bool TFolderSizes::LoadFolderSizes() {
  FList.clear();
  const std::string sizes = FileName();
  const std::string selection = SelectionFileOf(FUserFolder);
  if (::access(sizes.c_str(), F_OK) != 0 || ::access(selection.c_str(), F_OK) != 0) return false;
  const std::string text = ReadTextFileWithRetry(sizes, RetrySeconds, FClock);
  std::vector<std::string> folders;
  for (const std::string& entry : ReadSelectionEntries(selection))
    if (!entry.empty() && !IsKeywordEntry(entry)) folders.push_back(FileForm(entry));
  int number = 0;
  for (const std::string& line : SplitLines(text)) {
    ++number;
    const std::vector<std::string> fields = CutAt(line, '>');
    if (fields.size() != 4) continue;
    bool selected = false;
    for (const std::string& f : folders) selected = selected || f == fields[0];
    if (!selected) continue;
    TSizeDir entry;
    entry.dir = fields[0];
    if (!ReadDecimal(fields[1], entry.size) || !ReadDecimal(fields[2], entry.numberFile))
      throw EFolderSizeError("Ligne " + std::to_string(number) + " du fichier \"" + sizes + "\" illisible : \"" + line + "\"");
    // A stamp that does not read makes the service count the folder again.
    if (!TryStampToSystemTime(fields[3], entry.timeStamp)) entry.timeStamp = Year2000Time();
    FList.push_back(std::move(entry));
  }
  return true;
}

int64_t TFolderSizes::LastValueOf(std::string_view Path, bool Size) const {
  const std::string dir = FileForm(Path);
  int64_t value = -2;
  for (const TSizeDir& e : FList)
    if (e.dir == dir) value = Size ? e.size : e.numberFile;
  return value;
}

int64_t TFolderSizes::FolderSizeOf(std::string_view Path) const { return LastValueOf(Path, true); }
int64_t TFolderSizes::FolderFileCountOf(std::string_view Path) const { return LastValueOf(Path, false); }

void TFolderSizes::WriteLines(const std::vector<std::string>& Lines) {
  std::string text(kUtf8Bom);
  for (const std::string& line : Lines) text += line + "\r\n";
  try {
    ReplaceFileContent(FileName(), text);
  } catch (const std::exception& e) {
    throw EFolderSizeError(e.what());
  }
}

bool TFolderSizes::SaveFolderSizes() {
  std::vector<std::string> lines;
  for (const TSizeDir& e : FList)
    lines.push_back(e.dir + ">" + std::to_string(e.size) + ">" + std::to_string(e.numberFile) + ">" +
                    SystemTimeToStamp(e.timeStamp));
  try {
    WriteLines(lines);
  } catch (const EFolderSizeError&) {
    return false;
  }
  FolderSizeFileAge = FileAgeOf(FileName());
  return true;
}

int64_t TFolderSizes::AddFolderSize(std::string_view Path) {
  TSizeDir e;
  e.dir = FileForm(Path);
  e.size = -1;
  e.numberFile = 0;
  e.timeStamp = Year2000Time();
  FList.push_back(std::move(e));
  return -1;
}

void TFolderSizes::ResetFolderSizes() {
  std::vector<std::string> lines;
  const std::string stamp = SystemTimeToStamp(Year2000Time());
  for (const TSizeDir& e : FList) lines.push_back(e.dir + ">-1>1>" + stamp);
  WriteLines(lines);
}

void TFolderSizes::RemoveFolderSize(std::string_view Path) {
  const std::string dir = FileForm(Path);
  for (auto it = FList.begin(); it != FList.end(); ++it)
    if (it->dir == dir) {
      FList.erase(it);
      break;
    }
  SaveFolderSizes();
}
