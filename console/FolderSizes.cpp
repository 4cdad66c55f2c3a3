/*
 * Keeps the sizes and file counts of the selected folders in FList, read from and written to the
 * folder-size file in the user's folder. SetUserFolder comes first, as it fixes where both that
 * file and the selection are looked for; LoadFolderSizes then fills the list that the lookups and
 * writers use. Paths are compared in UTF-8 without their cloud prefix, the form FileForm gives.
 */
#include "FolderSizes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "BackupSet.h"
#include "CodePage.h"
#include "ConnectSettings.h"
#include "Paths.h"
#include "SelectionRoutines.h"
#include "UserFolders.h"

namespace {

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

// Retries on EFolderSizeError, from reading or decoding, every half second until Seconds have
// passed, then lets the error out. With Seconds 0 there is a single attempt.
std::string ReadTextFileWithRetry(const std::string& FileName, int Seconds, IClock& Clock) {
  const auto start = Clock.Now();
  for (;;) {
    try {
      return DecodeFolderSizeText(ReadFolderSizeBytes(FileName), TNoMarkEncoding::AnsiCodePage);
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

// False, with an empty list, when either file is missing. A malformed line throws if it names a
// selected folder, and is skipped otherwise.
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
    TFolderSizeLine read;
    const TFolderSizeLineForm form = ParseFolderSizeLine(line, read);
    if (form == TFolderSizeLineForm::NotFourFields) continue;
    bool selected = false;
    for (const std::string& f : folders) selected = selected || f == read.Path;
    if (!selected) continue;
    if (form != TFolderSizeLineForm::WellFormed)
      throw EFolderSizeError("Ligne " + std::to_string(number) + " du fichier \"" + sizes + "\" illisible : \"" + line + "\"");
    TSizeDir entry;
    entry.dir = std::move(read.Path);
    entry.size = read.Size;
    entry.numberFile = read.Count;
    // A stamp that does not read makes the service count the folder again.
    if (!TryStampToSystemTime(read.Stamp, entry.timeStamp)) entry.timeStamp = Year2000Time();
    FList.push_back(std::move(entry));
  }
  return true;
}

// Returns -2 for a folder not in the list, distinct from the -1 of one not counted yet. The last
// match wins: sizes 100 then 250 for one path give 250.
int64_t TFolderSizes::LastValueOf(std::string_view Path, bool Size) const {
  const std::string dir = FileForm(Path);
  int64_t value = -2;
  for (const TSizeDir& e : FList)
    if (e.dir == dir) value = Size ? e.size : e.numberFile;
  return value;
}

int64_t TFolderSizes::FolderSizeOf(std::string_view Path) const { return LastValueOf(Path, true); }
int64_t TFolderSizes::FolderFileCountOf(std::string_view Path) const { return LastValueOf(Path, false); }

void TFolderSizes::WriteLines(const std::vector<std::string>& Lines) { SaveFolderSizeFile(FileName(), Lines, FWriter); }

bool TFolderSizes::SaveFolderSizes() {
  std::vector<std::string> lines;
  for (const TSizeDir& e : FList)
    lines.push_back(FormatFolderSizeLine(e.dir, e.size, e.numberFile, SystemTimeToStamp(e.timeStamp)));
  try {
    WriteLines(lines);
  } catch (const EFolderSizeError&) {
    return false;
  }
  // Read after the write, so it describes the file just saved; a failed save leaves the old age.
  FolderSizeFileAge = FileAgeOf(FileName());
  return true;
}

// Changes the list in memory alone; the file follows with the next SaveFolderSizes.
int64_t TFolderSizes::AddFolderSize(std::string_view Path) {
  TSizeDir e;
  e.dir = FileForm(Path);
  e.size = -1;
  e.numberFile = 0;
  e.timeStamp = Year2000Time();
  FList.push_back(std::move(e));
  return -1;
}

// Writes the request lines without touching FList, so the known sizes stay available in memory.
// Unlike SaveFolderSizes, it lets a write error reach the caller.
void TFolderSizes::ResetFolderSizes() {
  std::vector<std::string> lines;
  const std::string stamp = SystemTimeToStamp(Year2000Time());
  // Count 1 with the code -1: the request form, as the console has always written it.
  for (const TSizeDir& e : FList) lines.push_back(FormatFolderSizeLine(e.dir, FolderSizeNotCounted, 1, stamp));
  WriteLines(lines);
}

void TFolderSizes::RemoveFolderSize(std::string_view Path) {
  const std::string dir = FileForm(Path);
  for (auto it = FList.begin(); it != FList.end(); ++it)
    if (it->dir == dir) {
      // The erase invalidates the iterator, so the loop must stop here.
      FList.erase(it);
      break;
    }
  SaveFolderSizes();
}
