/*
 * Names the paths of the shared data tree and makes, checks and mends its folders, so that each
 * account has a private folder under the users folder. The path functions only build strings; the
 * Force functions create what is missing, and CheckUserFolder decides whether an existing folder
 * may be used for an account. As root, new folders are handed to their account and misplaced
 * entries are moved aside; without root, those steps are skipped or end in an error telling the
 * user what to run. Errors are raised as EUserFolderError, mostly through Fail, which needs the
 * errno of the failed call.
 */
#include "UserFolders.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "BackupSet.h"
#include "BeneathFolder.h"
#include "Paths.h"
#include "SettingsKeys.h"
#include "WinError.h"

namespace {

std::string Join(std::string_view Folder, std::string_view Name) {
  return IncludeTrailingPathDelimiter(Folder) + std::string(Name);
}

// Error is passed in rather than read here, so a caller that must close a descriptor first has to
// save errno before doing so.
[[noreturn]] void Fail(const std::string& What, const std::string& Path, int Error) {
  throw EUserFolderError(What + " \"" + Path + "\" : " + ErrnoMessage(Error));
}

// Makes one folder with exactly Mode (the umask would narrow it); false when it existed.
bool MakeFolder(const std::string& Path, mode_t Mode) {
  if (::mkdir(Path.c_str(), Mode) != 0) {
    if (errno == EEXIST) return false;
    Fail("Création du dossier impossible", Path, errno);
  }
  if (::chmod(Path.c_str(), Mode) != 0) Fail("Création du dossier impossible", Path, errno);
  return true;
}

// Copies the strings out, because the passwd fields point into the look-up buffer, which is gone
// once LookUpAccount returns.
std::optional<TUserAccount> FromPasswd(const passwd* Pw) {
  if (Pw == nullptr) return std::nullopt;
  TUserAccount a;
  a.Name = Pw->pw_name;
  a.Uid = Pw->pw_uid;
  a.Gid = Pw->pw_gid;
  a.Home = Pw->pw_dir ? Pw->pw_dir : "";
  return a;
}

// Runs Call, a getpwnam_r or getpwuid_r look-up, with a growing buffer. An unknown account and a
// failed look-up both come back as an empty result, so callers cannot tell them apart.
template <typename Lookup>
std::optional<TUserAccount> LookUpAccount(Lookup Call) {
  // sysconf gives -1 when the system names no size; the buffer then starts at 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = Call(&pw, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Doubling from 16384, the eighth and last try has 2 MiB.
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 ? FromPasswd(found) : std::nullopt;
  }
  return std::nullopt;
}

// Gives a folder or file that this process has just made to the account, when it may.
void GiveTo(int Fd, const std::string& Path, const TUserAccount& Account) {
  // Only root may change an owner, and without root the new entry already belongs to the effective
  // user.
  if (::geteuid() != 0) return;
  if (::fchown(Fd, Account.Uid, Account.Gid) != 0) Fail("Attribution impossible de", Path, errno);
}

}  // namespace

std::string DataRootFolder() {
  const char* env = std::getenv("PUBLIC");
  // An empty variable counts as unset; otherwise the data tree would be built from an empty root.
  if (env != nullptr && *env != '\0') return env;
  return std::string(DefaultDataRoot);
}

// Results that name a folder to build on end with a delimiter, while the files and TempFolderOf do
// not. Code that passes a folder to lstat or to open with O_NOFOLLOW strips the delimiter first,
// since a trailing slash makes the system follow a link at the end of the path.
std::string DataFolderOf(std::string_view DataRoot) { return IncludeTrailingPathDelimiter(Join(DataRoot, DataFolderName)); }
std::string LogFolderOf(std::string_view DataFolder) { return IncludeTrailingPathDelimiter(Join(DataFolder, LogFolderName)); }
std::string UsersFolderOf(std::string_view DataFolder) { return IncludeTrailingPathDelimiter(Join(DataFolder, UsersFolderName)); }
std::string UserFolderOf(std::string_view UsersFolder, std::string_view UserName) {
  return IncludeTrailingPathDelimiter(Join(UsersFolder, UserName));
}
std::string SettingsFileOf(std::string_view UserFolder) { return Join(UserFolder, SettingsFileName); }
std::string SelectionFileOf(std::string_view UserFolder) { return Join(UserFolder, SelectionFileName); }
std::string TempFolderOf(std::string_view UserFolder) { return Join(UserFolder, TempFolderName); }
std::string CertificateFolderOf(std::string_view UserFolder) {
  return IncludeTrailingPathDelimiter(Join(UserFolder, CertificateFolderName));
}
std::string UserLogFolderOf(std::string_view UserFolder) {
  return IncludeTrailingPathDelimiter(Join(UserFolder, LogFolderName));
}

