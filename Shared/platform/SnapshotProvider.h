// Snapshot providers: what takes a frozen, read-only image of a volume (a mount point) so a
// backup reads files as they were at one instant. The snapshot set of the shadow-copy helper
// drives a provider's backup components in the system's snapshot order:
//
//   CreateBackupComponents, InitializeForBackup, GatherWriterMetadata (asynchronous),
//   StartSnapshotSet, AddToSnapshotSet per volume, PrepareForBackup (asynchronous),
//   DoSnapshotSet (asynchronous), GetSnapshotProperties per snapshot, and to release:
//   SetBackupSucceeded, BackupComplete (asynchronous), then the components are destroyed,
//   which deletes the snapshots.
//
// Providers: none (this system takes no snapshot: its set-up fails, so backups run without
// snapshots), btrfs (read-only snapshots of btrfs subvolumes, BtrfsSnapshot.h) and a test
// provider that copies configured folders and says so in its name.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A provider call that failed; the message is the one the pipe's clients receive.
class EVssError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation that ends later. Destroying it before it has ended cancels it.
class IVssAsync {
 public:
  virtual ~IVssAsync() = default;
  // True when the operation has ended within Limit; raises the operation's failure.
  virtual bool Wait(std::chrono::milliseconds Limit) = 0;
};

// An operation that had already ended when it was returned.
class TVssDoneAsync : public IVssAsync {
 public:
  bool Wait(std::chrono::milliseconds) override { return true; }
};

// The threads that run the asynchronous operations of one set of components. An operation
// whose wait ran out is cancelled, not left alone: its thread stays the set's, and the set
// waits for it when it goes (JoinAll), so that no thread outlives what it uses (the set's
// folders, the hooks its provider was given).
class TVssOperationThreads {
 public:
  TVssOperationThreads() = default;
  ~TVssOperationThreads() { JoinAll(); }
  TVssOperationThreads(const TVssOperationThreads&) = delete;
  TVssOperationThreads& operator=(const TVssOperationThreads&) = delete;

  // Runs Work on a thread of its own. Work gets a flag that turns true when the operation is
  // cancelled: when the returned operation is destroyed before it has ended, or by JoinAll.
  std::unique_ptr<IVssAsync> Run(std::function<void(const std::atomic<bool>& Cancelled)> Work);
  // Cancels the operations still running and waits until every thread has ended.
  void JoinAll();

  // What an operation's thread shares with its waiter.
  struct TState;

 private:
  struct TRunning {
    std::shared_ptr<TState> State;
    std::thread Thread;
  };
  // Joins the threads whose operation has ended.
  void JoinEnded(std::unique_lock<std::mutex>& Lock);

  std::mutex FLock;
  std::vector<TRunning> FRunning;
};

// What a snapshot is once made.
struct TVssSnapshotProp {
  std::string SnapshotId;
  std::string OriginalVolume;        // the folder it was taken of
  std::string SnapshotDeviceObject;  // the folder that mirrors it, read-only
  // Folders below OriginalVolume that the snapshot shows empty (nested volumes), each with the
  // folder of its own snapshot that mirrors it.
  std::vector<std::pair<std::string, std::string>> Nested;
};

// The backup components of one snapshot set. Its destructor deletes the set's snapshots.
class IVssBackupComponents {
 public:
  virtual ~IVssBackupComponents() = default;
  virtual void InitializeForBackup() = 0;
  virtual std::unique_ptr<IVssAsync> GatherWriterMetadata() = 0;
  // The set's id.
  virtual std::string StartSnapshotSet() = 0;
  // Adds a volume (a folder: the provider snapshots what holds it) and gives the id of its
  // future snapshot. Raises EVssError for a volume this provider cannot take, before anything
  // is changed, so the set stays usable without it.
  virtual std::string AddToSnapshotSet(const std::string& Volume) = 0;
  virtual std::unique_ptr<IVssAsync> PrepareForBackup() = 0;
  virtual std::unique_ptr<IVssAsync> DoSnapshotSet() = 0;
  virtual TVssSnapshotProp GetSnapshotProperties(const std::string& SnapshotId) = 0;
  virtual void SetBackupSucceeded(bool Succeeded) = 0;
  virtual std::unique_ptr<IVssAsync> BackupComplete() = 0;
};

class TSnapshotProvider {
 public:
  virtual ~TSnapshotProvider() = default;
  // Says what the provider is (in the helper's log).
  virtual std::string Name() const = 0;
  // New components for one set; raises EVssError when this provider cannot make snapshots.
  virtual std::unique_ptr<IVssBackupComponents> CreateBackupComponents() = 0;
  // Called once when the helper starts, after it made sure no other helper serves its pipe:
  // Owner names that helper; snapshots an earlier helper of the same owner left behind (it
  // was killed) on the volumes below Scope are deleted, each said through Log. An empty Scope
  // deletes nothing.
  virtual void ClaimLeftovers(const std::string& /*Owner*/, const std::string& /*Scope*/,
                              const std::function<void(const std::string&)>& /*Log*/) {}
};

// The message of a helper started without a snapshot provider.
inline constexpr const char* kVssNoProviderText =
    "Les clichés instantanés sont désactivés sur cette machine : le module VSS n'a pas de fournisseur de clichés. "
    "Pour les activer sur des volumes btrfs, lancez le module VSS avec l'option -provider=btrfs.";

// No snapshot at all: every set-up fails.
class TNoSnapshotProvider : public TSnapshotProvider {
 public:
  std::string Name() const override { return "aucun (pas de clichés instantanés)"; }
  std::unique_ptr<IVssBackupComponents> CreateBackupComponents() override;
};

// For tests: a "snapshot" of a volume is a copy, made at DoSnapshotSet, of the configured
// folders that lie on it, placed under Root at their path relative to the volume. Paths
// outside those folders are absent from the copy. BeforeCopy, when set, runs on the copying
// thread before each set is copied (tests hold it there).
class TFrozenCopyTestProvider : public TSnapshotProvider {
 public:
  TFrozenCopyTestProvider(std::string Root, std::vector<std::string> Folders);
  std::string Name() const override { return "test : copie figée de " + std::to_string(FFolders.size()) + " dossier(s)"; }
  std::unique_ptr<IVssBackupComponents> CreateBackupComponents() override;
  std::function<void()> BeforeCopy;

 private:
  std::string FRoot;
  std::vector<std::string> FFolders;
  std::atomic<int> FNextSet{1};
};

// The provider named by a switch value: "none" (or empty), "btrfs"; nullptr for another name.
std::unique_ptr<TSnapshotProvider> MakeSnapshotProvider(const std::string& Name);
