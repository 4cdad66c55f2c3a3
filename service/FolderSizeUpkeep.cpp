#include "FolderSizeUpkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_set>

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

// Whether a listed entry is a symbolic link (by its type in the listing, or by its own
// information where the file system gives no type).
bool IsLinkEntry(int DirFd, const dirent& Entry) {
  if (Entry.d_type != DT_UNKNOWN) return Entry.d_type == DT_LNK;
  struct stat st {};
  return ::fstatat(DirFd, Entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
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

void TFolderSizeUpkeep::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(FWakeLock);
    FStopRequested = true;
  }
  FWake.notify_all();
}

void TFolderSizeUpkeep::Stop() {
  if (!FWorker.joinable()) return;
  RequestStop();
  FWorker.join();
  FStopRequested = false;
}

void TFolderSizeUpkeep::CheckStop() const {
  if (FStopRequested) throw TStopped();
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
    CheckStop();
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
  // The counts of this pass for this user are one run: each folder read once, the paths
  // bounded, the sources' own folders left to their own counts.
  TPassCounts pass{sources, nullptr, 0};

  if (!PathExists(sizesFile)) {
    std::vector<std::string> lines;
    for (const std::string& source : sources) {
      CheckStop();
      lines.push_back(CountedLine(source, masks, stamp, pass, LogLines));
    }
    SaveFolderSizeFile(sizesFile, lines);
    LogCountSummary(pass, LogLines);
    return;
  }

  // The file is the user's: its size is bounded by what the selection can account for.
  std::vector<std::string> lines = LoadFolderSizeFile(sizesFile, TNoMarkEncoding::Utf8, FolderSizeFileBound(sources));
  bool changed = false;
  // A line belongs to a source when it begins with the source and ">" (IndexOfPathLine): every
  // text before one of its ">" is a source it may belong to. Looked up, never searched.
  std::unordered_set<std::string> owned;
  for (const std::string& line : lines) {
    CheckStop();
    for (size_t at = line.find('>'); at != std::string::npos; at = line.find('>', at + 1)) owned.insert(line.substr(0, at));
  }
  for (const std::string& source : sources) {
    CheckStop();
    if (owned.insert(source).second) {
      lines.push_back(NotCountedSizeLine(source));
      changed = true;
    }
  }
  owned.clear();
  const std::unordered_set<std::string_view> selected(sources.begin(), sources.end());

  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (std::string& line : lines) {
    CheckStop();
    const std::vector<std::string> fields = SplitFolderSizeLine(line);
    const std::string& path = fields[0];
    // File names compare exactly, as the file system compares them.
    if (selected.count(path) == 0) {
      changed = true;
      continue;
    }
    const std::string& size = fields.size() > 1 ? fields[1] : std::string();
    bool counted = false;
    if (IsSizeLineStale(fields, nowUtc)) {
      line = CountedLine(path, masks, stamp, pass, LogLines);
      counted = true;
    } else if (size == "-2" && PathExists(path)) {
      line = CountedLine(path, masks, stamp, pass, LogLines);
      counted = true;
    }
    changed = changed || counted;
    if (CheckAll) {
      // With the line as it was read: a vanished source, or one its user may no longer read.
      const TAccess access = CheckFolderAccess(path);
      if (access == TAccess::NotFound && size != "-2") {
        line = FormatFolderSizeLine(path, FolderSizeNotFound, 0, stamp);
        changed = true;
      } else if (access == TAccess::Denied && size != "-3") {
        // No stamp: the next pass counts it again, which confirms the code with a stamp.
        line = FormatFolderSizeLine(path, FolderSizeNotReadable, 0, "");
        changed = true;
      } else if (access == TAccess::Readable && size == "-3" && !counted) {
        line = CountedLine(path, masks, stamp, pass, LogLines);
        changed = true;
      }
    }
    kept.push_back(std::move(line));
  }
  if (changed) SaveFolderSizeFile(sizesFile, kept);
  LogCountSummary(pass, LogLines);
}

