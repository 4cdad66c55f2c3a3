#include "vlkDirScanW.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "BtrfsSnapshot.h"
#include "CodePage.h"
#include "DateUtils.h"
#include "Paths.h"
#include "WinError.h"

namespace {

std::string Quoted(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() + 2);
  out.push_back('"');
  out.append(Text);
  out.push_back('"');
  return out;
}

// The cause of a failed system call, in the language of the error lines.
std::string ErrnoText(int Err) {
  switch (Err) {
    case ENOENT:
    case ENOTDIR: return "introuvable";
    case EACCES:
    case EPERM: return "accès refusé";
    case ENAMETOOLONG: return "chemin trop long";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    case EIO: return "erreur d'entrée/sortie";
    case ELOOP: return "trop de liens symboliques";
    default: return "erreur système " + std::to_string(Err) + " (" + ErrnoMessage(Err) + ")";
  }
}

// The kernel's own file systems: their "files" are views of the running system, not data.
bool IsVirtualFileSystem(const std::string& Folder) {
  struct statfs sf {};
  if (statfs(Folder.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEVPTS_SUPER_MAGIC: case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC: case BPF_FS_MAGIC: case EFIVARFS_MAGIC: case NSFS_MAGIC:
    case BINFMTFS_MAGIC: case 0x62656570 /* configfs */: case 0x19800202 /* mqueue */:
    case 0x65735543 /* fusectl */:
      return true;
    default:
      return false;
  }
}

// A snapshot folder of the helper: root's, right at the root of a volume (a folder whose parent
// lies on another device, as a mount point or a btrfs subvolume does, or "/").
bool IsSnapshotHolder(const std::string& Folder, std::string_view Name, const struct stat& St) {
  if (!IsBtrfsHolderName(Name) || St.st_uid != 0 || !S_ISDIR(St.st_mode)) return false;
  struct stat self {}, parent {};
  if (stat(Folder.c_str(), &self) != 0 || stat((Folder + "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

uint32_t AttributesOf(const struct stat& St, std::string_view Name, bool IsLink) {
  uint32_t attr = 0;
  if (S_ISDIR(St.st_mode)) attr |= FileAttr::Directory;
  else attr |= FileAttr::Archive;
  if (!(St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attr |= FileAttr::ReadOnly;
  if (!Name.empty() && Name.front() == '.') attr |= FileAttr::Hidden;
  if (IsLink) attr |= FileAttr::ReparsePoint;
  return attr;
}

uint32_t ScanFileDate(int64_t UnixSeconds) {
  constexpr int64_t kFirst = 315532800;  // 1980-01-01 00:00:00 UTC
  constexpr int64_t kLast = 4354819198;  // 2107-12-31 23:59:58 UTC
  int32_t dos = 0;
  UnixTimeToDosDateTime(std::clamp(UnixSeconds, kFirst, kLast), dos);
  return static_cast<uint32_t>(dos);
}

struct TDirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

void TScanRun::AddRoot(const std::string& Folder) {
  struct stat st {};
  if (stat(Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  FRoots.insert({st.st_dev, st.st_ino});
  if (std::string real = RealPathOf(Folder); !real.empty()) FRootPaths.push_back(std::move(real));
}

bool TScanRun::LeadsIntoRoot(const std::string& Link) const {
  if (FRootPaths.empty()) return false;
  const std::string target = RealPathOf(Link);
  return !target.empty() && std::any_of(FRootPaths.begin(), FRootPaths.end(), [&target](const std::string& Root) {
           return PathIsUnder(target, Root);
         });
}

int64_t TvlkUtf8DirScan::TotalSize() const {
  int64_t total = 0;
  for (const TDirScanFile& f : FFileList) total += f.FFileSize;
  return total;
}

void TvlkUtf8DirScan::AddFile(std::string utf8FileName, int64_t AFileSize, uint32_t AFileDate,
                              uint32_t AFileAttr) {
  if (FOnFile)
    FOnFile(TDirScanFile{std::move(utf8FileName), AFileSize, AFileDate, AFileAttr});
  else
    FFileList.Add({std::move(utf8FileName), AFileSize, AFileDate, AFileAttr});
}

void TvlkUtf8DirScan::Fault(TScanFault Kind, std::string Line) {
  FErrors.push_back(std::move(Line));
  FErrorKinds.push_back(Kind);
}

void TvlkUtf8DirScan::AddFile(std::string_view utf8FileName) {
  const std::string path(utf8FileName);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      Fault(TScanFault::UnreadableFile,
            "Lecture des informations du fichier " + Quoted(path) + " impossible : " + ErrnoText(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  struct stat lst {};
  const bool isLink = lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  AddFile(path, st.st_size, ScanFileDate(st.st_mtim.tv_sec), AttributesOf(st, ExtractFileName(path), isLink));
}

void TvlkUtf8DirScan::ScanDir(std::string_view utf8Path, bool Recurse) {
  FFileList.Clear();
  FErrors.clear();
  FErrorKinds.clear();
  // An empty path would otherwise become "/", the whole system.
  if (utf8Path.empty()) {
    Fault(TScanFault::UnreadableFolder, "Lecture du répertoire \"\" impossible : introuvable");
    return;
  }
  const std::string folder = IncludeTrailingPathDelimiter(utf8Path);
  std::optional<TScanRun> own;
  if (!FRun) {
    own.emplace();
    own->AddRoot(folder);
  }
  TScanRun& run = FRun ? *FRun : *own;
  std::vector<TFolderId> chain;
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) chain.push_back({st.st_dev, st.st_ino});
  // A folder another scan of the run has read (the same source twice, or a source another
  // one's link led to) is not read again.
  if (!chain.empty() && S_ISDIR(st.st_mode) && !run.MarkRead(chain.front())) {
    Fault(TScanFault::RefusedFolder, "Le répertoire " + Quoted(ExcludeTrailingPathDelimiter(folder)) +
                                         " n'est pas parcouru : il a déjà été lu par cette sauvegarde.");
    return;
  }
  // The folders above the scanned one: a link to any of them would take the scan up and
  // back through the whole tree (a link to "/" would take the whole disk).
  std::vector<TFolderId> parents;
  std::string up = folder + "..";
  TFolderId last = chain.empty() ? TFolderId{} : chain.front();
  for (int depth = 0; depth < 4096 && !chain.empty(); ++depth) {
    struct stat pst {};
    if (stat(up.c_str(), &pst) != 0) break;
    if (pst.st_dev == last.Dev && pst.st_ino == last.Ino) break;  // "/" is its own parent
    last = {pst.st_dev, pst.st_ino};
    parents.push_back(last);
    up += "/..";
  }
  ScanFolder(folder, Recurse, chain, parents, run);
}

void TvlkUtf8DirScan::ScanFolder(const std::string& Folder, bool Recurse, std::vector<TFolderId>& Chain,
                                 const std::vector<TFolderId>& Parents, TScanRun& Run) {
  // Past the run's bound nothing more is read; its one line is written already.
  if (Run.BoundReached()) return;
  // What the scan keeps of an entry between the listing and its turn.
  struct TEntry {
    std::string Name;
    bool IsDir;
    int64_t Size;
    uint32_t Date;
    uint32_t Attr;
    TFolderId Id;
  };
  std::vector<TEntry> entries;
  const std::string shown = Quoted(ExcludeTrailingPathDelimiter(Folder));
  {
    // The folder is read whole and closed before anything below it is entered, so a deep
    // tree never holds more than one folder open.
    const int fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Fault(TScanFault::UnreadableFolder, "Lecture du répertoire " + shown + " impossible : " + ErrnoText(errno));
      return;
    }
    std::unique_ptr<DIR, TDirCloser> dir(fdopendir(fd));
    if (!dir) {
      const int err = errno;
      close(fd);
      Fault(TScanFault::UnreadableFolder, "Lecture du répertoire " + shown + " impossible : " + ErrnoText(err));
      return;
    }
    for (;;) {
      errno = 0;
      const dirent* de = readdir(dir.get());
      if (!de) {
        if (errno != 0)
          Fault(TScanFault::UnreadableFolder, "Lecture du répertoire " + shown + " interrompue : " + ErrnoText(errno));
        break;
      }
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      // Fails once in a run: nothing is read after it.
      if (!Run.CountPath()) {
        Fault(TScanFault::RefusedFolder,
              "La sauvegarde a atteint sa limite de " + std::to_string(Run.MaxPaths()) + " chemins parcourus : le répertoire " +
                  shown + " n'est pas lu en entier, ni ce qui le suit.");
        break;
      }
      struct stat st {};
      if (fstatat(dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)  // gone since the listing: nothing to report
          Fault(TScanFault::UnreadableFile, "Lecture des informations du fichier " + Quoted(Folder + std::string(name)) +
                                                " impossible : " + ErrnoText(errno));
        continue;
      }
      const bool isLink = S_ISLNK(st.st_mode);
      if (isLink && fstatat(dirfd(dir.get()), de->d_name, &st, 0) != 0) continue;  // a link to nothing
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;                    // devices, pipes, sockets
      if (S_ISDIR(st.st_mode) && !Recurse) continue;
      if (!isLink && IsSnapshotHolder(Folder, name, st)) continue;
      entries.push_back({std::string(name), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                         ScanFileDate(st.st_mtim.tv_sec), AttributesOf(st, name, isLink),
                         {st.st_dev, st.st_ino}});
    }
  }

  for (TEntry& e : entries) {
    if (!e.IsDir) {
      TDirScanFile file{Folder + e.Name, e.Size, e.Date, e.Attr};
      if (FOnFile) {
        FOnFile(file);
        if (FOnProgress) FOnProgress(*this, file.FFileName);
      } else {
        FFileList.Add(std::move(file));
        if (FOnProgress) FOnProgress(*this, FFileList.Last().FFileName);
      }
      continue;
    }
    std::string path = Folder + e.Name + PathDelim;
    // A folder read in another's place is known by what is read: the empty stand-ins of
    // nested volumes all look alike.
    bool redirected = false;
    if (FRedirect) {
      std::string to = FRedirect(path);
      struct stat st {};
      if (!to.empty() && stat(to.c_str(), &st) == 0) {
        redirected = true;
        path = IncludeTrailingPathDelimiter(to);
        e.Id = {st.st_dev, st.st_ino};
      }
    }
    bool loop = false;
    for (const TFolderId& id : Chain) loop = loop || (id.Dev == e.Id.Dev && id.Ino == e.Id.Ino);
    for (const TFolderId& id : Parents) loop = loop || (id.Dev == e.Id.Dev && id.Ino == e.Id.Ino);
    if (loop) {
      Fault(TScanFault::RefusedFolder, "Le répertoire " + Quoted(Folder + e.Name) +
                                           " n'est pas parcouru : il mène à l'un de ses répertoires parents.");
      continue;
    }
    if ((redirected || (!Chain.empty() && Chain.back().Dev != e.Id.Dev)) && IsVirtualFileSystem(path)) {
      Fault(TScanFault::RefusedFolder,
            "Le répertoire " + Quoted(Folder + e.Name) + " n'est pas parcouru : système de fichiers virtuel du noyau.");
      continue;
    }
    if (Run.IsRoot(e.Id)) {
      Fault(TScanFault::RefusedFolder, "Le répertoire " + Quoted(Folder + e.Name) +
                                           " n'est pas parcouru ici : c'est un autre dossier de la sélection, "
                                           "sauvegardé pour lui-même.");
      continue;
    }
    // The run reads that folder through its own path, before or after this link.
    if ((e.Attr & FileAttr::ReparsePoint) && Run.LeadsIntoRoot(Folder + e.Name)) {
      Fault(TScanFault::RefusedFolder, "Le répertoire " + Quoted(Folder + e.Name) +
                                           " n'est pas parcouru ici : c'est un lien vers un répertoire que la "
                                           "sauvegarde lit par son propre chemin.");
      continue;
    }
    // A tree of links reaches the same folders by ever more paths: each is read once.
    if (!Run.MarkRead(e.Id)) {
      Fault(TScanFault::RefusedFolder, "Le répertoire " + Quoted(Folder + e.Name) +
                                           " n'est pas parcouru : il mène à un répertoire déjà lu par cette sauvegarde.");
      continue;
    }
    Chain.push_back(e.Id);
    ScanFolder(path, true, Chain, Parents, Run);
    Chain.pop_back();
  }
}

bool FileExistsUtf8(std::string_view Path) {
  struct stat st {};
  return stat(std::string(Path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExistsUtf8(std::string_view Path) {
  struct stat st {};
  return stat(std::string(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsUtf8Text(std::string_view Text, TUtf8TextRule Rule) {
  if (Text.empty() || !IsValidUtf8(Text)) return false;
  if (Rule == TUtf8TextRule::WellFormed) return true;
  for (char c : Text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

std::string Utf8TextToAnsi(std::string_view Text) {
  return IsUtf8Text(Text) ? Utf8ToAnsi(Text) : std::string(Text);
}
