/*
 * Manages the one restore client in G.HostRestoreClient. Opening and reopening both run
 * InitRestore and then SendKeepAlive, and let failures through to the caller, while the timer's
 * tick swallows them. The folder helpers work out the restore path and create it under the open
 * user's account.
 */
#include "RestoreSession.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "CodePage.h"
#include "FileIdentity.h"
#include "UserFolders.h"
#include "WinError.h"

void OpenRestoreSession(TConsoleGlobals& G, const TRestoreClientMaker& Make) {
  // The old client goes first, and the new one stays local until both exchanges succeed. An
  // exception on the way frees it and leaves HostRestoreClient null.
  G.HostRestoreClient.reset();
  std::unique_ptr<TRestoreClient> client = Make ? Make() : std::make_unique<TRestoreClient>();
  // A client from Make keeps the settings it came with.
  if (!Make) FillRestoreClientSettings(*client, G.ConnectSettings);
  // The certificate is the open user's setting: read with that user's rights.
  if (const std::optional<TUserAccount> account = G.ActingAccount())
    client->SetCertificateReader(AccountRightsOf(account->Uid, account->Gid));
  client->SetCheminLog(G.LogFolder);
  client->InitRestore(G.ConnectSettings.KeyData);
  client->SendKeepAlive();
  G.HostRestoreClient = std::move(client);
}

void ReopenRestoreSession(TConsoleGlobals& G, const TRestoreClientMaker& Make) {
  if (!G.HostRestoreClient) {
    OpenRestoreSession(G, Make);
    return;
  }
  // The same object is kept with its settings, so Make is not used. If InitRestore throws, the
  // client remains in G.
  TRestoreClient& client = *G.HostRestoreClient;
  client.ResetRestoreConnection();
  client.ClearStopRequest();  // an earlier run's stop does not stop the new session
  client.InitRestore(G.ConnectSettings.KeyData);
  client.SendKeepAlive();
}

void CloseRestoreSession(TConsoleGlobals& G) { G.HostRestoreClient.reset(); }

void RestoreKeepAliveTick(TConsoleGlobals& G) {
  if (!G.HostRestoreClient || G.RestoreRunning.load()) return;
  try {
    G.HostRestoreClient->SendKeepAlive();
  } catch (const std::exception&) {
    // A broken or stopped session shows at the next exchange, which reopens it.
  }
}

std::string RestoreFolderOf(const TConsoleGlobals& G) {
  std::string folder;
  // Text that cannot be converted is used as it stands.
  if (!TryAnsiToUtf8(G.ConnectSettings.PathRestore, folder)) folder = G.ConnectSettings.PathRestore;
  // The default is only returned here, not written to the settings.
  if (folder.find_first_not_of(" \t") == std::string::npos)
    folder = DefaultRestorePath(G.CurrentUserName(), G.UserFolder());
  return folder;
}

std::optional<TUserAccount> RestoreAccountOf(const TConsoleGlobals& G) {
  return FindUserAccount(G.CurrentUserName());
}

void ForceRestoreFolder(const TConsoleGlobals& G, const std::string& Folder) {
  // Declared outside the if so that it lasts until the function returns, covering both the
  // creation and the check.
  std::optional<TActAsUser> asUser;
  if (const auto account = RestoreAccountOf(G)) asUser.emplace(*account);
  std::error_code ec;
  std::filesystem::create_directories(Folder, ec);
  // An existing folder is no error for create_directories. When ec is clear but the path is no
  // folder, the message says so instead of giving a system error.
  if (ec || !std::filesystem::is_directory(Folder))
    throw std::runtime_error("Impossible de créer le répertoire de restauration \"" + Folder +
                             "\" : " + (ec ? ErrnoMessage(ec.value()) : std::string("ce n'est pas un dossier")));
}
