/*
 * Moves a service to another log-on account and restarts it, working through the control and clock
 * interfaces it is handed. Execute runs configUlvoSvc, which opens the service, changes the
 * account, then calls stopSVC and startSVC; a failed start sends it back to the built-in account
 * for a second try. The steps share two fields: FStatus, the last status read, and FExitCode,
 * which Record overwrites, so the code met last is the one reported.
 */
#include "SvcSetup.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "WinError.h"

TManagerServiceControl::TManagerServiceControl(TServiceManager& Manager, std::string ServiceName,
                                               bool RequireAdministrator)
    : FManager(Manager), FName(std::move(ServiceName)), FRequireAdministrator(RequireAdministrator) {}

uint32_t TManagerServiceControl::OpenManager() {
  return FRequireAdministrator && ::geteuid() != 0 ? winerr::ERROR_ACCESS_DENIED : 0;
}

uint32_t TManagerServiceControl::OpenService() {
  // The configuration read is dropped: only the error code matters, so that a service that cannot
  // be queried ends the run before its account is touched.
  TServiceConfig config;
  return FManager.QueryServiceConfig(FName, config);
}

uint32_t TManagerServiceControl::ChangeAccount(const std::string& Account, const std::string& Password) {
  TServiceConfigChange change;
  change.Account = Account;
  change.Password = Password;
  return FManager.ChangeServiceConfig(FName, change);
}

bool TManagerServiceControl::AccountWithoutPassword(const std::string& Account) {
  // Only an existing local account whose shadow entry is locked or empty; the built-in account
  // takes no password at all.
  if (::strcasecmp(Account.c_str(), kLocalSystemAccount) == 0 || !ServiceAccountUser(Account)) return false;
  // Without root the shadow file cannot be read, and nothing can be told.
  return ::geteuid() == 0 && !CheckAccountPassword(Account, {}).has_value();
}

uint32_t TManagerServiceControl::QueryStatus(TServiceStatus& Status) { return FManager.QueryServiceStatus(FName, Status); }

uint32_t TManagerServiceControl::ControlStop(TServiceStatus& Status) {
  return FManager.ControlService(FName, TServiceControl::Stop, Status);
}

uint32_t TManagerServiceControl::Start() { return FManager.StartService(FName); }

