#include "ServiceManager.h"

#include <crypt.h>
#include <fcntl.h>
#include <shadow.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "WinError.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistryFile = "services";
constexpr const char* kSecretsFile = "services.secrets";
// The lock has a name of its own: an older installation left "services.lock" readable by
// every account, and an account that opened it then could hold it for ever.
constexpr const char* kLockFile = "registry.lock";
constexpr const char* kRunFolder = "run";
constexpr const char* kStatusFile = "status";
constexpr const char* kPidFile = "pid";
constexpr const char* kReportFolder = "report";
// A status line is a few numbers: what reads more is not one.
constexpr size_t kStatusFileLimit = 256;
// What the removal of a folder another account filled goes through at most (entries, depth).
constexpr size_t kRemoveEntryLimit = 100000;
constexpr int kRemoveDepthLimit = 32;
constexpr int kHashIterations = 20000;
// The wait hint of the pending states the manager sets itself, until the service reports.
constexpr uint32_t kPendingHintMs = 500;
// A started program that has reported nothing after this long counts as running. The hint
// of the start-pending state is longer: a caller that gives up once the hint has passed
// without progress must never give up before the manager has decided, however slowly the
// program comes up.
constexpr int64_t kStartReportMs = 2000;
constexpr uint32_t kStartPendingHintMs = 3000;

std::string ToHex(const unsigned char* Data, size_t Size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < Size; ++i) {
    s += digits[Data[i] >> 4];
    s += digits[Data[i] & 15];
  }
  return s;
}

std::string FromHex(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i + 1 < Text.size(); i += 2) out += static_cast<char>(std::stoi(Text.substr(i, 2), nullptr, 16));
  return out;
}

std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// Values are stored one per line: backslashes and line breaks escaped.
std::string Escape(const std::string& S) {
  std::string out;
  for (char c : S) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& S) {
  std::string out;
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == '\\' && i + 1 < S.size()) {
      const char n = S[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += S[i];
    }
  }
  return out;
}

// The lock file, opened for this process: a regular file of its own that no other account
// may open. One that others could open (an older mode, another owner) is replaced by a new
// file, which nobody else can hold open. -1 when this account may not open it at all: it
// then reads without the lock.
int OpenLockFile(const std::string& Folder) {
  const std::string path = Folder + "/" + kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return fd;
  ::close(fd);
  const std::string temp = path + "." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return -1;
  }
  return fd;
}

