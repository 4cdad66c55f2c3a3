#include "RestoreClient.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <random>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "BeneathFolder.h"
#include "ClientFile.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "DateUtils.h"
#include "FileIdentity.h"
#include "FileStream.h"
#include "LzoPack.h"
#include "MD5.h"
#include "Paths.h"
#include "WinError.h"
#include "WorkerPool.h"
#include "vlkCrypt.h"

namespace {

constexpr const char* kAnalysingPresentText = "Analyse des fichiers présents...";
constexpr const char* kCountingRootsText = "Comptage des fichiers du répertoire de restauration...";
constexpr const char* kCountingRestoredText = "Comptage des fichiers déjà restaurés...";
constexpr const char* kAnalysingFileText = "Analyse du fichier...";
constexpr const char* kRestoringFileText = "Restauration du fichier : ";
constexpr const char* kFinalisingText = "Finalisation de la restauration.";
constexpr const char* kRestoreEndText = "Restauration terminée.";

// A present file, described to the server from the file at its destination only: it is never
// read by a path (its display name is the file's original path, which must never be read in
// its place).
class TRestorePresentFile : public TClientFile {
 public:
  // Describes the regular file open as Fd, of Size bytes, for a version of VersionSize bytes.
  // Only chunks the version can take from it are read: all of them when the sizes are equal
  // (with the whole digest, by which the server may find the file complete), otherwise the
  // first ones up to the version's chunk count (the file is different whatever the rest holds).
  // Each chunk read is reported (Done, Total) to OnChunk, which may raise to end the reading.
  // A read error gives the entry its error code and no chunk.
  void Describe(int Fd, int64_t Size, int64_t VersionSize, TChunkBuffer& Buffer,
                const std::function<void(int64_t, int64_t)>& OnChunk) {
    FChunkList.Clear();
    FFileSize = Size;
    const bool whole = Size == VersionSize;
    const int64_t versionChunks = (VersionSize + kChunkSize - 1) / kChunkSize;
    const int64_t wanted = whole ? Size : std::min(Size, versionChunks * int64_t{kChunkSize});
    if (Buffer.size() < static_cast<size_t>(kChunkSize)) Buffer.resize(static_cast<size_t>(kChunkSize));
    TMD5 all;
    TMD5 chunk;
    uint32_t crc = 0;
    int64_t done = 0;
    while (done < wanted) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(kChunkSize, wanted - done));
      size_t got = 0;
      while (got < want) {
        const ssize_t n = pread(Fd, Buffer.data() + got, want - got, done + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // The digests would describe only part of the file: the entry keeps none.
          FChunkList.Clear();
          FFileSize = 0;
          SetErrorCode(static_cast<int32_t>(WinErrorFromErrnoForPath(errno, VssFileName())));
          SetFileScanned(true);
          return;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == 0) break;  // shorter than it said: described as read
      chunk.Reset();
      chunk.AddBuffer(Buffer.data(), static_cast<uint32_t>(got));
      FChunkList.AddChunk(chunk.Digest());
      if (whole) {
        all.AddBuffer(Buffer.data(), static_cast<uint32_t>(got));
        crc = UpdateCRC32(crc, Buffer.data(), got);
      }
      done += static_cast<int64_t>(got);
      OnChunk(done, wanted);
      if (got < want) break;
    }
    if (whole) {
      FFileSize = done;
      SetScannedDigests(all.Digest(), crc);
    }
    SetFileScanned(true);
  }

 protected:
  std::unique_ptr<TStream> OpenStream(const std::string& Path) override {
    throw EFOpenErrorCode::ForFile(Path, 2);
  }
};

