// The backup run inside the console, without a toolkit: the backup screen's progress, the stop
// button, and the records the run leaves in the user's settings file, the way the service
// leaves them.
//
// The run goes on a ThreadSaveBackup worker; the main thread is never blocked by it. A 15-ms
// timer of the main thread's queue hands the worker's progress reports over (they wait for
// the main thread, CheckSynchronize) and notices the worker's end. IsBusy is set from the
// start until the worker has been waited for, so the window cannot close under a run that is
// still writing; the user's backup lock (the service takes the same) is held just as long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ConsoleSeams.h"
#include "SaveClient.h"
#include "U_Globale.h"
#include "UserBackupLock.h"

inline constexpr std::string_view kSaveTitleRunning = "Sauvegarde en cours";
inline constexpr std::string_view kSaveTitleDone = "Sauvegarde terminée";
inline constexpr std::string_view kSaveTitleStopped = "Sauvegarde arrêtée";
inline constexpr std::string_view kSaveTitleFailed = "Sauvegarde échouée";
inline constexpr std::string_view kSaveDetailsDone = "Fin du backup !";
inline constexpr std::string_view kSaveDetailsFailed = "Arrêt de la procedure de Backup !";
inline constexpr std::string_view kSaveDetailsStopping =
    "Arrêt du backup demandé. Veuillez attendre la fin de l'analyse des fichiers.";
inline constexpr std::string_view kConfirmSaveStop = "Confirmez l'arrêt de la sauvegarde.";
inline constexpr std::string_view kSaveCompletedNotice =
    "La sauvegarde immédiate est terminée. Le serveur va procéder maintenant aux vérifications nécessaires.";
inline constexpr std::string_view kConfirmCloseDuringSave =
    "Une sauvegarde est en cours.\nVoulez-vous l'arrêter et quitter le logiciel ?\n"
    "Il se fermera dès que la sauvegarde sera arrêtée.";
inline constexpr std::string_view kSaveLogRequest = " -> Demande de sauvegarde immédiate faite depuis le compte : ";
inline constexpr std::string_view kSaveLogEnd = " -> Fin de sauvegarde immédiate ";
inline constexpr std::string_view kSaveLogProblem = " -> Probleme de sauvegarde immédiate ";
inline constexpr std::chrono::milliseconds kSavePollInterval{15};
// The error lines of the files a run left out that the console's log names, at most.
inline constexpr size_t kSaveMaxLeftOutLogLines = 1000;

// The separator line of the console's daily log around a run's lines: a blank and 74 "*".
std::string SaveLogSeparator();

// The backup screen (TFormSave) as the view draws it; texts in UTF-8.
struct TSaveState {
  std::string Title{kSaveTitleRunning};  // lbSauvegarde
  std::string Details;                   // lbDetails: the backup set or the run's text
  std::string PercentText;               // lbPercent
  int Percent = 0;                       // pbSave, 0 to 100
  bool CancelEnabled = false;            // btCancel
  bool PriorEnabled = true;              // ButtonPrior
  // The run was stopped or failed: the bar stays where the run ended and is drawn as failed.
  bool RunFailed = false;
  bool operator==(const TSaveState&) const = default;
};

// One progress report applied to the screen: the set (or, for the reports that name none,
// the run's text), the bar and the percentage. A report without a total size (the connection,
// the counting, a reconnection notice, a dependency step) leaves the bar and the percentage as
// they were: no percentage is shown before there is one (the end of a completed run shows
// 100 %).
void ApplyBackupProgress(TSaveState& State, int32_t TotalFileCount, int64_t TotalFilesSize, int64_t TotalFilesSizeDone,
                         const std::string& ActiveBackupSet, const std::string& Info);

// The end line of a completed run: "Fin du backup !", and when the run left files or folders
// out, their count and why ("Fin du backup ! 2 fichiers non sauvegardés : 1 source
// introuvable, 1 fichier illisible").
std::string SaveDoneDetails(const TLeftOut& LeftOut);

class TSavePresenter {
 public:
  TSavePresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, IDispatcher& Dispatcher, IClock& Clock = SystemClock());
  // A run still going is asked to stop and waited for: the worker is never left writing.
  ~TSavePresenter();
  TSavePresenter(const TSavePresenter&) = delete;
  TSavePresenter& operator=(const TSavePresenter&) = delete;

  const TSaveState& State() const { return FState; }
  std::function<void(const TSaveState&)> OnChanged;
  // Back to the main menu (ButtonPrior, and the end of every run).
  std::function<void()> OnBack;
  // After the connection test that follows a failed run (the menu's tiles follow ConnectionOk).
  std::function<void()> OnConnectionTested;
  // The run is over and the window may close: asked through CloseQuery.
  std::function<void()> OnCloseRequested;
  // Makes the client of each run (a plain backup client unless set).
  std::function<std::unique_ptr<TBackupClient>()> ClientFactory;

  // Starts one backup of the open user in the console and returns at once; false, with a
  // message, when it cannot start: a run of this console is not over yet, or another run
  // (the backup service's) holds the user's backup lock.
  bool StartSave();
  // The main thread's tick while a run goes on: delivers the progress reports waiting, and
  // once the worker has ended, waits for it and records the run.
  void Poll();
  // True from StartSave until the worker has been waited for and the run recorded.
  bool Running() const { return FWorker != nullptr; }

  void btCancelClick();
  void ButtonPriorClick();
  // The progress handler, on the main thread (texts in the ANSI code page).
  void INF_BackupProgress(TnvClient* Sender, int32_t TotalFileCount, int32_t TotalFileIndex, int64_t TotalFilesSize,
                          int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet,
                          const std::string& CurrentFile, const std::string& Info);

  // The window asks to close while a run goes on: on the user's yes the run is asked to stop
  // and OnCloseRequested follows once it is over. The window stays open meanwhile.
  void CloseQuery();
  bool CloseRequested() const { return FCloseAfterRun; }

 private:
  void Changed();
  void RequestStop();
  void FinishRun();
  void Log(const std::string& Text);
  // The failure records: the settings file, then the connection test again.
  void RecordFailure();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  IDispatcher& FDispatcher;
  IClock& FClock;
  TSaveState FState;
  // Declared before the worker: the worker goes first and releases nothing it may still use.
  std::optional<TUserBackupLock> FLock;
  std::unique_ptr<ThreadSaveBackup> FWorker;
  IDispatcher::TTimerId FPollTimer = 0;
  bool FCloseAfterRun = false;
};