std::string TFolderSizeUpkeep::CountedLine(const std::string& Path, const TExclusionMasks& Masks,
                                           const std::string& Stamp, TPassCounts& Pass,
                                           std::vector<std::string>& LogLines) {
  switch (CheckFolderAccess(Path)) {
    case TAccess::NotFound: return FormatFolderSizeLine(Path, FolderSizeNotFound, 0, Stamp);
    case TAccess::Denied: return FormatFolderSizeLine(Path, FolderSizeNotReadable, 0, Stamp);
    case TAccess::Readable: break;
  }
  if (!Pass.Run) {
    Pass.Run = std::make_unique<TScanRun>(MaxPathsPerPass);
    for (const std::string& source : Pass.Sources) {
      CheckStop();
      Pass.Run->AddRoot(source);
    }
  }
  int64_t count = 0;
  const int64_t size = ComputeFolderSize(Path, count, Masks, *Pass.Run);
  if (++Pass.Counted <= kMaxCountLogLines)
    LogLines.push_back("Dossier " + Path + " nombre de fichiers actuellement : " + std::to_string(count));
  return FormatFolderSizeLine(Path, size, count, Stamp);
}

void TFolderSizeUpkeep::LogCountSummary(const TPassCounts& Pass, std::vector<std::string>& LogLines) {
  if (Pass.Counted > kMaxCountLogLines)
    LogLines.push_back("... et " + std::to_string(Pass.Counted - kMaxCountLogLines) + " autres dossiers comptés");
  if (Pass.Run && Pass.Run->BoundReached())
    LogLines.push_back("Le comptage a atteint sa limite de " + std::to_string(Pass.Run->MaxPaths()) +
                       " chemins parcourus : les tailles ne sont pas complètes.");
}

int64_t TFolderSizeUpkeep::ComputeFolderSize(const std::string& Folder, int64_t& FileCount,
                                             const TExclusionMasks& Masks, TScanRun& Run) {
  struct stat st {};
  if (::stat(Folder.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) {
    // A file given as a source counts as itself.
    ++FileCount;
    return static_cast<int64_t>(st.st_size);
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  // A folder another count of the pass has read is not read again.
  if (!Run.MarkRead({st.st_dev, st.st_ino})) return 0;
  return CountFolder(Folder, FileCount, Masks, Run);
}

int64_t TFolderSizeUpkeep::CountFolder(const std::string& Folder, int64_t& FileCount, const TExclusionMasks& Masks,
                                       TScanRun& Run) {
  if (OnFolder) OnFolder(Folder);
  if (Run.BoundReached()) return 0;
  const std::string prefix = Folder.ends_with('/') ? Folder : Folder + "/";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(prefix.c_str()), ::closedir);
  if (!dir) return 0;
  std::vector<std::string> folders;
  int64_t total = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    CheckStop();
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!Run.CountPath()) break;
    const std::string path = prefix + std::string(name);
    if (MatchesExclusion(path, Masks)) continue;
    // Links are followed, as the backup's scan follows them.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<int64_t>(st.st_size);
      ++FileCount;
    } else if (S_ISDIR(st.st_mode)) {
      // As the backup's scan: another source's folder left to its own count, a link into a
      // source left to the count of the folder's own path, and each folder counted once however
      // many links lead to it (the folders on the way down among them, so no link leads back up).
      const TFolderId id{st.st_dev, st.st_ino};
      if (Run.IsRoot(id)) continue;
      if (IsLinkEntry(::dirfd(dir.get()), *e) && Run.LeadsIntoRoot(path)) continue;
      if (!Run.MarkRead(id)) continue;
      folders.push_back(path);
    }
  }
  dir.reset();  // one open folder per level at most while descending
  for (const std::string& folder : folders) {
    CheckStop();
    total += CountFolder(folder, FileCount, Masks, Run);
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
