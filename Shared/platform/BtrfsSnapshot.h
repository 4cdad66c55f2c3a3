// Snapshots of btrfs volumes: the volume (a mount point) must be the root of a btrfs
// subvolume, as every btrfs mount is. Its snapshot is a read-only subvolume made in a holder
// folder at the volume's root (root-owned, mode 0711: others may pass through to a snapshot
// whose random name they are given, but not list the folder), named after a random id, and
// deleted when the set is released. A snapshot does not hold the subvolumes nested in the
// volume: they show in it as empty folders.
#pragma once

#include <string>

#include "SnapshotProvider.h"

inline constexpr const char* kBtrfsHolderName = ".ulvo-vss";

class TBtrfsSnapshotProvider : public TSnapshotProvider {
 public:
  explicit TBtrfsSnapshotProvider(std::string HolderName = kBtrfsHolderName) : FHolderName(std::move(HolderName)) {}
  std::string Name() const override { return "btrfs"; }
  std::unique_ptr<IVssBackupComponents> CreateBackupComponents() override;

 private:
  std::string FHolderName;
};

// True when Path is the root of a btrfs subvolume.
bool IsBtrfsSubvolumeRoot(const std::string& Path);
