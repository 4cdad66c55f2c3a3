/*
 * Picks a snapshot provider by name and supplies two of them: one that refuses each request, and
 * one that stands in for real snapshots by copying folders. The copy runs on a thread of its own;
 * the caller gets a handle to wait on, while the thread stays owned by the set that started it.
 * Handle and thread share one state, through which the end, an error and a cancellation pass. For
 * frozen copies, volumes are added first, then DoSnapshotSet copies the folders lying on them, and
 * the copies last only as long as the components object.
 */
#include "SnapshotProvider.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "BtrfsSnapshot.h"
#include "Paths.h"
#include "WinError.h"

namespace fs = std::filesystem;

// ---- Asynchronous operations ----------------------------------------------------------------

struct TVssOperationThreads::TState {
  // Guards Ended and Error. Cancelled is atomic instead, so the work can poll it without taking
  // the lock.
  std::mutex Lock;
  std::condition_variable Done;
  bool Ended = false;
  std::exception_ptr Error;
  std::atomic<bool> Cancelled{false};
};

namespace {

// What the caller holds of an operation: a wait on its end. Its thread is its set's.
class TVssThreadAsync : public IVssAsync {
 public:
  explicit TVssThreadAsync(std::shared_ptr<TVssOperationThreads::TState> State) : FState(std::move(State)) {}
  // Dropping the handle asks the work to stop but does not wait for it. The thread is joined
  // later, by JoinEnded or JoinAll.
  ~TVssThreadAsync() override { FState->Cancelled = true; }
  bool Wait(std::chrono::milliseconds Limit) override {
    std::unique_lock<std::mutex> l(FState->Lock);
    // False means only that the limit passed: the work goes on and Wait may be called again. The
    // predicate also covers work that ended before the call.
    if (!FState->Done.wait_for(l, Limit, [&] { return FState->Ended; })) return false;
    // The work's exception surfaces here, in the waiting thread, and again at each later Wait.
    if (FState->Error) std::rethrow_exception(FState->Error);
    return true;
  }

 private:
  std::shared_ptr<TVssOperationThreads::TState> FState;
};

}  // namespace

std::unique_ptr<IVssAsync> TVssOperationThreads::Run(std::function<void(const std::atomic<bool>&)> Work) {
  auto state = std::make_shared<TState>();
  std::unique_lock<std::mutex> lock(FLock);
  JoinEnded(lock);
  // The thread holds its own reference to the state, so the state outlives a handle dropped early.
  std::thread thread([state, work = std::move(Work)] {
    std::exception_ptr error;
    try {
      work(state->Cancelled);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is kept for
      // Wait.
      error = std::current_exception();
    }
    // Error and Ended change under the lock, so a waiter cannot miss the notification between
    // testing Ended and going to sleep, nor see Ended without its error.
    std::lock_guard<std::mutex> l(state->Lock);
    state->Error = error;
    state->Ended = true;
    state->Done.notify_all();
  });
  FRunning.push_back({state, std::move(thread)});
  return std::make_unique<TVssThreadAsync>(std::move(state));
}

// The caller must hold FLock; the unnamed parameter is there to show it.
void TVssOperationThreads::JoinEnded(std::unique_lock<std::mutex>&) {
  for (auto it = FRunning.begin(); it != FRunning.end();) {
    bool ended;
    {
      // Released before the erase below, which may drop the last reference to the state and
      // destroy this mutex.
      std::lock_guard<std::mutex> l(it->State->Lock);
      ended = it->State->Ended;
    }
    if (ended) {
      it->Thread.join();  // it has nothing left to do but return
      it = FRunning.erase(it);
    } else {
      ++it;
    }
  }
}

void TVssOperationThreads::JoinAll() {
  std::vector<TRunning> running;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The list is taken out under the lock and joined without it, so a long copy does not block
    // FLock.
    running.swap(FRunning);
  }
  for (TRunning& r : running) {
    r.State->Cancelled = true;
    r.Thread.join();
  }
}

// ---- No snapshots ---------------------------------------------------------------------------

std::unique_ptr<IVssBackupComponents> TNoSnapshotProvider::CreateBackupComponents() {
  throw EVssError(kVssNoProviderText);
}

// ---- Frozen copies for tests ----------------------------------------------------------------