uint64_t TSteadySetupClock::NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void TSteadySetupClock::SleepMs(uint32_t Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

std::string SetupAccountName(std::string_view Account) {
  // "alice" becomes ".\alice", while "DOM\alice" comes back as given.
  if (Account.find('\\') != std::string_view::npos) return std::string(Account);
  return ".\\" + std::string(Account);
}

size_t Utf8Length(std::string_view Text) {
  return static_cast<size_t>(std::count_if(Text.begin(), Text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx: "é" is C3 A9, of which C3 counts and A9 does not,
    // giving 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string SetupVerdict(bool Success, uint32_t ExitCode) {
  if (Success) return std::string(kVerdictSuccess);
  std::string text(kVerdictFailure);
  switch (ExitCode) {
    case winerr::ERROR_ACCESS_DENIED: text += "Error 5: Acces refusé"; break;
    case svc::ERROR_INVALID_SERVICE_ACCOUNT: text += "Le nom de compte est incorrect ou n'existe pas"; break;
    case svc::ERROR_SERVICE_LOGON_FAILED: text += "Erreur de log-in, le mot de passe est incorrect"; break;
    default: break;
  }
  return text;
}

TSvcSetup::TSvcSetup(ISetupServiceControl& Control, ISetupClock& Clock) : FControl(Control), FClock(Clock) {}

void TSvcSetup::Add(const std::string& Line) {
  FMemo.push_back(Line);
  if (OnMemo) OnMemo(Line);
}

void TSvcSetup::Wait(uint32_t Ms, uint64_t Deadline) {
  // 200 is raised to 1000, so a zero or tiny hint cannot make the loops poll without pause; 2000
  // is kept, and 25000 is cut to 10000.
  Ms = std::clamp<uint32_t>(Ms, 1000, 10000);
  if (Deadline) {
    const uint64_t now = FClock.NowMs();
    // Applied after the clamp, so the last wait can be under a second: 400 ms before the deadline,
    // Ms becomes 400. Testing Deadline > now keeps the unsigned subtraction from wrapping once the
    // deadline has passed.
    Ms = static_cast<uint32_t>(std::min<uint64_t>(Ms, Deadline > now ? Deadline - now : 0));
  }
  if (Ms) FClock.SleepMs(Ms);
}

bool TSvcSetup::Query() {
  if (const uint32_t err = FControl.QueryStatus(FStatus)) {
    Record(err);
    Add("QueryServiceStatusEx failed " + std::to_string(err));
    return false;
  }
  return true;
}

bool TSvcSetup::Execute(const std::string& Account, const std::string& Password) {
  FMemo.clear();
  bool ok = false;
  try {
    ok = configUlvoSvc(SetupAccountName(Account), Password);
  } catch (const std::exception&) {
    ok = false;
    // A failure must never end with the success code.
    if (FExitCode == 0) Record(winerr::ERROR_GEN_FAILURE);
  }
  if (ok) {
    FExitCode = 0;
    Add(std::string(kMemoFinishedOk));
  } else {
    Add(std::string(kMemoFinishedErrors));
  }
  return ok;
}

bool TSvcSetup::configUlvoSvc(const std::string& Account, const std::string& Password) {
  if (const uint32_t err = FControl.OpenManager()) {
    Record(err);
    Add("Error on OpenSCManager code:" + std::to_string(err));
    return false;
  }
  if (const uint32_t err = FControl.OpenService()) {
    Record(err);
    Add("Error : " + std::to_string(err));
    return false;
  }
  if (const uint32_t err = FControl.ChangeAccount(Account, Password)) {
    Record(err);
    Add("Error config SVC " + std::to_string(err));
    return false;
  }
  if (FControl.AccountWithoutPassword(Account)) Add("Le compte " + Account + std::string(kMemoNoPassword));
  bool result = true;
  if (stopSVC()) {
    Add("Service stopped succesfully");
  } else {
    // The stop reported a failure, yet the status may say the service is down: then go on and
    // start it rather than leave it stopped. The run still counts as failed through result, and
    // the stop's code survives because a successful startSVC records nothing.
    result = false;
    if (FStatus.CurrentState != svc::SERVICE_STOPPED) {
      Add("Service failed to stop");
      return false;
    }
  }
  if (startSVC()) {
    Add("Service started succesfully");
    return result;
  }
  Add("Service failed to start");
  Add("Loading default configuration");
  // An error here goes to the memo only, and the start is tried all the same.
  if (const uint32_t err = FControl.ChangeAccount(kLocalSystemAccount, {}))
    Add("Error config SVC " + std::to_string(err));
  // The code of the refused start stays the run's code, also when the fallback starts.
  const uint32_t refused = FExitCode;
  if (startSVC()) {
    Add("Service started succesfully with the default parameters");
    Record(refused);
  } else {
    // The second startSVC has recorded its own code, and that one is what the run ends with.
    Add("Failed to start with the default parameters, error:" + std::to_string(FExitCode));
  }
  // Running under the built-in account is still a failure, as the requested account was not taken:
  // a start refused with 1069 ends with 1069 even when the fallback runs.
  return false;
}

bool TSvcSetup::stopSVC() {
  const uint64_t start = FClock.NowMs();
  // One limit covers both loops below: with 30000, a service that spends 12 s in a pending stop
  // leaves 18 s for the stop sent afterwards.
  const uint64_t deadline = start + StopLimitMs;
  auto timedOut = [&] { return FClock.NowMs() - start >= StopLimitMs; };
  if (!Query()) return false;
  Add("Succes Change Services Options");
  if (FStatus.CurrentState == svc::SERVICE_STOPPED) {
    Add("Service was already stopped");
    return true;
  }
  while (FStatus.CurrentState == svc::SERVICE_STOP_PENDING) {
    Add("Service stop pending...");
    Wait(FStatus.WaitHint / 10, deadline);
    if (!Query()) return false;
    if (FStatus.CurrentState == svc::SERVICE_STOPPED) {
      Add("Service stopped successfully.");
      return true;
    }
    if (timedOut()) {
      Add("Service stop timed out.");
      // A stop that never ended is a failure with its own code, never a success.
      Record(svc::ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
  }
  // The loop above has ended with the service neither stopped nor stopping, so a stop can be sent.
  // The call refreshes FStatus, which the loop below tests before its first query.
  if (const uint32_t err = FControl.ControlStop(FStatus)) {
    Record(err);
    Add("ControlService failed " + std::to_string(err));
    return false;
  }
  while (FStatus.CurrentState != svc::SERVICE_STOPPED) {
    Wait(FStatus.WaitHint, deadline);
    if (!Query()) return false;
    // Tested before the limit, so a stop seen on the very last poll still counts as success.
    if (FStatus.CurrentState == svc::SERVICE_STOPPED) break;
    if (timedOut()) {
      Add("Wait timed out");
      Record(svc::ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
  }
  return true;
}

bool TSvcSetup::startSVC() {
  if (const uint32_t err = FControl.Start()) {
    Record(err);
    Add("Service failed to start error " + std::to_string(err));
    return false;
  }
  Add("Service start pending");
  if (!Query()) return false;
  // A start has no overall limit: the count begins again whenever the check point rises, and a
  // pending start is given up once it stands still for longer than the current hint. A hint of
  // 20000 means a poll every 2 s and giving up after more than 20 s without progress; with 0, the
  // first poll without progress ends the wait.
  uint64_t since = FClock.NowMs();
  uint32_t checkPoint = FStatus.CheckPoint;
  while (FStatus.CurrentState == svc::SERVICE_START_PENDING) {
    Wait(FStatus.WaitHint / 10);
    if (!Query()) return false;
    if (FStatus.CheckPoint > checkPoint) {
      since = FClock.NowMs();
      checkPoint = FStatus.CheckPoint;
    } else if (FClock.NowMs() - since > FStatus.WaitHint) {
      break;
    }
  }
  if (FStatus.CurrentState == svc::SERVICE_RUNNING) return true;
  // Accepted but not running: the code the service stopped with, else a time-out. Without
  // it a service that refused its start would end the run with the success code.
  Record(FStatus.Win32ExitCode ? FStatus.Win32ExitCode : svc::ERROR_SERVICE_REQUEST_TIMEOUT);
  return false;
}
