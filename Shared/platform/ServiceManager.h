// The local service manager: a registry of services in a state folder, with real starts
// (the program spawned under its account), stops (SIGTERM, then the caller waits), status
// with check point and wait hint, and the Windows error codes callers act on.
//
// The registry is two files, each rewritten atomically under one lock: "services", readable
// by every account (so anyone may read a service's configuration and status), and
// "services.secrets", root's only, with the password hashes. A registry of the older single
// file (0600, hashes inside) is still read, and split by the next write. The lock is a file
// only the manager's own account may open, so no other account can hold up its calls; the
// others read without it (every file is replaced whole).
//
// Each service has a run folder, run/<name>, that only the manager writes (the status it sets
// itself, the pid file), and in it a folder "report" of the service's account, where the
// running service reports its state. Nothing the manager writes lives where another account
// writes; what it reads from the report folder it reads without following a link, without
// waiting on a pipe or device, from a regular file of that account, up to a small bound.
// Failure actions are stored and exported with the unit files; nothing here supervises a
// service after its start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BeneathFolder.h"
#include "Processes.h"

namespace svc {
// Service states.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;
// Controls a service accepts.
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
// Error codes of the service calls.
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
}  // namespace svc

// A service name: ASCII letters, digits, "_" and "-", at most this long. Every call checks
// the name before it touches anything (a name is a folder's and a unit's name too).
inline constexpr size_t kServiceNameMaxLength = 80;
bool IsValidServiceName(const std::string& Name);

// The built-in account: root.
inline constexpr const char* kLocalSystemAccount = "LocalSystem";

// Environment given to a started service: its name and the status file it reports through.
inline constexpr const char* kServiceNameEnv = "ULVO_SERVICE_NAME";
inline constexpr const char* kServiceStatusEnv = "ULVO_SERVICE_STATUS";
// The state folder of the manager that started it (so it reaches the same manager).
inline constexpr const char* kServiceStateEnv = "ULVO_SC_STATE";
// The search path every started service gets; nothing else of the caller's environment.
inline constexpr const char* kServicePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct TServiceStatus {
  uint32_t CurrentState = svc::SERVICE_STOPPED;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  pid_t ProcessId = 0;
};

enum class TServiceStartType : uint32_t { Auto = 2, Demand = 3, Disabled = 4 };
enum class TServiceControl { Stop, Pause, Continue, Interrogate };

struct TFailureAction {
  enum class TType : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
  TType Type = TType::None;
  uint32_t DelayMs = 0;
};

struct TServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Command;  // program, then its arguments
  TServiceStartType StartType = TServiceStartType::Auto;
  std::string Account = kLocalSystemAccount;
  std::string PasswordHash;  // salted; the password itself is never stored
  uint32_t ResetPeriodSec = 0;
  std::vector<TFailureAction> FailureActions;
  // "NAME=value" entries added to the fixed environment the service starts with.
  std::vector<std::string> Environment;
  uint32_t StopTimeoutSec = 0;  // how long its stop may take (0: the supervisor's default)
};

// Sets Entry ("NAME=value") in Environment, replacing an entry of the same name; "NAME"
// without "=" removes it. False for an entry without a name.
bool SetEnvironmentEntry(std::vector<std::string>& Environment, const std::string& Entry);

// The words for a start type ("AUTO_START"...) and the name of an account's user.
const char* StartTypeName(TServiceStartType Type);

// What ChangeServiceConfig changes: every field left unset stays as it is.
struct TServiceConfigChange {
  std::optional<std::string> DisplayName;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> Command;
  std::optional<TServiceStartType> StartType;
  std::optional<std::string> Account;
  std::optional<std::string> Password;  // with or without Account
  std::optional<uint32_t> ResetPeriodSec;
  std::optional<std::vector<TFailureAction>> FailureActions;
  std::vector<std::string> EnvironmentChanges;  // each as SetEnvironmentEntry takes it
  std::optional<uint32_t> StopTimeoutSec;
};

// A salted hash of a service password (PBKDF2-HMAC-SHA256) and its check.
std::string HashServicePassword(const std::string& Password);
bool CheckServicePassword(const std::string& Password, const std::string& Hash);

// Whether Password is the account's own (from the shadow file): nullopt when that cannot be
// told (LocalSystem, no access to the shadow file, a locked or password-less account). A
// service whose account was given a wrong password does not start (1069), as a log-on
// with it would fail.
std::optional<bool> CheckAccountPassword(const std::string& Account, const std::string& Password);

// The account's user: "LocalSystem" is root; ".\name" and "name" are local accounts.
std::optional<TActingUser> ServiceAccountUser(const std::string& Account);

