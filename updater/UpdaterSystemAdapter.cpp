// The updater's view of the machine, over the local service manager and the process helpers.
//
// The service manager (Shared/platform: registry of services, start, stop, status, Windows
// error codes) and the process helpers (find by name, end politely then by force, launch as a
// user) are not linked into this program yet: every call that needs them reports a failure,
// so the updater stops at its first check ("Erreur de mise à jour veuillez contacter votre
// support.") instead of touching anything. Each method below says what it maps to.
#include <unistd.h>

#include "UpdaterSystem.h"

namespace {

class TUpdaterSystemAdapter final : public IUpdaterSystem {
 public:
  // The registered program path of ServiceName, read from the service manager's registry
  // (query configuration); its folder part with a trailing "/". Empty on any failure.
  std::string ServiceProgramFolder(const std::string& /*ServiceName*/) override { return {}; }

  // Only root may stop services and replace installed files.
  bool IsAdministrator() override { return geteuid() == 0; }

  // Service manager: stop request (SIGTERM), then poll the status until "stopped" or the time
  // is up. Error 1062 (not active) counts as stopped.
  bool StopServiceAndWait(const std::string& ServiceName, int /*TimeoutMs*/, std::string& Error) override {
    Error = "gestionnaire de services indisponible (" + ServiceName + ")";
    return false;
  }
  // Service manager: start (spawn), then poll until "running" or the time is up. Error 1056
  // (already running) counts as started.
  bool StartServiceAndWait(const std::string& ServiceName, int /*TimeoutMs*/, std::string& Error) override {
    Error = "gestionnaire de services indisponible (" + ServiceName + ")";
    return false;
  }
  // Service manager: status query, true only for "running".
  bool IsServiceRunning(const std::string& /*ServiceName*/) override { return false; }

  // Process helpers: /proc walk by executable base name, every user.
  int CountProcesses(const std::string& /*ProgramName*/) override { return 0; }
  // Process helpers: SIGTERM, bounded wait, then SIGKILL through a pidfd after re-checking the
  // name, bounded wait.
  bool EndProcesses(const std::string& /*ProgramName*/, int /*TimeoutMs*/) override { return false; }
  // Process helpers: spawn with the invoking user's uid, gid and groups (SUDO_UID/PKEXEC_UID,
  // else the owner of the session), never as root; no shell.
  bool LaunchAsInvokingUser(const std::string& /*ProgramPath*/) override { return false; }
};

}  // namespace

std::unique_ptr<IUpdaterSystem> MakeUpdaterSystem() { return std::make_unique<TUpdaterSystemAdapter>(); }
