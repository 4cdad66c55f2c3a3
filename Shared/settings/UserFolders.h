// The folder tree the console and the backup service share, the accounts the per-user folders
// belong to, and the rule that makes a per-user folder trustworthy for a service that runs as
// root.
//
//   <data>/                   "ulvo Merovan Solutions" under $PUBLIC when set, else /var/lib
//   <data>/logs/              the daily logs of root's programs (the service's), 0755
//   <data>/Users/             one folder per account, 0755: only root makes names there
//   <data>/Users/<name>/      the per-user folder: 0700, owned by the account <name>
//       logs/                 the account's own console logs, 0700
//       ulvoMui.ini           the settings file, 0600
//       directoryBackup.dir   the backup selection
//       dirSize.txt           the folder sizes
//       certificat/           the copy of the client certificate container, 0600
//       tmpulvo/              present while the service runs a backup
//
// Folder paths end with "/".
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FileIdentity.h"

#include "FolderSizeFile.h"  // FolderSizeFileName

inline constexpr std::string_view DataFolderName = "ulvo Merovan Solutions";
inline constexpr std::string_view LogFolderName = "logs";
inline constexpr std::string_view UsersFolderName = "Users";
inline constexpr std::string_view CertificateFolderName = "certificat";
inline constexpr std::string_view TempFolderName = "tmpulvo";
// Where root puts what an older layout let accounts leave in "logs" and "Users".
inline constexpr std::string_view MovedAsideFolderName = "deplaces";
// Where the data folder lies when $PUBLIC is not set.
inline constexpr std::string_view DefaultDataRoot = "/var/lib";

// $PUBLIC when set and not empty, else DefaultDataRoot.
std::string DataRootFolder();
// DataRoot + DataFolderName + "/".
std::string DataFolderOf(std::string_view DataRoot);
inline std::string DataFolder() { return DataFolderOf(DataRootFolder()); }
std::string LogFolderOf(std::string_view DataFolder);
std::string UsersFolderOf(std::string_view DataFolder);
std::string UserFolderOf(std::string_view UsersFolder, std::string_view UserName);
std::string SettingsFileOf(std::string_view UserFolder);
std::string SelectionFileOf(std::string_view UserFolder);
std::string TempFolderOf(std::string_view UserFolder);  // no trailing "/", as the settings hold it
std::string CertificateFolderOf(std::string_view UserFolder);
// The account's own daily logs (its console's "UI" and "Restore" logs): "logs/" in its folder.
std::string UserLogFolderOf(std::string_view UserFolder);

// A file or folder of the tree could not be made, checked or opened.
class EUserFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the data folder, its "logs" and "Users" folders where missing, 0755 each: whoever
// owns the tree (root for the system's data folder, the account itself for a PUBLIC of its
// own) is the only one to make names there, so no account can plant a log or squat another's
// folder. Existing folders with another mode are mended (and, by root, given to root) when
// the process may; otherwise EUserFolderError says which folders and the command root must run.
void ForceDataFolders(std::string_view DataFolder);

// Run by root over a tree that an older layout left writable by every account: each entry of
// "logs" that root does not own, and each entry of "Users" that is not a real folder owned by
// the account of its name (another account's squat, a name of no account, a link, a file), is
// moved into "<data>/deplaces/logs" or "<data>/deplaces/Users" under its own name (0700,
// root's), out of every account's reach. Once the folders
// are root's (ForceDataFolders) nobody can make such an entry again, so this finds something
// only once. Returns lines for the log that say what moved (a few named, then a count).
// Without root it does nothing.
std::vector<std::string> MendDataFolders(std::string_view DataFolder);

// A local account.
struct TUserAccount {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Home;
};
std::optional<TUserAccount> FindUserAccount(std::string_view Name);
// The account the process runs as.
std::optional<TUserAccount> CurrentUserAccount();

// The restore folder written with the defaults: "Restore" in the account's home folder, or in
// the per-user folder when the account has no home folder that exists.
std::string DefaultRestorePath(std::string_view UserName, std::string_view UserFolder);

// Whether a per-user folder may be trusted, and why not.
struct TUserFolderCheck {
  std::optional<TUserAccount> Account;  // set when accepted
  std::string Refusal;                  // French reason when refused
  bool Accepted() const { return Account.has_value(); }
};
// Accepted only when Name is an existing account, the entry is a real folder (not a symbolic
// link), owned by that account and writable neither by its group nor by others.
TUserFolderCheck CheckUserFolder(std::string_view UsersFolder, std::string_view Name);

// Creates the per-user folder of an account (0700, with missing parents) and gives it to the
// account when the process may; then checks it as CheckUserFolder does. Returns the account.
// Raises EUserFolderError naming the folder and the reason; when the folder is missing and
// this process may not make it (an account under root's users folder), the message says to
// start the backup service, which makes it, or names the command root can run.
TUserAccount ForceUserFolder(std::string_view UsersFolder, std::string_view Name);

// Run by root: makes the per-user folder (0700, the account's) of every login account that has
// none: root and the accounts whose uid lies from UID_MIN to UID_MAX of /etc/login.defs (1000
// and 60000 when unset). Accounts cannot make names in the users folder, so root makes theirs
// before their first console. Returns how many it made; without root it does nothing.
int ForceLoginUserFolders(std::string_view UsersFolder);

// The per-user folder of the account the process runs as, Self (ForceUserFolder), and its
// "logs" folder (0700, made by the process: Self's own); returns that log folder. Raises
// EUserFolderError.
std::string ForceOwnLogFolder(std::string_view UsersFolder, const TUserAccount& Self);

// Copies a certificate container into the per-user folder's "certificat" folder (0700) as a
// file private to the account (0600), replacing an older copy; returns the copy's path.
// Raises EUserFolderError.
std::string CopyCertificateToUserFolder(std::string_view UserFolder, const TUserAccount& Account,
                                        std::string_view SourceFile);

// For the life of the object, the calling thread reaches files with the rights of Account
// (file-system uid and gid, supplementary groups): a root service reads and writes a user's
// files as that user, so links and names planted in the user's folder reach nothing the user
// could not, and the files it creates belong to the user. Without root the process keeps its
// own rights. Only this thread is affected. Raises EUserFolderError when the switch fails.
class TActAsUser {
 public:
  explicit TActAsUser(const TUserAccount& Account);
  ~TActAsUser();
  TActAsUser(const TActAsUser&) = delete;
  TActAsUser& operator=(const TActAsUser&) = delete;

 private:
  std::unique_ptr<TThreadFileIdentity> FIdentity;  // none when the process is not root
};
