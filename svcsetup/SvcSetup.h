// svcsetup's work: set the log-on account of the backup service, stop it and start it again so
// that the account takes effect, and fall back to the built-in account when the service does
// not start under the new one. Progress goes to a memo (never the password), the outcome to a
// verdict line and a Windows error code that becomes the process's exit code.
//
// The service manager and the clock are seams, so that the waits can be driven by a test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceManager.h"

inline constexpr std::string_view kBackupServiceName = "SvcULVO";
// Account and password are at most this many characters; a longer one is refused, never cut.
inline constexpr size_t kMaxSetupTextLength = 255;

inline constexpr std::string_view kVerdictPending = "Configuration du service en cours...";
inline constexpr std::string_view kVerdictSuccess = "Configuration réussie";
inline constexpr std::string_view kVerdictFailure = "Configuration échoué : ";
inline constexpr std::string_view kMemoFinishedOk = "*****FINI SANS ERREURS*****";
inline constexpr std::string_view kMemoFinishedErrors = "*****FINI AVEC DES ERREURS*****";
// Said of an account that has no password to check.
inline constexpr std::string_view kMemoNoPassword =
    " n'a pas de mot de passe utilisable (compte verrouillé ou système) : le mot de passe saisi n'est pas vérifié";

// The manager's calls on one service, as svcsetup makes them.
class ISetupServiceControl {
 public:
  virtual ~ISetupServiceControl() = default;
  // Opening the manager and the service: 0 or a Windows error code.
  virtual uint32_t OpenManager() = 0;
  virtual uint32_t OpenService() = 0;
  // Sets the log-on account and its password, every other setting unchanged.
  virtual uint32_t ChangeAccount(const std::string& Account, const std::string& Password) = 0;
  virtual uint32_t QueryStatus(TServiceStatus& Status) = 0;
  // Sends the stop control; Status receives the status it reports.
  virtual uint32_t ControlStop(TServiceStatus& Status) = 0;
  virtual uint32_t Start() = 0;
  // Whether the account has no password to check (a locked or system account): it runs the
  // service whatever password was given, which the memo says.
  virtual bool AccountWithoutPassword(const std::string& Account) {
    (void)Account;
    return false;
  }
};

// The local service manager. RequireAdministrator: opening the manager is refused (5) unless
// this process runs as root, as the manager's all-access right needs an administrator.
class TManagerServiceControl : public ISetupServiceControl {
 public:
  TManagerServiceControl(TServiceManager& Manager, std::string ServiceName, bool RequireAdministrator = true);
  uint32_t OpenManager() override;
  uint32_t OpenService() override;
  uint32_t ChangeAccount(const std::string& Account, const std::string& Password) override;
  uint32_t QueryStatus(TServiceStatus& Status) override;
  uint32_t ControlStop(TServiceStatus& Status) override;
  uint32_t Start() override;
  bool AccountWithoutPassword(const std::string& Account) override;

 private:
  TServiceManager& FManager;
  std::string FName;
  bool FRequireAdministrator;
};

class ISetupClock {
 public:
  virtual ~ISetupClock() = default;
  virtual uint64_t NowMs() = 0;  // monotonic
  virtual void SleepMs(uint32_t Ms) = 0;
};

class TSteadySetupClock : public ISetupClock {
 public:
  uint64_t NowMs() override;
  void SleepMs(uint32_t Ms) override;
};

// The account as the service takes it: a name without "\" is an account of this machine
// (".\" in front of it); a name with a domain or machine part is used as it is.
std::string SetupAccountName(std::string_view Account);
// The number of characters of a UTF-8 text (bytes that are no character's start are not
// counted).
size_t Utf8Length(std::string_view Text);

// The verdict line for an outcome: success, or the failure line with the explanation of 5,
// 1057 and 1069.
std::string SetupVerdict(bool Success, uint32_t ExitCode);

class TSvcSetup {
 public:
  TSvcSetup(ISetupServiceControl& Control, ISetupClock& Clock);

  // Each memo line as it is added.
  std::function<void(const std::string&)> OnMemo;
  // How long the stop may take in all.
  uint32_t StopLimitMs = 30000;

  // The whole run (the work, then the closing memo line): true on success. Never raises.
  bool Execute(const std::string& Account, const std::string& Password);
  // The work alone.
  bool configUlvoSvc(const std::string& Account, const std::string& Password);
  bool stopSVC();
  bool startSVC();

  // 0 on success, else the Windows error code recorded last.
  uint32_t ExitCode() const { return FExitCode; }
  const std::vector<std::string>& Memo() const { return FMemo; }
  const TServiceStatus& Status() const { return FStatus; }

 private:
  void Add(const std::string& Line);
  void Record(uint32_t Code) { FExitCode = Code; }
  // One wait of a pending state: Ms clamped to 1 to 10 s, and never past Deadline (0: none).
  void Wait(uint32_t Ms, uint64_t Deadline = 0);
  bool Query();

  ISetupServiceControl& FControl;
  ISetupClock& FClock;
  TServiceStatus FStatus;
  uint32_t FExitCode = 0;
  std::vector<std::string> FMemo;
};
