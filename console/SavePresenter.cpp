#include "SavePresenter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "BackupSet.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "GestionPresenter.h"
#include "SettingsKeys.h"

namespace {

// The name the backup carries on the server: the machine, " - " and the login.
std::string ComputerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::string ShownText(const std::string& Ansi) {
  try {
    return AnsiToUtf8(Ansi);
  } catch (const std::exception&) {
    return Ansi;
  }
}

// "42.5": one decimal with "." whatever the locale.
std::string OneDecimal(int64_t Tenths) { return std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10); }

}  // namespace

std::string SaveLogSeparator() { return " " + std::string(74, '*'); }

std::string SaveDoneDetails(const TLeftOut& LeftOut) {
  const int32_t count = LeftOut.Total();
  if (count <= 0) return std::string(kSaveDetailsDone);
  return std::string(kSaveDetailsDone) + " " + std::to_string(count) +
         (count == 1 ? " fichier non sauvegardé : " : " fichiers non sauvegardés : ") + LeftOut.Summary();
}

void ApplyBackupProgress(TSaveState& State, int32_t TotalFileCount, int64_t TotalFilesSize, int64_t TotalFilesSizeDone,
                         const std::string& ActiveBackupSet, const std::string& Info) {
  // The engine names the set during the analysis and the transfer; its other reports carry
  // their text in Info only.
  State.Details = !ActiveBackupSet.empty() ? ActiveBackupSet : Info;
  if (TotalFilesSize <= 0) return;
  const double ratio = std::clamp(static_cast<double>(TotalFilesSizeDone) / static_cast<double>(TotalFilesSize), 0.0, 1.0);
  State.Percent = TotalFileCount <= 0 ? 100 : static_cast<int>(std::floor(ratio * 100));
  State.PercentText = OneDecimal(std::llround(ratio * 1000)) + " %";
}

TSavePresenter::TSavePresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, IDispatcher& Dispatcher, IClock& Clock)
    : G(Globals), FDialogs(Dialogs), FDispatcher(Dispatcher), FClock(Clock) {}

TSavePresenter::~TSavePresenter() {
  if (FPollTimer) FDispatcher.StopTimer(FPollTimer);
  if (!FWorker) return;
  // Waits, handing the worker's last reports over meanwhile; nothing is recorded. A stop
  // request holds until the next run, even one made before the run opened its session.
  if (G.HostBackupClient) G.HostBackupClient->StopProcess();
  while (!FWorker->isTerminated()) CheckSynchronize(kSavePollInterval);
  FWorker->WaitFor();
  if (G.HostBackupClient) {
    G.HostBackupClient->thread = nullptr;
    G.HostBackupClient->SetOnProgress(nullptr);
  }
  FWorker.reset();
  G.IsBusy = false;
}

void TSavePresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TSavePresenter::Log(const std::string& Text) {
  try {
    WriteDailyLog(G.LogFolder, LogTypeConsole, Text);
  } catch (const std::exception&) {
    // The run goes on without its log lines.
  }
}

