// The helper's service host over the local service manager: its registration, its removal
// and its run as a service (or in the foreground) under the shared service host.
#pragma once

#include <iosfwd>

#include "VssProgram.h"

class TServiceManager;

class TVssServiceHost : public IVssServiceHost {
 public:
  // Manager: where the service is registered (none: the machine's, $ULVO_SC_STATE or
  // /var/lib/ulvo-sc).
  TVssServiceHost(std::ostream& Out, std::ostream& Err, TServiceManager* Manager = nullptr)
      : FOut(Out), FErr(Err), FManager(Manager) {}

  // Registers "nvVss" (the program alone, automatic start, LocalSystem), then writes the
  // after-install values: its description and its program path.
  int InstallService(bool Silent) override;
  // Removes the registration, then the event source.
  int UninstallService(bool Silent) override;
  void DeleteService(const std::string& Name) override;
  // There is no event log here: nothing to delete, a line says so.
  void DeleteEventLogSource(const std::string& Name) override;
  // Start: ServiceStart; stop (or SIGTERM/SIGINT): ServiceStop; pause and continue change
  // the status only.
  int RunService(TnvVssSvc& Service) override;
  std::optional<int> RunForeground(TnvVssSvc& Service) override;

 private:
  int Run(TnvVssSvc& Service, bool Foreground);

  std::ostream& FOut;
  std::ostream& FErr;
  TServiceManager* FManager;
};
