// The updater's view of the machine, over the local service manager and the process helpers.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "ConsoleSession.h"
#include "Processes.h"
#include "ServiceManager.h"
#include "UpdaterSystem.h"
#include "WinError.h"
#include "vlkProcessUtils.h"

namespace {

// Waits from Status until the service reaches Wanted, with the shared wait rules.
bool WaitFor(TServiceManager& Manager, const std::string& Name, TServiceStatus Status, uint32_t Wanted,
             int TimeoutMs) {
  // A negative TimeoutMs becomes 0 before the cast; without the clamp, -1 would turn into
  // 4294967295 ms, a wait of some 49 days.
  TServiceWaitOps ops = RealWaitOps(Manager, Name);
  return WaitServiceState(ops, Status, Wanted, static_cast<uint32_t>(std::max(TimeoutMs, 0)));
}

std::string ServiceError(const std::string& Name, uint32_t Code) {
  return Name + " : " + SysErrorMessage(Code);
}

// Takes a fresh listing at each call, so EndProcesses, which calls it before each of its steps,
// works on the processes present at that moment and not on its first list.
std::vector<TProcessEntry> ProcessesNamed(const std::string& ProgramName) {
  std::vector<TProcessEntry> found;
  try {
    for (const auto& p : ListProcesses())
      if (SameProgramName(p.ExeName, ProgramName)) found.push_back(p);
  } catch (const std::exception&) {
  }
  return found;
}

// Turns the service manager's error codes into the interface's bool and Error text. The service
// methods share one FManager, and so one state folder.
class TUpdaterSystemAdapter final : public IUpdaterSystem {
 public:
  explicit TUpdaterSystemAdapter(std::string StateFolder) : FManager(std::move(StateFolder)) {}

  // The folder is cut from the first element of the registered command, last slash included:
  // "/opt/x/bin/svc" gives "/opt/x/bin/". A program registered without a slash gives an empty
  // result, since no folder can be told from it.
  std::string ServiceProgramFolder(const std::string& ServiceName) override {
    TServiceConfig config;
    try {
      if (FManager.QueryServiceConfig(ServiceName, config) != 0 || config.Command.empty()) return {};
    } catch (const std::exception&) {
      return {};
    }
    const std::string& program = config.Command.front();
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    return program.substr(0, slash + 1);
  }

  // Only root may stop services and replace installed files.
  bool IsAdministrator() override { return geteuid() == 0; }

  bool StopServiceAndWait(const std::string& ServiceName, int TimeoutMs, std::string& Error) override {
    TServiceStatus status;
    uint32_t err = FManager.ControlService(ServiceName, TServiceControl::Stop, status);
    // Tested before the general error check, because a service that was not running is already in
    // the state the caller wants.
    if (err == svc::ERROR_SERVICE_NOT_ACTIVE) return true;
    // The wait needs a current starting point, so the status is read again once the stop request
    // has been accepted.
    if (err == 0) err = FManager.QueryServiceStatus(ServiceName, status);
    if (err != 0) {
      Error = ServiceError(ServiceName, err);
      return false;
    }
    if (WaitFor(FManager, ServiceName, status, svc::SERVICE_STOPPED, TimeoutMs)) return true;
    Error = ServiceError(ServiceName, svc::ERROR_SERVICE_REQUEST_TIMEOUT);
    return false;
  }

  // A zero from StartService does not end the job: the method then waits for SERVICE_RUNNING, and
  // only a service already running returns without that wait.
  bool StartServiceAndWait(const std::string& ServiceName, int TimeoutMs, std::string& Error) override {
    uint32_t err = FManager.StartService(ServiceName);
    if (err == svc::ERROR_SERVICE_ALREADY_RUNNING) return true;
    TServiceStatus status;
    if (err == 0) err = FManager.QueryServiceStatus(ServiceName, status);
    if (err != 0) {
      Error = ServiceError(ServiceName, err);
      return false;
    }
    if (WaitFor(FManager, ServiceName, status, svc::SERVICE_RUNNING, TimeoutMs)) return true;
    // A start refused by the service itself leaves it stopped with its exit code.
    Error = ServiceError(ServiceName, StartFailureCode(FManager, ServiceName, status));
    return false;
  }

  // A failed query counts as not running, and so does a service still starting or stopping, since
  // only SERVICE_RUNNING matches.
  bool IsServiceRunning(const std::string& ServiceName) override {
    TServiceStatus status;
    return FManager.QueryServiceStatus(ServiceName, status) == 0 && status.CurrentState == svc::SERVICE_RUNNING;
  }

  int CountProcesses(const std::string& ProgramName) override {
    return static_cast<int>(ProcessesNamed(ProgramName).size());
  }