// The lock of the registry: shared for reading, exclusive for a read-modify-write.
class TRegistryLock {
 public:
  TRegistryLock(const std::string& Folder, bool Exclusive) {
    FFd = OpenLockFile(Folder);
    if (FFd >= 0)
      while (::flock(FFd, Exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
  }
  ~TRegistryLock() {
    if (FFd >= 0) ::close(FFd);
  }
  TRegistryLock(const TRegistryLock&) = delete;
  TRegistryLock& operator=(const TRegistryLock&) = delete;

 private:
  int FFd = -1;
};

// Failures of the registry file that end a call with their code (and what the code alone
// does not say).
struct ERegistryError {
  uint32_t Code;
  std::string Detail;
};

// A registry value that is not what its key holds (1009: the registry is damaged), named
// with its file, line and service, so that the administrator can mend it.
[[noreturn]] void BadRegistryValue(const std::string& File, size_t Line, const std::string& Service,
                                   const std::string& Text) {
  throw ERegistryError{winerr::ERROR_BADDB, "Valeur non valide dans le registre des services " + File + ", ligne " +
                                                std::to_string(Line) + " (service \"" + Service + "\") : " + Text};
}

// A number of the registry: decimal digits only, at most Max.
bool ParseRegistryNumber(const std::string& Text, uint64_t Max, uint64_t& Value) {
  if (Text.empty() || Text.size() > 20 || Text.find_first_not_of("0123456789") != std::string::npos) return false;
  uint64_t v = 0;
  for (char c : Text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > Max || v > (Max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  Value = v;
  return true;
}

// A value in double quotes for a unit line: quotes and backslashes escaped, "%" and "$"
// doubled (systemd would expand them), and control characters as C escapes, so that no value
// can end the line.
std::string QuoteForUnit(const std::string& S) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (char c : S) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += digits[u >> 4];
      out += digits[u & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '$') {
      out += "$$";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string HashServicePassword(const std::string& Password) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for the password salt");
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()), salt, sizeof salt, kHashIterations,
                    EVP_sha256(), sizeof out, out);
  return "pbkdf2-sha256$" + std::to_string(kHashIterations) + "$" + ToHex(salt, sizeof salt) + "$" +
         ToHex(out, sizeof out);
}

bool CheckServicePassword(const std::string& Password, const std::string& Hash) {
  std::vector<std::string> parts;
  std::stringstream s(Hash);
  std::string part;
  while (std::getline(s, part, '$')) parts.push_back(part);
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  const int iterations = std::atoi(parts[1].c_str());
  const std::string salt = FromHex(parts[2]);
  const std::string want = FromHex(parts[3]);
  if (iterations <= 0 || want.size() != 32) return false;
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return CRYPTO_memcmp(out, want.data(), sizeof out) == 0;
}

namespace {

std::string AccountUserName(const std::string& Account) {
  return Account.rfind(".\\", 0) == 0 ? Account.substr(2) : Account;
}

bool IsLocalSystem(const std::string& Account) {
  return Account.empty() || Lower(Account) == Lower(kLocalSystemAccount);
}

}  // namespace

std::optional<bool> CheckAccountPassword(const std::string& Account, const std::string& Password) {
  if (IsLocalSystem(Account)) return std::nullopt;
  struct spwd sp {};
  struct spwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getspnam_r(AccountUserName(Account).c_str(), &sp, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->sp_pwdp)
    return std::nullopt;
  const std::string hash = found->sp_pwdp;
  // Locked or password-less accounts have nothing to check against.
  if (hash.empty() || hash[0] == '!' || hash[0] == '*') return std::nullopt;
  struct crypt_data data {};
  const char* out = ::crypt_r(Password.c_str(), hash.c_str(), &data);
  return out && hash == out;
}

std::optional<TActingUser> ServiceAccountUser(const std::string& Account) {
  if (IsLocalSystem(Account)) return TActingUser{0, 0};
  const std::string name = AccountUserName(Account);
  if (name.find('\\') != std::string::npos) return std::nullopt;  // no domains here
  return LookupActingUser(name);
}

std::string FormatServiceStatus(const TServiceStatus& S) {
  return std::to_string(S.CurrentState) + " " + std::to_string(S.ControlsAccepted) + " " +
         std::to_string(S.Win32ExitCode) + " " + std::to_string(S.CheckPoint) + " " + std::to_string(S.WaitHint) +
         "\n";
}

bool ParseServiceStatus(const std::string& Text, TServiceStatus& S, bool* FromManager) {
  std::istringstream in(Text);
  TServiceStatus r;
  if (!(in >> r.CurrentState >> r.ControlsAccepted >> r.Win32ExitCode >> r.CheckPoint >> r.WaitHint)) return false;
  std::string origin;
  if (FromManager) *FromManager = (in >> origin) && origin == "manager";
  if (r.CurrentState < svc::SERVICE_STOPPED || r.CurrentState > svc::SERVICE_PAUSED) return false;
  S = r;
  return true;
}

TServiceManager::TServiceManager(std::string StateFolder)
    : FStateFolder(StateFolder.empty() ? DefaultStateFolder() : std::move(StateFolder)) {}

std::string TServiceManager::DefaultStateFolder() {
  const char* env = std::getenv("ULVO_SC_STATE");
  return env && *env ? env : "/var/lib/ulvo-sc";
}

namespace {

// The registry file's text; empty when there is none. Raises for one that cannot be read:
// a registry this account may not read is access denied, never "no such service".
std::string ReadRegistryFile(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw ERegistryError{WinErrorFromErrno(errno), {}};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw ERegistryError{WinErrorFromErrno(err), {}};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes Text as the file Name of FolderFd through the temporary Name + TempSuffix and a
// rename, with Mode whatever the umask; Sync: on disk before the rename. 0, else the errno
// of the step that failed (the temporary file then removed).
int WriteFileAt(int FolderFd, const std::string& Name, const char* TempSuffix, const std::string& Text, mode_t Mode,
                bool Sync) {
  const std::string temp = Name + TempSuffix;
  ::unlinkat(FolderFd, temp.c_str(), 0);
  const int fd = ::openat(FolderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
  if (fd < 0) return errno;
  int err = ::fchmod(fd, Mode) == 0 ? 0 : errno;
  size_t done = 0;
  while (err == 0 && done < Text.size()) {
    const ssize_t n = ::write(fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else if (n == 0) err = EIO;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && Sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(FolderFd, temp.c_str(), FolderFd, Name.c_str()) != 0) err = errno;
  if (err != 0) ::unlinkat(FolderFd, temp.c_str(), 0);
  return err;
}

// Writes Text to Path through a temporary file and a rename, with Mode (the public file must
// be readable by every account), on disk before it replaces the old one.
void WriteRegistryFile(const std::string& Path, const std::string& Text, mode_t Mode) {
  if (const int err = WriteFileAt(AT_FDCWD, Path, ".tmp", Text, Mode, true))
    throw ERegistryError{WinErrorFromErrno(err), {}};
}

}  // namespace

std::vector<TServiceManager::TRecord> TServiceManager::Load() const {
  std::vector<TRecord> out;
  const std::string file = FStateFolder + "/" + kRegistryFile;
  std::istringstream in(ReadRegistryFile(file));
  std::string line;
  size_t lineNo = 0;
  TRecord* cur = nullptr;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      out.emplace_back();
      cur = &out.back();
      cur->Config.Name = Unescape(line.substr(1, line.size() - 2));
      cur->Config.Command.clear();
      continue;
    }
    if (!cur) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = Unescape(line.substr(eq + 1));
    TServiceConfig& c = cur->Config;
    // A number that does not read (or does not fit) is named, never taken for another.
    auto number = [&](const std::string& Text, uint64_t Max) {
      uint64_t n = 0;
      if (!ParseRegistryNumber(Text, Max, n)) BadRegistryValue(file, lineNo, c.Name, line);
      return n;
    };
    if (key == "DisplayName") c.DisplayName = value;
    else if (key == "Description") c.Description = value;
    else if (key == "Arg") c.Command.push_back(value);
    else if (key == "StartType") {
      const uint64_t t = number(value, UINT32_MAX);
      if (t != static_cast<uint32_t>(TServiceStartType::Auto) && t != static_cast<uint32_t>(TServiceStartType::Demand) &&
          t != static_cast<uint32_t>(TServiceStartType::Disabled))
        BadRegistryValue(file, lineNo, c.Name, line);
      c.StartType = static_cast<TServiceStartType>(t);
    } else if (key == "Account") c.Account = value;
    else if (key == "PasswordHash") c.PasswordHash = value;
    else if (key == "ResetPeriod") c.ResetPeriodSec = static_cast<uint32_t>(number(value, UINT32_MAX));
    else if (key == "Action") {
      const size_t colon = value.find(':');
      TFailureAction a;
      const uint64_t type = number(value.substr(0, colon), static_cast<uint32_t>(TFailureAction::TType::RunCommand));
      a.Type = static_cast<TFailureAction::TType>(type);
      if (colon != std::string::npos) a.DelayMs = static_cast<uint32_t>(number(value.substr(colon + 1), UINT32_MAX));
      c.FailureActions.push_back(a);
    } else if (key == "Pid") cur->Pid = static_cast<pid_t>(number(value, INT32_MAX));
    else if (key == "StartTime") cur->StartTime = number(value, UINT64_MAX);
    else if (key == "LogonRefused") cur->LogonRefused = value == "1";
    else if (key == "Env") c.Environment.push_back(value);
    else if (key == "StopTimeout") c.StopTimeoutSec = static_cast<uint32_t>(number(value, UINT32_MAX));
  }
  // The hashes, for the accounts that may read them (root); a registry of the older single
  // file had them inline, read above.
  if (::access((FStateFolder + "/" + kSecretsFile).c_str(), R_OK) == 0) {
    std::istringstream secrets(ReadRegistryFile(FStateFolder + "/" + kSecretsFile));
    TRecord* r = nullptr;
    while (std::getline(secrets, line)) {
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        r = nullptr;
        const std::string name = Unescape(line.substr(1, line.size() - 2));
        for (auto& rec : out)
          if (rec.Config.Name == name) r = &rec;
      } else if (r && line.rfind("PasswordHash=", 0) == 0) {
        r->Config.PasswordHash = Unescape(line.substr(13));
      }
    }
  }
  return out;
}

void TServiceManager::Save(const std::vector<TRecord>& Records) const {
  std::ostringstream out, secrets;
  for (const TRecord& r : Records) {
    const TServiceConfig& c = r.Config;
    out << '[' << Escape(c.Name) << "]\n";
    out << "DisplayName=" << Escape(c.DisplayName) << '\n';
    out << "Description=" << Escape(c.Description) << '\n';
    for (const auto& a : c.Command) out << "Arg=" << Escape(a) << '\n';
    out << "StartType=" << static_cast<uint32_t>(c.StartType) << '\n';
    out << "Account=" << Escape(c.Account) << '\n';
    out << "ResetPeriod=" << c.ResetPeriodSec << '\n';
    for (const auto& a : c.FailureActions) out << "Action=" << static_cast<uint32_t>(a.Type) << ':' << a.DelayMs << '\n';
    for (const auto& e : c.Environment) out << "Env=" << Escape(e) << '\n';
    if (c.StopTimeoutSec) out << "StopTimeout=" << c.StopTimeoutSec << '\n';
    out << "Pid=" << r.Pid << '\n';
    out << "StartTime=" << r.StartTime << '\n';
    out << "LogonRefused=" << (r.LogonRefused ? 1 : 0) << "\n\n";
    if (!c.PasswordHash.empty()) secrets << '[' << Escape(c.Name) << "]\nPasswordHash=" << Escape(c.PasswordHash) << "\n\n";
  }
  // The hashes first, root's only: the public file that follows no longer holds them (an
  // older registry is split here).
  WriteRegistryFile(FStateFolder + "/" + kSecretsFile, secrets.str(), 0600);
  WriteRegistryFile(FStateFolder + "/" + kRegistryFile, out.str(), 0644);
}

TServiceManager::TRecord* TServiceManager::Find(std::vector<TRecord>& Records, const std::string& Name) {
  for (auto& r : Records)
    if (Lower(r.Config.Name) == Lower(Name)) return &r;
  return nullptr;
}

bool IsValidServiceName(const std::string& Name) {
  if (Name.empty() || Name.size() > kServiceNameMaxLength) return false;
  for (char c : Name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

uint32_t TServiceManager::CheckName(const std::string& Name) const {
  if (IsValidServiceName(Name)) return 0;
  std::string shown;
  for (char c : Name.substr(0, kServiceNameMaxLength + 1))
    shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (Name.size() > kServiceNameMaxLength + 1) shown += "...";
  FErrorDetail = "Nom de service non valide : \"" + shown + "\" (lettres, chiffres, \"_\" et \"-\", " +
                 std::to_string(kServiceNameMaxLength) + " caractères au plus).";
  return winerr::ERROR_INVALID_NAME;
}

std::string TServiceManager::RunFolder(const std::string& Name) const {
  return FStateFolder + "/" + kRunFolder + "/" + Lower(Name);
}

namespace {

// What a folder of a run must be for this process to write in it: its own, written by no one
// else.
bool IsOwnFolder(const struct stat& St) {
  return S_ISDIR(St.st_mode) && St.st_uid == ::geteuid() && (St.st_mode & 022) == 0;
}

// Removes the entry Name of the folder ParentFd, and for a folder all it holds, following no
// link. The parent must be a folder no other account writes. A folder of another account is
// first made this process's and closed to others (root only), so that an account that still
// holds it open cannot add entries while it is emptied. At most Budget entries and
// kRemoveDepthLimit levels: false when something stays.
bool RemoveTreeAt(int ParentFd, const std::string& Name, int Depth, size_t& Budget) {
  if (::unlinkat(ParentFd, Name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  TUniqueFd fd(::openat(ParentFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return errno == ENOENT;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() && ::fchown(fd.Get(), ::geteuid(), ::getegid()) != 0) return false;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) return false;
  if (Depth <= 0) return false;
  // Once closed to others the folder can only shrink; a second pass takes what a listing
  // made while it changed may have missed.
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<std::string> names = FolderEntriesAt(fd.Get(), Budget);
    Budget -= names.size();
    if (names.empty()) break;
    for (const auto& n : names)
      if (!RemoveTreeAt(fd.Get(), n, Depth - 1, Budget)) return false;
  }
  return ::unlinkat(ParentFd, Name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool RemoveTreeAt(int ParentFd, const std::string& Name) {
  size_t budget = kRemoveEntryLimit;
  return RemoveTreeAt(ParentFd, Name, kRemoveDepthLimit, budget);
}

// The folder Name below ParentFd as a descriptor. Own: made when missing (Mode), and made
// anew when it is not this process's own folder (removed first, as RemoveTreeAt does; root
// only: another account leaves it alone and gets an invalid descriptor).
TUniqueFd OpenFolderAt(int ParentFd, const std::string& Name, bool Own, mode_t Mode = 0755) {
  TUniqueFd fd(::openat(ParentFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!Own) return fd;
  if (fd.Valid()) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return TUniqueFd();
    if (IsOwnFolder(st)) return fd;
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return ::fchmod(fd.Get(), Mode) == 0 ? std::move(fd) : TUniqueFd();
    if (::geteuid() != 0) return TUniqueFd();
    fd.Reset();
  } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
    return TUniqueFd();
  }
  if (!RemoveTreeAt(ParentFd, Name)) return TUniqueFd();
  if (::mkdirat(ParentFd, Name.c_str(), Mode) != 0) return TUniqueFd();
  fd.Reset(::openat(ParentFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::fchmod(fd.Get(), Mode) != 0)
    return TUniqueFd();
  return fd;
}

// A small file below FolderFd, read as one reads what another account may have put there: no
// link followed, no wait on a pipe or a device, a regular file of Owner only, at most Limit
// bytes. Stat receives the file's status. nullopt otherwise.
std::optional<std::string> ReadSmallFileAt(int FolderFd, const char* Name, uid_t Owner, size_t Limit,
                                           struct stat* Stat = nullptr) {
  TUniqueFd fd(::openat(FolderFd, Name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != Owner ||
      static_cast<uint64_t>(st.st_size) > Limit)
    return std::nullopt;
  std::string text(Limit + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > Limit) return std::nullopt;
  text.resize(done);
  if (Stat) *Stat = st;
  return text;
}

// Writes Text as the file Name of this process's own folder FolderFd, through a temporary
// file and a rename.
bool WriteOwnFileAt(int FolderFd, const std::string& Name, const std::string& Text) {
  return WriteFileAt(FolderFd, Name, ".new", Text, 0644, false) == 0;
}

}  // namespace

TUniqueFd TServiceManager::OpenRunFolder(const std::string& Name, bool Own) const {
  // The state folder itself is the administrator's choice: its path is followed.
  TUniqueFd state(::open(FStateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state.Valid()) return state;
  TUniqueFd runs = OpenFolderAt(state.Get(), kRunFolder, Own);
  if (!runs.Valid()) return runs;
  return OpenFolderAt(runs.Get(), Lower(Name), Own);
}

std::optional<TProcessEntry> TServiceManager::LiveProcess(const TRecord& Record) {
  if (Record.Pid <= 0 || Record.StartTime == 0) return std::nullopt;
  auto p = ReadProcess(Record.Pid);
  if (!p || p->StartTime != Record.StartTime) return std::nullopt;
  return p;
}

TServiceStatus TServiceManager::StatusOf(const TRecord& Record) const {
  TServiceStatus s;
  bool reported = false, fromManager = false;
  struct stat managerStat {};
  const TUniqueFd run = OpenRunFolder(Record.Config.Name, false);
  struct stat runStat {};
  if (run.Valid() && ::fstat(run.Get(), &runStat) == 0) {
    // The service's own report is newer than the state the manager set (which drops the
    // report when it sets one). It counts only from the report folder of the service's
    // account (or of the manager's, for a service that runs as the manager does).
    const TUniqueFd report(::openat(run.Get(), kReportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat reportStat {};
    if (report.Valid() && ::fstat(report.Get(), &reportStat) == 0) {
      const auto account = ServiceAccountUser(Record.Config.Account);
      if (reportStat.st_uid == runStat.st_uid || (account && reportStat.st_uid == account->Uid))
        if (const auto text = ReadSmallFileAt(report.Get(), kStatusFile, reportStat.st_uid, kStatusFileLimit))
          reported = ParseServiceStatus(*text, s, &fromManager) && !fromManager;
    }
    if (!reported) {
      if (const auto text = ReadSmallFileAt(run.Get(), kStatusFile, runStat.st_uid, kStatusFileLimit, &managerStat))
        reported = ParseServiceStatus(*text, s, &fromManager);
    }
  }
  const auto live = LiveProcess(Record);
  if (!live) {
    // The process is gone: stopped, with the code it reported when it stopped by itself.
    const uint32_t exitCode = reported && s.CurrentState == svc::SERVICE_STOPPED ? s.Win32ExitCode : 0;
    s = TServiceStatus{};
    s.Win32ExitCode = exitCode;
    return s;
  }
  // A program that reports nothing counts as running once it has lived past the hint of
  // the start-pending state written when it was started.
  if (reported && fromManager && s.CurrentState == svc::SERVICE_START_PENDING) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if ((now.tv_sec - managerStat.st_mtim.tv_sec) * 1000 + (now.tv_nsec - managerStat.st_mtim.tv_nsec) / 1000000 >=
        kStartReportMs) {
      s = TServiceStatus{};
      s.CurrentState = svc::SERVICE_RUNNING;
      s.ControlsAccepted = svc::SERVICE_ACCEPT_STOP;
    }
  }
  if (!reported) {
    s = TServiceStatus{};
    s.CurrentState = svc::SERVICE_RUNNING;
    s.ControlsAccepted = svc::SERVICE_ACCEPT_STOP;
  }
  s.ProcessId = live->Pid;
  return s;
}

void TServiceManager::WriteStatus(int RunFd, const TServiceStatus& Status) const {
  if (RunFd < 0) return;
  // The report goes first, so that whatever the service reports after this is newer.
  if (const TUniqueFd report(::openat(RunFd, kReportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      report.Valid())
    ::unlinkat(report.Get(), kStatusFile, 0);
  std::string line = FormatServiceStatus(Status);
  line.insert(line.size() - 1, " manager");
  WriteOwnFileAt(RunFd, kStatusFile, line);
}

bool TServiceManager::MayControl(const TServiceConfig& Config) const {
  if (!FCaller || FCaller->Uid == 0) return true;
  const auto account = ServiceAccountUser(Config.Account);
  return account && account->Uid == FCaller->Uid;
}

bool TServiceManager::MayConfigure() const { return !FCaller || FCaller->Uid == 0; }

uint32_t TServiceManager::CreateService(const TServiceConfig& Config, const std::string& Password) {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Config.Name)) return err;
  if (Config.Command.empty()) return winerr::ERROR_INVALID_PARAMETER;
  if (!MayConfigure()) return winerr::ERROR_ACCESS_DENIED;
  if (!ServiceAccountUser(Config.Account)) return svc::ERROR_INVALID_SERVICE_ACCOUNT;
  for (const auto& e : Config.Environment)
    if (e.find('=') == std::string::npos || e.front() == '=' || e.find('\n') != std::string::npos)
      return winerr::ERROR_INVALID_PARAMETER;
  std::error_code ec;
  // Every account may read the registry's public part and the services' status.
  if (fs::create_directories(FStateFolder, ec)) ::chmod(FStateFolder.c_str(), 0755);
  try {
    TRegistryLock lock(FStateFolder, true);
    auto records = Load();
    if (Find(records, Config.Name)) return svc::ERROR_SERVICE_EXISTS;
    TRecord r;
    r.Config = Config;
    r.Config.PasswordHash = Password.empty() ? std::string() : HashServicePassword(Password);
    // An empty password is a wrong one for an account that has a password.
    r.LogonRefused = CheckAccountPassword(Config.Account, Password) == false;
    records.push_back(std::move(r));
    Save(records);
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  return 0;
}

uint32_t TServiceManager::DeleteService(const std::string& Name) {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Name)) return err;
  if (!MayConfigure()) return winerr::ERROR_ACCESS_DENIED;
  try {
    TRegistryLock lock(FStateFolder, true);
    auto records = Load();
    TRecord* r = Find(records, Name);
    if (!r) return svc::ERROR_SERVICE_DOES_NOT_EXIST;
    const std::string folder = Lower(r->Config.Name);
    records.erase(records.begin() + (r - records.data()));
    Save(records);
    // Its run folder goes, with the report folder of its account.
    if (const TUniqueFd state(::open(FStateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); state.Valid())
      if (const TUniqueFd runs = OpenFolderAt(state.Get(), kRunFolder, false); runs.Valid()) {
        struct stat st {};
        if (::fstat(runs.Get(), &st) == 0 && IsOwnFolder(st)) RemoveTreeAt(runs.Get(), folder);
      }
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  return 0;
}

uint32_t TServiceManager::QueryServiceConfig(const std::string& Name, TServiceConfig& Config) const {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Name)) return err;
  try {
    TRegistryLock lock(FStateFolder, false);
    auto records = Load();
    TRecord* r = Find(records, Name);
    if (!r) return svc::ERROR_SERVICE_DOES_NOT_EXIST;
    Config = r->Config;
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  return 0;
}

uint32_t TServiceManager::ChangeServiceConfig(const std::string& Name, const TServiceConfigChange& Change) {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Name)) return err;
  if (!MayConfigure()) return winerr::ERROR_ACCESS_DENIED;
  try {
    TRegistryLock lock(FStateFolder, true);
    auto records = Load();
    TRecord* r = Find(records, Name);
    if (!r) return svc::ERROR_SERVICE_DOES_NOT_EXIST;
    TServiceConfig& c = r->Config;
    if (Change.Account && !ServiceAccountUser(*Change.Account)) return svc::ERROR_INVALID_SERVICE_ACCOUNT;
    if (Change.Command && Change.Command->empty()) return winerr::ERROR_INVALID_PARAMETER;
    if (Change.DisplayName) c.DisplayName = *Change.DisplayName;
    if (Change.Description) c.Description = *Change.Description;
    if (Change.Command) c.Command = *Change.Command;
    if (Change.StartType) c.StartType = *Change.StartType;
    if (Change.Account) c.Account = *Change.Account;
    if (Change.Password) c.PasswordHash = Change.Password->empty() ? std::string() : HashServicePassword(*Change.Password);
    // The log-on is judged with the password in hand: only its salted hash is kept.
    // An empty password is a wrong one for an account that has a password.
    if (Change.Password) r->LogonRefused = CheckAccountPassword(c.Account, *Change.Password) == false;
    else if (Change.Account) r->LogonRefused = false;
    if (Change.ResetPeriodSec) c.ResetPeriodSec = *Change.ResetPeriodSec;
    if (Change.FailureActions) c.FailureActions = *Change.FailureActions;
    for (const auto& e : Change.EnvironmentChanges)
      if (e.find('\n') != std::string::npos || !SetEnvironmentEntry(c.Environment, e)) return winerr::ERROR_INVALID_PARAMETER;
    if (Change.StopTimeoutSec) c.StopTimeoutSec = *Change.StopTimeoutSec;
    Save(records);
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  return 0;
}

uint32_t TServiceManager::StartService(const std::string& Name) {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Name)) return err;
  try {
    TRegistryLock lock(FStateFolder, true);
    auto records = Load();
    TRecord* r = Find(records, Name);
    if (!r) return svc::ERROR_SERVICE_DOES_NOT_EXIST;
    if (!MayControl(r->Config)) return winerr::ERROR_ACCESS_DENIED;
    if (r->Config.StartType == TServiceStartType::Disabled) return svc::ERROR_SERVICE_DISABLED;
    if (const auto live = LiveProcess(*r)) {
      // A service that has reported its stop may still be leaving: it is waited for a
      // moment, so a start right after a stop does not find it "running".
      if (StatusOf(*r).CurrentState != svc::SERVICE_STOPPED ||
          !WaitProcessEnd(*live, std::chrono::milliseconds(5000)))
        return svc::ERROR_SERVICE_ALREADY_RUNNING;
    }
    const auto account = ServiceAccountUser(r->Config.Account);
    if (!account || r->LogonRefused) return svc::ERROR_SERVICE_LOGON_FAILED;

    // The run folder is the manager's; in it a fresh report folder that only the service's
    // account writes (whatever an earlier run left there goes with the old one).
    const TUniqueFd run = OpenRunFolder(r->Config.Name, true);
    if (!run.Valid()) return winerr::ERROR_ACCESS_DENIED;
    if (!RemoveTreeAt(run.Get(), kReportFolder)) return winerr::ERROR_ACCESS_DENIED;
    ::unlinkat(run.Get(), kStatusFile, 0);
    ::unlinkat(run.Get(), kPidFile, 0);
    if (::mkdirat(run.Get(), kReportFolder, 0755) != 0) return WinErrorFromErrno(errno);
    {
      const TUniqueFd report(::openat(run.Get(), kReportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!report.Valid() || ::fchmod(report.Get(), 0755) != 0) return WinErrorFromErrno(errno);
      if (::geteuid() == 0 && account->Uid != 0 && ::fchown(report.Get(), account->Uid, account->Gid) != 0)
        return WinErrorFromErrno(errno);
    }
    TServiceStatus pending;
    pending.CurrentState = svc::SERVICE_START_PENDING;
    pending.WaitHint = kStartPendingHintMs;
    WriteStatus(run.Get(), pending);

    TSpawnOptions options;
    // Under another account only when this process could change to it; otherwise the
    // service runs as the caller, which is the account's own user.
    if (account->Uid != ::geteuid()) options.User = account;
    options.Detach = true;
    options.NullStdio = true;
    options.WorkingFolder = "/";
    // The environment of the registration, never the caller's: whoever starts it (ulvoSc,
    // svcsetup, the updater, systemd), the service finds the same data folder and paths.
    options.CleanEnvironment = true;
    options.ExtraEnvironment = {std::string("PATH=") + kServicePath};
    if (!options.User) {
      // The account's own home and names, as a start under another account gets them.
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(account->Uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        options.ExtraEnvironment.push_back(std::string("HOME=") + found->pw_dir);
        options.ExtraEnvironment.push_back(std::string("USER=") + found->pw_name);
        options.ExtraEnvironment.push_back(std::string("LOGNAME=") + found->pw_name);
      }
    }
    for (const auto& e : r->Config.Environment) SetEnvironmentEntry(options.ExtraEnvironment, e);
    SetEnvironmentEntry(options.ExtraEnvironment, std::string(kServiceNameEnv) + "=" + r->Config.Name);
    SetEnvironmentEntry(options.ExtraEnvironment, std::string(kServiceStatusEnv) + "=" + ReportFile(r->Config.Name));
    SetEnvironmentEntry(options.ExtraEnvironment, std::string(kServiceStateEnv) + "=" + FStateFolder);
    const TSpawnResult spawned = SpawnProcess(r->Config.Command, options);
    if (!spawned.Pid) {
      ::unlinkat(run.Get(), kStatusFile, 0);
      RemoveTreeAt(run.Get(), kReportFolder);
      return spawned.Errno == EPERM ? svc::ERROR_SERVICE_LOGON_FAILED : spawned.Error;
    }
    // For a supervisor that starts the service through the manager (the unit's PIDFile).
    WriteOwnFileAt(run.Get(), kPidFile, std::to_string(spawned.Pid) + "\n");
    r->Pid = spawned.Pid;
    const auto p = ReadProcess(spawned.Pid);
    r->StartTime = p ? p->StartTime : 0;
    Save(records);
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  return 0;
}

uint32_t TServiceManager::ControlService(const std::string& Name, TServiceControl Control, TServiceStatus& Status) {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Name)) return err;
  TRegistryLock lock(FStateFolder, false);
  std::vector<TRecord> records;
  try {
    records = Load();
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  TRecord* r = Find(records, Name);
  if (!r) return svc::ERROR_SERVICE_DOES_NOT_EXIST;
  Status = StatusOf(*r);
  if (Control != TServiceControl::Interrogate && !MayControl(r->Config)) return winerr::ERROR_ACCESS_DENIED;
  const auto live = LiveProcess(*r);
  if (!live || Status.CurrentState == svc::SERVICE_STOPPED) return svc::ERROR_SERVICE_NOT_ACTIVE;
  int signal = 0;
  TServiceStatus next = Status;
  switch (Control) {
    case TServiceControl::Interrogate:
      return 0;
    case TServiceControl::Stop:
      if (!(Status.ControlsAccepted & svc::SERVICE_ACCEPT_STOP) && Status.CurrentState != svc::SERVICE_START_PENDING)
        return svc::ERROR_INVALID_SERVICE_CONTROL;
      if (Status.CurrentState == svc::SERVICE_STOP_PENDING) return svc::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      signal = SIGTERM;
      next.CurrentState = svc::SERVICE_STOP_PENDING;
      break;
    case TServiceControl::Pause:
    case TServiceControl::Continue:
      if (!(Status.ControlsAccepted & svc::SERVICE_ACCEPT_PAUSE_CONTINUE)) return svc::ERROR_INVALID_SERVICE_CONTROL;
      if (Status.CurrentState != svc::SERVICE_RUNNING && Status.CurrentState != svc::SERVICE_PAUSED)
        return svc::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      signal = Control == TServiceControl::Pause ? SIGUSR1 : SIGUSR2;
      next.CurrentState =
          Control == TServiceControl::Pause ? svc::SERVICE_PAUSE_PENDING : svc::SERVICE_CONTINUE_PENDING;
      break;
  }
  next.CheckPoint = 0;
  if (next.WaitHint == 0) next.WaitHint = kPendingHintMs;
  next.ProcessId = live->Pid;
  // The pending state is written before the signal, so the service's own report (written
  // when it handles the signal) is never overwritten by it. Only the manager's own account
  // writes it: the service's account stopping its own service leaves the report to it.
  const TUniqueFd run = OpenRunFolder(r->Config.Name, ::geteuid() == 0);
  struct stat runStat {};
  const int runFd = run.Valid() && ::fstat(run.Get(), &runStat) == 0 && IsOwnFolder(runStat) ? run.Get() : -1;
  WriteStatus(runFd, next);
  if (const uint32_t err = SignalProcess(*live, signal)) {
    WriteStatus(runFd, Status);
    // The process ended in between: it is not running any more.
    if (err == winerr::ERROR_INVALID_PARAMETER) {
      Status = StatusOf(*r);
      return svc::ERROR_SERVICE_NOT_ACTIVE;
    }
    return err;
  }
  Status = next;
  return 0;
}

uint32_t TServiceManager::QueryServiceStatus(const std::string& Name, TServiceStatus& Status) const {
  FErrorDetail.clear();
  if (const uint32_t err = CheckName(Name)) return err;
  try {
    TRegistryLock lock(FStateFolder, false);
    auto records = Load();
    TRecord* r = Find(records, Name);
    if (!r) return svc::ERROR_SERVICE_DOES_NOT_EXIST;
    Status = StatusOf(*r);
  } catch (const ERegistryError& e) {
    FErrorDetail = e.Detail;
    return e.Code;
  }
  return 0;
}

std::vector<std::string> TServiceManager::ListServices() const {
  FErrorDetail.clear();
  TRegistryLock lock(FStateFolder, false);
  std::vector<std::string> names;
  try {
    for (const auto& r : Load()) names.push_back(r.Config.Name);
  } catch (const ERegistryError& e) {
    // A registry this account may not read lists nothing.
    FErrorDetail = e.Detail;
  }
  return names;
}

std::string TServiceManager::PidFile(const std::string& Name) const { return RunFolder(Name) + "/" + kPidFile; }

std::string TServiceManager::ReportFile(const std::string& Name) const {
  return RunFolder(Name) + "/" + kReportFolder + "/" + kStatusFile;
}

std::string SystemdUnitName(const std::string& Name) { return Lower(Name) + ".service"; }

std::string SystemdRestartUnitName(const std::string& Name) { return Lower(Name) + "-restart.service"; }

namespace {

// A unit's text value that specifiers would expand and a line break would end: "%" doubled,
// control characters as blanks.
std::string UnitText(const std::string& S) {
  std::string out;
  for (char c : S) {
    if (c == '%') out += "%%";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += ' ';
    else out += c;
  }
  return out;
}

// The restarts among the failure actions, and the delay of the first.
uint32_t RestartActions(const TServiceConfig& C, uint32_t& FirstDelayMs) {
  uint32_t restarts = 0;
  FirstDelayMs = 0;
  for (const auto& a : C.FailureActions)
    if (a.Type == TFailureAction::TType::Restart && restarts++ == 0) FirstDelayMs = a.DelayMs;
  return restarts;
}

}  // namespace

uint32_t TServiceManager::ExportSystemdUnit(const std::string& Name, std::string& Unit, const std::string& ScProgram) const {
  TServiceConfig c;
  if (const uint32_t err = QueryServiceConfig(Name, c)) return err;
  std::ostringstream u;
  u << "[Unit]\n";
  u << "Description=" << UnitText(c.DisplayName.empty() ? c.Name : c.DisplayName) << '\n';
  uint32_t restartDelay = 0;
  // A failure (the process ended abnormally, or a start or stop that failed) starts the
  // restart unit, which counts the restarts; systemd's own start limit would count every
  // start, the administrator's too.
  if (RestartActions(c, restartDelay) > 0) u << "OnFailure=" << SystemdRestartUnitName(c.Name) << '\n';
  // systemd starts and stops the service through the manager, which spawns it under its
  // account with its registered environment and records it: ulvoSc, svcsetup and the
  // updater then act on the very process systemd watches.
  std::error_code ec;
  const std::string sc = QuoteForUnit(ScProgram) + " --state " + QuoteForUnit(fs::absolute(FStateFolder, ec).string());
  u << "\n[Service]\nType=forking\n";
  u << "# The service's program: ";
  for (size_t i = 0; i < c.Command.size(); ++i) u << (i ? " " : "") << QuoteForUnit(c.Command[i]);
  u << '\n';
  u << "ExecStart=" << sc << " startwait " << QuoteForUnit(c.Name) << '\n';
  u << "ExecStop=" << sc << " stopwait " << QuoteForUnit(c.Name) << '\n';
  u << "PIDFile=" << UnitText(fs::absolute(PidFile(c.Name), ec).string()) << '\n';
  const auto account = ServiceAccountUser(c.Account);
  if (account && account->Uid != 0) u << "# Runs as " << UnitText(AccountUserName(c.Account)) << " (set by the manager)\n";
  for (const auto& e : c.Environment) u << "Environment=" << QuoteForUnit(e) << '\n';
  u << "Environment=" << QuoteForUnit(std::string(kServiceNameEnv) + "=" + c.Name) << '\n';
  u << "KillSignal=SIGTERM\n";
  if (c.StopTimeoutSec) u << "TimeoutStopSec=" << c.StopTimeoutSec << '\n';
  u << "\n[Install]\n";
  if (c.StartType == TServiceStartType::Auto) u << "WantedBy=multi-user.target\n";
  Unit = u.str();
  return 0;
}

uint32_t TServiceManager::ExportSystemdRestartUnit(const std::string& Name, std::string& Unit) const {
  TServiceConfig c;
  if (const uint32_t err = QueryServiceConfig(Name, c)) return err;
  Unit.clear();
  uint32_t delayMs = 0;
  const uint32_t restarts = RestartActions(c, delayMs);
  if (restarts == 0) return 0;
  std::ostringstream u;
  u << "[Unit]\n";
  u << "Description=" << UnitText(c.DisplayName.empty() ? c.Name : c.DisplayName) << " : redémarrage après une défaillance\n";
  // Started only by the service's failures: its start limit counts the restarts, and the
  // count starts afresh once the reset period has passed (no period: never).
  u << "StartLimitIntervalSec=" << (c.ResetPeriodSec ? std::to_string(c.ResetPeriodSec) : std::string("infinity")) << '\n';
  u << "StartLimitBurst=" << restarts << '\n';
  u << "\n[Service]\nType=oneshot\n";
  u << "ExecStart=/bin/sleep " << (delayMs + 999) / 1000 << '\n';
  u << "ExecStart=/bin/systemctl --no-block start " << SystemdUnitName(c.Name) << '\n';
  Unit = u.str();
  return 0;
}

bool SetEnvironmentEntry(std::vector<std::string>& Environment, const std::string& Entry) {
  const size_t eq = Entry.find('=');
  const std::string name = Entry.substr(0, eq);
  if (name.empty()) return false;
  std::vector<std::string> kept;
  for (auto& e : Environment)
    if (e.substr(0, e.find('=')) != name) kept.push_back(std::move(e));
  if (eq != std::string::npos) kept.push_back(Entry);
  Environment = std::move(kept);
  return true;
}

const char* StartTypeName(TServiceStartType Type) {
  switch (Type) {
    case TServiceStartType::Auto: return "AUTO_START";
    case TServiceStartType::Demand: return "DEMAND_START";
    case TServiceStartType::Disabled: return "DISABLED";
  }
  return "?";
}
