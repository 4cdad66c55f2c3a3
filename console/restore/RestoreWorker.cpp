#include "RestoreWorker.h"

#include <exception>

#include "DailyLog.h"
#include "PacketExchange.h"

ThreadRestoreBackup::ThreadRestoreBackup(TRestoreClient& Client, std::string LogFolder)
    : FClient(Client), FLogFolder(std::move(LogFolder)) {}

// The base waits too, but by then this part of the object would be gone under Execute.
ThreadRestoreBackup::~ThreadRestoreBackup() { WaitFor(); }

void ThreadRestoreBackup::Execute() {
  struct TMarkDone {
    std::atomic<bool>& Done;
    ~TMarkDone() { Done.store(true); }
  } markDone{FDone};
  try {
    if (!FMaliste) throw std::logic_error("restore worker started without a file list");
    FResultText = FClient.RestoreBackup(FNumBakupRestore, *FMaliste, FCheminDeRestauration, this);
    FOutcome = FClient.LastOutcome();
  } catch (const EStopProcessException&) {
    // Stopped before the transfer (the start exchange): a cancelled run, not a failed one.
    FOutcome = TRestoreOutcome::Cancelled;
    FResultText = kRestoreCancelledText;
  } catch (const std::exception& e) {
    FRaised = true;
    FOutcome = TRestoreOutcome::Failed;
    FResultText = e.what();
  } catch (...) {
    FRaised = true;
    FOutcome = TRestoreOutcome::Failed;
    FResultText = "Erreur inconnue.";
  }
  // A failure is logged as one, never with a result that could pass for a completed run.
  if (FLogFolder.empty()) return;
  try {
    WriteDailyLog(FLogFolder, LogTypeConsole, FRaised ? kRestoreFailedLogText + FResultText : FResultText);
  } catch (...) {
    // The log is a record of the run, not part of it.
  }
}

bool ConfirmRestoreCancel(TRestoreFlags Flags, const std::function<bool(const std::string&)>& Ask) {
  if (!Flags.RestoreRunning.load()) return false;
  if (!Ask(kConfirmRestoreCancel)) return false;
  // The worker may have ended while the box was open; the stop is harmless then.
  Flags.RestoreStopRequested.store(true);
  return true;
}

TThreadedRestore::TThreadedRestore(TRestoreClient& Client, TRestoreFlags Flags, std::string LogFolder)
    : FClient(Client), FFlags(Flags), FLogFolder(std::move(LogFolder)) {}

TRestoreRunEnd TThreadedRestore::Run(TRestoreFileList& Files, int32_t BackupID, const std::string& DestDir) {
  ThreadRestoreBackup worker(FClient, FLogFolder);
  worker.FMaliste = &Files;
  worker.FNumBakupRestore = BackupID;
  worker.FCheminDeRestauration = DestDir.empty() || DestDir.back() == '/' ? DestDir : DestDir + "/";

  ThreadNV* const previousThread = FClient.thread;
  FClient.thread = &worker;
  FFlags.IsBusy.store(true);
  FFlags.RestoreStopRequested.store(false);
  FClient.ClearStopRequest();  // a new run: an earlier run's stop is over
  FFlags.RestoreRunning.store(true);

  bool stopHandled = false;
  auto handleStop = [&] {
    if (stopHandled || !FFlags.RestoreStopRequested.load()) return;
    stopHandled = true;
    try {
      FClient.SendKeepAlive();
    } catch (...) {
      // A session already stopped or broken: the stop below is what matters.
    }
    FClient.StopProcess();
  };
  // Whatever ends the wait, the worker is joined before the flags say the console is idle.
  struct TCleanUp {
    TThreadedRestore& R;
    ThreadRestoreBackup& Worker;
    ThreadNV* PreviousThread;
    ~TCleanUp() {
      Worker.WaitFor();
      R.FClient.thread = PreviousThread;
      R.FFlags.RestoreStopRequested.store(false);
      R.FFlags.RestoreRunning.store(false);
      R.FFlags.IsBusy.store(false);
    }
  };

  TRestoreRunEnd end;
  {
    TCleanUp cleanUp{*this, worker, previousThread};
    worker.Start();
    try {
      // At least one pass, however soon the worker ends.
      do {
        if (ProcessMessages) ProcessMessages();
        handleStop();
        // Progress reports run here; the worker's end wakes the wait.
        CheckSynchronize(PassWait);
      } while (!worker.Finished());
    } catch (...) {
      FClient.StopProcess();
      throw;
    }
    // A cancel confirmed in the last pass still reaches the session.
    handleStop();
    end.StopRequested = stopHandled;
  }
  end.Raised = worker.Raised();
  end.Outcome = worker.Outcome();
  end.Text = worker.ResultText();
  return end;
}
