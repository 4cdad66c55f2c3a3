// Snapshots of btrfs subvolumes. A volume added to a set is any folder on btrfs: its snapshot
// is one of the subvolume that holds it, read at the folder's place inside, together with a
// snapshot of every subvolume nested below the folder (a snapshot holds none of them: they
// show in it as empty folders), each reported with the path it mirrors.
//
// Snapshots are read-only subvolumes made in a holder folder at the root of the mount that
// holds the subvolume (root-owned, mode 0711: others may pass through to a snapshot whose
// random name they are given, but not list the folder), and deleted when the set is released.
// Only root creates names in a holder. The holder is ".ulvo-vss"; where another account holds
// that name at the root of a shared volume, it is a folder of root's named ".ulvo-vss-" and 32
// random hexadecimal digits, which no one can take first.
//
// Snapshot names start with the owner's tag, so a helper that starts can delete what an
// earlier one of the same owner left behind when it was killed, and nothing of another's.
// Each snapshot is marked in use by a lock on a file beside it ("<name>.lock"), taken before
// the snapshot is made and held until it is deleted: the mark lies on the volume, so a helper
// of the same owner in another mount namespace sees it and leaves a live snapshot alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "SnapshotProvider.h"

inline constexpr const char* kBtrfsHolderName = ".ulvo-vss";

// True when Name is a holder's name: HolderName, or HolderName, "-" and 32 lower-case
// hexadecimal digits. Only a folder of root's so named at the root of a volume is one.
bool IsBtrfsHolderName(std::string_view Name, std::string_view HolderName = kBtrfsHolderName);

class TBtrfsSnapshotProvider : public TSnapshotProvider {
 public:
  explicit TBtrfsSnapshotProvider(std::string HolderName = kBtrfsHolderName) : FHolderName(std::move(HolderName)) {}
  std::string Name() const override { return "btrfs"; }
  std::unique_ptr<IVssBackupComponents> CreateBackupComponents() override;
  // Takes the snapshots of Owner as its own, and deletes those that lie in the holder folders
  // of the btrfs mounts below Scope (every mount for "/") and that no live helper marks in use.
  void ClaimLeftovers(const std::string& Owner, const std::string& Scope,
                      const std::function<void(const std::string&)>& Log) override;
  const std::string& OwnerTag() const { return FTag; }

 private:
  std::string FHolderName;
  std::string FTag = "0";
};

// True when Path is the root of a btrfs subvolume.
bool IsBtrfsSubvolumeRoot(const std::string& Path);
// The root of the btrfs subvolume that holds the folder Path (no symbolic link on the way);
// empty when Path is not on btrfs.
std::string BtrfsSubvolumeOf(const std::string& Path);
