// What the updater asks of the machine: the backup service's registration, the two services,
// the running consoles and the start of a program for the user who launched the updater.
// The updater reaches the other programs only through this, so its flow can be tried against
// a fake and the real implementation (UpdaterSystemAdapter.cpp) stays a thin wrapper over the
// local service manager and the process helpers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleSession.h"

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
// The same over the service manager of another state folder (empty: the machine's).
std::unique_ptr<IUpdaterSystem> MakeUpdaterSystem(const std::string& ServiceStateFolder);

// The user who started the updater: SUDO_UID, then PKEXEC_UID (root in them is passed over),
// then the owner of the desktop session, then this process's own user when it is not root.
// Never root: nullopt with Why when no other user is found. GetEnv: the environment (tests).
std::optional<TUserAccount> FindInvokingUser(const TConsoleSessionFinder& Finder, std::string& Why,
                                             const std::function<const char*(const char*)>& GetEnv = {});
// The environment of a program started for User: the desktop session's when it is User's.
std::vector<std::string> InvokingUserEnvironment(const TUserAccount& User, const TConsoleSessionFinder& Finder);
