#include "BtrfsSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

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

// The holder folder of a mount: made when missing, and refused when another account owns it or
// others may write in it (they could swap a snapshot for their own folder).
TFd OpenHolder(const std::string& Mount, const std::string& HolderName, std::string& HolderPath) {
  TFd vol(::open(Mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (vol.get() < 0) throw EVssError("Volume \"" + Mount + "\" inaccessible : " + SystemText(errno));
  if (::mkdirat(vol.get(), HolderName.c_str(), 0711) != 0 && errno != EEXIST)
    throw EVssError("Dossier des clichés impossible à créer sur \"" + Mount + "\" : " + SystemText(errno));
  TFd holder(::openat(vol.get(), HolderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (holder.get() < 0) throw EVssError("Dossier des clichés inaccessible sur \"" + Mount + "\" : " + SystemText(errno));
  struct stat st{};
  if (::fstat(holder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw EVssError("Le dossier des clichés de \"" + Mount + "\" n'appartient pas au service ou est modifiable par d'autres.");
  HolderPath = (Mount == "/" ? std::string() : Mount) + "/" + HolderName;
  return holder;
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
  std::string Holder;  // the holder folder's path, once made
  std::string Name;    // the snapshot's name in it; empty until made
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
    (void)OpenHolder(mount, FHolderName, holderPath);
    FUnits.push_back({Subvolume, mount, std::string(), std::string()});
    return FUnits.size() - 1;
  }
  // The subvolumes nested in Subvolume that lie in Folder or below, at any depth. The holder
  // folders' snapshots are never taken.
  void ListNested(const std::string& Subvolume, const std::string& Folder, std::vector<std::string>& Out) {
    TFd fd(::open(Subvolume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw EVssError("Sous-volume \"" + Subvolume + "\" inaccessible : " + SystemText(errno));
    const uint64_t id = SubvolumeId(fd.get());
    for (const TChildSubvolume& c : ChildSubvolumes(fd.get(), id)) {
      if (c.RelPath == FHolderName || c.RelPath.rfind(FHolderName + "/", 0) == 0) continue;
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
    std::string holderPath;
    TFd holder = OpenHolder(U.Mount, FHolderName, holderPath);
    const std::string name = FTag + "-" + RandomName();
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = source.get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
    if (::ioctl(holder.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0)
      throw EVssError("Création du cliché btrfs de \"" + U.Path + "\" impossible : " + SystemText(errno));
    U.Name = name;
    U.Holder = holderPath;
  }
  void DeleteSnapshots() {
    for (auto& u : FUnits) {
      if (u.Name.empty()) continue;
      TFd holder(::open(u.Holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (holder.get() >= 0) {
        btrfs_ioctl_vol_args args{};
        std::strncpy(args.name, u.Name.c_str(), BTRFS_PATH_NAME_MAX);
        (void)::ioctl(holder.get(), BTRFS_IOC_SNAP_DESTROY, &args);
      }
      u.Name.clear();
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

void TBtrfsSnapshotProvider::ClaimLeftovers(const std::string& Owner, const std::string& Scope,
                                            const std::function<void(const std::string&)>& Log) {
  FTag = TagOf(Owner);
  if (Scope.empty()) return;
  const std::string prefix = FTag + "-";
  for (const TMountEntry& m : ReadMountTable()) {
    if (m.FsType != "btrfs" || !PathIsUnder(m.MountPoint, Scope)) continue;
    TFd vol(::open(m.MountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (vol.get() < 0) continue;
    TFd holder(::openat(vol.get(), FHolderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (holder.get() < 0) continue;
    struct stat st{};
    // Only the service's own, private folder is looked into.
    if (::fstat(holder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
    std::vector<std::string> names;
    {
      DIR* d = ::fdopendir(::dup(holder.get()));
      if (!d) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 32) names.push_back(name);
      }
      ::closedir(d);
    }
    for (const std::string& name : names) {
      struct stat sst{};
      if (::fstatat(holder.get(), name.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sst.st_mode) ||
          sst.st_ino != kSubvolumeRootIno)
        continue;
      btrfs_ioctl_vol_args args{};
      std::strncpy(args.name, name.c_str(), BTRFS_PATH_NAME_MAX);
      const std::string path = (m.MountPoint == "/" ? std::string() : m.MountPoint) + "/" + FHolderName + "/" + name;
      if (::ioctl(holder.get(), BTRFS_IOC_SNAP_DESTROY, &args) == 0) {
        if (Log) Log("Cliché laissé par un module VSS arrêté supprimé : " + path);
      } else if (errno != ENOENT) {
        if (Log) Log("Cliché laissé par un module VSS arrêté impossible à supprimer : " + path + " : " + SystemText(errno));
      }
    }
  }
}
