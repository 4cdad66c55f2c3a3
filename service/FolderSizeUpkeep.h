// The backup service's upkeep of every user's folder-size file "dirSize.txt" (the grammar is
// FolderSizeFile.h's): every 10 seconds it adds a line for each newly selected source, drops
// the lines of sources no longer selected and counts again the lines that are new, invalid or
// more than 90000 seconds old; every eighth pass (80 s) it also flags the folders that have
// vanished (-2) or that their user may not read (-3). A "-2" folder that reappears, and a
// "-3" one that became readable, are counted again at the next pass.
//
// Everything done for a user (reading the selection, counting, writing the file) runs with
// that user's rights (TActAsUser), so -3 means that the user cannot read the folder.
//
// The passes run on a worker thread of their own: a count of a huge tree never holds up the
// scheduler's tick or a backup, and a stop ends a count in progress without writing anything.
// The backup engine and the console write the same file; the last writer wins.
//
// In the service program:
//   TFolderSizeUpkeep FolderSizes{DataFolder()};   // beside the scheduler
//   FolderSizes.Start();                           // when the service is running
//   FolderSizes.Stop();                            // on stop, pause and shutdown
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileMask.h"
#include "ServiceUsers.h"
#include "vlkDirScanW.h"

// The counts of one user in one pass each log a line; beyond this many, one line counts the rest.
inline constexpr size_t kMaxCountLogLines = 100;

class TFolderSizeUpkeep {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;

  // DataFolder ends with "/". Log receives the service's log lines (by default the daily log
  // of type "SVC" in the data folder's "logs" folder); it is called on the thread that runs
  // the pass, never while a user's rights are taken.
  explicit TFolderSizeUpkeep(std::string DataFolder, TServiceLog Log = {});
  ~TFolderSizeUpkeep();
  TFolderSizeUpkeep(const TFolderSizeUpkeep&) = delete;
  TFolderSizeUpkeep& operator=(const TFolderSizeUpkeep&) = delete;

  // Starts the worker: a pass every Interval, the first one Interval after the start. The
  // eighth-pass cycle starts again at every start. Does nothing when already started.
  void Start();
  // Asks the pass in progress to end at its next step (every loop of a pass checks it); the
  // file it was for is left as it was. Returns at once.
  void RequestStop();
  // RequestStop, then waits for the worker to end. Does nothing when not started.
  void Stop();
  bool Started() const { return FWorker.joinable(); }

  // One pass over every user, on the calling thread (the worker calls it; tests call it with
  // their own clock). Passes never overlap: a second caller waits for the first.
  void Tick();

  // Counts a folder (or a file source) as the passes do, adding its files to FileCount:
  // bytes of every file no mask excludes (a mask matching the entry's full path or its name;
  // an excluded folder is not entered). A folder that cannot be listed adds nothing. As the
  // backup's scan does, a count reads each folder once (a link to a folder it has read, or
  // back up its path, is not followed) and stops at MaxPathsPerPass paths; the counts of one
  // user in one pass share Run, and leave the folders of the other sources to their own.
  int64_t ComputeFolderSize(const std::string& Folder, int64_t& FileCount, const TExclusionMasks& Masks,
                            TScanRun& Run);

  // Called on the counting thread for every folder a count enters, before it is listed.
  std::function<void(const std::string& Folder)> OnFolder;
  // Whether Stop has asked the worker to end (a count ends at its next entry).
  bool StopRequested() const { return FStopRequested; }

  std::chrono::milliseconds Interval{10000};
  // The most paths the counts of one user in one pass enumerate.
  uint64_t MaxPathsPerPass = kMaxScanPathsPerRun;
  // The current time (UTC); the tests move it.
  TClock Clock = [] { return std::chrono::system_clock::now(); };
  // The place of the last pass in the eighth-pass cycle: 0 at the first pass after a start,
  // then 1 to 7, then 0 again; -1 before the first pass.
  int SizeCheckCycle() const { return FSizeCheckCycle; }

 private:
  // Where a path stands for its user: readable, missing (or no absolute path), or refused.
  enum class TAccess { Readable, NotFound, Denied };
  struct TStopped {};

  // The counts of one user in one pass: the run they share (made at the first count) and
  // how many were made.
  struct TPassCounts {
    const std::vector<std::string>& Sources;
    std::unique_ptr<TScanRun> Run;
    size_t Counted = 0;
  };
  // Throws TStopped once a stop is asked.
  void CheckStop() const;
  void UpkeepUser(const std::string& UserFolder, std::chrono::system_clock::time_point Now, bool CheckAll,
                  std::vector<std::string>& LogLines);
  std::string CountedLine(const std::string& Path, const TExclusionMasks& Masks, const std::string& Stamp,
                          TPassCounts& Pass, std::vector<std::string>& LogLines);
  // The lines of a pass's counts beyond the first kMaxCountLogLines, and the bound, told once.
  static void LogCountSummary(const TPassCounts& Pass, std::vector<std::string>& LogLines);
  int64_t CountFolder(const std::string& Folder, int64_t& FileCount, const TExclusionMasks& Masks, TScanRun& Run);
  static TAccess CheckFolderAccess(const std::string& Path);
  static bool PathExists(const std::string& Path);
  void WriteLog(const std::string& Line);

  std::string FDataFolder;
  TServiceLog FLog;
  TServiceUsers FUsers;
  std::atomic<int> FSizeCheckCycle{-1};

  std::mutex FTickLock;
  std::mutex FWakeLock;
  std::condition_variable FWake;
  std::atomic<bool> FStopRequested{false};
  std::thread FWorker;
};
