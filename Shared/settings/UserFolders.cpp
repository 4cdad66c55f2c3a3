#include "UserFolders.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "BackupSet.h"
#include "Paths.h"
#include "SettingsKeys.h"
#include "WinError.h"

namespace {

std::string Join(std::string_view Folder, std::string_view Name) {
  return IncludeTrailingPathDelimiter(Folder) + std::string(Name);
}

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

std::optional<TUserAccount> FromPasswd(const passwd* Pw) {
  if (Pw == nullptr) return std::nullopt;
  TUserAccount a;
  a.Name = Pw->pw_name;
  a.Uid = Pw->pw_uid;
  a.Gid = Pw->pw_gid;
  a.Home = Pw->pw_dir ? Pw->pw_dir : "";
  return a;
}

template <typename Lookup>
std::optional<TUserAccount> LookUpAccount(Lookup Call) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = Call(&pw, buffer.data(), buffer.size(), &found);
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
  if (::geteuid() != 0) return;
  if (::fchown(Fd, Account.Uid, Account.Gid) != 0) Fail("Attribution impossible de", Path, errno);
}

}  // namespace

std::string DataRootFolder() {
  const char* env = std::getenv("PUBLIC");
  if (env != nullptr && *env != '\0') return env;
  return std::string(DefaultDataRoot);
}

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

namespace {

// A shell word for the command a user is told to run.
std::string Quoted(const std::string& Path) {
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
  const int fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error = errno;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // The owner of a sticky folder may still remove anyone's entries in it: root's tree is root's.
  if (ok && ::geteuid() == 0 && st.st_uid != 0) ok = ::fchown(fd, 0, 0) == 0;
  if (ok && (st.st_mode & 07777) != Mode) ok = ::fchmod(fd, Mode) == 0;
  if (!ok) Error = errno;
  ::close(fd);
  return ok;
}

}  // namespace

void ForceDataFolders(std::string_view DataFolder) {
  const std::string data = ExcludeTrailingPathDelimiter(DataFolder);
  const std::string logs = ExcludeTrailingPathDelimiter(LogFolderOf(DataFolder));
  const std::string users = ExcludeTrailingPathDelimiter(UsersFolderOf(DataFolder));
  std::error_code ec;
  std::filesystem::create_directories(ExtractFilePath(data), ec);
  std::vector<std::string> wrong;
  int err = 0;
  if (!MakeOrMendFolder(data, 0755, err)) wrong.push_back(data);
  if (!MakeOrMendFolder(logs, 01777, err)) wrong.push_back(logs);
  if (!MakeOrMendFolder(users, 01777, err)) wrong.push_back(users);
  if (wrong.empty()) return;
  std::string names;
  for (const std::string& w : wrong) names += (names.empty() ? "\"" : ", \"") + w + "\"";
  throw EUserFolderError("Les dossiers de données " + names + " ne peuvent pas être créés ou corrigés (" +
                         ErrnoMessage(err) + "). Exécutez en tant que root : install -d -o root -g root -m 0755 " +
                         Quoted(data) + " && install -d -o root -g root -m 1777 " + Quoted(logs) + " " + Quoted(users));
}

std::optional<TUserAccount> FindUserAccount(std::string_view Name) {
  if (Name.empty() || Name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(Name);
  return LookUpAccount([&](passwd* Pw, char* Buf, size_t Len, passwd** Found) {
    return ::getpwnam_r(name.c_str(), Pw, Buf, Len, Found);
  });
}

std::optional<TUserAccount> CurrentUserAccount() {
  const uid_t uid = ::geteuid();
  return LookUpAccount([&](passwd* Pw, char* Buf, size_t Len, passwd** Found) {
    return ::getpwuid_r(uid, Pw, Buf, Len, Found);
  });
}

std::string DefaultRestorePath(std::string_view UserName, std::string_view UserFolder) {
  const auto account = FindUserAccount(UserName);
  struct stat st {};
  if (account && !account->Home.empty() && account->Home != "/" && ::stat(account->Home.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    return Join(account->Home, "Restore");
  return Join(UserFolder, "Restore");
}

TUserFolderCheck CheckUserFolder(std::string_view UsersFolder, std::string_view Name) {
  TUserFolderCheck result;
  const std::string path = ExcludeTrailingPathDelimiter(UserFolderOf(UsersFolder, Name));
  struct stat st {};
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string_view::npos) {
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
    result.Refusal = "le dossier appartient à un autre compte (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    result.Refusal = "le dossier est modifiable par d'autres comptes";
  } else {
    result.Account = std::move(account);
  }
  return result;
}

TUserAccount ForceUserFolder(std::string_view UsersFolder, std::string_view Name) {
  const std::string path = ExcludeTrailingPathDelimiter(UserFolderOf(UsersFolder, Name));
  const auto account = FindUserAccount(Name);
  if (!account) throw EUserFolderError("Dossier utilisateur \"" + path + "\" refusé : aucun compte de ce nom");
  const std::string users = ExcludeTrailingPathDelimiter(UsersFolder);
  if (::access(users.c_str(), F_OK) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(ExtractFilePath(users), ec);
    MakeFolder(users, 01777);
  }
  const bool made = MakeFolder(path, 0700);
  if (made) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("Ouverture du dossier impossible", path, errno);
    try {
      GiveTo(fd, path, *account);
    } catch (...) {
      ::close(fd);
      ::rmdir(path.c_str());
      throw;
    }
    ::close(fd);
  }
  const TUserFolderCheck check = CheckUserFolder(UsersFolder, Name);
  if (!check.Accepted()) {
    // Another account's folder made here could not be given to it: not left behind.
    if (made) ::rmdir(path.c_str());
    throw EUserFolderError("Dossier utilisateur \"" + path + "\" refusé : " + check.Refusal);
  }
  return *check.Account;
}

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
  std::string temp = target + ".XXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (out < 0) {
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
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (!err && ::fchmod(out, 0600) != 0) err = errno;
  if (!err && ::geteuid() == 0 && ::fchown(out, Account.Uid, Account.Gid) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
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
  if (::geteuid() != 0) return;
  try {
    FIdentity = std::make_unique<TThreadFileIdentity>(Account.Uid, Account.Gid,
                                                      AccountGroups(Account.Name.c_str(), Account.Gid));
  } catch (const std::runtime_error& e) {
    throw EUserFolderError(std::string(e.what()) + " (compte \"" + Account.Name + "\")");
  }
}

TActAsUser::~TActAsUser() = default;
