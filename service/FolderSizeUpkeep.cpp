#include "FolderSizeUpkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "BackupSet.h"
#include "CodePage.h"
#include "ConnectSettings.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "Paths.h"
#include "UserFolders.h"

namespace {

// The folder-size form of a selection entry: without the "@" of a cloud entry, in UTF-8.
std::string SourceOfEntry(std::string_view Entry) {
  if (!Entry.empty() && Entry.front() == '@') Entry.remove_prefix(1);
  return AnsiToUtf8(Entry);
}

}  // namespace

TFolderSizeUpkeep::TFolderSizeUpkeep(std::string DataFolder, TServiceLog Log)
    : FDataFolder(IncludeTrailingPathDelimiter(DataFolder)),
      FLog(std::move(Log)),
      // The scheduler's own enumeration reports refused folders; this one stays quiet.
      FUsers(FDataFolder, [](std::string_view) {}) {
  if (!FLog) FLog = [Folder = FUsers.LogFolder()](std::string_view Line) { WriteDailyLog(Folder, LogTypeService, Line); };
}

TFolderSizeUpkeep::~TFolderSizeUpkeep() { Stop(); }

void TFolderSizeUpkeep::Start() {
  if (FWorker.joinable()) return;
  FStopRequested = false;
  FSizeCheckCycle = -1;
  FWorker = std::thread([this] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(FWakeLock);
        if (FWake.wait_for(lock, Interval, [this] { return FStopRequested.load(); })) return;
      }
      Tick();
    }
  });
}

void TFolderSizeUpkeep::Stop() {
  if (!FWorker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(FWakeLock);
    FStopRequested = true;
  }
  FWake.notify_all();
  FWorker.join();
  FStopRequested = false;
}

void TFolderSizeUpkeep::WriteLog(const std::string& Line) {
  // A folder name may hold line breaks; one of them must not forge a line of the service's
  // log, which the console reads.
  std::string safe(Line);
  std::replace(safe.begin(), safe.end(), '\r', '?');
  std::replace(safe.begin(), safe.end(), '\n', '?');
  try {
    FLog(safe);
  } catch (const std::exception&) {
    // The log is a help; the upkeep goes on without it.
  }
}

void TFolderSizeUpkeep::Tick() {
  std::lock_guard<std::mutex> tick(FTickLock);
  const int cycle = FSizeCheckCycle;
  FSizeCheckCycle = cycle < 0 || cycle > 6 ? 0 : cycle + 1;
  const bool checkAll = FSizeCheckCycle == 0;
  if (FUsers.EnumerateUsers(false) == 0) return;
  for (const std::string& user : FUsers.UserList) {
    if (FStopRequested) return;
    const TUserAccount* account = FUsers.AccountOf(user);
    if (!account) continue;
    std::vector<std::string> logLines;
    try {
      // The user's rights for everything below; the log is written after they are given back.
      TActAsUser as(*account);
      UpkeepUser(UserFolderOf(FUsers.UsersFolder(), user), Clock(), checkAll, logLines);
    } catch (const TStopped&) {
      logLines.clear();
    } catch (const std::exception& e) {
      // One user's failure (a file that cannot be read or written, a mask that does not
      // read) leaves that user's file as it was; the others are kept up.
      logLines.push_back("Tailles des dossiers de " + user + " non mises à jour : " + e.what());
    }
    for (const std::string& line : logLines) WriteLog(line);
    if (FStopRequested) return;
  }
}

void TFolderSizeUpkeep::UpkeepUser(const std::string& UserFolder, std::chrono::system_clock::time_point Now,
                                   bool CheckAll, std::vector<std::string>& LogLines) {
  const std::string selectionFile = SelectionFileOf(UserFolder);
  if (!PathExists(selectionFile)) return;
  std::vector<std::string> sources;
  std::vector<std::string> maskEntries;
  for (const std::string& entry : ReadSelectionEntries(selectionFile)) {
    if (entry.empty()) continue;
    // Only exclusion masks leave files out of the counts (what the backup leaves out); the
    // dependency entries name services and programs, no files.
    if (IsKeywordEntry(entry)) {
      if (entry.substr(0, 8) == "@Exclude") maskEntries.push_back(entry.size() > 9 ? entry.substr(9) : std::string());
      continue;
    }
    sources.push_back(SourceOfEntry(entry));
  }
  const TExclusionMasks masks(maskEntries);
  masks.ThrowIfInvalid();

  const std::string sizesFile = UserFolder + std::string(FolderSizeFileName);
  const TSystemTime nowUtc = ToSystemTime(Now, true);
  const std::string stamp = SystemTimeToStamp(nowUtc);

  if (!PathExists(sizesFile)) {
    std::vector<std::string> lines;
    for (const std::string& source : sources) lines.push_back(CountedLine(source, masks, stamp, LogLines));
    SaveFolderSizeFile(sizesFile, lines);
    return;
  }

  // The file is the user's: its size is bounded by what the selection can account for.
  std::vector<std::string> lines = LoadFolderSizeFile(sizesFile, TNoMarkEncoding::Utf8, FolderSizeFileBound(sources));
  bool changed = false;
  for (const std::string& source : sources)
    if (IndexOfPathLine(lines, source) == -1) {
      lines.push_back(NotCountedSizeLine(source));
      changed = true;
    }

  for (size_t i = 0; i < lines.size();) {
    const std::vector<std::string> fields = SplitFolderSizeLine(lines[i]);
    const std::string& path = fields[0];
    // File names compare exactly, as the file system compares them.
    if (std::find(sources.begin(), sources.end(), path) == sources.end()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
      continue;
    }
    const std::string& size = fields.size() > 1 ? fields[1] : std::string();
    bool counted = false;
    if (IsSizeLineStale(fields, nowUtc)) {
      lines[i] = CountedLine(path, masks, stamp, LogLines);
      counted = true;
    } else if (size == "-2" && PathExists(path)) {
      lines[i] = CountedLine(path, masks, stamp, LogLines);
      counted = true;
    }
    changed = changed || counted;
    if (CheckAll) {
      // With the line as it was read: a vanished source, or one its user may no longer read.
      const TAccess access = CheckFolderAccess(path);
      if (access == TAccess::NotFound && size != "-2") {
        lines[i] = FormatFolderSizeLine(path, FolderSizeNotFound, 0, stamp);
        changed = true;
      } else if (access == TAccess::Denied && size != "-3") {
        // No stamp: the next pass counts it again, which confirms the code with a stamp.
        lines[i] = FormatFolderSizeLine(path, FolderSizeNotReadable, 0, "");
        changed = true;
      } else if (access == TAccess::Readable && size == "-3" && !counted) {
        lines[i] = CountedLine(path, masks, stamp, LogLines);
        changed = true;
      }
    }
    ++i;
  }
  if (changed) SaveFolderSizeFile(sizesFile, lines);
}

