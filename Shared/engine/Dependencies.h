// The dependency entries of a selection, run around a backup: services stopped before and
// started after, programs ended before, commands run before and after.
//
// Everything runs with the rights of the user whose selection names it: a service that user
// may not control, or a program of another user, is not touched and gives the entry's
// "impossible" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Processes.h"

class TServiceManager;

// Texts of the reports and error lines.
inline constexpr const char* kDepStoppingService = "Arrêt du service ";       // + "name" + " en cours..."
inline constexpr const char* kDepStoppingServiceEnd = " en cours...";
inline constexpr const char* kDepService = "Service ";                         // + "name" + " arrêté." / " démarré."
inline constexpr const char* kDepServiceStopped = " arrêté.";
inline constexpr const char* kDepServiceStarted = " démarré.";
inline constexpr const char* kDepImpossible = " impossible.";                // after a quoted name
inline constexpr const char* kDepStartingService = "Démarrage du service ";   // + "name" + "..." / " impossible."
inline constexpr const char* kDepStoppingProgram = "Arrêt du programme ";     // + "name" + "..." / " impossible."
inline constexpr const char* kDepRunningCommand = "Exécution de la commande ";

class TDependencyRunner {
 public:
  TDependencyRunner();
  ~TDependencyRunner();
  TDependencyRunner(const TDependencyRunner&) = delete;
  TDependencyRunner& operator=(const TDependencyRunner&) = delete;

  // Where the runner reports: progress (set text, info), error-list lines, daily-log lines,
  // and the run's stop request.
  std::function<void(const std::string& SetText, const std::string& Info)> Progress;
  std::function<void(const std::string& Line)> ErrorLine;
  std::function<void(const std::string& Line)> Log;
  std::function<bool()> StopRequested;

  // The user whose selection this is; unset: this process's own rights.
  std::optional<TActingUser> User;
  // The service manager (none: the machine's).
  TServiceManager* Services = nullptr;

  // Timings: the pause before each entry, the checks after asking a program to close (and
  // again after ending it), the wait for a service, and the limit of a command run after a
  // stopped run (the stop that ended the run must not end the commands that tidy up).
  uint32_t EntryPauseMs = 500;
  int ProgramChecks = 30;
  uint32_t ProgramCheckMs = 1000;
  uint32_t ServiceWaitMs = 60000;
  uint32_t CommandLimitAfterStopMs = 300000;
  // After a stopped run, the whole "after" form (pauses, commands, service starts) within this
  // many milliseconds; the entries left when it is spent are logged and not run. 0: no bound
  // beyond the per-command one. A host that is being stopped by its manager sets it.
  uint32_t AfterStopBudgetMs = 0;
  std::function<void(uint32_t Ms)> Sleep;  // none: the real sleep

  // The "before" form (Before true) or the "after" form of the list. In the after form no
  // failure escapes: each is logged. In the before form a failure to read the process list
  // ends the run (raised).
  void RunDependencies(const std::vector<std::string>& List, bool Before);

  void StopDependencyServices(const std::string& Value);
  void StartDependencyServices(const std::string& Value);
  void EndDependencyPrograms(const std::string& Value);
  void RunCommand(const std::string& Value, bool Before);

 private:
  void Pause(uint32_t Ms);
  void Report(const std::string& Info) { if (Progress) Progress(std::string(), Info); }
  void Error(const std::string& Line);
  void LogLine(const std::string& Line) { if (Log) Log(Line); }
  bool StopFlag() const { return StopRequested && StopRequested(); }
  TServiceManager& Manager();

  // Milliseconds left of AfterStopBudgetMs (UINT32_MAX without a bound).
  uint32_t AfterStopLeftMs() const;

  bool FStoppedBeforeAfter = false;  // the after form runs after a stopped run
  std::optional<std::chrono::steady_clock::time_point> FAfterStopDeadline;
  std::unique_ptr<TServiceManager> FOwnManager;
};
