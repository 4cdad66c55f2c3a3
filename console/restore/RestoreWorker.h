// The restore worker of the folder and full-backup restore screens: RestoreBackup runs on a
// thread of its own while the screen's thread keeps its window alive and may cancel.
//
// A run goes through TThreadedRestore: it sets the console's flags, starts the worker, pumps
// the screen's messages (where a cancel click is handled) and the worker's progress reports
// until the worker has ended, joins it, and only then clears the flags. So the console never
// looks idle (and never lets itself be closed) while a worker still uses the restore client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Progress.h"
#include "RestoreClient.h"

inline constexpr const char* kConfirmRestoreCancel = "Confirmez l'abandon de la restauration.";
// The "UI" log line of a run that raised (its message follows).
inline constexpr const char* kRestoreFailedLogText = "Echec de la restauration : ";

// Runs RestoreBackup once on the restore client, with itself as the client's progress thread,
// and keeps how it ended. Made by TThreadedRestore; usable alone (Start, then WaitFor).
class ThreadRestoreBackup : public ThreadNV {
 public:
  // LogFolder: the daily logs' folder (the result goes to the "UI" log); empty: no log.
  ThreadRestoreBackup(TRestoreClient& Client, std::string LogFolder);
  // Waits for the end of the run.
  ~ThreadRestoreBackup() override;

  TRestoreFileList* FMaliste = nullptr;  // the files to restore (not owned)
  int32_t FNumBakupRestore = -1;         // the backup whose versions are restored
  std::string FCheminDeRestauration;     // the destination folder (UTF-8), ending with "/"

  // True once Execute has returned (the thread may still have to be joined).
  bool Finished() const { return FDone.load(); }

  // After the end (Finished): whether RestoreBackup raised, how the run ended (Failed when it
  // raised; Cancelled when a stop ended it before the transfer), and the text to show and
  // log: the result text, or the failure's message.
  bool Raised() const { return FRaised; }
  TRestoreOutcome Outcome() const { return FOutcome; }
  // A run that raised or in which a file failed.
  bool Failed() const { return FRaised || FOutcome == TRestoreOutcome::Failed; }
  const std::string& ResultText() const { return FResultText; }

 protected:
  void Execute() override;

 private:
  TRestoreClient& FClient;
  const std::string FLogFolder;
  std::atomic<bool> FDone{false};
  bool FRaised = false;
  TRestoreOutcome FOutcome = TRestoreOutcome::Completed;
  std::string FResultText;
};

// The console's flags that the restore screens, the wait loop and the main window share.
struct TRestoreFlags {
  std::atomic<bool>& IsBusy;                // the main window refuses to close
  std::atomic<bool>& RestoreRunning;        // a restore worker runs
  std::atomic<bool>& RestoreStopRequested;  // the user confirmed the cancel
};

// The screens' cancel button: asks kConfirmRestoreCancel; on Yes the stop is requested (the
// wait loop passes it on to the client) and true is returned. Nothing changes on No, or when
// no restore runs. The running and busy flags stay set until the worker has been joined.
bool ConfirmRestoreCancel(TRestoreFlags Flags, const std::function<bool(const std::string&)>& Ask);

// How a threaded run ended.
struct TRestoreRunEnd {
  bool Raised = false;  // RestoreBackup raised (nothing restored after the failure)
  TRestoreOutcome Outcome = TRestoreOutcome::Completed;  // Failed when it raised
  std::string Text;            // the result text, or the failure's message
  bool StopRequested = false;  // the user confirmed a cancel during the run
  bool Failed() const { return Raised || Outcome == TRestoreOutcome::Failed; }
  bool Completed() const { return !Raised && Outcome == TRestoreOutcome::Completed; }
};

// One restore on the worker with the wait loop of the screen's thread (the program's main
// thread: progress reports are delivered there).
class TThreadedRestore {
 public:
  TThreadedRestore(TRestoreClient& Client, TRestoreFlags Flags, std::string LogFolder);

  // Handles the screen's pending messages (a cancel click among them); called on every pass.
  std::function<void()> ProcessMessages;
  // The longest wait of a pass for a progress report or the worker's end.
  std::chrono::milliseconds PassWait{15};

  // Sets IsBusy and RestoreRunning, clears RestoreStopRequested, makes the worker the
  // client's progress thread and runs it on Files (not owned; they must outlive the call).
  // Each pass (at least one) handles the messages and the reports; once a stop is requested the client gets
  // a keep-alive check (its failure is of no consequence) and the stop, once. After the
  // worker has ended and been joined, the progress thread is taken back and the three flags
  // are cleared, also when ProcessMessages raised (that failure is then passed on).
  TRestoreRunEnd Run(TRestoreFileList& Files, int32_t BackupID, const std::string& DestDir);

 private:
  TRestoreClient& FClient;
  TRestoreFlags FFlags;
  const std::string FLogFolder;
};