bool TSavePresenter::StartSave() {
  // Both runs would use the one host client.
  if (FWorker) {
    FDialogs.Error(std::string(kSauvegardeDejaEnCours));
    return false;
  }
  // The service backs users up under the same lock: never the same user twice at once.
  try {
    // The lock file, made when missing, is the user's, as the service makes it.
    TOpenUserRights rights(G);
    FLock = TUserBackupLock::TryAcquire(G.UserFolder());
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
    return false;
  }
  if (!FLock) {
    FDialogs.Error(std::string(kSauvegardeDejaEnCours));
    return false;
  }
  CheckSynchronize();
  G.BackupStopRequested = false;
  FCloseAfterRun = false;
  G.HostBackupClient = ClientFactory ? ClientFactory() : std::make_unique<TBackupClient>();
  TBackupClient& client = *G.HostBackupClient;
  FState = TSaveState{};
  FState.PriorEnabled = false;
  Changed();

  const _CONNECT_SVR& s = G.ConnectSettings;
  try {
    FillRestoreClientSettings(client, s);
    // Root's console acting for another account backs it up with that account's rights, as
    // the service does: nothing the account may not read reaches its backup.
    if (const auto account = G.ActingAccount()) client.SetActingUser(TActingUser{account->Uid, account->Gid});
    client.SetdKey(s.KeyData);
    client.SetVssBackupEnabled(s.UseVSS);
    client.SetCheminLog(G.LogFolder);
    client.SetTypeLog(std::string(LogTypeConsole));
  } catch (const std::exception& e) {
    // A setting the run cannot use (a secret the code page cannot hold): no run, a failure.
    FState.Title = kSaveTitleFailed;
    FState.RunFailed = true;
    FState.Details = kSaveDetailsFailed;
    FState.PriorEnabled = true;
    Changed();
    RecordFailure();
    FLock.reset();
    FDialogs.Error(e.what());
    if (OnBack) OnBack();
    return false;
  }
  Log(SaveLogSeparator());
  Log(std::string(kSaveLogRequest) + G.CurrentUserName());
  Log(SaveLogSeparator());
  client.ResetSession();
  client.ClearStopRequest();
  client.SetBackupName(ComputerName() + " - " + s.Login);

  FWorker = std::make_unique<ThreadSaveBackup>(true, [this] { return G.HostBackupClient.get(); });
  FWorker->SourcePath = BuildSourceTexts(s.PathSauvegarde).SourcePath;
  FWorker->CloudPath = G.BuildCloudPathText();
  FWorker->JobID = 1;

  FState.Percent = 0;
  FState.CancelEnabled = true;
  client.SetOnProgress([this](TnvClient* Sender, int32_t Count, int32_t Index, int64_t Size, int64_t SizeDone,
                              const std::string& Set, const std::string& File, const std::string& Info) {
    INF_BackupProgress(Sender, Count, Index, Size, SizeDone, Set, File, Info);
  });
  client.thread = FWorker.get();
  G.IsBusy = true;
  Changed();
  FWorker->Start();
  FPollTimer = FDispatcher.StartTimer(kSavePollInterval, [this] { Poll(); });
  return true;
}

void TSavePresenter::Poll() {
  CheckSynchronize();
  if (!FWorker) return;
  if (!FWorker->isTerminated()) return;
  FinishRun();
}

void TSavePresenter::FinishRun() {
  if (FPollTimer) FDispatcher.StopTimer(FPollTimer);
  FPollTimer = 0;
  // A question about the run still up (the stop, the close) has nothing left to ask about.
  FDialogs.CloseQuestion(std::string(kConfirmSaveStop));
  FDialogs.CloseQuestion(std::string(kConfirmCloseDuringSave));
  FWorker->WaitFor();
  const ThreadSaveBackup::TOutcome outcome = FWorker->Outcome();
  const std::string message = FWorker->getException().what();
  FWorker.reset();
  TBackupClient& client = *G.HostBackupClient;
  client.thread = nullptr;

  FState.CancelEnabled = false;
  FState.PriorEnabled = true;

  if (outcome == ThreadSaveBackup::TOutcome::Completed) {
    FState.Title = kSaveTitleDone;
    FState.PercentText = "100%";
    FState.Percent = 100;
    G.ConnectSettings.TailleUtilise = client.SizeUsed();
    try {
      G.IniWrite(SectionVolume, KeyTailleUsed, std::to_string(client.SizeUsed()));
    } catch (const std::exception&) {
      // The service's next run writes it again.
    }
    G.DeleteTempFolder();
    // What the run left out is no plain success: named in the log, counted on the end line,
    // and recorded with the success's stamp for the main menu, as the service records it.
    FState.Details = SaveDoneDetails(client.LeftOut());
    for (const std::string& line : LeftOutLogLines(client, G.CurrentUserName(), kSaveMaxLeftOutLogLines)) Log(line);
    Log(SaveLogSeparator());
    Log(std::string(kSaveLogEnd));
    Log(SaveLogSeparator());
    try {
      const std::string stamp = SystemTimeToStamp(ToSystemTime(FClock.WallNow(), false));
      G.IniWriteValues({{SectionCalendar, KeyDerniereSauvegardeReussie, "1"},
                        {SectionCalendar, KeyDateDerniereSauvegardeReussie, stamp},
                        {SectionCalendar, KeyFichiersNonSauvegardes,
                         std::to_string(client.LeftOut().Total()) + ":" + stamp}});
    } catch (const std::exception&) {
      // The backup is on the server whatever the file says.
    }
    Changed();
  } else {
    // A stop by the user is a failed run too, without the error box; its used size is not
    // the support's real one, so TAILLEUSED stays as it was. The bar stays where the run
    // ended: a full bar would read as a backup that went through.
    FState.RunFailed = true;
    FState.Title = outcome == ThreadSaveBackup::TOutcome::Failed ? kSaveTitleFailed : kSaveTitleStopped;
    // The user's stop, whatever the reports that came after it said.
    if (outcome != ThreadSaveBackup::TOutcome::Failed) FState.Details = kSaveDetailsStopping;
    if (outcome == ThreadSaveBackup::TOutcome::Failed) {
      FState.Details = kSaveDetailsFailed;
      Log(SaveLogSeparator());
      Log(std::string(kSaveLogProblem));
      Log(SaveLogSeparator());
    }
    Changed();
    RecordFailure();
  }

  FClock.Sleep(std::chrono::milliseconds(250));
  client.ResetSession();
  // The run is over: the service may back the user up while the box below waits for OK.
  FLock.reset();
  const bool closing = FCloseAfterRun;
  if (!closing) {
    if (outcome == ThreadSaveBackup::TOutcome::Failed) FDialogs.Error(message);
    else if (!G.BackupStopRequested) FDialogs.Inform(std::string(kSaveCompletedNotice));
  }
  G.IsBusy = false;
  if (OnBack) OnBack();
  if (closing && OnCloseRequested) OnCloseRequested();
}

