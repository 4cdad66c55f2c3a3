#include "BtrfsSnapshot.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "BeneathFolder.h"
#include "Paths.h"
#include "WinError.h"

namespace {

constexpr ino_t kSubvolumeRootIno = BTRFS_FIRST_FREE_OBJECTID;
// Deeper nesting than this is taken for a corrupt tree.
constexpr int kMaxNestedSubvolumes = 4096;

std::string SystemText(int Errno) {
  return SysErrorMessage(WinErrorFromErrno(Errno)) + " (" + ErrnoMessage(Errno) + ")";
}

std::string RandomName() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) s += digits[v & 15];
  }
  return s;
}

// A stable short tag for an owner's name (FNV-1a, 32 bits, in hexadecimal).
std::string TagOf(const std::string& Owner) {
  uint32_t h = 2166136261u;
  for (unsigned char c : Owner) h = (h ^ c) * 16777619u;
  static const char* digits = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) s[static_cast<size_t>(i)] = digits[h & 15];
  return s;
}

class TFd {
 public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(TFd&& O) noexcept : FFd(O.FFd) { O.FFd = -1; }
  TFd& operator=(TFd&& O) noexcept {
    std::swap(FFd, O.FFd);
    return *this;
  }
  int get() const { return FFd; }

 private:
  int FFd;
};

