#include "BtrfsSnapshot.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "WinError.h"

namespace {

constexpr ino_t kSubvolumeRootIno = 256;

std::string SystemText(int Errno) {
  return SysErrorMessage(WinErrorFromErrno(Errno)) + " (" + std::strerror(Errno) + ")";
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

struct TBtrfsSnapshot {
  std::string Id;
  std::string Volume;
  std::string Name;    // in the holder folder; empty until made
  std::string Holder;  // the holder folder's path
};

class TBtrfsComponents : public IVssBackupComponents {
 public:
  explicit TBtrfsComponents(std::string HolderName) : FHolderName(std::move(HolderName)) {}
  ~TBtrfsComponents() override { DeleteSnapshots(); }

  void InitializeForBackup() override {}
  std::unique_ptr<IVssAsync> GatherWriterMetadata() override { return std::make_unique<TVssDoneAsync>(); }
  std::string StartSnapshotSet() override { return FSetId = RandomName(); }
  std::string AddToSnapshotSet(const std::string& Volume) override {
    struct statfs fs{};
    if (::statfs(Volume.c_str(), &fs) != 0)
      throw EVssError("Volume \"" + Volume + "\" inaccessible : " + SystemText(errno));
    if (fs.f_type != BTRFS_SUPER_MAGIC)
      throw EVssError("Le volume \"" + Volume + "\" n'est pas un volume btrfs : pas de cliché instantané possible.");
    if (!IsBtrfsSubvolumeRoot(Volume))
      throw EVssError("Le volume \"" + Volume + "\" n'est pas la racine d'un sous-volume btrfs.");
    for (const auto& s : FSnapshots)
      if (s.Volume == Volume) throw EVssError("Le volume \"" + Volume + "\" est déjà dans le jeu de clichés.");
    TBtrfsSnapshot s;
    s.Id = FSetId + "-" + std::to_string(FSnapshots.size() + 1);
    s.Volume = Volume;
    FSnapshots.push_back(s);
    return s.Id;
  }
  std::unique_ptr<IVssAsync> PrepareForBackup() override { return std::make_unique<TVssDoneAsync>(); }
  std::unique_ptr<IVssAsync> DoSnapshotSet() override {
    try {
      for (auto& s : FSnapshots) MakeSnapshot(s);
    } catch (...) {
      DeleteSnapshots();
      throw;
    }
    return std::make_unique<TVssDoneAsync>();
  }
  TVssSnapshotProp GetSnapshotProperties(const std::string& SnapshotId) override {
    for (const auto& s : FSnapshots)
      if (s.Id == SnapshotId) {
        if (s.Name.empty()) throw EVssError("Le cliché instantané " + SnapshotId + " n'a pas été créé.");
        return {s.Id, s.Volume, s.Holder + "/" + s.Name};
      }
    throw EVssError("Cliché instantané inconnu : " + SnapshotId);
  }
  void SetBackupSucceeded(bool) override {}
  std::unique_ptr<IVssAsync> BackupComplete() override { return std::make_unique<TVssDoneAsync>(); }

 private:
  // The holder folder of a volume: made when missing, and refused when another account owns
  // it or others may write in it (they could swap a snapshot for their own folder).
  TFd OpenHolder(const std::string& Volume, std::string& HolderPath) {
    TFd vol(::open(Volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (vol.get() < 0) throw EVssError("Volume \"" + Volume + "\" inaccessible : " + SystemText(errno));
    if (::mkdirat(vol.get(), FHolderName.c_str(), 0711) != 0 && errno != EEXIST)
      throw EVssError("Dossier des clichés impossible à créer sur \"" + Volume + "\" : " + SystemText(errno));
    TFd holder(::openat(vol.get(), FHolderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (holder.get() < 0) throw EVssError("Dossier des clichés inaccessible sur \"" + Volume + "\" : " + SystemText(errno));
    struct stat st{};
    if (::fstat(holder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      throw EVssError("Le dossier des clichés de \"" + Volume + "\" n'appartient pas au service ou est modifiable par d'autres.");
    HolderPath = (Volume == "/" ? std::string() : Volume) + "/" + FHolderName;
    return holder;
  }
  void MakeSnapshot(TBtrfsSnapshot& S) {
    TFd source(::open(S.Volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (source.get() < 0) throw EVssError("Volume \"" + S.Volume + "\" inaccessible : " + SystemText(errno));
    std::string holderPath;
    TFd holder = OpenHolder(S.Volume, holderPath);
    const std::string name = RandomName();
    btrfs_ioctl_vol_args_v2 args{};
    args.fd = source.get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
    if (::ioctl(holder.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0)
      throw EVssError("Création du cliché btrfs de \"" + S.Volume + "\" impossible : " + SystemText(errno));
    S.Name = name;
    S.Holder = holderPath;
  }
  void DeleteSnapshots() {
    for (auto& s : FSnapshots) {
      if (s.Name.empty()) continue;
      TFd holder(::open(s.Holder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (holder.get() >= 0) {
        btrfs_ioctl_vol_args args{};
        std::strncpy(args.name, s.Name.c_str(), BTRFS_PATH_NAME_MAX);
        (void)::ioctl(holder.get(), BTRFS_IOC_SNAP_DESTROY, &args);
      }
      s.Name.clear();
    }
  }

  std::string FHolderName;
  std::string FSetId;
  std::vector<TBtrfsSnapshot> FSnapshots;
};

}  // namespace

bool IsBtrfsSubvolumeRoot(const std::string& Path) {
  struct statfs fs{};
  struct stat st{};
  return ::statfs(Path.c_str(), &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC && ::stat(Path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_ino == kSubvolumeRootIno;
}

std::unique_ptr<IVssBackupComponents> TBtrfsSnapshotProvider::CreateBackupComponents() {
  return std::make_unique<TBtrfsComponents>(FHolderName);
}