namespace {

// Copies Source into Target entry by entry (links as links, last-write times kept), files
// left read-only; stops when cancelled.
void CopyTree(const fs::path& Source, const fs::path& Target, const std::atomic<bool>& Cancelled) {
  fs::create_directories(Target);
  for (auto it = fs::recursive_directory_iterator(Source); it != fs::recursive_directory_iterator(); ++it) {
    // Checked once per entry, so a file already being copied is finished first. The exception
    // reaches the caller through Wait.
    if (Cancelled) throw EVssError("Copie figée annulée.");
    const fs::path to = Target / fs::relative(it->path(), Source);
    // The link itself is examined, not its target. Pipes, sockets and devices match no branch
    // below and are left out.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      fs::copy_symlink(it->path(), to);
    } else if (fs::is_directory(st)) {
      fs::create_directories(to);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing);
      fs::last_write_time(to, fs::last_write_time(it->path()));
      fs::permissions(to, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
  }
}

class TFrozenCopyComponents : public IVssBackupComponents {
 public:
  TFrozenCopyComponents(std::string Root, std::vector<std::string> Folders, int SetNo,
                        std::function<void()> BeforeCopy)
      : FRoot(std::move(Root)), FFolders(std::move(Folders)), FSetNo(SetNo), FBeforeCopy(std::move(BeforeCopy)) {}
  ~TFrozenCopyComponents() override {
    // A copy still being made ends first: it would fill the folders again once removed.
    FOperations.JoinAll();
    for (const auto& s : FSnapshots) {
      // With an error code, remove_all reports a failed removal instead of throwing, which in a
      // destructor would end the process.
      std::error_code ec;
      fs::remove_all(s.SnapshotDeviceObject, ec);
    }
  }
  void InitializeForBackup() override {}
  std::unique_ptr<IVssAsync> GatherWriterMetadata() override { return std::make_unique<TVssDoneAsync>(); }
  std::string StartSnapshotSet() override { return "copie-" + std::to_string(FSetNo); }
  std::string AddToSnapshotSet(const std::string& Volume) override {
    TVssSnapshotProp p;
    // The number is taken before the record is added: the first volume of set 3 gets "copie-3-1",
    // the second "copie-3-2".
    p.SnapshotId = "copie-" + std::to_string(FSetNo) + "-" + std::to_string(FSnapshots.size() + 1);
    p.OriginalVolume = Volume;
    p.SnapshotDeviceObject = (fs::path(FRoot) / p.SnapshotId).string();
    FSnapshots.push_back(p);
    return p.SnapshotId;
  }
  std::unique_ptr<IVssAsync> PrepareForBackup() override { return std::make_unique<TVssDoneAsync>(); }
  std::unique_ptr<IVssAsync> DoSnapshotSet() override {
    struct TJob {
      fs::path From, To;
    };
    // The work list is built here, in the caller's thread, so the copying thread reads no member
    // of this object.
    std::vector<std::pair<std::string, std::vector<TJob>>> sets;
    for (const auto& s : FSnapshots) {
      std::vector<TJob> jobs;
      // A folder inside the volume keeps its relative place: /data/a on volume /data goes to "a"
      // under the snapshot's folder. When the volume lies inside the folder instead, the whole
      // volume is copied to the snapshot's root. Other folders give no job.
      for (const std::string& f : FFolders)
        if (PathIsUnder(f, s.OriginalVolume))
          jobs.push_back({f, fs::path(s.SnapshotDeviceObject) / fs::relative(f, s.OriginalVolume)});
        else if (PathIsUnder(s.OriginalVolume, f))
          jobs.push_back({s.OriginalVolume, s.SnapshotDeviceObject});
      sets.emplace_back(s.SnapshotDeviceObject, std::move(jobs));
    }
    return FOperations.Run(
        [sets = std::move(sets), before = FBeforeCopy](const std::atomic<bool>& Cancelled) {
          for (const auto& [root, jobs] : sets) {
            // Called on the copying thread, once per snapshot; an exception from it ends the
            // operation like a failed copy.
            if (before) before();
            // Made even without jobs, so a volume holding none of the folders still yields an
            // empty snapshot folder.
            fs::create_directories(root);
            for (const TJob& j : jobs) CopyTree(j.From, j.To, Cancelled);
          }
        });
  }
  TVssSnapshotProp GetSnapshotProperties(const std::string& SnapshotId) override {
    for (const auto& s : FSnapshots)
      if (s.SnapshotId == SnapshotId) return s;
    throw EVssError("Cliché instantané inconnu : " + SnapshotId);
  }
  void SetBackupSucceeded(bool) override {}
  std::unique_ptr<IVssAsync> BackupComplete() override { return std::make_unique<TVssDoneAsync>(); }

 private:
  std::string FRoot;
  std::vector<std::string> FFolders;
  int FSetNo;
  std::function<void()> FBeforeCopy;
  std::vector<TVssSnapshotProp> FSnapshots;
  TVssOperationThreads FOperations;
};

}  // namespace

TFrozenCopyTestProvider::TFrozenCopyTestProvider(std::string Root, std::vector<std::string> Folders)
    : FRoot(std::move(Root)), FFolders(std::move(Folders)) {}

std::unique_ptr<IVssBackupComponents> TFrozenCopyTestProvider::CreateBackupComponents() {
  // Each set takes the next number, which keeps the folders of sets from this provider apart under
  // the same root.
  return std::make_unique<TFrozenCopyComponents>(FRoot, FFolders, FNextSet++, BeforeCopy);
}

// An unknown name gives nullptr, which callers must test. An empty name or "none" gives a provider
// that throws only once backup components are requested.
std::unique_ptr<TSnapshotProvider> MakeSnapshotProvider(const std::string& Name) {
  if (Name.empty() || Name == "none") return std::make_unique<TNoSnapshotProvider>();
  if (Name == "btrfs") return std::make_unique<TBtrfsSnapshotProvider>();
  return nullptr;
}
