// The helper program's start-up: its command line, the "--uninstall" action, and the
// service host that installs, removes and runs the helper as a service.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "MainService.h"

// What installs, removes and runs the helper under the local service manager.
class IVssServiceHost {
 public:
  virtual ~IVssServiceHost() = default;
  // The framework's install and uninstall switches, each followed by its after-install or
  // after-uninstall handler. Return the program's exit code.
  virtual int InstallService(bool Silent) = 0;
  virtual int UninstallService(bool Silent) = 0;
  // Deletes a service (name compared without case); raises with the reason when it cannot.
  virtual void DeleteService(const std::string& Name) = 0;
  // Deletes the service's event source when it exists; raises when it cannot.
  virtual void DeleteEventLogSource(const std::string& Name) = 0;
  // Runs Service under the service manager until it is asked to stop; returns the exit code.
  virtual int RunService(TnvVssSvc& Service) = 0;
  // Runs Service in the host's own foreground mode (no status to the manager, same stop
  // signals); nullopt: the host has none, and the program waits for the stop itself.
  virtual std::optional<int> RunForeground(TnvVssSvc& /*Service*/) { return std::nullopt; }
};

// The line that says where a started helper listens.
void ReportListening(TnvVssSvc& Service, std::ostream& Out);

inline constexpr const char* kServiceHostUnavailable =
    "le gestionnaire de services local n'est pas encore disponible sur ce système";

// A host without a service manager (the program uses TVssServiceHost): every operation
// says it is unavailable, and the foreground mode waits for the stop itself.
class TUnavailableServiceHost : public IVssServiceHost {
 public:
  explicit TUnavailableServiceHost(std::ostream& Err) : FErr(Err) {}
  int InstallService(bool Silent) override;
  int UninstallService(bool Silent) override;
  void DeleteService(const std::string& Name) override;
  void DeleteEventLogSource(const std::string& Name) override;
  int RunService(TnvVssSvc& Service) override;

 private:
  std::ostream& FErr;
};

struct TVssCommandLine {
  enum class TAction { RunService, Foreground, UninstallOwn, Install, Uninstall, Help, Invalid };
  TAction Action = TAction::RunService;
  bool Silent = false;      // "--uninstall -silent", or the framework's SILENT
  std::string LogFile;      // -logFile=NAME
  std::string Provider;     // -provider=none|btrfs
  std::string PipeFolder;   // -pipeFolder=PATH
  std::string PipeGroup;    // -pipeGroup=NAME ("-pipeGroup=" alone: root only)
  bool PipeGroupSet = false;
  std::string Error;        // why the line is Invalid
};

// Arguments without the program's name. An argument it does not know makes the line
// Invalid (the program prints its usage and ends with 2 before anything runs).
TVssCommandLine ParseVssCommandLine(const std::vector<std::string>& Args);

// The usage text of "nvVss --help".
extern const char* const kVssUsage;

// The options of the service for a command line.
TVssServiceOptions VssOptionsFor(const TVssCommandLine& Line);

// Removes the service "nvVSS" and its event source; unless Silent, reports the outcome on
// Out (success) or Err (failure) as the helper's message boxes word it. Returns 0 or 1.
int UninstallVssService(bool Silent, IVssServiceHost& Host, std::ostream& Out, std::ostream& Err);

// The whole start-up decision. WaitForStop runs the foreground mode's wait (until SIGTERM
// or SIGINT in the program).
int RunVssProgram(const std::vector<std::string>& Args, IVssServiceHost& Host, std::ostream& Out,
                  std::ostream& Err, const std::function<void()>& WaitForStop);
