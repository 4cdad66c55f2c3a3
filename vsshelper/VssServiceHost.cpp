#include "VssServiceHost.h"

#include <unistd.h>

#include <ostream>
#include <stdexcept>

#include "ServiceHost.h"
#include "ServiceManager.h"
#include "WinError.h"

namespace {

std::string OwnProgramPath() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// Runs the host's own switch handling with these arguments. Its Windows codes would be cut to
// their low byte as an exit code (1060 would read as 36), so a failed install or uninstall
// ends with 1 (the host has said which code, unless silent).
int RunSwitch(TServiceHost& Host, std::vector<std::string> Args);

int RunHost(TServiceHost& Host, std::vector<std::string> Args) {
  Args.insert(Args.begin(), kVssServiceName);
  std::vector<char*> argv;
  for (auto& a : Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Host.Run(static_cast<int>(Args.size()), argv.data());
}

int RunSwitch(TServiceHost& Host, std::vector<std::string> Args) { return RunHost(Host, std::move(Args)) == 0 ? 0 : 1; }

void Describe(TServiceHost& Host) {
  Host.Name = kVssServiceName;
  Host.DisplayName = kVssDisplayName;
  Host.Description = kVssDisplayName;
  Host.StartType = TServiceStartType::Auto;
  Host.Account = kLocalSystemAccount;
  Host.AcceptPause = true;
  // A stop closes the pipe and releases the snapshots left: seconds; 30 s leaves a margin.
  Host.StopTimeoutSec = 30;
}

}  // namespace

int TVssServiceHost::InstallService(bool Silent) {
  TServiceHost host;
  Describe(host);
  host.Manager = FManager;
  host.OnAfterInstall = [this](TServiceManager& Manager) {
    // The registry values written after the install: the description and the program path
    // alone, so the service starts without arguments. A failure leaves the install as it is.
    TServiceConfigChange change;
    change.Description = kVssDisplayName;
    const std::string program = OwnProgramPath();
    if (!program.empty()) change.Command = std::vector<std::string>{program};
    if (const uint32_t err = Manager.ChangeServiceConfig(kVssServiceName, change))
      FErr << "nvVss : valeurs après installation non écrites : " << SysErrorMessage(err) << "\n";
    FErr << "nvVss : pas de journal d'événements sur ce système, aucune source d'événements enregistrée.\n";
  };
  std::vector<std::string> args{"-install"};
  if (Silent) args.push_back("-silent");
  return RunSwitch(host, args);
}

int TVssServiceHost::UninstallService(bool Silent) {
  TServiceHost host;
  Describe(host);
  host.Manager = FManager;
  int result = 0;
  host.OnAfterUninstall = [&](TServiceManager&) {
    try {
      DeleteEventLogSource(kVssServiceName);
    } catch (const std::exception& e) {
      if (!Silent) FErr << "nvVss : " << e.what() << "\n";
      result = 1;
    }
  };
  const int code = RunSwitch(host, Silent ? std::vector<std::string>{"-uninstall", "-silent"}
                                        : std::vector<std::string>{"-uninstall"});
  return code != 0 ? code : result;
}

void TVssServiceHost::DeleteService(const std::string& Name) {
  // Not stopped first: a running helper keeps running until its own stop.
  TServiceManager own;
  TServiceManager& manager = FManager ? *FManager : own;
  if (const uint32_t err = manager.DeleteService(Name)) throw std::runtime_error(SysErrorMessage(err));
}

void TVssServiceHost::DeleteEventLogSource(const std::string& Name) {
  FErr << "nvVss : pas de journal d'événements sur ce système, aucune source d'événements à supprimer pour "
       << Name << ".\n";
}

int TVssServiceHost::Run(TnvVssSvc& Service, bool Foreground) {
  TServiceHost host;
  Describe(host);
  host.OnStart = [&] {
    try {
      Service.ServiceStart();
    } catch (const std::exception& e) {
      FErr << "nvVss : " << e.what() << "\n";
      Service.WriteLog(e.what());
      return false;
    }
    ReportListening(Service, FOut);
    return true;
  };
  host.OnStop = [&] {
    Service.ServiceStop();
    return true;
  };
  // Pause and continue only change what the status says; the pipe keeps serving.
  host.OnPause = [] { return true; };
  host.OnContinue = [] { return true; };
  return RunHost(host, Foreground ? std::vector<std::string>{"--foreground"} : std::vector<std::string>{});
}

int TVssServiceHost::RunService(TnvVssSvc& Service) { return Run(Service, false); }

std::optional<int> TVssServiceHost::RunForeground(TnvVssSvc& Service) { return Run(Service, true); }
