// What the full-backup and file restore screens share: the restore session they open, the
// restore folder they choose and prepare, the catalogue's names and search, and the watch of a
// restore that runs on the restore worker while the window stays responsive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ConsoleSeams.h"
#include "RestoreClient.h"
#include "U_Globale.h"

inline constexpr std::string_view kConfirmRestore = "Confirmez la restauration.";
inline constexpr std::string_view kRestoreFolderNotEmpty =
    "Des fichiers sont déjà présents dans le répertoire de restauration.\n\r Il est préférable de restaurer dans un "
    "dossier vide.\n\r Souhaitez-vous continuer ?";
inline constexpr std::string_view kRestoreDoneQuestion =
    "Restauration terminée.\r\nVoulez-vous voir le répertoire de restauration ?";
inline constexpr std::string_view kRestoreCancelledQuestion =
    "Restauration annulée par l'utilisateur.\r\nVoulez-vous voir le répertoire de restauration ?";
inline constexpr std::string_view kChooseRestoreFolderTitle = "Veuillez sélectionner le répertoire de restauration.";
inline constexpr std::string_view kConfirmRestoreAbort = "Confirmez l'abandon de la restauration.";
inline constexpr std::string_view kNoBackupThatDay = "Pas de sauvegarde à cette date.";
inline constexpr std::string_view kServerBusy = "Le serveur est en cours de travail. Veuillez réessayer d'ici 5 minutes .";

// ---- Names --------------------------------------------------------------------------------

// The last "/"-separated component of a path ("" for a path that ends with "/").
std::string_view LastPathComponent(std::string_view Path);
// UTF-8 text in lower case for the search: ASCII letters and every letter Windows-1252 holds
// (É -> é, Œ -> œ, Ÿ -> ÿ...); other characters are kept.
std::string SearchLowerCase(std::string_view Utf8);
// A catalogue text (ANSI code page) for display, as UTF-8.
std::string CatalogueText(std::string_view Ansi);
// The name of the catalogue backup with this id; "" when the catalogue holds none.
std::string BackupNameOf(const TRestoreBackupList& Backups, int32_t ID);

// ---- The restore session and folder -------------------------------------------------------

// Replaces the console's restore client with a new one made from the user's settings, opens
// its restore session with the data key and checks it with a keep-alive. On failure the new
// client is dropped (HostRestoreClient empty) and the failure is passed on. Setup, when set,
// runs on the new client before it connects.
void OpenRestoreScreenSession(TConsoleGlobals& G, const std::function<void(TRestoreClient&)>& Setup);
// Opens the session of the console's restore client again after a run (which ended the
// previous one, or stopped the client): a run after it starts on a live session.
void ReopenRestoreSession(TConsoleGlobals& G);

// The restore folder as UTF-8 (the settings hold it in the code page).
std::string RestoreFolderText(const TConsoleGlobals& G);
// The folder dialog; on confirmation the chosen folder becomes the restore folder, stored in
// [RESTORE] "path". True when it changed.
bool ChooseRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs);
// Before a restore: an empty restore folder setting becomes the account's default one (stored),
// the restore is confirmed, the folder made when missing and, when it holds files, the user
// asked whether to go on. False when the user declined or the folder cannot be made (said in
// an error box).
bool PrepareRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs);

// ---- A run on the restore worker ----------------------------------------------------------

// One restore on the restore worker, as a screen starts and watches it.
class IRestoreRun {
 public:
  virtual ~IRestoreRun() = default;
  // Starts the worker; it clears RestoreRunning when it ends.
  virtual void Start() = 0;
  // Waits for the worker's end, serving its calls to the main thread meanwhile.
  virtual void WaitFor() = 0;
  // Once ended: whether RestoreBackup returned, its result text, or the failure that left it.
  virtual bool Returned() const = 0;
  virtual std::string ResultText() const = 0;
  virtual std::string Failure() const = 0;
};

// Makes the run of Files (catalogue entries of the console's restore client, not owned) as
// they were at backup BackupID into DestDir (UTF-8, ending with "/").
using TRestoreRunFactory =
    std::function<std::unique_ptr<IRestoreRun>(TConsoleGlobals& G, TRestoreFileList& Files, int32_t BackupID,
                                               const std::string& DestDir)>;
// The console's restore worker.
TRestoreRunFactory WorkerRestoreRunFactory();

// How a run ended, for the screen's last words.
struct TRestoreRunEnd {
  bool Returned = true;       // RestoreBackup returned (else Failure says why)
  std::string ResultText;     // its result text
  std::string Failure;        // the failure that left RestoreBackup
  TRestoreOutcome Outcome = TRestoreOutcome::Completed;
};

// Starts a run and watches it from the main thread's timer: it hands the worker's progress
// to the screen, turns a confirmed stop into the client's stop (after a keep-alive), and once
// the worker has ended tells the screen how. The window's loop keeps running meanwhile.
class TRestoreRunWatch {
 public:
  TRestoreRunWatch(TConsoleGlobals& Globals, IDispatcher& Dispatcher);
  ~TRestoreRunWatch();

  bool Running() const { return static_cast<bool>(FRun); }
  // Sets RestoreRunning and IsBusy, clears RestoreStopRequested and starts Run; OnEnd runs
  // on the main thread after the worker's end.
  void Start(std::unique_ptr<IRestoreRun> Run, std::function<void(const TRestoreRunEnd&)> OnEnd);
  // The stop confirmation; true when confirmed (the worker stops at its next chunk).
  bool ConfirmStop(IDialogs& Dialogs);
  // One look (the timer's tick; tests may call it).
  void Poll();

  static constexpr std::chrono::milliseconds PollInterval{15};

 private:
  void Finish();

  TConsoleGlobals& G;
  IDispatcher& FDispatcher;
  IDispatcher::TTimerId FTimer = 0;
  std::unique_ptr<IRestoreRun> FRun;
  std::function<void(const TRestoreRunEnd&)> FOnEnd;
  bool FStopHandled = false;
};