std::string LowerAscii(std::string_view Text) {
  std::string out(Text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The last component of a name, whichever delimiter it uses.
std::string_view LastComponent(std::string_view Name) {
  const size_t at = Name.find_last_of("/\\");
  return at == std::string_view::npos ? Name : Name.substr(at + 1);
}

// A catalogue name as the result lines show it: UTF-8, or the bytes as received when they are
// not text of the code page.
std::string ShownName(const std::string& AnsiName) {
  std::string utf8;
  return TryAnsiToUtf8(AnsiName, utf8) ? utf8 : AnsiName;
}

// Reads Count bytes at Offset; false when the file ends before.
bool ReadAt(int Fd, void* Buffer, size_t Count, int64_t Offset) {
  auto* p = static_cast<char*>(Buffer);
  while (Count > 0) {
    const ssize_t n = pread(Fd, p, Count, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ERestoreFileError("Lecture impossible : " + ErrnoMessage(errno));
    if (n == 0) return false;
    p += n;
    Count -= static_cast<size_t>(n);
    Offset += n;
  }
  return true;
}

void WriteAt(int Fd, const void* Buffer, size_t Count, int64_t Offset) {
  const auto* p = static_cast<const char*>(Buffer);
  while (Count > 0) {
    const ssize_t n = pwrite(Fd, p, Count, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ERestoreFileError("Ecriture impossible : " + ErrnoMessage(n < 0 ? errno : ENOSPC));
    p += n;
    Count -= static_cast<size_t>(n);
    Offset += n;
  }
}

// The rights a run's file work uses, read once per run (the account's groups come from the
// group database, not read again for every chunk).
struct TRunRights {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;
};

// For its life the calling thread reaches files with the run's rights; nothing changes when
// the run has none. Raises ERestoreFileError when the switch cannot be made: the work is then
// not done at all rather than done with the process's rights.
class TFileRights {
 public:
  explicit TFileRights(const TRunRights* Rights) {
    if (!Rights) return;
    try {
      FIdentity.emplace(Rights->Uid, Rights->Gid, Rights->Groups);
    } catch (const std::runtime_error& e) {
      throw ERestoreFileError(std::string(e.what()) + " (compte \"" + Rights->Name + "\")");
    }
  }

 private:
  std::optional<TThreadFileIdentity> FIdentity;
};

// The temporary files of a restore: this prefix, six letters or digits and a byte that no
// UTF-8 text holds. No backed-up file can carry such a name (a backup sends only names that are
// text) and no restored file gets one (a restore makes names of text), so a file so named is
// one a restore made. While in use it is locked (flock), which a killed restore's lock no
// longer is. A file system that takes only UTF-8 names gets the name without that byte: such
// files are never taken for leftovers.
constexpr std::string_view kTempPrefix = ".ulvo-restore-";
constexpr size_t kTempSuffixLength = 6;
constexpr char kTempMark = '\xFF';

bool IsTempName(std::string_view Name) {
  if (Name.size() != kTempPrefix.size() + kTempSuffixLength + 1 || Name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      Name.back() != kTempMark)
    return false;
  for (const char c : Name.substr(kTempPrefix.size(), kTempSuffixLength))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string NewTempName(bool Marked) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name(kTempPrefix);
  for (size_t i = 0; i < kTempSuffixLength; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  if (Marked) name += kTempMark;
  return name;
}

// Whether a name failed only because the file system takes UTF-8 names alone.
bool NameRefusedAsText(int Code) { return Code == EINVAL || Code == EILSEQ; }

// Locks a temporary file just made under Name: a restore that cleans its folder up leaves a
// locked one alone. False when such a clean-up took it between its creation and the lock.
bool HoldTempFile(int Fd, int FolderFd, const std::string& Name) {
  // Where there are no locks, a clean-up cannot prove a file unused and removes none.
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat mine {}, named {};
  return fstat(Fd, &mine) == 0 && fstatat(FolderFd, Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Makes a file under a new temporary name through Make, which gives 0 when it made one under
// the name it is given, else the errno that stopped it (EEXIST: the name is taken). A name the
// file system refuses as text is tried again without the mark, a taken one with other letters,
// 100 times in all. Gives 0 with the name in Name, else the last errno, Name left as it was.
template <typename TMake>
int MakeUnderTempName(std::string& Name, TMake&& Make) {
  bool marked = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = NewTempName(marked);
    const int code = Make(name);
    if (code == 0) {
      Name = std::move(name);
      return 0;
    }
    if (marked && NameRefusedAsText(code))
      marked = false;
    else if (code != EEXIST)
      return code;
  }
  return EEXIST;
}

// Creates a named temporary file in a folder (read-write, never through a link, readable by
// its owner only), locked.
int CreateNamedTemp(int FolderFd, std::string& Name) {
  int fd = -1;
  const int code = MakeUnderTempName(Name, [&](const std::string& Try) {
    fd = openat(FolderFd, Try.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (HoldTempFile(fd, FolderFd, Try)) return 0;
    // A clean-up took it: another name is tried.
    close(fd);
    fd = -1;
    return EEXIST;
  });
  if (code != 0) errno = code;
  return fd;
}

std::string NotAFileText(const std::string& Dest) { return "La destination \"" + Dest + "\" n'est pas un fichier."; }

// Gives the file open as Fd (made with O_TMPFILE) the name Name in a folder; -1 with errno
// when it cannot (EEXIST when the name is taken).
int LinkAnonymousFile(int Fd, int FolderFd, const std::string& Name) {
  // Through /proc the link needs no privilege; the empty-path form is the fallback of a
  // system without /proc mounted.
  const std::string self = "/proc/self/fd/" + std::to_string(Fd);
  if (linkat(AT_FDCWD, self.c_str(), FolderFd, Name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return linkat(Fd, "", FolderFd, Name.c_str(), AT_EMPTY_PATH);
}

// The destination's times from the version's DOS dates. A date of 0 was not stored (the
// backup stores 0 for a date it cannot write) and is left as the system sets it. False when a
// stored date is not valid or the system refuses the times.
bool SetRestoredTimes(int Fd, int32_t LastAccess, int32_t LastWrite) {
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  bool valid = true;
  const int32_t dates[2] = {LastAccess, LastWrite};
  for (int i = 0; i < 2; ++i) {
    if (dates[i] == 0) continue;
    int64_t seconds = 0;
    if (DosDateTimeToUnixTime(dates[i], seconds))
      times[i] = {static_cast<time_t>(seconds), 0};
    else
      valid = false;
  }
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return valid;
  return futimens(Fd, times) == 0 && valid;
}

// A folder of the destination, open for the files written in it.
struct TOpenFolder {
  TUniqueFd Fd;
  bool Swept = false;  // the run's clean-up looked at it
};

// The process's file-creation mask, read without changing it; 0777 (every mode is set
// explicitly) when it cannot be read.
mode_t ReadUmask() {
  FILE* status = fopen("/proc/self/status", "re");
  if (!status) return 0777;
  char line[256];
  mode_t mask = 0777;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "Umask:", 6) == 0) {
      mask = static_cast<mode_t>(strtoul(line + 6, nullptr, 8));
      break;
    }
  fclose(status);
  return mask;
}

// The folders of one run's destinations, shared by its sessions: each reached from its base
// folder without following a link, kept open for the files that follow in it, and, the first
// time the run writes in it, rid of the temporary files an interrupted restore left there.
class TRestoreTargets {
 public:
  // Stopped: whether the run was asked to stop (a clean-up of a large folder ends then).
  TRestoreTargets(uid_t Owner, std::function<bool()> Stopped)
      : FOwner(Owner), FUmask(ReadUmask()), FStopped(std::move(Stopped)) {}

  // The mode a file created with Mode actually gets.
  mode_t CreatedMode(mode_t Mode) const { return Mode & ~FUmask; }

  // The folder Rel (relative, "" for the base itself) below Base. Create makes what is
  // missing (and cleans the folder up); without it a missing folder gives nullptr. A link or
  // a component that is not a folder raises ERestoreFileError naming it. The caller's thread
  // has the run's rights.
  std::shared_ptr<TOpenFolder> Folder(const std::string& Base, const std::string& Rel, bool Create) {
    std::lock_guard lock(FLock);
    const std::string key = Base + '\0' + Rel;
    // Before the run writes, what is missing stays missing: the scan of a new restore folder
    // looks for it once, not once per file.
    if (!Create && (FMissing.count(key) || FMissing.count(Base))) return nullptr;
    std::shared_ptr<TOpenFolder> folder;
    if (const auto found = FCache.find(key); found != FCache.end()) folder = found->second;
    if (!folder) {
      int baseFd = -1;
      if (const auto b = FBases.find(Base); b != FBases.end()) {
        baseFd = b->second.Get();
      } else {
        int code = 0;
        TUniqueFd fd = OpenBaseFolder(Base, Create, code);
        if (!fd.Valid()) {
          if (code == ENOENT && !Create) {
            FMissing.insert(Base);
            return nullptr;
          }
          throw ERestoreFileError("Ouverture du dossier de restauration \"" + Base + "\" impossible : " +
                                  ErrnoMessage(code));
        }
        baseFd = fd.Get();
        FBases.emplace(Base, std::move(fd));
      }
      TBeneathResult result;
      auto opened = std::make_shared<TOpenFolder>();
      opened->Fd = OpenFolderBeneath(baseFd, Rel, Create, result);
      if (!opened->Fd.Valid()) {
        if (result.Failure == TBeneathFailure::Missing && !Create) {
          FMissing.insert(key);
          return nullptr;
        }
        throw ERestoreFileError(result.Message(Base));
      }
      folder = std::move(opened);
      if (FOrder.size() >= kCached) {
        FCache.erase(FOrder.front());
        FOrder.pop_front();
      }
      FCache.emplace(key, folder);
      FOrder.push_back(key);
    }
    if (Create && !FMissing.empty()) {
      FMissing.erase(key);
      FMissing.erase(Base);
    }
    if (Create && !folder->Swept) {
      Sweep(*folder);
      folder->Swept = true;
    }
    return folder;
  }

 private:
  static constexpr size_t kCached = 128;

  // Removes the temporary files a restore left in the folder: plain files of the account the
  // run writes as, named as only a restore names them, and locked by no one (a restore that
  // is still writing holds its lock). Done once per folder and run, before the run writes
  // there, so none of the run's own is ever taken.
  void Sweep(TOpenFolder& Folder) {
    struct stat self {};
    if (fstat(Folder.Fd.Get(), &self) != 0 || !FSwept.emplace(self.st_dev, self.st_ino).second) return;
    const int dir = Folder.Fd.Get();
    const int listFd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* list = fdopendir(listFd);
    if (!list) {
      close(listFd);
      return;
    }
    for (size_t seen = 0; const dirent* entry = readdir(list); ++seen) {
      if (seen % 256 == 0 && FStopped && FStopped()) break;
      if (!IsTempName(entry->d_name)) continue;
      struct stat st {};
      if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != FOwner)
        continue;
      const TUniqueFd file(openat(dir, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      if (!file.Valid() || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != FOwner ||
          flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        continue;
      struct stat named {};
      if (fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino)
        unlinkat(dir, entry->d_name, 0);
    }
    closedir(list);
  }

  const uid_t FOwner;
  const mode_t FUmask;
  const std::function<bool()> FStopped;
  std::mutex FLock;
  std::map<std::string, TUniqueFd> FBases;
  std::map<std::string, std::shared_ptr<TOpenFolder>> FCache;
  std::deque<std::string> FOrder;
  std::set<std::pair<dev_t, ino_t>> FSwept;
  std::set<std::string> FMissing;  // bases and folders found missing (keys as FCache's, or a base)
};

// Where a file goes: its base folder (the restore folder, or the source's root for a restore
// in place; links followed), its folder below it and its name.
struct TDestinationParts {
  std::string Base;
  std::string Rel;
  std::string Name;
};

TDestinationParts SplitDestination(const std::string& Dest, const std::string& Base) {
  TDestinationParts parts;
  std::string base = ExcludeTrailingPathDelimiter(Base);
  if (base.empty() || !PathIsUnder(Dest, base) || Dest.size() <= base.size() + 1) base = "/";
  const std::string rest = base == "/" ? Dest.substr(1) : Dest.substr(base.size() + 1);
  const size_t slash = rest.rfind('/');
  parts.Base = base;
  parts.Rel = slash == std::string::npos ? std::string() : rest.substr(0, slash);
  parts.Name = slash == std::string::npos ? rest : rest.substr(slash + 1);
  return parts;
}

// Where a file of the run stands. A file is started by the session that fetches it, and ends
// completed or failed; one that is never started may still fail (its session gave up).
enum TRunFileState : uint8_t { kFilePending, kFileStarted, kFileCompleted, kFileFailed };

}  // namespace

// One file of a run as the run keeps it from start to end. It is small, since a run may hold
// a million of them: the file's working state (TRestoreFileJob) exists only while the file is
// fetched and written, and a failure's text is kept by the run.
struct TRestoreRunFile {
  const TRestoreFile* File = nullptr;
  int32_t FileIndex = 0;
  // The scan before the start found nothing at the destination (no need to look again
  // before writing: a file that appears meanwhile is still found when the new one is put in
  // place).
  bool AbsentAtScan = false;
  // A TRunFileState; sessions read the states of each other's files.
  mutable uint8_t State = kFilePending;

  TRunFileState Now() const { return static_cast<TRunFileState>(std::atomic_ref(State).load()); }
  void Set(TRunFileState Value) const { std::atomic_ref(State).store(Value); }
};

// What every file of a run is written with.
struct TRunSettings {
  int32_t BackupID = 0;
  std::string DestDir;                // with its final delimiter; empty: in place
  const TRunRights* Rights = nullptr;  // the account the files are written as; none: the process
  TRestoreTargets* Targets = nullptr;
  bool UseTmpFile = true;             // unnamed temporary files where the file system has them
};

// One file of a run while it is fetched and written: what the session thread fetched for it
// and what the writers did with it. The writers' tasks and the file's end meet under Lock; the
// last one to finish ends the file and hands its outcome to the run.
struct TRestoreFileJob {
  TRestoreRun* Run = nullptr;
  const TRunSettings* Settings = nullptr;  // the run's
  const TRestoreRunFile* Entry = nullptr;
  const TRestoreFileVersion* Version = nullptr;
  std::string Dest;      // UTF-8 path
  std::string DestName;  // its last component
  TClientFile* Present = nullptr;
  TDestinationParts Parts;               // base folder, folder below it, name
  std::shared_ptr<TOpenFolder> Folder;   // the destination's folder, open from Prepare to Finish
  int TempFd = -1;
  std::string TempName;  // the temporary file's name in Folder; empty while it has none
  bool DestExisted = false;
  bool ModeSet = false;  // the temporary file was created with Mode exactly
  // The owner of the file the destination held. A root process writing with its own rights
  // gives the new file that owner: over another account's file it makes only what that
  // account could have made.
  uid_t OldUid = 0;
  gid_t OldGid = 0;
  std::string Warning;   // kept content, but something less than the whole version (the times)
  int OldFd = -1;
  int64_t OldSize = 0;
  mode_t Mode = 0644;
  int64_t Position = 0;  // bytes fetched or skipped so far (session thread)

  std::mutex Lock;
  int Outstanding = 0;
  bool AllQueued = false;
  bool Cancelled = false;
  bool Finished = false;
  std::string Error;  // the first failure
  int32_t Chunks = 0;  // chunks fetched (session thread)
  std::mutex HashLock;
  TMD5 Hash;
  int32_t NextHash = 0;
  bool DigestProven = false;  // the file's digest was its only chunk's
  std::map<int32_t, std::string> PendingHash;

  bool HasFailed() {
    std::lock_guard lock(Lock);
    return !Error.empty();
  }
  void Fail(const std::string& Message) {
    std::lock_guard lock(Lock);
    if (Error.empty()) Error = Message.empty() ? "Erreur inconnue." : Message;
  }

  // Opens the destination's folder (made when missing), the temporary file in it and the old
  // file, when there is one; nothing is reached through a link below the base folder.
  void Prepare() {
    const TFileRights rights(Settings->Rights);
    Folder = Settings->Targets->Folder(Parts.Base, Parts.Rel, true);
    const int dir = Folder->Fd.Get();
    if (!Entry->AbsentAtScan) LookAtDestination();
    if (Present && !Present->HasError()) {
      // Without waiting whatever is there now, and kept only when it is still a plain file.
      OldFd = openat(dir, Parts.Name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (OldFd < 0 && errno == ELOOP) throw ERestoreFileError(NotAFileText(Dest));
      if (OldFd < 0) throw ERestoreFileError("Impossible d'ouvrir le fichier \"" + Dest + "\". " + ErrnoMessage(errno));
      struct stat os {};
      if (fstat(OldFd, &os) != 0 || !S_ISREG(os.st_mode)) throw ERestoreFileError(NotAFileText(Dest));
      OldSize = os.st_size;
    }
    // An unnamed file vanishes with the process if the restore is killed; a named one is the
    // fallback of file systems without them.
    // Created with the destination's mode, so that it needs no change when the mask keeps it.
    TempFd = Settings->UseTmpFile ? openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, Mode) : -1;
    if (TempFd >= 0) {
      // Locked as every temporary file of a restore is while in use, should it get a name.
      flock(TempFd, LOCK_EX | LOCK_NB);
    } else {
      // A named file replaces the destination by a rename, which takes whatever is there: the
      // destination is looked at first. It is made readable by its owner only, whatever its
      // final mode, so that a later restore can tell whether it is still in use.
      if (Entry->AbsentAtScan) LookAtDestination();
      TempFd = CreateNamedTemp(dir, TempName);
    }
    ModeSet = TempFd >= 0 && TempName.empty() && Settings->Targets->CreatedMode(Mode) == Mode;
    if (TempFd < 0) throw ERestoreFileError("Impossible de créer le fichier \"" + Dest + "\". " + ErrnoMessage(errno));
  }

  // What is at the destination's name: nothing, or a plain file whose permissions and owner
  // the restored file takes, without a set-user-id, set-group-id or sticky bit (a restore never
  // gives one); anything else fails the file.
  void LookAtDestination() {
    struct stat st {};
    if (fstatat(Folder->Fd.Get(), Parts.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode)) throw ERestoreFileError(NotAFileText(Dest));
    Mode = st.st_mode & 0777;
    OldUid = st.st_uid;
    OldGid = st.st_gid;
    DestExisted = true;
  }

  // The complete temporary file gets its final owner and mode. Where root cannot give it the
  // old file's owner (a network file system that maps root to nobody), it loses its execute
  // bits instead. A mode the file system cannot hold is left as it is.
  void SetOwnerAndMode() {
    if (DestExisted && !Settings->Rights && geteuid() == 0) {
      struct stat st {};
      if (fstat(TempFd, &st) != 0 ||
          ((st.st_uid != OldUid || st.st_gid != OldGid) && fchown(TempFd, OldUid, OldGid) != 0)) {
        Mode &= ~mode_t{0111};
        ModeSet = false;
      }
    }
    if (!ModeSet) fchmod(TempFd, Mode);
  }

  // The complete temporary file takes the destination's name (replacing the old file in one
  // step).
  void PutInPlace() {
    const int dir = Folder->Fd.Get();
    if (TempName.empty()) {
      // A new destination gets the file's name directly; one that exists (or appeared) is
      // replaced through a temporary name, since a link cannot replace a file.
      if (!DestExisted) {
        if (LinkAnonymousFile(TempFd, dir, Parts.Name) == 0) return;
        if (errno != EEXIST)
          throw ERestoreFileError("Impossible de créer le fichier \"" + Dest + "\". " + ErrnoMessage(errno));
        // A file appeared after the scan: it is replaced as one found before would be.
        LookAtDestination();
        ModeSet = false;
        SetOwnerAndMode();
      }
      const int code = MakeUnderTempName(
          TempName, [&](const std::string& Try) { return LinkAnonymousFile(TempFd, dir, Try) == 0 ? 0 : errno; });
      if (code != 0)
        throw ERestoreFileError("Impossible de créer le fichier \"" + Dest + "\". " + ErrnoMessage(code));
    }
    if (renameat(dir, TempName.c_str(), dir, Parts.Name.c_str()) != 0)
      throw ERestoreFileError("Impossible de remplacer le fichier \"" + Dest + "\". " + ErrnoMessage(errno));
    TempName.clear();
  }

  // A chunk the server sent: decrypted, unpacked, checked, written at Offset. Each writer
  // keeps its two buffers from chunk to chunk.
  void WriteChunk(TRestoreGetFileChunkPacketResponse& Answer, const std::string& Key, int64_t Offset) {
    thread_local TMemoryStream packed, plain;
    packed.SetSize(0);
    packed.SetPosition(0);
    plain.SetSize(0);
    plain.SetPosition(0);
    TMemoryStream& payload = Answer.CompressedData();
    payload.SetPosition(0);
    const std::string corrupt =
        "Le chunk reçu est corrompu (" + Answer.Filename() + "/" + std::to_string(Answer.ChunkIndex()) + ").";
    if (!AesDecryptStream(payload, packed, Key, payload.Size())) throw ERestoreFileError(corrupt);
    payload.Clear();  // the encrypted copy is no longer needed
    packed.SetPosition(0);
    UnpackStream(packed, plain);
    if (plain.Size() != Answer.ChunkOriginalSize() || MD5OfString(plain.View()) != Answer.ChunkOriginalMd5())
      throw ERestoreFileError(corrupt);
    WriteAt(TempFd, plain.Memory(), static_cast<size_t>(plain.Size()), Offset);
    if (Answer.ChunkIndex() == 0 && plain.Size() == Version->FFileSize &&
        Answer.ChunkOriginalMd5() == Version->FFileMd5) {
      // The whole file in one chunk whose digest, just checked, is the file's: a second pass
      // over the same bytes would prove nothing more.
      std::lock_guard lock(HashLock);
      if (NextHash == 0) {
        NextHash = 1;
        DigestProven = true;
        return;
      }
    }
    AddToDigest(Answer.ChunkIndex(), plain.View());
  }

  // A chunk the old file holds, copied from it.
  void CopyChunk(int32_t Index, int64_t Offset, int32_t Size) {
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(Size)]);
    if (!ReadAt(OldFd, buffer.get(), static_cast<size_t>(Size), Offset))
      throw ERestoreFileError("Le fichier présent a changé pendant la restauration.");
    WriteAt(TempFd, buffer.get(), static_cast<size_t>(Size), Offset);
    AddToDigest(Index, std::string_view(buffer.get(), static_cast<size_t>(Size)));
  }

  // The whole-file digest, fed in chunk order whatever order the writers finish in: a chunk
  // that comes early waits (copied) until the ones before it are in.
  void AddToDigest(int32_t Index, std::string_view Bytes) {
    std::lock_guard lock(HashLock);
    if (Index != NextHash) {
      PendingHash.emplace(Index, std::string(Bytes));
      return;
    }
    Hash.AddBuffer(Bytes.data(), static_cast<uint32_t>(Bytes.size()));
    ++NextHash;
    for (auto p = PendingHash.find(NextHash); p != PendingHash.end(); p = PendingHash.find(NextHash)) {
      Hash.AddBuffer(p->second.data(), static_cast<uint32_t>(p->second.size()));
      PendingHash.erase(p);
      ++NextHash;
    }
  }

  // Length and whole digest checked, times set, renamed over the destination; on any failure
  // or a cancel the temporary file goes and the destination stays as it was.
  void Finish() {
    std::string error;
    bool cancelled;
    {
      std::lock_guard lock(Lock);
      error = Error;
      cancelled = Cancelled;
    }
    // Without the account's rights nothing is renamed or removed: the temporary file stays
    // rather than being handled with the process's rights.
    std::optional<TFileRights> rights;
    try {
      rights.emplace(Settings->Rights);
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    }
    bool completed = false;
    if (rights && error.empty() && !cancelled) {
      try {
        if (Position != Version->FFileSize)
          throw ERestoreFileError("Le fichier restauré n'a pas la taille de la version sauvegardée (" +
                                  std::to_string(Position) + " octets au lieu de " +
                                  std::to_string(Version->FFileSize) + ").");
        // The temporary file was made empty and its chunks cover [0, Position): it has the
        // version's length already.
        const bool digestMatches = DigestProven ? Chunks == 1 : Hash.Digest() == Version->FFileMd5;
        if (NextHash != Chunks || !PendingHash.empty() || !digestMatches)
          throw ERestoreFileError("Le contenu du fichier restauré ne correspond pas à la version sauvegardée.");
        SetOwnerAndMode();
        // The content is the version's: a time that cannot be set is told, not a reason to
        // throw the file away.
        if (!SetRestoredTimes(TempFd, Version->FFileLastAccessDate, Version->FFileDate))
          Warning = "Définition des dates et heures du fichier \"" + Dest + "\" impossible.";
        PutInPlace();
        completed = true;
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (TempFd >= 0) close(TempFd);
    TempFd = -1;
    if (!TempName.empty() && Folder && rights) unlinkat(Folder->Fd.Get(), TempName.c_str(), 0);
    TempName.clear();
    if (OldFd >= 0) close(OldFd);
    OldFd = -1;
    Folder.reset();
    std::string failure;
    {
      std::lock_guard lock(Lock);
      if (Error.empty() && !error.empty()) Error = error;
      Finished = true;
      failure = Error;
    }
    EndInRun(completed, failure);
  }
  // Hands the file's outcome to the run (defined with the run).
  void EndInRun(bool Done, const std::string& Failure);

  // A writer's task ended; the last one after the last fetch ends the file.
  void TaskDone() {
    bool finish;
    {
      std::lock_guard lock(Lock);
      finish = --Outstanding == 0 && AllQueued && !Finished;
    }
    if (finish) Finish();
  }
  // The session thread fetched the last chunk (or gave up on the file).
  bool EndQueue(bool Cancel) {
    std::lock_guard lock(Lock);
    AllQueued = true;
    Cancelled = Cancelled || Cancel;
    return Outstanding == 0 && !Finished;
  }
};

// What the sessions of one run share: its files, their outcomes, the folders written and the
// writers.
struct TRestoreRun {
  TRestoreRun(TRestoreClient& AMain, TRunSettings ASettings, TWorkerPool* AWriters)
      : Main(AMain), Settings(std::move(ASettings)), Writers(AWriters) {}

  TRestoreClient& Main;  // its stop request stops every session
  const TRunSettings Settings;
  TWorkerPool* const Writers;  // nullptr: chunks are written on the sessions' threads
  std::atomic<int64_t> BytesDone{0};
  std::atomic<int32_t> FilesStarted{0};

  // The run's files in the order they were asked for, found by their numbers through ByIndex
  // (sorted by number); the files present at their destinations, by number.
  std::vector<TRestoreRunFile> Files;
  std::vector<std::pair<int32_t, uint32_t>> ByIndex;
  std::unordered_map<int32_t, TClientFile*> PresentOf;

  // Sorts ByIndex once Files is complete. Before that, the entries the catalogue makes
  // ambiguous leave the run, each handed to Refuse with its reason: entries that share a file
  // number (the server's answer for that number could be either's content) and entries with
  // one destination (one would silently replace the other); none of them is restored. The same
  // entry listed twice is one file, kept at its first place. DestHashes holds a hash of each
  // file's destination, in the order of Files.
  void IndexFiles(const std::vector<size_t>& DestHashes,
                  const std::function<void(const TRestoreRunFile&, const std::string&)>& Refuse) {
    std::vector<uint32_t> order(Files.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<char> drop(Files.size(), 0);
    std::vector<std::pair<uint32_t, std::string>> refused;  // place, reason
    // By number, then entry, then place: a repeat of an entry follows its first place.
    std::sort(order.begin(), order.end(), [this](uint32_t A, uint32_t B) {
      const auto key = [this](uint32_t I) {
        return std::make_tuple(Files[I].FileIndex, reinterpret_cast<uintptr_t>(Files[I].File), I);
      };
      return key(A) < key(B);
    });
    for (size_t g = 0; g < order.size();) {
      size_t end = g + 1;
      bool shared = false;
      for (; end < order.size() && Files[order[end]].FileIndex == Files[order[g]].FileIndex; ++end) {
        if (Files[order[end]].File == Files[order[end - 1]].File)
          drop[order[end]] = 1;
        else
          shared = true;
      }
      if (shared) {
        const std::string reason = "le catalogue du serveur donne le même numéro (" +
                                   std::to_string(Files[order[g]].FileIndex) +
                                   ") à plusieurs fichiers ; aucun n'est restauré.";
        for (size_t k = g; k < end; ++k)
          if (!drop[order[k]]) {
            drop[order[k]] = 1;
            refused.emplace_back(order[k], reason);
          }
      }
      g = end;
    }
    // By destination: equal hashes are compared by the destinations themselves.
    order.clear();
    for (uint32_t i = 0; i < Files.size(); ++i)
      if (!drop[i]) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&DestHashes](uint32_t A, uint32_t B) { return std::tie(DestHashes[A], A) < std::tie(DestHashes[B], B); });
    for (size_t g = 0; g < order.size();) {
      size_t end = g + 1;
      while (end < order.size() && DestHashes[order[end]] == DestHashes[order[g]]) ++end;
      if (end - g > 1) {
        std::vector<std::pair<std::string, uint32_t>> same;
        for (size_t k = g; k < end; ++k) same.emplace_back(Destination(Files[order[k]]), order[k]);
        std::sort(same.begin(), same.end());
        for (size_t k = 0; k < same.size(); ++k)
          if ((k > 0 && same[k].first == same[k - 1].first) || (k + 1 < same.size() && same[k].first == same[k + 1].first)) {
            drop[same[k].second] = 1;
            refused.emplace_back(same[k].second, "le catalogue du serveur contient plusieurs fichiers de ce nom ; "
                                                 "aucun n'est restauré.");
          }
      }
      g = end;
    }
    std::sort(refused.begin(), refused.end());
    for (const auto& [place, reason] : refused) Refuse(Files[place], reason);
    size_t kept = 0;
    for (size_t i = 0; i < Files.size(); ++i)
      if (!drop[i]) Files[kept++] = Files[i];
    Files.resize(kept);
    ByIndex.clear();
    ByIndex.reserve(Files.size());
    for (uint32_t i = 0; i < Files.size(); ++i) ByIndex.emplace_back(Files[i].FileIndex, i);
    std::sort(ByIndex.begin(), ByIndex.end());
  }
  const TRestoreRunFile& File(int32_t Index) const {
    const auto at = std::lower_bound(ByIndex.begin(), ByIndex.end(), std::make_pair(Index, uint32_t{0}));
    if (at == ByIndex.end() || at->first != Index) throw std::out_of_range("fichier hors de la restauration");
    return Files[at->second];
  }
  TClientFile* Present(int32_t Index) const {
    const auto found = PresentOf.find(Index);
    return found == PresentOf.end() ? nullptr : found->second;
  }
  // A file's destination (UTF-8); its name was checked when the run began.
  std::string Destination(const TRestoreRunFile& Entry) const {
    try {
      return RestoreDestinationPath(Settings.DestDir, Entry.File->FileName());
    } catch (const EUnsafeRestoreName&) {
      return Entry.File->FileName();
    }
  }
  // The parts of a file's destination Dest: below the restore folder, or for a restore in
  // place below the root of the file's source.
  TDestinationParts Parts(const TRestoreRunFile& Entry, const std::string& Dest) const {
    if (!Settings.DestDir.empty()) return SplitDestination(Dest, Settings.DestDir);
    std::string root;
    if (!TryAnsiToUtf8(Entry.File->RootPath(), root)) root.clear();
    return SplitDestination(Dest, root);
  }

  // The working state of a file about to be fetched.
  std::shared_ptr<TRestoreFileJob> NewJob(const TRestoreRunFile& Entry) {
    auto job = std::make_shared<TRestoreFileJob>();
    job->Run = this;
    job->Settings = &Settings;
    job->Entry = &Entry;
    job->Version = Entry.File->VersionInBackup(Settings.BackupID);
    job->Dest = Destination(Entry);
    job->DestName = std::string(LastComponent(job->Dest));
    job->Present = Present(Entry.FileIndex);
    job->Parts = Parts(Entry, job->Dest);
    return job;
  }

  // The outcomes: a file that ends completed or failed, with its failure's text and the
  // warning of a completed file, kept by number.
  std::mutex ResultLock;
  std::unordered_map<int32_t, std::string> Failures;
  std::unordered_map<int32_t, std::string> Warnings;

  void FileEnded(const TRestoreRunFile& Entry, bool Completed, const std::string& Failure,
                 const std::string& Warning) {
    std::lock_guard lock(ResultLock);
    if (Completed) {
      if (!Warning.empty()) Warnings.emplace(Entry.FileIndex, Warning);
      Entry.Set(kFileCompleted);
    } else if (!Failure.empty()) {
      Failures.emplace(Entry.FileIndex, Failure);
      Entry.Set(kFileFailed);
    }
  }
  // A file that was never started fails (the session that had it gave up).
  void Fail(int32_t Index, const std::string& Message) {
    const TRestoreRunFile& entry = File(Index);
    if (entry.Now() == kFilePending) FileEnded(entry, false, Message.empty() ? "Erreur inconnue." : Message, "");
  }

  // Files another session could not fetch (it could not open, or could not resume), handed
  // back to the main session; helper sessions still running.
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<int32_t> Returned;
  int HelpersRunning = 0;
  std::mutex OpenLock;  // one session at a time receives a catalogue it does not keep

  void GiveBack(const std::deque<int32_t>& Indexes) {
    std::lock_guard lock(Lock);
    for (const int32_t index : Indexes)
      if (File(index).Now() == kFilePending) Returned.push_back(index);
    Changed.notify_all();
  }
  void HelperEnded() {
    std::lock_guard lock(Lock);
    --HelpersRunning;
    Changed.notify_all();
  }
  // The main session's wait for more work: false when every helper has ended with nothing
  // handed back, or when the run is stopped.
  bool TakeReturned(std::deque<int32_t>& Queue) {
    std::unique_lock lock(Lock);
    while (Returned.empty() && HelpersRunning > 0 && !Main.ProcessStopped())
      Changed.wait_for(lock, std::chrono::milliseconds(50));
    if (Returned.empty()) return false;
    Queue.insert(Queue.end(), Returned.begin(), Returned.end());
    Returned.clear();
    return true;
  }
};

void TRestoreFileJob::EndInRun(bool Done, const std::string& Failure) {
  Run->FileEnded(*Entry, Done, Failure, Warning);
}

void TuneHeapForRestores() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 2);
}

TRestoreClient::TRestoreClient() { SetOnNotification(NotificationHandler()); }

TRestoreClient::~TRestoreClient() {
  try {
    TerminateRestore();
  } catch (...) {
  }
}

void TRestoreClient::LogRestore(const std::string& Text) {
  if (FCheminLog.empty()) return;
  try {
    WriteDailyLog(FCheminLog, LogTypeRestore, Text);
  } catch (...) {
  }
}

std::unique_ptr<TRestoreInitPacketResponse> TRestoreClient::OpenRestoreSession(bool KeepCatalogue) {
  ConnectSession("");
  try {
    FTerminateRestoreSent = false;
    TRestoreInitPacket init;
    init.SetdKeyHash(HashText(FdKey, htSHA512, false));
    init.SetClientVersion("");
    std::unique_ptr<TAbstractPacketResponse> answer = KeepCatalogue ? SendPacket(init) : SendPacketForStatus(init);
    auto* catalogue = dynamic_cast<TRestoreInitPacketResponse*>(answer.get());
    if (!catalogue) throw EClientException("Réponse inattendue du serveur : " + std::string(answer->ClassName()));
    answer.release();
    std::unique_ptr<TRestoreInitPacketResponse> result(catalogue);
    FRestoreSessionStarted = true;
    if (!KeepCatalogue) return nullptr;
    CompleteRestoreFileNames(result->Files(), result->Dirs());
    return result;
  } catch (const std::exception& e) {
    Disconnect();
    LogRestore(std::string("Exception :") + e.what());
    throw;
  }
}

void TRestoreClient::OpenDiscardingCatalogue(TRestoreRun& Run) {
  // Every session receives the catalogue when it opens. Only the main session's is read; the
  // others take theirs one at a time, so that a run holds no more than one catalogue's bytes
  // beside the main one's entries, whatever the number of sessions.
  std::lock_guard opening(Run.OpenLock);
  OpenRestoreSession(false);
}

void TRestoreClient::InitRestore(const std::string& dKey) {
  FdKey = dKey;
  FRestoreInitPacketResponse.reset();
  FRestoreInitPacketResponse = OpenRestoreSession(true);
}

void TRestoreClient::TerminateRestore() {
  if (!Connected() || !FRestoreSessionStarted || FTerminateRestoreSent) return;
  TRestoreTerminatePacket packet;
  std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(packet);
  FTerminateRestoreSent = true;
  if (!dynamic_cast<TRestoreTerminatePacketResponse*>(answer.get()))
    throw EClientException("Réponse inattendue du serveur : " + std::string(answer->ClassName()));
}

void TRestoreClient::ResetRestoreConnection() {
  try {
    TerminateRestore();
  } catch (...) {
    // The session ends here whatever the server answered.
  }
  if (Connected()) Disconnect();
  ResetSession();
  FTerminateRestoreSent = false;
  FRestoreSessionStarted = false;
}

void TRestoreClient::CancelSession() {
  SendCancel();
  ResetSession();
  FTerminateRestoreSent = true;
}

void TRestoreClient::DirScanProgress(TvlkUtf8DirScan&, const std::string& utf8File) {
  CheckSessionKeepAlive();
  DoProgress(0, 0, 0, 0, "", utf8File, kCountingRestoredText, true);
}

void TRestoreClient::Report(const std::string& CurrentFile, const std::string& Info, bool Last) {
  DoProgress(FProgressInfo.TotalFileCount, FProgressInfo.TotalFileIndex, FProgressInfo.TotalFilesSize,
             FProgressInfo.TotalFilesSizeDone, "", CurrentFile, Info, true,
             Last ? TProgressDelivery::Always : TProgressDelivery::Throttled);
}

std::vector<int32_t> TRestoreClient::SendStart(const TRestoreRun& Run, const std::vector<int32_t>& Indexes) {
  TRestoreStartPacket start;
  start.SetBackupID(Run.Settings.BackupID);
  start.RestoreFileIndexList() = Indexes;
  // The session is told of the present files it restores, no others.
  if (!Run.PresentOf.empty())
    for (const int32_t index : Indexes)
      if (TClientFile* present = Run.Present(index)) start.PresentFileList().Add(*present);
  std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(start);
  auto* typed = dynamic_cast<TRestoreStartPacketResponse*>(answer.get());
  if (!typed) throw EClientException("Réponse inattendue du serveur : " + std::string(answer->ClassName()));
  // Every file the server lists must be one asked for, and once. Sorted numbers and a mark
  // each: a million files cost a few megabytes here, not a tree node each.
  std::vector<int32_t> asked(Indexes);
  std::sort(asked.begin(), asked.end());
  std::vector<bool> seen(asked.size());
  for (const int32_t index : typed->FilesChangedIndexList()) {
    const auto at = std::lower_bound(asked.begin(), asked.end(), index);
    if (at == asked.end() || *at != index) throw EClientException(kRestoreUnrequestedFileText);
    const auto slot = static_cast<size_t>(at - asked.begin());
    if (seen[slot]) throw EClientException(kRestoreUnrequestedFileText);
    seen[slot] = true;
  }
  return std::move(typed->FilesChangedIndexList());
}

bool TRestoreClient::FetchFile(const TRestoreRunFile& Entry, TRestoreRun& Run, bool& SessionBroken) {
  Entry.Set(kFileStarted);
  Run.FilesStarted.fetch_add(1);
  // The writers' tasks share the file's working state; the last one to end frees it.
  std::shared_ptr<TRestoreFileJob> held;
  try {
    held = Run.NewJob(Entry);
  } catch (const std::exception& e) {
    Run.FileEnded(Entry, false, e.what(), "");
    return true;
  }
  TRestoreFileJob& Job = *held;
  try {
    Job.Prepare();
  } catch (const std::exception& e) {
    Job.Fail(e.what());
  }
  TRestoreGetFileChunkPacket query;
  query.SetFileIndex(Job.Entry->FileIndex);
  query.SetClientFile(Job.Present);
  const int64_t size = Job.Version->FFileSize;
  const int32_t lastChunk = size == 0 ? -1 : static_cast<int32_t>((size - 1) / kChunkSize);
  bool cancelled = false;

  std::deque<std::future<void>>& running = FAhead;
  auto submit = [&](std::function<void()> Task) {
    {
      std::lock_guard lock(Job.Lock);
      ++Job.Outstanding;
    }
    auto run = [job = held, Task = std::move(Task)] {
      try {
        const TFileRights rights(job->Settings->Rights);
        Task();
      } catch (const std::exception& e) {
        job->Fail(e.what());
      } catch (...) {
        job->Fail("");
      }
      job->TaskDone();
    };
    if (!Run.Writers) {
      run();
      return;
    }
    while (static_cast<int>(running.size()) >= std::max(1, ChunksAhead)) {
      running.front().wait();
      running.pop_front();
    }
    running.push_back(Run.Writers->Run(run));
  };

  for (int32_t k = 0; size > 0 && !Job.HasFailed(); ++k) {
    if (ProcessStopped() || Run.Main.ProcessStopped()) {
      cancelled = true;
      break;
    }
    if (k > lastChunk) {
      Job.Fail("Le serveur envoie plus de blocs que le fichier n'en compte.");
      break;
    }
    query.SetChunkIndex(k);
    std::unique_ptr<TAbstractPacketResponse> raw;
    try {
      raw = SendPacket(query);
    } catch (const EStopProcessException&) {
      cancelled = true;
      break;
    } catch (const EServerException& e) {
      Job.Fail(e.what());
      break;
    } catch (const std::exception& e) {
      // An answer that could not be read leaves the session's key out of step, and a
      // connection that could not be resumed is gone: the run opens a new session.
      Job.Fail(e.what());
      SessionBroken = true;
      break;
    }
    auto* typed = dynamic_cast<TRestoreGetFileChunkPacketResponse*>(raw.get());
    if (!typed) {
      Job.Fail("Réponse inattendue du serveur : " + std::string(raw->ClassName()));
      break;
    }
    raw.release();
    std::shared_ptr<TRestoreGetFileChunkPacketResponse> answer(typed);
    // The answer's name is read by the rule the catalogue's names and the destination are
    // read by: text of the code page the backup sent its names in, never guessed from the
    // bytes (a Windows-1252 name may also be valid UTF-8).
    std::string replyName;
    const bool replyText = TryAnsiToUtf8(answer->Filename(), replyName);
    if (!replyText || LowerAscii(LastComponent(replyName)) != LowerAscii(Job.DestName)) {
      Job.Fail(replyText ? kRestoreNameMismatchUtf8Text : kRestoreNameMismatchAnsiText);
      break;
    }
    if (answer->ChunkIndex() != k) {
      Job.Fail("Le serveur a envoyé le bloc " + std::to_string(answer->ChunkIndex()) + " au lieu du bloc " +
               std::to_string(k) + ".");
      break;
    }
    const int32_t chunkSize = answer->ChunkOriginalSize();
    if (chunkSize < 0 || chunkSize > kChunkSize || Job.Position + chunkSize > size ||
        (answer->HasNextChunk() && chunkSize != kChunkSize)) {
      Job.Fail("Le chunk reçu est corrompu (" + answer->Filename() + "/" + std::to_string(k) + ").");
      break;
    }
    const int64_t offset = Job.Position;
    if (answer->PresentChunkOK()) {
      // Only a chunk the old file holds whole can be taken from it.
      if (Job.OldFd < 0 || offset + chunkSize > Job.OldSize) {
        Job.Fail("Le serveur indique un bloc présent que le fichier local ne contient pas (" + answer->Filename() +
                 "/" + std::to_string(k) + ").");
        break;
      }
      submit([&Job, k, offset, chunkSize] { Job.CopyChunk(k, offset, chunkSize); });
    } else {
      submit([&Job, answer, offset, this] { Job.WriteChunk(*answer, FdKey, offset); });
    }
    Job.Position += chunkSize;
    ++Job.Chunks;
    Run.BytesDone.fetch_add(chunkSize);
    if (this == &Run.Main) Run.Main.ReportRun(Run, Job.Dest, kRestoringFileText + Job.DestName);
    if (!answer->HasNextChunk()) break;
  }
  // The file's last tasks may still run while the next file is fetched; the last one ends it.
  if (Job.EndQueue(cancelled)) Job.Finish();
  return !cancelled;
}

std::string TRestoreClient::RestoreBackup(int32_t BackupID, TRestoreFileList& FileList, const std::string& DestDir,
                                          ThreadNV* Thread) {
  FRestoring = true;
  SafeThread = Thread;
  FProgressInfo = {};
  FProgressInfo.TotalFileCount = FileList.Count();
  FLastOutcome = TRestoreOutcome::Completed;
  FCompletedFileCount = 0;
  FIncompleteFiles.clear();
  const std::string destDir = DestDir.empty() || DestDir.back() == '/' ? DestDir : DestDir + "/";

  struct TEnd {
    TRestoreClient& C;
    ~TEnd() {
      for (auto& f : C.FAhead) f.wait();
      C.FAhead.clear();
      C.FPool.reset();
      C.FRestoring = false;
      C.SafeThread = nullptr;
    }
  } end{*this};

  // Only root switches; the groups are read once for the whole run.
  std::optional<TRunRights> rightsHeld;
  if (FActAsUser && geteuid() == 0)
    rightsHeld = TRunRights{FActAsUser->Name, FActAsUser->Uid, FActAsUser->Gid,
                            AccountGroups(FActAsUser->Name.c_str(), FActAsUser->Gid)};
  const TRunRights* rights = rightsHeld ? &*rightsHeld : nullptr;

  int threads = WriterThreads;
  if (threads < 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 4);
  if (threads > 0) FPool = std::make_unique<TWorkerPool>(threads);

  DoProgress(0, 0, 0, 0, "", "", "TITLE:Restauration en cours...", true);
  DoProgress(0, 0, 0, 0, "", "", kAnalysingPresentText, true);

  // Roots of the count phase: the restore folder, or the sources' roots for a restore in place.
  std::vector<std::string> roots;
  if (!destDir.empty()) {
    roots.push_back(destDir);
  } else {
    std::set<std::string> distinct;
    for (int i = 0; i < FileList.Count(); ++i) {
      std::string root;
      if (TryAnsiToUtf8(FileList.GetItem(i).RootPath(), root)) distinct.insert(root);
    }
    roots.assign(distinct.begin(), distinct.end());
  }
  for (size_t i = 0; i < roots.size(); ++i)
    DoProgress(0, 0, static_cast<int64_t>(roots.size()), static_cast<int64_t>(i), "", roots[i], kCountingRootsText, true);

  // Present files and the files to ask for.
  std::vector<std::string> errorLines;
  auto addError = [&](const std::string& Dest, const std::string& Message) {
    errorLines.push_back("Erreur pendant la restauration du fichier \"" + std::string(LastComponent(Dest)) +
                         "\": " + Message);
    FIncompleteFiles.push_back(Dest);
  };
  TClientFileList present;
  TRestoreTargets targets(rights ? rights->Uid : geteuid(), [this] { return ProcessStopped(); });
  TRestoreRun run(*this, TRunSettings{BackupID, destDir, rights, &targets, UseTmpFile}, FPool.get());
  // The writers never outlive the run's files, whatever ends the run.
  struct TDrain {
    TRestoreClient& C;
    ~TDrain() {
      for (auto& f : C.FAhead) f.wait();
      C.FAhead.clear();
    }
  } drain{*this};

  // The files asked for: those of the backup whose destination is sound, each once, and none
  // that the catalogue makes ambiguous.
  run.Files.reserve(static_cast<size_t>(FileList.Count()));
  std::vector<size_t> destHashes;
  destHashes.reserve(static_cast<size_t>(FileList.Count()));
  for (int i = 0; i < FileList.Count(); ++i) {
    const TRestoreFile& file = FileList.GetItem(i);
    if (!file.VersionInBackup(BackupID)) {
      addError(ShownName(file.FileName()), "ce fichier ne fait pas partie de la sauvegarde choisie.");
      continue;
    }
    const std::string name = file.FileName();
    try {
      destHashes.push_back(std::hash<std::string>{}(RestoreDestinationPath(destDir, name)));
    } catch (const EUnsafeRestoreName& e) {
      addError(ShownName(name), e.what());
      continue;
    }
    TRestoreRunFile entry;
    entry.File = &file;
    entry.FileIndex = file.FFileIndex;
    run.Files.push_back(entry);
  }
  run.IndexFiles(destHashes, [&](const TRestoreRunFile& Entry, const std::string& Reason) {
    addError(run.Destination(Entry), Reason);
  });
  std::vector<size_t>().swap(destHashes);
  for (const TRestoreRunFile& entry : run.Files)
    FProgressInfo.TotalFilesSize += entry.File->VersionInBackup(BackupID)->FFileSize;

  // The files already at their destinations, described to the server by their chunks. The
  // file at a destination is read with the account's rights, and reached as it will be
  // written: a link on the way fails the file here. Whatever an account put there, it is
  // opened without waiting (a FIFO swapped in does not hold the run), taken only when the open
  // file is a plain file, and read no further than the version's chunks; a stop ends the
  // reading at the next chunk.
  std::vector<int32_t> indexes;
  indexes.reserve(run.Files.size());
  TChunkBuffer buffer;
  bool stoppedBefore = false;
  for (TRestoreRunFile& entry : run.Files) {
    if (ProcessStopped()) {
      stoppedBefore = true;
      break;
    }
    const std::string dest = run.Destination(entry);
    try {
      const TFileRights asAccount(rights);
      const TDestinationParts parts = run.Parts(entry, dest);
      const std::shared_ptr<TOpenFolder> folder = targets.Folder(parts.Base, parts.Rel, false);
      TUniqueFd fd;
      if (folder)
        fd.Reset(openat(folder->Fd.Get(), parts.Name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      const int code = fd.Valid() ? 0 : errno;
      if (!folder || code == ENOENT) {
        entry.AbsentAtScan = true;
      } else {
        struct stat st {};
        if (code == ELOOP || (fd.Valid() && (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))))
          throw ERestoreFileError(NotAFileText(dest));
        const std::string nameUtf8 = ShownName(entry.File->FileName());
        auto scanned = std::make_unique<TRestorePresentFile>();
        scanned->SetFileName(nameUtf8);
        scanned->SetVssFileName(dest);
        scanned->SetFileDateChanged(true);
        TRestorePresentFile* held = static_cast<TRestorePresentFile*>(present.Add(std::move(scanned)));
        run.PresentOf.emplace(entry.FileIndex, held);
        if (!fd.Valid()) {
          // There but not readable: described by its open error, it is replaced whole.
          held->SetErrorCode(static_cast<int32_t>(WinErrorFromErrnoForPath(code, dest)));
          held->SetFileScanned(true);
        } else {
          held->Describe(fd.Get(), st.st_size, entry.File->VersionInBackup(BackupID)->FFileSize, buffer,
                         [this, &nameUtf8](int64_t Done, int64_t Total) {
                           if (ProcessStopped()) throw EStopProcessException(kRestoreCancelledText);
                           DoProgress(0, 0, Total, Done, "", nameUtf8, kAnalysingFileText, true);
                         });
        }
      }
    } catch (const EStopProcessException&) {
      stoppedBefore = true;
      break;
    } catch (const std::exception& e) {
      addError(dest, e.what());
      entry.Set(kFileFailed);
      continue;
    }
    indexes.push_back(entry.FileIndex);
  }

  std::vector<int32_t> changed;
  if (!stoppedBefore) try {
      changed = SendStart(run, indexes);
    } catch (const EStopProcessException&) {
      stoppedBefore = true;
    }
  std::vector<int32_t>().swap(indexes);
  if (stoppedBefore) {
    // Stopped before anything was fetched: a cancelled run, whose session ends without a
    // terminate (nothing is sent after a stop).
    FLastOutcome = TRestoreOutcome::Cancelled;
    Report("", kFinalisingText, true);
    ResetRestoreConnection();
    std::string result = kRestoreCancelledText;
    for (const std::string& line : errorLines) result += "\r\n" + line;
    LogRestore(result);
    Report("", kRestoreCancelledText, true);
    return result;
  }

  // Transfer. The files the server listed are shared out among a few sessions (the server
  // serves the sessions of one support side by side), each fetching its files in the
  // server's order; the writers are common to all of them.
  std::vector<std::vector<int32_t>> groups = ShareOut(changed, run);
  std::vector<std::unique_ptr<TRestoreClient>> helpers;
  std::vector<std::thread> laneThreads;
  std::vector<char> laneCancelled(groups.size(), 0);
  for (size_t g = 1; g < groups.size(); ++g) helpers.push_back(NewHelperSession());
  run.HelpersRunning = static_cast<int>(helpers.size());
  for (size_t g = 1; g < groups.size(); ++g) {
    TRestoreClient* helper = helpers[g - 1].get();
    laneThreads.emplace_back([helper, &run, &groups, &laneCancelled, g] {
      laneCancelled[g] = helper->RunHelperLane(run, groups[g]) ? 0 : 1;
      run.HelperEnded();
    });
  }
  // A stop of this client reaches every session at once, also one that waits for an answer.
  bool lanesEnded = false;
  std::mutex watchLock;
  std::condition_variable watchChanged;
  std::thread stopWatch;
  if (!helpers.empty())
    stopWatch = std::thread([&] {
      std::unique_lock lock(watchLock);
      while (!watchChanged.wait_for(lock, std::chrono::milliseconds(20), [&] { return lanesEnded; }))
        if (ProcessStopped()) {
          for (auto& helper : helpers) helper->StopProcess();
          run.Changed.notify_all();
          break;
        }
    });
  bool cancelled = !RunLane(run, std::deque<int32_t>(groups[0].begin(), groups[0].end()));
  for (std::thread& t : laneThreads) t.join();
  if (stopWatch.joinable()) {
    {
      std::lock_guard lock(watchLock);
      lanesEnded = true;
    }
    watchChanged.notify_all();
    stopWatch.join();
  }
  for (const char c : laneCancelled) cancelled = cancelled || c != 0;
  helpers.clear();
  groups.clear();

  // Every file started has ended once the writers are done.
  for (auto& f : FAhead) f.wait();
  FAhead.clear();
  FPool.reset();
  FProgressInfo.TotalFilesSizeDone = run.BytesDone.load();
  FProgressInfo.TotalFileIndex = run.FilesStarted.load();

  std::vector<std::string> warningLines;
  std::vector<std::string> notRestored;
  for (const int32_t index : changed) {
    const TRestoreRunFile& entry = run.File(index);
    const TRunFileState state = entry.Now();
    if (state == kFileCompleted) {
      ++FCompletedFileCount;
      if (const auto w = run.Warnings.find(index); w != run.Warnings.end())
        warningLines.push_back("Avertissement pour le fichier \"" + std::string(LastComponent(run.Destination(entry))) +
                               "\": " + w->second);
    } else if (const auto f = run.Failures.find(index); f != run.Failures.end()) {
      addError(run.Destination(entry), f->second);
    } else {
      const std::string dest = run.Destination(entry);
      FIncompleteFiles.push_back(dest);
      if (!cancelled)
        addError(dest, "le fichier n'a pas été transmis.");
      else
        notRestored.push_back(std::string(LastComponent(dest)));
    }
  }

  // A run that did not put every file in place ends its counters on what it did: the bytes of
  // the files now in place (restored, or left out by the server as identical), not those
  // fetched for files that then failed or were stopped.
  if (cancelled || !errorLines.empty()) {
    std::vector<char> fetched(run.Files.size(), 0);
    for (const int32_t index : changed) fetched[static_cast<size_t>(&run.File(index) - run.Files.data())] = 1;
    int64_t inPlace = 0;
    for (size_t i = 0; i < run.Files.size(); ++i) {
      const TRunFileState state = run.Files[i].Now();
      if (state == kFileCompleted || (state == kFilePending && !fetched[i]))
        inPlace += run.Files[i].File->VersionInBackup(BackupID)->FFileSize;
    }
    FProgressInfo.TotalFilesSizeDone = inPlace;
  }
  Report("", kFinalisingText, true);
  if (cancelled) {
    if (!FTerminateRestoreSent) CancelSession();
    ResetRestoreConnection();
  } else if (!ProcessStopped()) {
    TerminateRestore();
  }

  std::string result;
  if (cancelled) {
    FLastOutcome = TRestoreOutcome::Cancelled;
    result = kRestoreCancelledText;
    for (const std::string& line : errorLines) result += "\r\n" + line;
    for (const std::string& name : notRestored) result += "\r\nFichier non restauré : \"" + name + "\"";
  } else if (errorLines.empty()) {
    result = kRestoreNoErrorText;
  } else {
    FLastOutcome = TRestoreOutcome::Failed;
    result = kRestoreErrorsText;
    for (const std::string& line : errorLines) result += "\r\n" + line;
  }
  for (const std::string& line : warningLines) result += "\r\n" + line;
  if (FLastOutcome != TRestoreOutcome::Completed || !warningLines.empty()) LogRestore(result);
  Report("", FLastOutcome == TRestoreOutcome::Completed ? kRestoreEndText
             : FLastOutcome == TRestoreOutcome::Failed  ? kRestoreFailedText
                                                         : kRestoreCancelledText,
         true);
  return result;
}

std::vector<std::vector<int32_t>> TRestoreClient::ShareOut(
    const std::vector<int32_t>& Changed, const TRestoreRun& Run) const {
  // Each lane needs enough work to pay for its session's opening (a catalogue and a start).
  int64_t total = 0;
  auto sizeOf = [&Run](int32_t Index) {
    const TRestoreFileVersion* version = Run.File(Index).File->VersionInBackup(Run.Settings.BackupID);
    return version ? version->FFileSize : 0;
  };
  for (const int32_t index : Changed) total += sizeOf(index);
  int lanes = TransferSessions >= 0
                  ? std::max(1, TransferSessions)
                  : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 8);
  if (MinFilesPerSession > 0)
    lanes = static_cast<int>(std::min<int64_t>(lanes, std::max<int64_t>(1, static_cast<int64_t>(Changed.size()) / MinFilesPerSession)));
  if (MinBytesPerSession > 0) lanes = static_cast<int>(std::min<int64_t>(lanes, std::max<int64_t>(1, total / MinBytesPerSession)));
  std::vector<std::vector<int32_t>> groups(static_cast<size_t>(lanes));
  // Every file goes to the lane with the fewest round trips so far (one per chunk, at least
  // one per file), in the server's order.
  std::vector<int64_t> load(groups.size(), 0);
  for (const int32_t index : Changed) {
    const size_t lane = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    groups[lane].push_back(index);
    load[lane] += std::max<int64_t>(1, (sizeOf(index) + kChunkSize - 1) / kChunkSize) + 1;
  }
  return groups;
}

std::unique_ptr<TRestoreClient> TRestoreClient::NewHelperSession() const {
  auto helper = std::make_unique<TRestoreClient>();
  helper->FServerHostName = FServerHostName;
  helper->FServerPort = FServerPort;
  helper->FUsername = FUsername;
  helper->FPassword = FPassword;
  helper->FcKey = FcKey;
  helper->FSupportID = FSupportID;
  helper->FClientCertFile = FClientCertFile;
  helper->FClientCertPass = FClientCertPass;
  helper->FCertificateReader = FCertificateReader;
  helper->FProxyServer = FProxyServer;
  helper->FProxyPort = FProxyPort;
  helper->FProxyUser = FProxyUser;
  helper->FProxyPass = FProxyPass;
  helper->ConnectTimeout = ConnectTimeout;
  helper->HandshakeTimeout = HandshakeTimeout;
  helper->SendTimeout = SendTimeout;
  helper->ReceiveTimeout = ReceiveTimeout;
  helper->ReconnectAttempts = ReconnectAttempts;
  helper->ReconnectPauseSteps = ReconnectPauseSteps;
  helper->ReconnectPauseStepMs = ReconnectPauseStepMs;
  helper->KeepAliveInterval = KeepAliveInterval;
  helper->ChunksAhead = ChunksAhead;
  helper->SessionReopenLimit = SessionReopenLimit;
  helper->FdKey = FdKey;
  helper->FCheminLog = FCheminLog;
  return helper;
}

bool TRestoreClient::RunHelperLane(TRestoreRun& Run, const std::vector<int32_t>& Group) {
  bool completed = true;
  try {
    OpenDiscardingCatalogue(Run);
    const std::vector<int32_t> mine = SendStart(Run, Group);
    completed = RunLane(Run, std::deque<int32_t>(mine.begin(), mine.end()));
    if (completed) TerminateRestore();
  } catch (const EStopProcessException&) {
    completed = false;
  } catch (const std::exception&) {
    // The session could not be opened (a server or a firewall may take one connection per
    // client): its files go back to the main session.
    Run.GiveBack(std::deque<int32_t>(Group.begin(), Group.end()));
  }
  if (!completed && !FTerminateRestoreSent) CancelSession();
  for (auto& f : FAhead) f.wait();
  FAhead.clear();
  Disconnect();
  return completed;
}

bool TRestoreClient::RunLane(TRestoreRun& Run, std::deque<int32_t> Queue) {
  const bool main = this == &Run.Main;
  int reopens = 0;
  std::string gaveUp;  // the main session could not go on: what it takes back fails with this
  for (;;) {
    if (Queue.empty()) {
      // The main session then takes the files the others hand back, until they have ended.
      if (!main || !Run.TakeReturned(Queue)) break;
      if (!gaveUp.empty()) {
        for (const int32_t index : Queue) Run.Fail(index, gaveUp);
        Queue.clear();
      }
      continue;
    }
    const TRestoreRunFile& entry = Run.File(Queue.front());
    Queue.pop_front();
    bool broken = false;
    if (!FetchFile(entry, Run, broken)) {
      CancelSession();
      return false;
    }
    if (!broken || Queue.empty()) continue;
    std::string failure;
    if (reopens++ >= SessionReopenLimit) {
      failure = "la session avec le serveur ne peut plus reprendre.";
    } else {
      try {
        FTerminateRestoreSent = true;  // the old session cannot take a terminate any more
        ResetRestoreConnection();
        // The run's entries belong to the catalogue it started with.
        OpenDiscardingCatalogue(Run);
        // The main session also announces the files the others have not started, which may
        // come back to it.
        std::vector<int32_t> announced(Queue.begin(), Queue.end());
        const std::set<int32_t> left(Queue.begin(), Queue.end());
        if (main)
          for (const TRestoreRunFile& other : Run.Files)
            if (other.Now() == kFilePending && !left.count(other.FileIndex)) announced.push_back(other.FileIndex);
        const std::vector<int32_t> again = SendStart(Run, announced);
        Queue.clear();
        for (const int32_t index : again)
          if (left.count(index)) Queue.push_back(index);
      } catch (const EStopProcessException&) {
        CancelSession();
        return false;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      if (main) {
        for (const int32_t index : Queue) Run.Fail(index, failure);
        gaveUp = failure;
      } else {
        Run.GiveBack(Queue);
      }
      Queue.clear();
    }
  }
  return true;
}

void TRestoreClient::ReportRun(TRestoreRun& Run, const std::string& CurrentFile, const std::string& Info) {
  FProgressInfo.TotalFileIndex = Run.FilesStarted.load();
  FProgressInfo.TotalFilesSizeDone = Run.BytesDone.load();
  Report(CurrentFile, Info);
}
