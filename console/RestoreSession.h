// The restore session the restore screens share through HostRestoreClient: opened when a
// screen opens, opened again after each run (a run ends its session), kept alive by the main
// window's timer while a screen is shown, and closed when the user goes back to the menu.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "U_Globale.h"
#include "UserFolders.h"

using TRestoreClientMaker = std::function<std::unique_ptr<TRestoreClient>()>;

// A new client configured from ConnectSettings (restore failures logged in LogFolder) opens
// a session with the data key and loads the catalogue, then sends a first keep-alive; it then
// replaces HostRestoreClient. On a failure HostRestoreClient is none and the failure is
// raised. Make, when set, makes the client (tests give it their settings).
void OpenRestoreSession(TConsoleGlobals& G, const TRestoreClientMaker& Make = {});
// After a run: the session ended (terminated when due, disconnected), a new one is opened on
// the same client and the catalogue loaded again (without a client, OpenRestoreSession).
// Raises on a failure.
void ReopenRestoreSession(TConsoleGlobals& G, const TRestoreClientMaker& Make = {});
// Frees HostRestoreClient (which ends its session).
void CloseRestoreSession(TConsoleGlobals& G);
// The main window's keep-alive tick. Nothing while a restore runs (the worker's exchanges keep
// the session alive and the client is the worker's); otherwise the keep-alive check, whose
// failure is left to the next exchange to report.
void RestoreKeepAliveTick(TConsoleGlobals& G);

// The restore folder of the open user (UTF-8): the setting, or the default one under the
// user's home folder when the setting is empty.
std::string RestoreFolderOf(const TConsoleGlobals& G);
// The account of the open user, whose rights the restores use (the restore folder, the
// restored files and folders); none when there is no such account (the process's own rights).
std::optional<TUserAccount> RestoreAccountOf(const TConsoleGlobals& G);
// Creates Folder with its missing parents, with the open user's rights (a console run by root
// for another user creates it as that user). Raises std::runtime_error naming the folder.
void ForceRestoreFolder(const TConsoleGlobals& G, const std::string& Folder);