void TSavePresenter::RecordFailure() {
  try {
    G.IniWrite(SectionCalendar, KeyDerniereSauvegardeReussie, "0");
    G.IniWrite(SectionCalendar, KeyDateDerniereSauvegardeEchouee,
               SystemTimeToStamp(ToSystemTime(FClock.WallNow(), false)));
  } catch (const std::exception&) {
    // Nothing more to do: the failure is still shown.
  }
  G.BackupStopRequested = true;
  // A broken connection greys the menu's tiles. The stored settings are tested, never the
  // settings screen's boxes, which are saved only by the user.
  std::string ignored;
  G.ConnectionOk = G.ConnectionTester && G.RunConnectionTest(ignored);
  if (OnConnectionTested) OnConnectionTested();
}

void TSavePresenter::RequestStop() {
  if (!FWorker || !G.HostBackupClient) return;
  FState.CancelEnabled = false;
  G.BackupStopRequested = true;
  FState.Details = kSaveDetailsStopping;
  G.HostBackupClient->StopProcess();
  FState.PriorEnabled = true;
  Changed();
}

void TSavePresenter::btCancelClick() {
  if (!FDialogs.Ask(std::string(kConfirmSaveStop))) return;
  // IsBusy stays set: the worker still runs until the engine notices the stop.
  RequestStop();
}

void TSavePresenter::ButtonPriorClick() {
  if (OnBack) OnBack();
}

void TSavePresenter::INF_BackupProgress(TnvClient*, int32_t TotalFileCount, int32_t, int64_t TotalFilesSize,
                                        int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet,
                                        const std::string&, const std::string& Info) {
  try {
    ApplyBackupProgress(FState, TotalFileCount, TotalFilesSize, TotalFilesSizeDone, ShownText(ActiveBackupSet),
                        ShownText(Info));
    Changed();
  } catch (const std::exception&) {
    // A report that cannot be shown is skipped; the run goes on.
  }
}

void TSavePresenter::CloseQuery() {
  if (!FWorker || FCloseAfterRun) return;
  // A run that ends while the box is up closes it, which answers No.
  if (!FDialogs.Ask(std::string(kConfirmCloseDuringSave))) return;
  FCloseAfterRun = true;
  RequestStop();
}
