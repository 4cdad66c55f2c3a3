#include "ServiceUsers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "CodePage.h"
#include "DailyLog.h"
#include "Paths.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"
#include "WinError.h"

namespace {

std::string Stars(size_t Count) { return std::string(Count, '*'); }

bool IsBlank(std::string_view S) {
  for (char c : S)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

// The names in a folder, in the order the file system gives them; hidden entries (a leading
// ".") are left out as Windows leaves out hidden and system ones.
bool ListFolder(const std::string& Folder, std::vector<std::string>& Names) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(Folder.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get()))
    if (e->d_name[0] != '.') Names.emplace_back(e->d_name);
  return true;
}

}  // namespace

std::string ShortenForLog(std::string_view Text, size_t Max) {
  if (Text.size() <= Max) return std::string(Text);
  const std::string tail = " [... " + std::to_string(Text.size()) + " octets en tout]";
  size_t keep = Max > tail.size() ? Max - tail.size() : 0;
  // Not in the middle of a UTF-8 character.
  while (keep > 0 && (static_cast<unsigned char>(Text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(Text.substr(0, keep)) + tail;
}

TServiceUsers::TServiceUsers(std::string DataFolder, TServiceLog Log)
    : FDataFolder(IncludeTrailingPathDelimiter(DataFolder)),
      FLogFolder(LogFolderOf(FDataFolder)),
      FUsersFolder(UsersFolderOf(FDataFolder)),
      FLog(std::move(Log)) {
  if (!FLog) FLog = [Folder = FLogFolder](std::string_view Line) { WriteDailyLog(Folder, LogTypeService, Line); };
}

// A folder name may hold line breaks; one of them must not forge a line of its own (the
// console reads the service's progress from this log).
void TServiceUsers::WriteLog(std::string_view Line) {
  if (Line.size() <= kMaxLogLineBytes && Line.find_first_of("\r\n") == std::string_view::npos) return FLog(Line);
  std::string safe = ShortenForLog(Line);
  for (char& c : safe)
    if (c == '\r' || c == '\n') c = '?';
  FLog(safe);
}

void TServiceUsers::LogRefusal(const std::string& Name, const std::string& Reason, bool Always) {
  auto it = FRefused.find(Name);
  if (!Always && it != FRefused.end() && it->second == Reason) return;
  FRefused[Name] = Reason;
  WriteLog("!!!!!!!! " + Name + " -> dossier utilisateur refusé : " + Reason);
}

int TServiceUsers::EnumerateUsers(bool Log) {
  struct stat st {};
  if (::stat(FUsersFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  UserList.clear();
  FAccounts.clear();
  if (Log) {
    WriteLog("");
    WriteLog(" Emplacement des données utilisateurs : " + FUsersFolder);
    WriteLog("");
  }
  std::vector<std::string> names;
  ListFolder(FUsersFolder, names);
  for (const std::string& name : names) {
    const TUserFolderCheck check = CheckUserFolder(FUsersFolder, name);
    if (!check.Accepted()) {
      if (MoveAsideSquatter(name)) continue;
      LogRefusal(name, check.Refusal, Log);
      continue;
    }
    FRefused.erase(name);
    UserList.push_back(name);
    FAccounts[name] = *check.Account;
    if (!Log) continue;
    const std::string folder = UserFolderOf(FUsersFolder, name);
    WriteLog(Stars(50));
    WriteLog("Utilisateur  Ulvo :   " + name);
    if (::access(SettingsFileOf(folder).c_str(), F_OK) == 0) {
      WriteLog(" ses données sont dans      :   " + folder);
      WriteLog(" Heure de sauvegarde prevue :   " + ReadBackupTime(folder));
    } else {
      WriteLog("???????? " + name + " -> absence du fichier INI  : " + std::string(SettingsFileName) + "???????");
    }
    WriteLog(Stars(50));
  }
  if (Log) {
    WriteLog(Stars(63));
    if (!UserList.empty())
      WriteLog(" Nombre de compte d'utilisateur Ulvo trouvé : " + std::to_string(UserList.size()));
    else
      WriteLog("??????????? Aucun compte d'utilisateur Ulvo trouvé !???????");
    WriteLog(Stars(64));
  }
  return static_cast<int>(UserList.size());
}

bool TServiceUsers::MoveAsideSquatter(const std::string& Name) {
  // Only root may move another account's entry out of the sticky users folder.
  if (::geteuid() != 0) return false;
  const std::optional<TUserAccount> account = FindUserAccount(Name);
  if (!account) return false;
  const std::string path = ExcludeTrailingPathDelimiter(UserFolderOf(FUsersFolder, Name));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == account->Uid) return false;
  // A hidden name: no account's name, and the enumeration passes over it.
  const std::string stem = FUsersFolder + "." + Name + ".deplace-uid" + std::to_string(st.st_uid) + "-" +
                           std::to_string(static_cast<long long>(::time(nullptr)));
  std::string aside = stem;
  int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
  for (int n = 1; rc != 0 && errno == EEXIST && n < 100; ++n) {
    aside = stem + "-" + std::to_string(n);
    rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
  }
  if (rc != 0) {
    LogRefusal(Name,
               std::string("il appartient à un autre compte et ne peut pas être déplacé (") + ErrnoMessage(errno) + ")",
               false);
    return true;
  }
  FRefused.erase(Name);
  WriteLog("!!!!!!!! " + Name + " -> le dossier utilisateur appartenait à un autre compte (uid " +
           std::to_string(st.st_uid) + ") : il est déplacé vers \"" + aside + "\"");
  return true;
}

std::string TServiceUsers::ReadBackupTime(const std::string& UserFolder) {
  const std::string name = ExtractFileName(ExcludeTrailingPathDelimiter(UserFolder));
  const auto it = FAccounts.find(name);
  try {
    TUserSettingsFile ini(SettingsFileOf(UserFolder));
    if (it == FAccounts.end()) return ini.ReadString(SectionCalendar, KeyHeure, UnknownBackupTime);
    TActAsUser as(it->second);
    return ini.ReadString(SectionCalendar, KeyHeure, UnknownBackupTime);
  } catch (const std::exception&) {
    return std::string(UnknownBackupTime);
  }
}

const TUserAccount* TServiceUsers::AccountOf(const std::string& User) const {
  const auto it = FAccounts.find(User);
  return it == FAccounts.end() ? nullptr : &it->second;
}

bool TServiceUsers::LoadUserSettings(const std::string& User) {
  const std::string folder = UserFolderOf(FUsersFolder, User);
  TraceFolder = TempFolderOf(folder);
  CONNECT_SVR settings;
  try {
    // Checked again: the folder may have changed since the enumeration.
    const TUserFolderCheck check = CheckUserFolder(FUsersFolder, User);
    if (!check.Accepted()) {
      LogRefusal(User, check.Refusal, true);
      throw EUserFolderError("Dossier utilisateur \"" + folder + "\" refusé : " + check.Refusal);
    }
    TActAsUser as(*check.Account);
    TUserSettingsStore store(folder, TSettingsReader::Service);
    settings = store.Load();
  } catch (...) {
    UserSettings = CONNECT_SVR();
    throw;
  }
  UserSettings = std::move(settings);
  // An entry no path can be (a user may write anything there) is left out, named once here;
  // it would otherwise fill the log at every run.
  std::vector<std::string>& entries = UserSettings.PathSauvegarde;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->size() <= kMaxSelectionEntryBytes) {
      ++it;
      continue;
    }
    WriteLog("Entrée de la sélection de " + User + " invalide (" + std::to_string(it->size()) +
             " octets, au-delà de la longueur d'un chemin) : " + AnsiToUtf8(it->substr(0, 200)) + "...");
    it = entries.erase(it);
  }
  WriteLog("Parametres lu dans la configuration : ");
  WriteLog("Adresse IP : " + AnsiToUtf8(UserSettings.AdresseIP));
  WriteLog("Login      : " + AnsiToUtf8(UserSettings.Login));
  WriteLog(PasswordLogLine);
  WriteLog("chemin du certif   : " + AnsiToUtf8(UserSettings.Certificat));
  // The engine refuses a run without a data key, so a missing one is caught here.
  for (const std::string* value : {&UserSettings.AdresseIP, &UserSettings.Login, &UserSettings.Password,
                                   &UserSettings.Certificat, &UserSettings.KeyCom, &UserSettings.KeyData})
    if (IsBlank(*value)) return false;
  return true;
}

std::string TServiceUsers::UnscrambleSecret(std::string_view Value) { return ::UnscrambleSecret(Value); }