namespace {

// A shell word for the command a user is told to run.
std::string Quoted(const std::string& Path) {
  // Inside single quotes the shell takes everything literally except the quote itself, so that one
  // closes the word, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : Path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// One folder of the shared tree: made with Mode when missing; when it exists with another mode
// (or, for root, another owner than root), mended when this process may. False when it could
// not be made or mended, with its reason in Error.
bool MakeOrMendFolder(const std::string& Path, mode_t Mode, int& Error) {
  if (::mkdir(Path.c_str(), Mode) == 0) {
    if (::chmod(Path.c_str(), Mode) == 0) return true;
    Error = errno;
    return false;
  }
  if (errno != EEXIST) {
    Error = errno;
    return false;
  }
  // Owner and mode are read and changed through one descriptor, so they concern the same folder
  // even if the name is replaced meanwhile. A link or a plain file fails to open here and is
  // reported, not mended.
  const int fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error = errno;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Root's tree is root's: nobody else makes or removes names in it.
  if (ok && ::geteuid() == 0 && st.st_uid != 0) ok = ::fchown(fd, 0, 0) == 0;
  // The mask takes in the set-id and sticky bits too, so 01755 is mended to 0755 as well.
  if (ok && (st.st_mode & 07777) != Mode) ok = ::fchmod(fd, Mode) == 0;
  // Each step is skipped once one has failed, so errno still belongs to the first failure; it has
  // to be read before close.
  if (!ok) Error = errno;
  ::close(fd);
  return ok;
}

}  // namespace

// Parents come before children: the data folder has to exist before the log and users folders can
// be made in it. All three are tried even after a failure, so the message can name each one that
// needs work, and the command it gives covers the whole tree.
void ForceDataFolders(std::string_view DataFolder) {
  const std::string data = ExcludeTrailingPathDelimiter(DataFolder);
  const std::string logs = ExcludeTrailingPathDelimiter(LogFolderOf(DataFolder));
  const std::string users = ExcludeTrailingPathDelimiter(UsersFolderOf(DataFolder));
  std::error_code ec;
  // The result is not looked at: if the parent is still missing, making the data folder fails just
  // below and gives the reason.
  std::filesystem::create_directories(ExtractFilePath(data), ec);
  std::vector<std::string> wrong;
  int err = 0;
  for (const std::string& folder : {data, logs, users})
    if (!MakeOrMendFolder(folder, 0755, err)) wrong.push_back(folder);
  if (wrong.empty()) return;
  std::string names;
  for (const std::string& w : wrong) names += (names.empty() ? "\"" : ", \"") + w + "\"";
  // err holds the reason of the last folder that failed, as a success leaves it untouched.
  throw EUserFolderError("Les dossiers de données " + names + " ne peuvent pas être créés ou corrigés (" +
                         ErrnoMessage(err) + "). Exécutez en tant que root : install -d -o root -g root -m 0755 " +
                         Quoted(data) + " " + Quoted(logs) + " " + Quoted(users));
}

namespace {

// Moves Name out of the folder open as From into the folder open as To, under its own name
// (followed by "-<n>" when that is taken); false with errno when it cannot.
bool MoveAside(int From, const std::string& Name, int To, std::string& Aside) {
  Aside = Name;
  for (int n = 1; n <= 100; ++n) {
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so an entry moved
    // earlier is not overwritten. For "x" the names tried are "x", then "x-1" to "x-99"; after
    // that the move fails with EEXIST.
    if (::renameat2(From, Name.c_str(), To, Aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
    // Room for the counter within a file name's 255 bytes.
    Aside = Name.substr(0, 240) + "-" + std::to_string(n);
  }
  return false;
}

// A name shown in the log: no line break of its own.
std::string Shown(std::string Name) {
  for (char& c : Name)
    if (c == '\r' || c == '\n') c = '?';
  return Name;
}

}  // namespace

// Goes through the log and users folders and moves out what does not belong there, returning lines
// for the log. Nothing is deleted. Without root, or when the data folder cannot be opened, the
// result is empty. Work is done relative to open descriptors, so a path component swapped during
// the run does not redirect a move.
std::vector<std::string> MendDataFolders(std::string_view DataFolder) {
  std::vector<std::string> lines;
  if (::geteuid() != 0) return lines;
  const std::string data = ExcludeTrailingPathDelimiter(DataFolder);
  const int dataFd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dataFd < 0) return lines;
  // "deplaces/<folder>", root's alone, made when something is to go there.
  const auto asideFolder = [&](std::string_view Folder) -> int {
    const std::string aside(MovedAsideFolderName);
    if (::mkdirat(dataFd, aside.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int top = ::openat(dataFd, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // An existing folder of this name is used only when root owns it, and its mode is narrowed to
    // 0700 in case it was wider; otherwise the moved entries could be reached by other accounts.
    if (top < 0 || ::fstat(top, &st) != 0 || st.st_uid != 0 || ::fchmod(top, 0700) != 0) {
      if (top >= 0) ::close(top);
      return -1;
    }
    const std::string name(Folder);
    int fd = -1;
    if (::mkdirat(top, name.c_str(), 0700) == 0 || errno == EEXIST)
      fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(top);
    return fd;
  };
  // Limits the detailed lines per folder, separately for moves and failures: 25 moved entries give
  // 20 lines and one line counting the other 5.
  constexpr size_t kNamed = 20;
  std::map<uid_t, std::string> owners;
  for (const std::string_view folder : {LogFolderName, UsersFolderName}) {
    const int fd = ::openat(dataFd, std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string from = Join(data, folder);
    const std::string to = Join(Join(data, MovedAsideFolderName), folder);
    int asideFd = -1;
    size_t moved = 0, failed = 0;
    for (const std::string& name : FolderEntriesAt(fd)) {
      struct stat st {};
      // The entry itself is examined, not what a link points to. A name that has vanished since
      // the listing is passed over.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Stays false for a file or link directly in the users folder, whoever owns it: only
      // directories can be accepted there.
      bool accepted = false;
      if (folder == LogFolderName) {
        // In the log folder the owner alone decides; the kind of entry does not matter.
        accepted = st.st_uid == 0;
      } else if (S_ISDIR(st.st_mode)) {
        // Named after its owner's account; one look-up per owner, however many names it left.
        auto owner = owners.find(st.st_uid);
        if (owner == owners.end()) {
          const uid_t uid = st.st_uid;
          const std::optional<TUserAccount> account = LookUpAccount([&](passwd* Pw, char* Buf, size_t Len, passwd** Found) {
            return ::getpwuid_r(uid, Pw, Buf, Len, Found);
          });
          // An owner without an account is remembered as an empty name, so it is not looked up
          // again and its folders are not accepted.
          owner = owners.emplace(uid, account ? account->Name : std::string()).first;
        }
        // A folder "ana" owned by the account "ana" stays; the same folder owned by "bob" is moved
        // aside.
        accepted = !owner->second.empty() && owner->second == name;
      }
      if (accepted) continue;
      // Opened at the first misplaced entry, so a tree in order gets no aside folder. The
      // descriptor then serves the remaining entries of this folder.
      if (asideFd < 0) asideFd = asideFolder(folder);
      std::string aside;
      if (asideFd >= 0 && MoveAside(fd, name, asideFd, aside)) {
        if (++moved <= kNamed)
          lines.push_back("\"" + Shown(Join(from, name)) + "\" (propriétaire uid " + std::to_string(st.st_uid) +
                          ") n'est pas à sa place : déplacé vers \"" + Shown(Join(to, aside)) + "\"");
      } else if (++failed <= kNamed) {
        lines.push_back("\"" + Shown(Join(from, name)) + "\" (propriétaire uid " + std::to_string(st.st_uid) +
                        ") n'est pas à sa place et ne peut pas être déplacé : " + ErrnoMessage(errno));
      }
    }
    if (asideFd >= 0) ::close(asideFd);
    ::close(fd);
    if (moved > kNamed)
      lines.push_back("... et " + std::to_string(moved - kNamed) + " autres entrées de \"" + from +
                      "\" déplacées vers \"" + to + "\"");
    if (failed > kNamed)
      lines.push_back("... et " + std::to_string(failed - kNamed) + " autres entrées de \"" + from +
                      "\" qui ne peuvent pas être déplacées");
  }
  ::close(dataFd);
  return lines;
}

std::optional<TUserAccount> FindUserAccount(std::string_view Name) {
  // A NUL inside the name would end the C string early and find the account of the shorter name.
  if (Name.empty() || Name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(Name);
  return LookUpAccount([&](passwd* Pw, char* Buf, size_t Len, passwd** Found) {
    return ::getpwnam_r(name.c_str(), Pw, Buf, Len, Found);
  });
}

std::optional<TUserAccount> CurrentUserAccount() {
  // The effective uid, since that is the one whose rights decide what the process can create.
  const uid_t uid = ::geteuid();
  return LookUpAccount([&](passwd* Pw, char* Buf, size_t Len, passwd** Found) {
    return ::getpwuid_r(uid, Pw, Buf, Len, Found);
  });
}

// Prefers "Restore" in the account's home, such as "/home/ana/Restore". The user's own folder
// serves when the account is unknown or its home is empty, "/", missing or not a directory. The
// path is only composed; no folder is made.
std::string DefaultRestorePath(std::string_view UserName, std::string_view UserFolder) {
  const auto account = FindUserAccount(UserName);
  struct stat st {};
  if (account && !account->Home.empty() && account->Home != "/" && ::stat(account->Home.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    return Join(account->Home, "Restore");
  return Join(UserFolder, "Restore");
}

// Runs the tests in order and stops at the first that fails. The result carries either a Refusal
// text or the Account, so a caller gets an account only after every test has passed.
TUserFolderCheck CheckUserFolder(std::string_view UsersFolder, std::string_view Name) {
  TUserFolderCheck result;
  // Without the trailing delimiter lstat sees a link as a link; with it, the link test below would
  // never match.
  const std::string path = ExcludeTrailingPathDelimiter(UserFolderOf(UsersFolder, Name));
  struct stat st {};
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string_view::npos) {
    // Tested before the path is used: "." would mean the users folder itself, ".." its parent, and
    // a name with "/" some deeper folder.
    result.Refusal = "nom de dossier invalide";
  } else if (::lstat(path.c_str(), &st) != 0) {
    result.Refusal = std::string("dossier inaccessible (") + ErrnoMessage(errno) + ")";
  } else if (S_ISLNK(st.st_mode)) {
    result.Refusal = "lien symbolique";
  } else if (!S_ISDIR(st.st_mode)) {
    result.Refusal = "ce n'est pas un dossier";
  } else if (auto account = FindUserAccount(Name); !account) {
    result.Refusal = "aucun compte de ce nom";
  } else if (st.st_uid != account->Uid) {
    // The name alone is not enough: the owner must be the account of that name, or one user's
    // settings could come from a folder another controls.
    result.Refusal = "le dossier appartient à un autre compte (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Write permission for group or others is refused, read permission is not: 0755 passes, 0775
    // does not.
    result.Refusal = "le dossier est modifiable par d'autres comptes";
  } else {
    result.Account = std::move(account);
  }
  return result;
}

// Makes the folder when missing, hands it to the account, then puts it through CheckUserFolder
// whether it is new or old. The account is looked up first, so an unknown name leaves nothing on
// disk.
TUserAccount ForceUserFolder(std::string_view UsersFolder, std::string_view Name) {
  const std::string path = ExcludeTrailingPathDelimiter(UserFolderOf(UsersFolder, Name));
  const auto account = FindUserAccount(Name);
  if (!account) throw EUserFolderError("Dossier utilisateur \"" + path + "\" refusé : aucun compte de ce nom");
  const std::string users = ExcludeTrailingPathDelimiter(UsersFolder);
  // An existing users folder is left as it is; correcting its mode or owner is the work of
  // ForceDataFolders.
  if (::access(users.c_str(), F_OK) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(ExtractFilePath(users), ec);
    MakeFolder(users, 0755);
  }
  bool made = false;
  // The result of mkdir tells whether this call made the folder. Only then may it be given away,
  // or removed again on failure; a folder that was there before is never removed.
  if (::mkdir(path.c_str(), 0700) == 0) {
    made = true;
    if (::chmod(path.c_str(), 0700) != 0) Fail("Création du dossier impossible", path, errno);
  } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
    // Only root makes names in root's users folder.
    throw EUserFolderError("Le dossier utilisateur \"" + path + "\" n'existe pas et ce compte ne peut pas le créer (" +
                           ErrnoMessage(errno) +
                           "). Le service de sauvegarde crée le dossier de chaque compte : démarrez-le "
                           "(systemctl start svculvo), ou exécutez en tant que root : install -d -o " +
                           Quoted(account->Name) + " -g " + std::to_string(account->Gid) + " -m 0700 " +
                           Quoted(path));
  } else if (errno != EEXIST) {
    Fail("Création du dossier impossible", path, errno);
  }
  if (made) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("Ouverture du dossier impossible", path, errno);
    try {
      GiveTo(fd, path, *account);
    } catch (...) {
      ::close(fd);
      ::rmdir(path.c_str());
      // The empty folder is removed before the error goes on; left behind, it would still belong
      // to root and be refused at the next call.
      throw;
    }
    ::close(fd);
  }
  // Without root GiveTo changes nothing, so a folder just made under another account's name still
  // has the caller as owner; this check refuses it.
  const TUserFolderCheck check = CheckUserFolder(UsersFolder, Name);
  if (!check.Accepted()) {
    // Another account's folder made here could not be given to it: not left behind.
    if (made) ::rmdir(path.c_str());
    throw EUserFolderError("Dossier utilisateur \"" + path + "\" refusé : " + check.Refusal);
  }
  return *check.Account;
}

namespace {

// UID_MIN and UID_MAX of /etc/login.defs, the range of the accounts people log in with.
std::pair<uid_t, uid_t> LoginUidRange() {
  // These values stand when the file cannot be opened or does not hold the key.
  uid_t low = 1000, high = 60000;
  FILE* f = std::fopen("/etc/login.defs", "re");
  if (f == nullptr) return {low, high};
  char line[512];
  for (int n = 0; n < 10000 && std::fgets(line, sizeof line, f) != nullptr; ++n) {
    char key[64];
    unsigned long value = 0;
    // Takes a word followed by a number, such as "UID_MIN 1000". A comment like "# UID_MIN 1000"
    // gives "#" as the word and no number after it, so it is skipped. The width 63 leaves room for
    // the terminator in key.
    if (std::sscanf(line, " %63s %lu", key, &value) != 2) continue;
    if (std::strcmp(key, "UID_MIN") == 0) low = static_cast<uid_t>(value);
    if (std::strcmp(key, "UID_MAX") == 0) high = static_cast<uid_t>(value);
  }
  std::fclose(f);
  return {low, high};
}

}  // namespace

// Gives each login account that has no entry in the users folder a private one, and returns how
// many were made. The accounts are gathered first and the folders made afterwards, so the lock is
// not held during the file work. Does nothing without root, which is needed to hand the folders
// over.
int ForceLoginUserFolders(std::string_view UsersFolder) {
  if (::geteuid() != 0) return 0;
  const std::string users = ExcludeTrailingPathDelimiter(UsersFolder);
  const int usersFd = ::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (usersFd < 0) return 0;
  const auto [low, high] = LoginUidRange();
  std::vector<TUserAccount> accounts;
  {
    // The account database's enumeration is one per process.
    static std::mutex enumeration;
    std::lock_guard<std::mutex> lock(enumeration);
    std::vector<char> buffer(16384);
    ::setpwent();
    for (int n = 0; n < 1000000; ++n) {
      passwd pw{};
      passwd* found = nullptr;
      const int rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &found);
      // The buffer grows up to 1 MiB. An entry too large even for that reaches the break below and
      // ends the listing, with the accounts found so far kept.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr) break;
      // Root is let through although uid 0 lies below the range, so it gets a folder too.
      if (found->pw_uid != 0 && (found->pw_uid < low || found->pw_uid > high)) continue;
      if (auto a = FromPasswd(found)) accounts.push_back(std::move(*a));
    }
    ::endpwent();
  }
  int made = 0;
  for (const TUserAccount& a : accounts) {
    // Such a name would not stand for a direct child of the users folder.
    if (a.Name.empty() || a.Name == "." || a.Name == ".." || a.Name.find('/') != std::string::npos) continue;
    // An entry already there is left alone, whatever its owner or mode; only folders made by this
    // call are changed below.
    if (::mkdirat(usersFd, a.Name.c_str(), 0700) != 0) continue;  // there already (or impossible)
    const int fd = ::openat(usersFd, a.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The owner is changed through the descriptor of the folder itself, and the mode set last, so
    // the umask has no say in it.
    const bool given = fd >= 0 && ::fchown(fd, a.Uid, a.Gid) == 0 && ::fchmod(fd, 0700) == 0;
    if (fd >= 0) ::close(fd);
    // Removed so that the next run can try again: a leftover would make mkdirat fail and the
    // account would be skipped from then on.
    if (!given) {
      ::unlinkat(usersFd, a.Name.c_str(), AT_REMOVEDIR);
      continue;
    }
    ++made;
  }
  ::close(usersFd);
  return made;
}

std::string ForceOwnLogFolder(std::string_view UsersFolder, const TUserAccount& Self) {
  // Called for its effect and its check: it raises when the user's folder is refused, so no log
  // folder is made in it.
  ForceUserFolder(UsersFolder, Self.Name);
  const std::string folder = UserLogFolderOf(UserFolderOf(UsersFolder, Self.Name));
  const std::string path = ExcludeTrailingPathDelimiter(folder);
  MakeFolder(path, 0700);
  struct stat st {};
  // MakeFolder also returns quietly when the name is taken by a file or link, so what stands there
  // is examined now. A new folder belongs to the effective user, hence the test passes only when
  // the process runs as Self.
  if (::lstat(path.c_str(), &st) != 0) Fail("Ouverture du dossier impossible", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != Self.Uid)
    throw EUserFolderError("Dossier des journaux \"" + path + "\" refusé : ce n'est pas un dossier de ce compte");
  return folder;
}

// Copies the source into the user's certificate folder under its own file name, replacing an
// earlier copy. The bytes go to a temporary file that takes the target's name only when complete,
// so a failed copy leaves the earlier one as it was.
std::string CopyCertificateToUserFolder(std::string_view UserFolder, const TUserAccount& Account,
                                        std::string_view SourceFile) {
  const std::string folder = ExcludeTrailingPathDelimiter(CertificateFolderOf(UserFolder));
  if (MakeFolder(folder, 0700)) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("Ouverture du dossier impossible", folder, errno);
    try {
      GiveTo(fd, folder, Account);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  const std::string source(SourceFile);
  const std::string target = Join(folder, ExtractFileName(SourceFile));
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("Lecture impossible du certificat", source, errno);
  // Placed beside the target, because rename works only within one file system.
  std::string temp = target + ".XXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (out < 0) {
    // close may change errno, so the reason is saved first.
    const int e = errno;
    ::close(in);
    Fail("Copie impossible du certificat vers", target, e);
  }
  int err = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 4096 of 65536 are taken, the next turn continues
    // at offset 4096.
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing sets no errno; calling it EIO ends the loop instead of
      // repeating it forever.
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (!err && ::fchmod(out, 0600) != 0) err = errno;
  // Done before the rename, so the file never appears under its final name with root as owner.
  if (!err && ::geteuid() == 0 && ::fchown(out, Account.Uid, Account.Gid) != 0) err = errno;
  // The contents reach the disk before the name does; otherwise a power cut could leave the target
  // name on an incomplete file.
  if (!err && ::fsync(out) != 0) err = errno;
  // close can report a write error that was held back. It runs even after a failure, and the first
  // error is the one kept.
  if (::close(out) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    Fail("Copie impossible du certificat vers", target, err);
  }
  return target;
}

// ---------------------------------------------------------------------------------------------
// TActAsUser

TActAsUser::TActAsUser(const TUserAccount& Account) {
  // Without root FIdentity stays empty and the object has no effect: the thread goes on with the
  // rights it has.
  if (::geteuid() != 0) return;
  try {
    FIdentity = std::make_unique<TThreadFileIdentity>(Account.Uid, Account.Gid,
                                                      AccountGroups(Account.Name.c_str(), Account.Gid));
  } catch (const std::runtime_error& e) {
    // Raised again as EUserFolderError, with the account's name added, so callers handle it like
    // the other folder errors.
    throw EUserFolderError(std::string(e.what()) + " (compte \"" + Account.Name + "\")");
  }
}

// The destructor has no steps of its own: FIdentity, when set, is destroyed with the object, so
// the scope of the object bounds its life.
TActAsUser::~TActAsUser() = default;
