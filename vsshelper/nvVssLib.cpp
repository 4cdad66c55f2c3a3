/*
 * Drives one backup session in a fixed order: the constructor opens the set, CreateSnapshot adds
 * volumes, DoSnapshotSet makes the snapshots and fills in their paths, and Release closes the
 * session. Until then, WaitFor turns a timeout into an EVssError.
 */
#include "nvVssLib.h"

std::string VssTimeoutMessage(const std::string& Operation) {
  return "Délai d'attente dépassé pour l'opération VSS " + Operation + ".";
}

TnvVssBackup::TnvVssBackup(TSnapshotProvider& Provider, std::chrono::milliseconds WaitLimit) : FWaitLimit(WaitLimit) {
  try {
    FBackupComps = Provider.CreateBackupComponents();
    FBackupComps->InitializeForBackup();
    WaitFor(*FBackupComps->GatherWriterMetadata(), "GatherWriterMetadata");
    FSnapshotSetID = FBackupComps->StartSnapshotSet();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the half-opened session is closed
    // here.
    Release();
    throw;
  }
}

TnvVssBackup::~TnvVssBackup() { Release(); }

void TnvVssBackup::WaitFor(IVssAsync& Async, const char* Operation) {
  if (!Async.Wait(FWaitLimit)) throw EVssError(VssTimeoutMessage(Operation));
}

TSnapshotItem& TnvVssBackup::CreateSnapshot(const std::string& Volume) {
  const std::string id = FBackupComps->AddToSnapshotSet(Volume);
  auto item = std::make_unique<TSnapshotItem>();
  item->SnapGuid = id;
  item->Volume = Volume;
  FSnapshotList.push_back(std::move(item));
  // Items sit behind pointers, so this reference survives later growth of the list, until Release
  // clears it.
  return *FSnapshotList.back();
}

void TnvVssBackup::DoSnapshotSet() {
  WaitFor(*FBackupComps->PrepareForBackup(), "PrepareForBackup");
  WaitFor(*FBackupComps->DoSnapshotSet(), "DoSnapshotSet");
  for (auto& item : FSnapshotList) {
    item->SnapProp = FBackupComps->GetSnapshotProperties(item->SnapGuid);
    item->ShadowPath = item->SnapProp.SnapshotDeviceObject;
  }
}

void TnvVssBackup::Release() {
  // Null when CreateBackupComponents itself threw.
  if (FBackupComps) {
    try {
      FSnapshotList.clear();
      FBackupComps->SetBackupSucceeded(true);
      auto done = FBackupComps->BackupComplete();
      // A timeout is ignored here, unlike in WaitFor, because the destructor must not throw.
      if (done) done->Wait(FWaitLimit);
    } catch (...) {
      // Releasing goes on whatever fails: the components are dropped all the same.
    }
  }
  FSnapshotList.clear();
  FBackupComps.reset();
}
