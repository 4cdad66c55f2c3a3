/*
 * Runs a selection's entries one at a time: an entry is trimmed, cut at its first blank into a
 * type word and a value, and the value goes to the step for that type. RunDependencies is meant to
 * be called twice around the work, first with Before true, then false. The second call reads the
 * stop flag once at its start and, with a budget set, fixes a deadline that shortens the later
 * pauses, service waits and command limits. A step that fails without an exception reports it and
 * lets the list go on.
 */
#include "Dependencies.h"

#include <algorithm>
#include <unistd.h>

#include <thread>

#include "CodePage.h"
#include "ServiceManager.h"
#include "vlkProcessUtils.h"

namespace {

std::string Quoted(const std::string& Name) { return "\"" + Name + "\""; }

// The value split at every ",", each part kept as written (blanks included).
std::vector<std::string> SplitNames(const std::string& Value) {
  // There is no way to get an empty list: "" gives one empty name, and "a,,b" gives "a", "" and
  // "b".
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = Value.find(',', start);
    out.push_back(Value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Cuts control characters as well as spaces. The casts to unsigned char matter: where char is
// signed, the bytes of an accented UTF-8 letter would be negative and be cut as blanks.
std::string TrimBlanks(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

bool SameTypeName(const std::string& A, const char* B) { return SameProgramName(A, B); }

}  // namespace

// Constructor and destructor are defined here because the header only declares TServiceManager,
// and the unique_ptr member needs the full type to delete it.
TDependencyRunner::TDependencyRunner() = default;
TDependencyRunner::~TDependencyRunner() = default;

void TDependencyRunner::Pause(uint32_t Ms) {
  if (Sleep) Sleep(Ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

void TDependencyRunner::Error(const std::string& Line) {
  if (ErrorLine) ErrorLine(Line);
}

// A manager supplied through Services wins; otherwise one is created at the first request and kept
// for the life of the runner.
TServiceManager& TDependencyRunner::Manager() {
  if (Services) return *Services;
  if (!FOwnManager) FOwnManager = std::make_unique<TServiceManager>();
  return *FOwnManager;
}

uint32_t TDependencyRunner::AfterStopLeftMs() const {
  // The largest value stands for "no deadline", so a std::min with it leaves the other limit as it
  // is.
  if (!FAfterStopDeadline) return UINT32_MAX;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*FAfterStopDeadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left.count(), UINT32_MAX));
}

void TDependencyRunner::RunDependencies(const std::vector<std::string>& List, bool Before) {
  // Read once, so a stop requested later in the after form does not count as a stopped run; it can
  // still interrupt that form's commands through StopRequested.
  FStoppedBeforeAfter = !Before && StopFlag();
  // Clears the deadline of an earlier call, since one runner serves both forms.
  FAfterStopDeadline.reset();
  if (FStoppedBeforeAfter && AfterStopBudgetMs > 0)
    FAfterStopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AfterStopBudgetMs);
  for (const std::string& raw : List) {
    // The pause comes before the entry is checked, so skipped entries wait too. With 200 ms left
    // of the budget, a 500 ms pause is cut to 200.
    Pause(FAfterStopDeadline ? std::min(EntryPauseMs, AfterStopLeftMs()) : EntryPauseMs);
    // Selection entries are in the ANSI code page.
    const std::string entry = TrimBlanks(AnsiToUtf8(raw));
    const size_t blank = entry.find(' ');
    // After trimming, a blank can be neither first nor last, so the type part has at least one
    // character and the value is not empty.
    if (entry.empty() || blank == std::string::npos) continue;
    if (FAfterStopDeadline && AfterStopLeftMs() == 0) {
      // The process is stopping: its manager will not wait for ever.
      LogLine(entry + " : non exécutée, le temps accordé après l'arrêt est écoulé.");
      continue;
    }
    // The first character is dropped whatever it is: in "/Service abc" the blank is at 8, and
    // substr(1, 7) gives "Service".
    const std::string type = entry.substr(1, blank - 1);
    const std::string value = entry.substr(blank + 1);
    try {
      if (SameTypeName(type, "Service")) {
        if (Before) StopDependencyServices(value);
        else StartDependencyServices(value);
      } else if (SameTypeName(type, "Program")) {
        // Nothing happens for this type in the after form: programs that were ended are not
        // started again.
        if (Before) EndDependencyPrograms(value);
      } else if (SameTypeName(type, "RunProgram")) {
        RunCommand(value, Before);
      }
    } catch (const std::exception& e) {
      // Rethrowing leaves the remaining entries of the before form unrun.
      if (Before) throw;
      // The after form tidies up what the before form took: one failure must not keep the
      // other entries from running.
      LogLine(entry + " : " + e.what());
    }
  }
}

void TDependencyRunner::StopDependencyServices(const std::string& Value) {
  // A copy acting with the user's rights: the manager given to the runner keeps its own.
  TServiceManager manager = Manager();
  manager.SetCaller(User);
  for (const std::string& name : SplitNames(Value)) {
    Report(kDepStoppingService + Quoted(name) + kDepStoppingServiceEnd);
    // A failure is told to all three outputs, then the next name is tried.
    if (StopServiceAndWait(manager, name, ServiceWaitMs)) {
      Report(kDepService + Quoted(name) + kDepServiceStopped);
    } else {
      const std::string line = kDepStoppingService + Quoted(name) + kDepImpossible;
      Error(line);
      Report(line);
      LogLine(line);
    }
  }
}

void TDependencyRunner::StartDependencyServices(const std::string& Value) {
  // A copy acting with the user's rights: the manager given to the runner keeps its own.
  TServiceManager manager = Manager();
  manager.SetCaller(User);
  for (const std::string& name : SplitNames(Value)) {
    Report(kDepStartingService + Quoted(name) + "...");
    // With 20000 ms left of the budget, a 60000 ms wait becomes 20000; the time left is read again
    // for every name.
    if (StartServiceAndWait(manager, name, FAfterStopDeadline ? std::min(ServiceWaitMs, AfterStopLeftMs()) : ServiceWaitMs)) {
      Report(kDepService + Quoted(name) + kDepServiceStarted);
    } else {
      const std::string line = kDepStartingService + Quoted(name) + kDepImpossible;
      Error(line);
      Report(line);
      LogLine(line);
    }
  }
}

void TDependencyRunner::EndDependencyPrograms(const std::string& Value) {
  for (const std::string& name : SplitNames(Value)) {
    Report(kDepStoppingProgram + Quoted(name) + "...");
    const std::string failed = kDepStoppingProgram + Quoted(name) + kDepImpossible;
    // Another user's program is never touched on this user's behalf.
    bool foreign = false;
    // One process of that name under another user is enough to skip the name, even if this user
    // runs one too. Without a User, or for root, the check is left out.
    if (User && User->Uid != 0) {
      for (const auto& p : ListProcesses())
        if (SameProgramName(p.ExeName, name) && p.Uid != User->Uid && p.Pid != ::getpid()) foreign = true;
    }
    if (foreign) {
      Error(failed);
      LogLine(failed + " (processus d'un autre utilisateur)");
      continue;
    }
    // Looks before it sleeps, so a program that is not running costs no wait. With 30 checks of
    // 1000 ms it gives up after about 30 seconds, following one last look.
    auto waitGone = [&] {
      for (int i = 0; i < ProgramChecks; ++i) {
        if (!IsProcessRunning(name, User)) return true;
        Pause(ProgramCheckMs);
      }
      return !IsProcessRunning(name, User);
    };
    // Asks first and ends by force only if the program is still there after the first wait, so one
    // stubborn name can take two full waits.
    SendMessageToProcess(name, true, WM_CLOSE, User);
    if (waitGone()) continue;
    TerminateProcessesByName(name, true, User);
    if (waitGone()) continue;
    Error(failed);
    LogLine(failed);
  }
}

void TDependencyRunner::RunCommand(const std::string& Value, bool Before) {
  if (Progress) Progress(kDepRunningCommand + ("\"" + Value + (Before ? " begin" : " end") + "\"..."), std::string());
  TLaunchOptions options;
  options.User = User;
  // After a stopped run the stop flag may still be set and would interrupt the command, so a time
  // limit replaces it. In the other cases the stop flag is passed and no limit is set here.
  if (FStoppedBeforeAfter && !Before) {
    options.Timeout = std::chrono::milliseconds(
        FAfterStopDeadline ? std::min(CommandLimitAfterStopMs, AfterStopLeftMs()) : CommandLimitAfterStopMs);
  } else {
    options.StopRequested = [this] { return StopFlag(); };
  }
  const TLaunchResult r = LaunchProcess(Value, true, options);
  // Only a command that could not be launched reaches the error list; an interruption or a
  // non-zero exit code is just logged.
  if (!r.Pid) {
    const std::string line = kDepRunningCommand + Quoted(Value) + " impossible.";
    Error(line);
    LogLine(line + " " + r.ErrorText);
  } else if (r.Killed) {
    LogLine(kDepRunningCommand + Quoted(Value) + " interrompue.");
  } else if (r.Ended && r.ExitCode != 0) {
    LogLine(kDepRunningCommand + Quoted(Value) + " : code de sortie " + std::to_string(r.ExitCode) + ".");
  }
}
