// What the updater asks of the machine: the backup service's registration, the two services,
// the running consoles and the start of a program for the user who launched the updater.
// The updater reaches the other programs only through this, so its flow can be tried against
// a fake and the real implementation (UpdaterSystemAdapter.cpp) stays a thin wrapper over the
// local service manager and the process helpers.
#pragma once

#include <memory>
#include <string>

class IUpdaterSystem {
 public:
  virtual ~IUpdaterSystem() = default;

  // The folder, ending with "/", of the program registered for ServiceName; empty when the
  // service is not registered or its registration cannot be read.
  virtual std::string ServiceProgramFolder(const std::string& ServiceName) = 0;
  // True when the process may stop and start services and replace the installed files.
  virtual bool IsAdministrator() = 0;

  // Ask the service to stop and wait until it has (at most TimeoutMs). A service that is
  // already stopped counts as stopped. False with Error set otherwise.
  virtual bool StopServiceAndWait(const std::string& ServiceName, int TimeoutMs, std::string& Error) = 0;
  // Start the service and wait until it reports running (at most TimeoutMs). A service that is
  // already running counts as started. False with Error set otherwise.
  virtual bool StartServiceAndWait(const std::string& ServiceName, int TimeoutMs, std::string& Error) = 0;
  virtual bool IsServiceRunning(const std::string& ServiceName) = 0;

  // How many processes run the program ProgramName (base name of the executable, any user).
  virtual int CountProcesses(const std::string& ProgramName) = 0;
  // End every process of ProgramName, politely first and then by force, and wait until none is
  // left (at most TimeoutMs). False when some are still there.
  virtual bool EndProcesses(const std::string& ProgramName, int TimeoutMs) = 0;

  // Start ProgramPath, without arguments, with the rights of the user who started the updater
  // (never as root). False when it could not be started.
  virtual bool LaunchAsInvokingUser(const std::string& ProgramPath) = 0;
};

// The implementation over the local service manager and the process helpers.
std::unique_ptr<IUpdaterSystem> MakeUpdaterSystem();