std::string TFolderSizeUpkeep::CountedLine(const std::string& Path, const TExclusionMasks& Masks,
                                           const std::string& Stamp, std::vector<std::string>& LogLines) {
  switch (CheckFolderAccess(Path)) {
    case TAccess::NotFound: return FormatFolderSizeLine(Path, FolderSizeNotFound, 0, Stamp);
    case TAccess::Denied: return FormatFolderSizeLine(Path, FolderSizeNotReadable, 0, Stamp);
    case TAccess::Readable: break;
  }
  int64_t count = 0;
  const int64_t size = ComputeFolderSize(Path, count, Masks);
  LogLines.push_back("Dossier " + Path + " nombre de fichiers actuellement : " + std::to_string(count));
  return FormatFolderSizeLine(Path, size, count, Stamp);
}

int64_t TFolderSizeUpkeep::ComputeFolderSize(const std::string& Folder, int64_t& FileCount,
                                             const TExclusionMasks& Masks) {
  struct stat st {};
  if (::stat(Folder.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) {
    // A file given as a source counts as itself.
    ++FileCount;
    return static_cast<int64_t>(st.st_size);
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  std::vector<std::pair<dev_t, ino_t>> chain{{st.st_dev, st.st_ino}};
  return CountFolder(Folder, FileCount, Masks, chain);
}

int64_t TFolderSizeUpkeep::CountFolder(const std::string& Folder, int64_t& FileCount, const TExclusionMasks& Masks,
                                       std::vector<std::pair<dev_t, ino_t>>& Chain) {
  if (OnFolder) OnFolder(Folder);
  const std::string prefix = Folder.ends_with('/') ? Folder : Folder + "/";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(prefix.c_str()), ::closedir);
  if (!dir) return 0;
  std::vector<std::string> folders;
  int64_t total = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (FStopRequested) throw TStopped();
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix + std::string(name);
    if (MatchesExclusion(path, Masks)) continue;
    // Links are followed, as the backup's scan follows them.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<int64_t>(st.st_size);
      ++FileCount;
    } else if (S_ISDIR(st.st_mode)) {
      // A link back to a folder already on the path would be counted without end.
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(Chain.begin(), Chain.end(), id) == Chain.end()) folders.push_back(path);
    }
  }
  dir.reset();  // one open folder per level at most while descending
  for (const std::string& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Chain.emplace_back(st.st_dev, st.st_ino);
    total += CountFolder(folder, FileCount, Masks, Chain);
    Chain.pop_back();
  }
  return total;
}

TFolderSizeUpkeep::TAccess TFolderSizeUpkeep::CheckFolderAccess(const std::string& Path) {
  // Only an absolute path names a source: a relative one would depend on the service's folder.
  if (Path.empty() || Path.front() != '/') return TAccess::NotFound;
  const auto failure = [] { return errno == ENOENT || errno == ENOTDIR ? TAccess::NotFound : TAccess::Denied; };
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) return failure();
  // Devices, pipes and sockets hold nothing to count, and opening one may act on it.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return TAccess::Readable;
  const int fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure();
  ::close(fd);
  return TAccess::Readable;
}

bool TFolderSizeUpkeep::PathExists(const std::string& Path) {
  if (Path.empty() || Path.front() != '/') return false;
  struct stat st {};
  if (::stat(Path.c_str(), &st) == 0) return true;
  // A path its user cannot reach still exists; the access check tells it apart.
  return errno != ENOENT && errno != ENOTDIR;
}