  bool EndProcesses(const std::string& ProgramName, int TimeoutMs) override {
    // One deadline covers all the polite waits together, on a clock that changes of the system
    // time do not move. With 5000 ms, if the first process takes 3000 to close, the next has about
    // 2000 left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // Asked to close first; SignalProcess re-checks that each id still names the program.
    for (const auto& p : ProcessesNamed(ProgramName)) SignalProcess(p, SIGTERM);
    // Once the deadline has passed left() is negative, so the remaining processes are given a wait
    // of 0.
    for (const auto& p : ProcessesNamed(ProgramName)) WaitProcessEnd(p, std::max(left(), std::chrono::milliseconds(0)));
    // Those still there are ended by force; the wait for them is bounded too.
    for (const auto& p : ProcessesNamed(ProgramName)) SignalProcess(p, SIGKILL);
    for (const auto& p : ProcessesNamed(ProgramName)) WaitProcessEnd(p, std::chrono::milliseconds(2000));
    // The answer comes from a last listing and not from the waits' results, so an instance started
    // in the meantime also gives false.
    return ProcessesNamed(ProgramName).empty();
  }

  bool LaunchAsInvokingUser(const std::string& ProgramPath) override {
    std::string why;
    TConsoleSessionFinder finder;
    // Settled before anything is prepared: with no user found the program is not started at all,
    // instead of falling back to this process's own rights.
    const auto user = FindInvokingUser(finder, why);
    if (!user) {
      std::cerr << "ulvoUpdater : " << ProgramPath << " n'est pas lancé : " << why << "\n";
      return false;
    }
    TLaunchRequest request;
    request.User = *user;
    request.Arguments = {ProgramPath};
    request.Environment = InvokingUserEnvironment(*user, finder);
    // The home folder when it exists (system accounts often have none), else "/".
    std::error_code ec;
    // The ec overload keeps is_directory from throwing on an unreadable path; such a home is
    // treated as missing.
    request.WorkingFolder = !user->Home.empty() && std::filesystem::is_directory(user->Home, ec) ? user->Home : "/";
    TUserProcessLauncher launcher;
    std::string error;
    if (!launcher.Launch(request, error)) {
      std::cerr << "ulvoUpdater : " << ProgramPath << " n'est pas lancé : " << error << "\n";
      return false;
    }
    return true;
  }

 private:
  TServiceManager FManager;
};

// getpwuid_r returns 0 with found null when the uid has no account, hence the two tests. The name
// and folder it gives point into buf, so the result has to be built before buf goes away.
std::optional<TUserAccount> AccountOfUid(uid_t Uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(Uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return TUserAccount{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir};
}

}  // namespace

std::optional<TUserAccount> FindInvokingUser(const TConsoleSessionFinder& Finder, std::string& Why,
                                             const std::function<const char*(const char*)>& GetEnv) {
  auto env = [&](const char* Name) -> const char* { return GetEnv ? GetEnv(Name) : std::getenv(Name); };
  // Not root: the updater already runs with its user's rights.
  if (::getuid() != 0) return AccountOfUid(::getuid());
  // An unset, empty or zero variable passes on to the next source, while a malformed number or an
  // unknown account ends the search with Why set, so that another user is not picked in its place.
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* value = env(name);
    if (!value || !*value) continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(value, &end, 10);
    // The range is checked before the cast to uid_t: 4294967296 would otherwise wrap to 0, which
    // is root. 0xFFFFFFFF is left out too, being the (uid_t)-1 that system calls take as "no
    // user". Trailing text, as in "1000x", leaves end on the "x" and is refused.
    if (*end != '\0' || uid > 0xFFFFFFFEul) {
      Why = std::string(name) + " n'est pas un numéro d'utilisateur : \"" + value + "\"";
      return std::nullopt;
    }
    if (uid == 0) continue;  // started by root itself: the session's user is asked below
    auto account = AccountOfUid(static_cast<uid_t>(uid));
    if (!account) {
      Why = "aucun compte pour l'utilisateur " + std::to_string(uid) + " (" + name + ")";
      return std::nullopt;
    }
    return account;
  }
  if (const auto session = Finder.Find()) {
    if (session->User.Uid == 0) {
      Why = "la session de bureau est celle de root";
      return std::nullopt;
    }
    return session->User;
  }
  Why = "aucun utilisateur à l'origine de la mise à jour (ni SUDO_UID, ni PKEXEC_UID, ni session de bureau)";
  return std::nullopt;
}

std::vector<std::string> InvokingUserEnvironment(const TUserAccount& User, const TConsoleSessionFinder& Finder) {
  // The desktop session's environment when the session is this user's; otherwise the
  // account's own with the display this process was given.
  if (const auto session = Finder.Find(); session && session->User.Uid == User.Uid) return Finder.EnvironmentOf(*session);
  // Built from the account and not copied from this process, whose HOME and USER may be root's.
  std::vector<std::string> env = {"HOME=" + User.Home, "USER=" + User.Name, "LOGNAME=" + User.Name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  // A variable that is not set here is left out and not passed on empty.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "LANG"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

std::unique_ptr<IUpdaterSystem> MakeUpdaterSystem() { return MakeUpdaterSystem(std::string()); }

std::unique_ptr<IUpdaterSystem> MakeUpdaterSystem(const std::string& ServiceStateFolder) {
  return std::make_unique<TUpdaterSystemAdapter>(ServiceStateFolder);
}
