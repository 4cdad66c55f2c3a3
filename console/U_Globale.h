// The console's process-wide state: which user's per-user folder is open, that user's
// settings in memory, the clients through which the console talks to the backup server, and
// the flags the screens share. Every screen works on one TConsoleGlobals, on the main thread
// (the flags may also be read and set from the console's workers).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ConnectSettings.h"
#include "ConnectionTest.h"
#include "ConsoleSeams.h"
#include "FolderSizes.h"
#include "RestoreClient.h"
#include "SaveClient.h"
#include "UserFolders.h"

// The maker's own domain: a server address holding it is the maker's server, any other one a
// partner's ("Orsel").
inline constexpr std::string_view kMakerDomain = "merovan-solutions.fr";

inline constexpr std::string_view kSaveSettingsLogLine = " -> Enregistrement des paramêtres de connexion par : ";
inline constexpr std::string_view kUserSwitchWhileBusy =
    "Une sauvegarde ou une restauration est en cours dans cette fenêtre.\nChangez d'utilisateur une fois "
    "qu'elle est terminée.";

// A user name that cannot name a per-user folder.
class EConsoleUserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of the account the console runs as, from the system's account database (never
// from an environment variable, which the caller could set to anyone's name). Raises
// EConsoleUserError when the account has no entry.
std::string ConsoleUserName();

// The console program's version as four numbers joined by "." ("1.0.0.0").
std::string ProgramVersionText();

// Gives a restore client the settings it works with: the server, the login and its password,
// the stored support id, the certificate and its password only when a certificate is set, the
// communication key and the proxy. The data key is left to the restore screens.
void FillRestoreClientSettings(TAbstractClient& Client, const _CONNECT_SVR& Settings);

class TConsoleGlobals {
 public:
  // DataRoot: the folder that holds the data folder ("ulvo Merovan Solutions").
  explicit TConsoleGlobals(std::string DataRoot, IClock& Clock = SystemClock());

  // ---- Set at start-up ----
  const std::string DataRoot;
  // The console's own daily logs: "logs/" in the per-user folder of the account the console
  // runs as (root's console acting for another account logs in root's folder).
  std::string LogFolder;
  // The service's daily logs (<data>/logs/), which the main menu reads for its progress.
  std::string ServiceLogFolder;
  std::string ExeFolder;

  // ---- The open user ----
  // Opens the per-user folder of Name: its settings, then its folder sizes. A name holding
  // "/", "." or ".." alone, or a NUL, is refused (EConsoleUserError) and nothing changes; so is
  // another user while IsBusy (a run still ending records its outcome in its own user's
  // files). Raises what LoadSettings and LoadFolderSizes raise. The settings of another user
  // that was open are dropped first, so that they can never be taken for this one's.
  void SetUser(std::string_view Name);
  const std::string& CurrentUserName() const { return FUserName; }
  // Changes each time another user's folder is opened: what a window took from one user (its
  // selection, its folders) is not to be written into another's.
  uint64_t UserGeneration() const { return FUserGeneration; }
  const std::string& UserFolder() const { return FUserFolder; }  // ends with "/"
  const std::string& TempFolder() const { return FTempFolder; }
  std::string SettingsFileName() const;

  // One key of the settings file, read or written afresh. IniWrite raises EIniFileError.
  std::string IniRead(std::string_view Section, std::string_view Key, std::string_view Default) const;
  void IniWrite(std::string_view Section, std::string_view Key, std::string_view Value);
  // Several keys in one rewrite: the file holds all of them or none. Raises EIniFileError.
  void IniWriteValues(const std::vector<TUserSettingsFile::TValue>& Values);
  // Writes the selection (ConnectSettings.PathSauvegarde) as "directoryBackup.dir". Raises.
  void SaveSelection();
  // The account of the open user's folder; none before a folder was opened.
  const std::optional<TUserAccount>& UserAccount() const { return FAccount; }
  // The open user's account when it is not the one the console runs as (root's console
  // working for another account, with that account's rights); none otherwise.
  std::optional<TUserAccount> ActingAccount() const;

