// How the backup service finds its users and reads one user's settings: every per-user folder
// under the data folder's "Users" folder that passes the ownership check is a user; the
// service reads that user's files with the user's own rights.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ConnectSettings.h"
#include "UserFolders.h"

// One line of the service's daily log, UTF-8.
using TServiceLog = std::function<void(std::string_view Line)>;

class TServiceUsers {
 public:
  // DataFolder ends with "/". Log receives the log lines; by default they go to the daily log
  // of type "SVC" in the data folder's "logs" folder.
  explicit TServiceUsers(std::string DataFolder, TServiceLog Log = {});

  const std::string& UsersFolder() const { return FUsersFolder; }
  const std::string& LogFolder() const { return FLogFolder; }

  // Rebuilds UserList from the users folder, in the order the file system lists it, and
  // returns the count; with Log, writes the user report. A missing users folder gives 0 and
  // leaves UserList as it was. An entry that is no trustworthy per-user folder is not a user
  // and is logged with its reason (every time with Log, else the first time it is met). A
  // folder that holds neither the settings file nor the selection (root makes one for every
  // login account) is passed over without a line. What a folder holds is looked at with its
  // account's rights, links not followed.
  int EnumerateUsers(bool Log);

  // Reads User's settings and selection into UserSettings and sets TraceFolder; false when
  // the settings are incomplete (address, login, password, certificate, communication key or
  // data key empty). UserSettings is replaced only by a whole reading; when the reading
  // fails it is emptied and the failure (ESettingsError, EUserFolderError) goes to the caller.
  bool LoadUserSettings(const std::string& User);

  // [CALENDAR] "HEURE" of a per-user folder's settings file, "INCONNUE" when absent or
  // unreadable.
  std::string ReadBackupTime(const std::string& UserFolder);

  // The account of a user the last enumeration accepted, or nothing.
  const TUserAccount* AccountOf(const std::string& User) const;

  static std::string UnscrambleSecret(std::string_view Value);

  std::vector<std::string> UserList;
  CONNECT_SVR UserSettings;
  std::string TraceFolder;

 private:
  void WriteLog(std::string_view Line);
  void LogRefusal(const std::string& Name, const std::string& Reason, bool Always);

  std::string FDataFolder;
  std::string FLogFolder;
  std::string FUsersFolder;
  TServiceLog FLog;
  std::map<std::string, TUserAccount> FAccounts;
  std::map<std::string, std::string> FRefused;  // name -> last logged reason, names present only
};

// The longest line the service writes to its log: a longer text (a selection entry, a path, a
// server's message: all chosen by a user) is cut and says how much was left out.
inline constexpr size_t kMaxLogLineBytes = 8192;
// Text cut to at most Max bytes (on a UTF-8 character boundary), with the count of bytes left
// out, when it is longer.
std::string ShortenForLog(std::string_view Text, size_t Max = kMaxLogLineBytes);

// A selection entry longer than a path can be on this system is no entry: it is left out of
// the user's selection, and the log says how many there were and shows the first (shortened).
// A blank entry names nothing and is dropped without a line.
inline constexpr size_t kMaxSelectionEntryBytes = 4096;

// "Password   : ********" and the other lines the settings reading logs; never a secret.
inline constexpr std::string_view PasswordLogLine = "Password   : ********";
