// The backup worker: one StartBackup of the host's client on a thread of its own.
#include "SaveClient.h"

ThreadSaveBackup::ThreadSaveBackup(bool CreateSuspended, THostBackupClient HostBackupClient)
    : FHostBackupClient(std::move(HostBackupClient)) {
  if (!CreateSuspended) Start();
}

ThreadSaveBackup::~ThreadSaveBackup() {
  // Before the members go: Execute may still be using them.
  WaitFor();
}

std::runtime_error ThreadSaveBackup::getException() const {
  std::lock_guard lock(FLock);
  return std::runtime_error(FErrorMessage);
}

void ThreadSaveBackup::Execute() {
  TOutcome outcome = TOutcome::Failed;
  std::string message;
  try {
    TBackupClient* client = FHostBackupClient ? FHostBackupClient() : nullptr;
    if (!client) throw std::logic_error("Aucun client de sauvegarde n'est prêt.");
    outcome = client->StartBackup(SourcePath, CloudPath, JobID) == TBackupOutcome::Stopped ? TOutcome::Stopped
                                                                                           : TOutcome::Completed;
  } catch (const std::exception& e) {
    // Only the message is kept: the failure itself dies with this thread.
    message = e.what();
  } catch (...) {
    message = "Erreur inconnue.";
  }
  {
    std::lock_guard lock(FLock);
    if (outcome == TOutcome::Failed) FErrorMessage = message;
  }
  FOutcome = outcome;
  Terminate();
}