class TServiceManager {
 public:
  // StateFolder: where the registry lives; empty: DefaultStateFolder().
  explicit TServiceManager(std::string StateFolder = {});
  // $ULVO_SC_STATE when set, else /var/lib/ulvo-sc.
  static std::string DefaultStateFolder();
  const std::string& StateFolder() const { return FStateFolder; }

  // Whose rights the calls below run with. Unset: this process's own (the folder's and the
  // kernel's permissions decide). Set: root may do anything; another user may start, stop,
  // pause and continue only the services that run under that user's own account.
  void SetCaller(std::optional<TActingUser> Caller) { FCaller = Caller; }

  // Every call returns 0 or a Windows error code. ErrorDetail() then says more where the code
  // alone does not (a name refused, the registry line whose value is not valid); empty
  // otherwise.
  const std::string& ErrorDetail() const { return FErrorDetail; }
  uint32_t CreateService(const TServiceConfig& Config, const std::string& Password = {});
  uint32_t DeleteService(const std::string& Name);
  uint32_t QueryServiceConfig(const std::string& Name, TServiceConfig& Config) const;
  uint32_t ChangeServiceConfig(const std::string& Name, const TServiceConfigChange& Change);
  uint32_t StartService(const std::string& Name);
  // Sends the control; Status receives the service's status also when the control is
  // refused because the service is not running (1062, state stopped).
  uint32_t ControlService(const std::string& Name, TServiceControl Control, TServiceStatus& Status);
  uint32_t QueryServiceStatus(const std::string& Name, TServiceStatus& Status) const;
  std::vector<std::string> ListServices() const;
  // A systemd unit file for the service, to be installed as SystemdUnitName(Name): systemd
  // starts and stops it through this manager (ScProgram, the ulvoSc program, with this state
  // folder), so the manager, the updater and svcsetup always see the instance that runs; with
  // its environment and stop time-out. Restart failure actions make it name the restart unit
  // below as what systemd starts when the service fails.
  uint32_t ExportSystemdUnit(const std::string& Name, std::string& Unit, const std::string& ScProgram) const;
  // The unit that restarts the service after a failure, to be installed as
  // SystemdRestartUnitName(Name): it waits the first restart's delay and starts the service's
  // unit, at most as many times as there are restart actions within the reset period. Only
  // failures start it, so the service's own starts (systemctl, ulvoSc) count for nothing.
  // Unit is left empty for a service without restart actions.
  uint32_t ExportSystemdRestartUnit(const std::string& Name, std::string& Unit) const;
  // The file the manager writes the started program's id into (the unit's PIDFile).
  std::string PidFile(const std::string& Name) const;
  // Where the running service writes its status (given to it in ULVO_SERVICE_STATUS).
  std::string ReportFile(const std::string& Name) const;

 private:
  struct TRecord {
    TServiceConfig Config;
    pid_t Pid = 0;
    uint64_t StartTime = 0;
    bool LogonRefused = false;  // the password given (an empty one too) is not the account's
  };
  // Raise ERegistryError (5 for a registry this account may not read; 1009 for a value that
  // is not valid, the line named in the error's detail).
  std::vector<TRecord> Load() const;
  void Save(const std::vector<TRecord>& Records) const;
  static TRecord* Find(std::vector<TRecord>& Records, const std::string& Name);
  // 0 for a valid name; otherwise 123 with the detail set.
  uint32_t CheckName(const std::string& Name) const;
  std::string RunFolder(const std::string& Name) const;
  // The service's run folder as a descriptor. Own: made when missing, and made again when it
  // is not this process's or others may write it (an older layout gave it to the service's
  // account); invalid when it cannot be (another account than root finds root's folder).
  // Otherwise opened as it is, for reading (invalid when missing).
  TUniqueFd OpenRunFolder(const std::string& Name, bool Own) const;
  // The live process of a record, when it still runs.
  static std::optional<TProcessEntry> LiveProcess(const TRecord& Record);
  TServiceStatus StatusOf(const TRecord& Record) const;
  // The pending state the manager sets itself, in its own run folder (RunFd); the service's
  // report, older than it, is dropped.
  void WriteStatus(int RunFd, const TServiceStatus& Status) const;
  bool MayControl(const TServiceConfig& Config) const;
  bool MayConfigure() const;

  std::string FStateFolder;
  std::optional<TActingUser> FCaller;
  mutable std::string FErrorDetail;
};

// The names the unit files of a service are installed under: "<name>.service" and
// "<name>-restart.service", the name in lower case.
std::string SystemdUnitName(const std::string& Name);
std::string SystemdRestartUnitName(const std::string& Name);

// A status file line as the service host writes it and the manager reads it.
std::string FormatServiceStatus(const TServiceStatus& Status);
// FromManager: the line was written by the manager itself (a pending state it set).
bool ParseServiceStatus(const std::string& Text, TServiceStatus& Status, bool* FromManager = nullptr);