  // Creates the per-user folder (raises EUserFolderError: the name is no account, or the
  // folder is not the account's) and writes the settings file's defaults when they are
  // missing (raises EIniFileError). Then reads the settings and the selection into
  // ConnectSettings: false, with ConnectSettings as it was, when they cannot be read.
  bool LoadSettings();
  // Logs who saves, then writes the connection settings and the selection; false when
  // anything failed (a file whose last load failed is never written over).
  bool SaveConnectSettings();

  // Creates the clients the console talks to the server with.
  void PrepareClients();
  // Tests ConnectSettings on the server (ConnectionTest.h), waiting at most about 5.5 s. True
  // with an empty message when the server accepted them; the support size it reported then
  // becomes TailleMaxi. False with the failure's text or the time-out message, TailleMaxi
  // unchanged.
  bool RunConnectionTest(std::string& Message);
  // True when the server address does not hold the maker's domain.
  bool IsOrselServer() const;
  // Deletes the trace folder of the open user with everything in it.
  void DeleteTempFolder();

  // ---- The selection (ConnectSettings.PathSauvegarde; SelectionRoutines.h) ----
  std::string FindParentSelectionEntry(std::string_view Path) const;
  // Counts (and removes) the entries inside Folder, then saves the settings.
  int RemoveNestedSelectionEntries(std::string_view Folder, bool Delete);
  // Removes Folder's entries and exclusions; the caller saves.
  bool RemoveSelectionEntry(std::string_view Folder);
  std::string BuildCloudPathText() const;
  // The folder picker: on confirmation true with the chosen folders; on cancel false with
  // Folders emptied.
  static bool PickFolders(IDialogs& Dialogs, const std::string& Title, const std::string& InitialFolder,
                          std::vector<std::string>& Folders);

  _CONNECT_SVR ConnectSettings;
  // The client of a backup run in the console.
  std::unique_ptr<TBackupClient> HostBackupClient;
  // The client of the restore screens and of the keep-alive timer.
  std::unique_ptr<TRestoreClient> HostRestoreClient;
  TFolderSizes FolderSizes;  // FolderSizeList and FolderSizeFileAge
  std::unique_ptr<TConnectionTester> ConnectionTester;
  TFileAge SettingsFileAge = kNoFileAge;

  std::atomic<bool> IsBusy{false};                // a backup or restore runs in the console
  std::atomic<bool> RestoreRunning{false};        // a restore worker runs
  std::atomic<bool> RestoreStopRequested{false};  // the user asked it to stop
  std::atomic<bool> BackupStopRequested{false};   // the in-console backup was stopped or failed
  bool ConnectionOk = false;                      // the last connection test passed
  bool NoUiEffect = false;                        // animations and shadows off
  bool OldFolderPicker = false;                   // the simpler folder dialog

  std::string MakerDomain{kMakerDomain};

 private:
  std::string UsersFolder() const;

  std::string FUserName;
  uint64_t FUserGeneration = 0;
  std::string FUserFolder;
  std::string FTempFolder;
  std::optional<TUserAccount> FAccount;
  std::unique_ptr<TUserSettingsStore> FStore;
};

// For its life, the calling thread creates and writes files with the rights of the open
// user: a console run by root for another account leaves that account's files its own, as
// the account's console and the service (which reads them with the account's rights) need.
// Without root, or before a folder was opened, nothing changes. Raises EUserFolderError
// when the switch fails.
class TOpenUserRights {
 public:
  explicit TOpenUserRights(const TConsoleGlobals& G);
  TOpenUserRights(const TOpenUserRights&) = delete;
  TOpenUserRights& operator=(const TOpenUserRights&) = delete;

 private:
  std::unique_ptr<TActAsUser> FAs;
};