bool IsBtrfs(const std::string& Path) {
  struct statfs fs{};
  return ::statfs(Path.c_str(), &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC;
}

constexpr const char* kLockSuffix = ".lock";
// Tries at a fresh random name before giving up (a clash is all but impossible).
constexpr int kNameAttempts = 4;

// The holder Name at the root of the open volume Vol, when it is the service's private folder;
// no folder, or one another account owns or others may write, is none.
TFd OpenOwnHolder(int Vol, const std::string& Name) {
  TFd holder(::openat(Vol, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (holder.get() < 0) return TFd();
  struct stat st{};
  if (::fstat(holder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return TFd();
  return holder;
}

// The names of the service's holders at the root of the open volume Vol: HolderName first,
// then the others in name order.
std::vector<std::string> OwnHolders(int Vol, const std::string& HolderName) {
  std::vector<std::string> found;
  if (OpenOwnHolder(Vol, HolderName).get() >= 0) found.push_back(HolderName);
  std::vector<std::string> others;
  for (const std::string& name : FolderEntriesAt(Vol))
    if (name != HolderName && IsBtrfsHolderName(name, HolderName) && OpenOwnHolder(Vol, name).get() >= 0)
      others.push_back(name);
  std::sort(others.begin(), others.end());
  found.insert(found.end(), others.begin(), others.end());
  return found;
}

// The holder folder of a mount, made when there is none. Its name is HolderName unless another
// account took that name first (anyone may create names at the root of a shared volume): the
// holder is then a folder of root's under a random name, found again by its owner and name.
TFd OpenHolder(const std::string& Mount, const std::string& HolderName, std::string& HolderPath) {
  TFd vol(::open(Mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (vol.get() < 0) throw EVssError("Volume \"" + Mount + "\" inaccessible : " + SystemText(errno));
  const auto found = [&](const std::string& Name) {
    HolderPath = (Mount == "/" ? std::string() : Mount) + "/" + Name;
  };
  if (::mkdirat(vol.get(), HolderName.c_str(), 0711) != 0 && errno != EEXIST)
    throw EVssError("Dossier des clichés impossible à créer sur \"" + Mount + "\" : " + SystemText(errno));
  const std::vector<std::string> own = OwnHolders(vol.get(), HolderName);
  if (!own.empty()) {
    TFd holder = OpenOwnHolder(vol.get(), own.front());
    if (holder.get() >= 0) {
      found(own.front());
      return holder;
    }
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = HolderName + "-" + RandomName();
    if (::mkdirat(vol.get(), name.c_str(), 0711) != 0) {
      if (errno == EEXIST) continue;
      throw EVssError("Dossier des clichés impossible à créer sur \"" + Mount + "\" : " + SystemText(errno));
    }
    TFd holder = OpenOwnHolder(vol.get(), name);
    if (holder.get() >= 0) {
      found(name);
      return holder;
    }
  }
  throw EVssError("Le dossier des clichés de \"" + Mount + "\" n'appartient pas au service ou est modifiable par d'autres.");
}

// Opens the holder that HolderPath names again, as the service's private folder.
TFd ReopenHolder(const std::string& HolderPath) {
  const size_t slash = HolderPath.rfind('/');
  const std::string mount = slash == 0 ? std::string("/") : HolderPath.substr(0, slash);
  TFd vol(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (vol.get() < 0) return TFd();
  return OpenOwnHolder(vol.get(), HolderPath.substr(slash + 1));
}

// Marks the snapshot Name (not made yet) in use: its lock file, made afresh and locked. An
// empty result when a starting helper took the new file for a leftover's meanwhile.
TFd LockSnapshotName(int Holder, const std::string& Name) {
  const std::string lockName = Name + kLockSuffix;
  TFd lock(::openat(Holder, lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    if (errno == EEXIST) return TFd();
    throw EVssError("Verrou du cliché impossible à créer : " + SystemText(errno));
  }
  struct stat mine{}, named{};
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(lock.get(), &mine) != 0 ||
      ::fstatat(Holder, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_ino != named.st_ino ||
      mine.st_dev != named.st_dev)
    return TFd();
  return lock;
}

// The id of the subvolume an open folder lies in.
uint64_t SubvolumeId(int Fd) {
  btrfs_ioctl_ino_lookup_args a{};
  a.treeid = 0;
  a.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(Fd, BTRFS_IOC_INO_LOOKUP, &a) != 0) throw EVssError("Sous-volume btrfs illisible : " + SystemText(errno));
  return a.treeid;
}

struct TChildSubvolume {
  uint64_t Id;
  std::string RelPath;  // below the parent subvolume's root
};

// The subvolumes whose parent is the subvolume Parent, through the file system's tree of roots.
std::vector<TChildSubvolume> ChildSubvolumes(int Fd, uint64_t Parent) {
  std::vector<TChildSubvolume> children;
  btrfs_ioctl_search_args args{};
  btrfs_ioctl_search_key& key = args.key;
  key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
  key.min_objectid = key.max_objectid = Parent;
  key.min_type = key.max_type = BTRFS_ROOT_REF_KEY;
  key.min_offset = 0;
  key.max_offset = UINT64_MAX;
  key.min_transid = 0;
  key.max_transid = UINT64_MAX;
  for (int round = 0; round < kMaxNestedSubvolumes; ++round) {
    key.nr_items = 4096;
    if (::ioctl(Fd, BTRFS_IOC_TREE_SEARCH, &args) != 0)
      throw EVssError("Liste des sous-volumes btrfs illisible : " + SystemText(errno));
    if (key.nr_items == 0) break;
    size_t pos = 0;
    uint64_t last = 0;
    for (uint32_t i = 0; i < key.nr_items; ++i) {
      btrfs_ioctl_search_header h{};
      if (pos + sizeof h > sizeof args.buf) break;
      std::memcpy(&h, args.buf + pos, sizeof h);
      pos += sizeof h;
      if (h.len > sizeof args.buf - pos) break;
      last = h.offset;
      if (h.type == BTRFS_ROOT_REF_KEY && h.objectid == Parent && h.len >= sizeof(btrfs_root_ref)) {
        btrfs_root_ref ref{};
        std::memcpy(&ref, args.buf + pos, sizeof ref);
        const size_t nameLen = ref.name_len;
        if (nameLen <= h.len - sizeof ref) {
          const std::string name(args.buf + pos + sizeof ref, nameLen);
          btrfs_ioctl_ino_lookup_args look{};
          look.treeid = Parent;
          look.objectid = ref.dirid;
          if (::ioctl(Fd, BTRFS_IOC_INO_LOOKUP, &look) != 0)
            throw EVssError("Chemin d'un sous-volume btrfs illisible : " + SystemText(errno));
          children.push_back({h.offset, std::string(look.name) + name});
        }
      }
      pos += h.len;
    }
    if (last == UINT64_MAX) break;
    key.min_offset = last + 1;
  }
  return children;
}

struct TUnit {
  std::string Path;    // the subvolume's root
  std::string Mount;   // the mount that holds it
  std::string Holder;  // the holder folder's path
  std::string Name;    // the snapshot's name in it; empty until made
  TFd Lock;            // the snapshot's mark of use, held while Name is set
};

struct TRequest {
  std::string Id;
  std::string Volume;
  size_t Unit;
  std::vector<size_t> Nested;
};

class TBtrfsComponents : public IVssBackupComponents {
 public:
  TBtrfsComponents(std::string HolderName, std::string Tag) : FHolderName(std::move(HolderName)), FTag(std::move(Tag)) {}
  ~TBtrfsComponents() override { DeleteSnapshots(); }

  void InitializeForBackup() override {}
  std::unique_ptr<IVssAsync> GatherWriterMetadata() override { return std::make_unique<TVssDoneAsync>(); }
  std::string StartSnapshotSet() override { return FSetId = RandomName(); }
  std::string AddToSnapshotSet(const std::string& Volume) override {
    struct stat st{};
    if (::stat(Volume.c_str(), &st) != 0)
      throw EVssError("Volume \"" + Volume + "\" inaccessible : " + SystemText(errno));
    if (!IsBtrfs(Volume))
      throw EVssError("Le volume \"" + Volume + "\" n'est pas un volume btrfs : pas de cliché instantané possible.");
    const std::string subvolume = BtrfsSubvolumeOf(Volume);
    if (subvolume.empty())
      throw EVssError("Le sous-volume btrfs qui porte \"" + Volume + "\" est introuvable.");
    for (const auto& r : FRequests)
      if (r.Volume == Volume) throw EVssError("Le volume \"" + Volume + "\" est déjà dans le jeu de clichés.");
    TRequest r;
    r.Id = FSetId + "-" + std::to_string(FRequests.size() + 1);
    r.Volume = Volume;
    // Everything that can fail is tried now, so a volume refused here leaves the set whole.
    r.Unit = UnitFor(subvolume);
    std::vector<std::string> nested;
    ListNested(subvolume, Volume, nested);
    for (const std::string& n : nested) r.Nested.push_back(UnitFor(n));
    FRequests.push_back(std::move(r));
    return FRequests.back().Id;
  }
  std::unique_ptr<IVssAsync> PrepareForBackup() override { return std::make_unique<TVssDoneAsync>(); }
  std::unique_ptr<IVssAsync> DoSnapshotSet() override {
    try {
      for (auto& u : FUnits)
        if (u.Name.empty()) MakeSnapshot(u);
    } catch (...) {
      DeleteSnapshots();
      throw;
    }
    return std::make_unique<TVssDoneAsync>();
  }
  TVssSnapshotProp GetSnapshotProperties(const std::string& SnapshotId) override {
    for (const auto& r : FRequests)
      if (r.Id == SnapshotId) {
        const TUnit& u = FUnits[r.Unit];
        if (u.Name.empty()) throw EVssError("Le cliché instantané " + SnapshotId + " n'a pas été créé.");
        TVssSnapshotProp p{r.Id, r.Volume, MapToSnapshotPath(u.Holder + "/" + u.Name, u.Path, r.Volume), {}};
        for (size_t n : r.Nested) p.Nested.emplace_back(FUnits[n].Path, FUnits[n].Holder + "/" + FUnits[n].Name);
        return p;
      }
    throw EVssError("Cliché instantané inconnu : " + SnapshotId);
  }
  void SetBackupSucceeded(bool) override {}
  std::unique_ptr<IVssAsync> BackupComplete() override { return std::make_unique<TVssDoneAsync>(); }

 private:
  size_t UnitFor(const std::string& Subvolume) {
    for (size_t i = 0; i < FUnits.size(); ++i)
      if (FUnits[i].Path == Subvolume) return i;
    const std::string mount = MountPointOf(Subvolume);
    if (mount.empty() || !IsBtrfs(mount))
      throw EVssError("Le point de montage de \"" + Subvolume + "\" est introuvable.");
    std::string holderPath;
    for (const TUnit& u : FUnits)
      if (u.Mount == mount) holderPath = u.Holder;
    if (holderPath.empty()) (void)OpenHolder(mount, FHolderName, holderPath);
    FUnits.push_back(TUnit{Subvolume, mount, holderPath, std::string(), TFd()});
    return FUnits.size() - 1;
  }
  // The subvolumes nested in Subvolume that lie in Folder or below, at any depth. The holder
  // folders' snapshots are never taken.
  void ListNested(const std::string& Subvolume, const std::string& Folder, std::vector<std::string>& Out) {
    TFd fd(::open(Subvolume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw EVssError("Sous-volume \"" + Subvolume + "\" inaccessible : " + SystemText(errno));
    const uint64_t id = SubvolumeId(fd.get());
    for (const TChildSubvolume& c : ChildSubvolumes(fd.get(), id)) {
      const std::string first = c.RelPath.substr(0, c.RelPath.find('/'));
      if (IsBtrfsHolderName(first, FHolderName) && OpenOwnHolder(fd.get(), first).get() >= 0) continue;
      const std::string path = (Subvolume == "/" ? std::string() : Subvolume) + "/" + c.RelPath;
      if (!PathIsUnder(path, Folder) && !PathIsUnder(Folder, path)) continue;
      // A subvolume that is not where its parent says (hidden by a mount) is not reached by the
      // scan either.
      if (!IsBtrfsSubvolumeRoot(path)) continue;
      if (PathIsUnder(path, Folder)) {
        if (Out.size() >= kMaxNestedSubvolumes) throw EVssError("Trop de sous-volumes btrfs sous \"" + Folder + "\".");
        Out.push_back(path);
      }
      ListNested(path, Folder, Out);
    }
  }
  void MakeSnapshot(TUnit& U) {
    TFd source(::open(U.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.get() < 0) throw EVssError("Volume \"" + U.Path + "\" inaccessible : " + SystemText(errno));
    TFd holder = ReopenHolder(U.Holder);
    if (holder.get() < 0)
      throw EVssError("Le dossier des clichés de \"" + U.Mount + "\" n'appartient pas au service ou est modifiable par d'autres.");
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string name = FTag + "-" + RandomName();
      TFd lock = LockSnapshotName(holder.get(), name);
      if (lock.get() < 0) continue;
      btrfs_ioctl_vol_args_v2 args{};
      args.fd = source.get();
      args.flags = BTRFS_SUBVOL_RDONLY;
      std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
      if (::ioctl(holder.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
        const int error = errno;
        ::unlinkat(holder.get(), (name + kLockSuffix).c_str(), 0);
        throw EVssError("Création du cliché btrfs de \"" + U.Path + "\" impossible : " + SystemText(error));
      }
      U.Name = name;
      U.Lock = std::move(lock);
      return;
    }
    throw EVssError("Création du cliché btrfs de \"" + U.Path + "\" impossible : son verrou n'a pas pu être pris.");
  }
  void DeleteSnapshots() {
    for (auto& u : FUnits) {
      if (u.Name.empty()) continue;
      TFd holder = ReopenHolder(u.Holder);
      if (holder.get() >= 0) {
        btrfs_ioctl_vol_args args{};
        std::strncpy(args.name, u.Name.c_str(), BTRFS_PATH_NAME_MAX);
        (void)::ioctl(holder.get(), BTRFS_IOC_SNAP_DESTROY, &args);
        // The mark goes last: a snapshot is never seen unmarked while it exists.
        ::unlinkat(holder.get(), (u.Name + kLockSuffix).c_str(), 0);
      }
      u.Name.clear();
      u.Lock = TFd();
    }
  }

  std::string FHolderName;
  std::string FTag;
  std::string FSetId;
  std::vector<TUnit> FUnits;
  std::vector<TRequest> FRequests;
};

}  // namespace

bool IsBtrfsSubvolumeRoot(const std::string& Path) {
  struct stat st{};
  return IsBtrfs(Path) && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == kSubvolumeRootIno;
}

std::string BtrfsSubvolumeOf(const std::string& Path) {
  if (!IsAbsolutePath(Path) || !IsBtrfs(Path)) return {};
  std::string p = ExcludeTrailingPathDelimiter(Path);
  for (int depth = 0; depth < 4096; ++depth) {
    if (IsBtrfsSubvolumeRoot(p)) return p;
    if (p == "/") return {};
    p = ExcludeTrailingPathDelimiter(ExtractFilePath(p));
    if (p.empty()) return {};
  }
  return {};
}

std::unique_ptr<IVssBackupComponents> TBtrfsSnapshotProvider::CreateBackupComponents() {
  return std::make_unique<TBtrfsComponents>(FHolderName, FTag);
}

bool IsBtrfsHolderName(std::string_view Name, std::string_view HolderName) {
  if (Name.substr(0, HolderName.size()) != HolderName) return false;
  const std::string_view rest = Name.substr(HolderName.size());
  if (rest.empty()) return true;
  return rest.size() == 33 && rest[0] == '-' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void TBtrfsSnapshotProvider::ClaimLeftovers(const std::string& Owner, const std::string& Scope,
                                            const std::function<void(const std::string&)>& Log) {
  FTag = TagOf(Owner);
  if (Scope.empty()) return;
  const std::string prefix = FTag + "-";
  const size_t nameSize = prefix.size() + 32;
  const std::string suffix = kLockSuffix;
  for (const TMountEntry& m : ReadMountTable()) {
    if (m.FsType != "btrfs" || !PathIsUnder(m.MountPoint, Scope)) continue;
    TFd vol(::open(m.MountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (vol.get() < 0) continue;
    // Only the service's own, private folders are looked into.
    for (const std::string& holderName : OwnHolders(vol.get(), FHolderName)) {
      TFd holder = OpenOwnHolder(vol.get(), holderName);
      if (holder.get() < 0) continue;
      const std::string holderPath = (m.MountPoint == "/" ? std::string() : m.MountPoint) + "/" + holderName;
      std::set<std::string> snapshots, locks;
      for (const std::string& name : FolderEntriesAt(holder.get())) {
        if (name.rfind(prefix, 0) != 0) continue;
        if (name.size() == nameSize) snapshots.insert(name);
        if (name.size() == nameSize + suffix.size() && name.compare(nameSize, std::string::npos, suffix) == 0)
          locks.insert(name.substr(0, nameSize));
      }
      for (const std::string& name : snapshots) {
        const std::string path = holderPath + "/" + name;
        // A snapshot whose mark is held belongs to a live helper of the same owner (in another
        // mount namespace: this one holds the pipe); one without a mark, or whose mark this
        // helper can take, was left behind.
        TFd lock(::openat(holder.get(), (name + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (lock.get() < 0 && errno != ENOENT) continue;
        if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
          if (Log) Log("Cliché en cours d'utilisation par un autre module VSS, laissé : " + path);
          continue;
        }
        struct stat sst{};
        if (::fstatat(holder.get(), name.c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sst.st_mode) &&
            sst.st_ino == kSubvolumeRootIno) {
          btrfs_ioctl_vol_args args{};
          std::strncpy(args.name, name.c_str(), BTRFS_PATH_NAME_MAX);
          if (::ioctl(holder.get(), BTRFS_IOC_SNAP_DESTROY, &args) == 0) {
            if (Log) Log("Cliché laissé par un module VSS arrêté supprimé : " + path);
          } else if (errno != ENOENT) {
            if (Log) Log("Cliché laissé par un module VSS arrêté impossible à supprimer : " + path + " : " + SystemText(errno));
            continue;
          }
        }
        if (lock.get() >= 0) ::unlinkat(holder.get(), (name + suffix).c_str(), 0);
        locks.erase(name);
      }
      // Marks without their snapshot: a helper killed before it made one, or one making it
      // now, which holds its mark (or, finding it taken here, makes another).
      for (const std::string& name : locks) {
        if (snapshots.count(name)) continue;
        const std::string lockName = name + suffix;
        TFd lock(::openat(holder.get(), lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat mine{}, named{};
        if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(lock.get(), &mine) == 0 &&
            ::fstatat(holder.get(), lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino)
          ::unlinkat(holder.get(), lockName.c_str(), 0);
      }
    }
  }
}
