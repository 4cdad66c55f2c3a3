// What the full-backup and file restore screens share: the restore session they open, the
// restore folder they choose and prepare, and the catalogue's names and search.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ConsoleSeams.h"
#include "RestoreClient.h"
#include "RestoreDirPresenter.h"
#include "RestoreSession.h"
#include "RestoreWorker.h"
#include "U_Globale.h"

// The texts the folder restore screen asks with too.
inline constexpr std::string_view kRestoreFolderNotEmpty = kFolderNotEmpty;
inline constexpr std::string_view kRestoreDoneQuestion = kRestoreDoneAsk;
inline constexpr std::string_view kRestoreCancelledQuestion =
    "Restauration annulée par l'utilisateur.\r\nVoulez-vous voir le répertoire de restauration ?";
inline constexpr std::string_view kRestoreFailedQuestion =
    "La restauration a échoué.\r\nVoulez-vous voir le répertoire de restauration ?";
inline constexpr std::string_view kRestoreSessionClosed = "La session de restauration est fermée.";
inline constexpr std::string_view kReopenByDateHint = " Choisissez une date pour la rouvrir.";
inline constexpr std::string_view kReopenBySearchHint = " Lancez une recherche pour la rouvrir.";
inline constexpr std::string_view kReopenRestoreSessionQuestion =
    "La session de restauration est fermée.\r\nVoulez-vous la rouvrir ?";

// ---- Names --------------------------------------------------------------------------------

// The last "/"-separated component of a path ("" for a path that ends with "/").
std::string_view LastPathComponent(std::string_view Path);
// The name of the catalogue backup with this id; "" when the catalogue holds none.
std::string BackupNameOf(const TRestoreBackupList& Backups, int32_t ID);

// ---- The session ---------------------------------------------------------------------------

// The catalogue of the open restore session; none when the session is closed (a reopen after a
// run failed: the client is there, its catalogue is not).
TRestoreInitPacketResponse* RestoreCatalogueOf(const TConsoleGlobals& G);
// With the session closed: asks whether to reopen it and, on Yes, runs Reopen (a failure is
// shown). True when a catalogue is there at the end.
bool OfferRestoreSessionReopen(const TConsoleGlobals& G, IDialogs& Dialogs, const std::function<void()>& Reopen);

// ---- The restore folder -------------------------------------------------------------------

// The folder dialog; on confirmation the chosen folder becomes the restore folder, stored in
// [RESTORE] "path" (a failed write is told, the choice kept for the session). True when it
// changed.
bool ChooseRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs);
// Before a restore: an empty restore folder setting becomes the account's default one (stored),
// the restore is confirmed, the folder made when missing (with the user's rights) and, when it
// holds files, the user asked whether to go on. False when the user declined or the folder
// cannot be made (said in an error box).
bool PrepareRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs);

// ---- A run on the restore worker ----------------------------------------------------------

// The console's flags as the restore worker's wait loop takes them.
inline TRestoreFlags RestoreFlagsOf(TConsoleGlobals& G) { return {G.IsBusy, G.RestoreRunning, G.RestoreStopRequested}; }

// The end of a run told to the user: a failure that ended it (unless the user had stopped it),
// the client's list of the files that failed, then whether to open the restore folder ("done",
// "failed" or "cancelled", as it went). True when the user wants the folder opened.
bool ShowRunEnd(const TRestoreRunEnd& End, IDialogs& Dialogs);
