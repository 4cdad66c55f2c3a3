// The snapshot set: one set of snapshots, opened, filled with volumes, realised and
// released in the system's snapshot order, on whatever snapshot provider the helper uses.
// Every method runs on the helper's one executing thread; a set is never shared.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SnapshotProvider.h"

// One snapshot of the set.
class TSnapshotItem {
 public:
  TVssSnapshotProp SnapProp;
  std::string Volume;      // the volume as it was added
  std::string SnapGuid;    // the snapshot's id
  std::string ShadowPath;  // where the snapshot can be read, once made
};

using TSnapshotList = std::vector<std::unique_ptr<TSnapshotItem>>;

class TnvVssBackup {
 public:
  // Opens a set (set-up). A failing step releases what was made and raises. Waits on the
  // provider's asynchronous operations end with an error after WaitLimit.
  TnvVssBackup(TSnapshotProvider& Provider, std::chrono::milliseconds WaitLimit);
  // Releases the set; its snapshots are deleted. Failures are ignored.
  ~TnvVssBackup();
  TnvVssBackup(const TnvVssBackup&) = delete;
  TnvVssBackup& operator=(const TnvVssBackup&) = delete;

  // Adds a volume; adds no item when the provider refuses it.
  TSnapshotItem& CreateSnapshot(const std::string& Volume);
  // Makes every snapshot and reads where each can be read.
  void DoSnapshotSet();
  const TSnapshotList& SnapshotList() const { return FSnapshotList; }
  const std::string& SnapshotSetID() const { return FSnapshotSetID; }

 private:
  void WaitFor(IVssAsync& Async, const char* Operation);
  void Release();

  TSnapshotList FSnapshotList;
  std::unique_ptr<IVssBackupComponents> FBackupComps;
  std::string FSnapshotSetID;
  std::chrono::milliseconds FWaitLimit;
};

// The message of a wait on the provider that ran out.
std::string VssTimeoutMessage(const std::string& Operation);
