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

namespace {

// What an accepted per-user folder holds, seen with its account's rights and without following
// a link: a name planted there never tells whether a file the account may not see exists.
struct THeld {
  bool Settings = false;
  bool Selection = false;
};
THeld HeldFiles(const std::string& Folder, const TUserAccount& Account) {
  THeld held;
  try {
    TActAsUser as(Account);
    struct stat st {};
    held.Settings = ::fstatat(AT_FDCWD, SettingsFileOf(Folder).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    held.Selection = ::fstatat(AT_FDCWD, SelectionFileOf(Folder).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const std::exception&) {
    // Rights that cannot be taken: nothing is looked at.
  }
  return held;
}

}  // namespace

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
  // A refusal is logged once (every time with Log), and remembered only while its name is
  // there: names that come and go cost nothing that lasts.
  std::map<std::string, std::string> refused;
  for (const std::string& name : names) {
    const TUserFolderCheck check = CheckUserFolder(FUsersFolder, name);
    if (!check.Accepted()) {
      LogRefusal(name, check.Refusal, Log);
      refused[name] = check.Refusal;
      continue;
    }
    const std::string folder = UserFolderOf(FUsersFolder, name);
    const THeld held = HeldFiles(folder, *check.Account);
    // Root makes a folder for every login account: one that holds neither settings nor a
    // selection belongs to an account that never used the console.
    if (!held.Settings && !held.Selection) continue;
    UserList.push_back(name);
    FAccounts[name] = *check.Account;
    if (!Log) continue;
    WriteLog(Stars(50));
    WriteLog("Utilisateur  Ulvo :   " + name);
    if (held.Settings) {
      WriteLog(" ses données sont dans      :   " + folder);
      WriteLog(" Heure de sauvegarde prevue :   " + ReadBackupTime(folder));
    } else {
      WriteLog("???????? " + name + " -> absence du fichier INI  : " + std::string(SettingsFileName) + "???????");
    }
    WriteLog(Stars(50));
  }
  FRefused = std::move(refused);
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
  // Entries that name nothing are dropped without a word; entries no path can be (a user may
  // write anything there) are left out with one line for them all: a selection must not fill
  // the log at every run.
  std::vector<std::string>& entries = UserSettings.PathSauvegarde;
  size_t overlong = 0;
  std::string first;
  std::erase_if(entries, [&](const std::string& Entry) {
    if (IsBlank(Entry)) return true;
    if (Entry.size() <= kMaxSelectionEntryBytes) return false;
    if (++overlong == 1)
      first = "(" + std::to_string(Entry.size()) + " octets, au-delà de la longueur d'un chemin) : " +
              AnsiToUtf8(Entry.substr(0, 200)) + "...";
    return true;
  });
  if (overlong == 1) WriteLog("Entrée de la sélection de " + User + " invalide " + first);
  if (overlong > 1)
    WriteLog(std::to_string(overlong) + " entrées de la sélection de " + User +
             " invalides, laissées de côté ; la première " + first);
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
