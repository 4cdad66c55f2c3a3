// ulvoSc: the local service manager from the command line.
//
//   ulvoSc [--state DIR] create NAME [--display TEXT] [--description TEXT] [--start auto|demand|disabled]
//          [--account NAME] [--restart MS ...] [--reset SECONDS] [--env NAME=VALUE ...]
//          [--stop-timeout SECONDS] -- PROGRAM [ARGS...]
//   ulvoSc [--state DIR] delete|start|stop|pause|continue|query|qc|unit|restartunit NAME
//   ulvoSc [--state DIR] stopwait|startwait NAME
//   ulvoSc [--state DIR] config NAME [options] [-- PROGRAM [ARGS...]]
//   ulvoSc [--state DIR] list
// The password of --account is read from ULVO_SERVICE_PASSWORD, never from the command line.
// Every account may read a service's configuration and status; the other commands are
// root's (5, access denied, otherwise).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ServiceManager.h"
#include "WinError.h"
#include "vlkProcessUtils.h"

namespace {

const char* StateName(uint32_t S) {
  switch (S) {
    case svc::SERVICE_STOPPED: return "STOPPED";
    case svc::SERVICE_START_PENDING: return "START_PENDING";
    case svc::SERVICE_STOP_PENDING: return "STOP_PENDING";
    case svc::SERVICE_RUNNING: return "RUNNING";
    case svc::SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case svc::SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case svc::SERVICE_PAUSED: return "PAUSED";
  }
  // A state outside the seven listed leaves the switch and reads "?", so the result is never null
  // and can go straight into a "%s".
  return "?";
}

// Prints to standard output, while Fail writes to the error stream: a wait that fails can show the
// last status and the failure without mixing the two. The exit code appears twice, as a number and
// as the system's text for it.
void PrintStatus(const std::string& Name, const TServiceStatus& S) {
  std::printf("SERVICE_NAME: %s\n        STATE              : %u  %s\n        WIN32_EXIT_CODE    : %u  (%s)\n"
              "        CHECKPOINT         : %u\n        WAIT_HINT          : %u\n        PID                : %d\n",
              Name.c_str(), S.CurrentState, StateName(S.CurrentState), S.Win32ExitCode,
              SysErrorMessage(S.Win32ExitCode).c_str(), S.CheckPoint, S.WaitHint, static_cast<int>(S.ProcessId));
}

// The failure of a call: its code, the code's text and what the manager said besides. The
// exit status is the code modulo 256, never 0.
int Fail(uint32_t Err, const char* What, const std::string& Detail = {}) {
  std::fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n", What, Err, SysErrorMessage(Err).c_str());
  if (!Detail.empty()) std::fprintf(stderr, "%s\n", Detail.c_str());
  // An exit status keeps only eight bits, so 1053 leaves as 29 (1053 - 4 * 256). A code such as
  // 512 would leave as 0 and pass for success, hence the 1.
  return Err % 256 == 0 ? 1 : static_cast<int>(Err % 256);
}

// The start or stop and the wait for its end, each failure said with its code: the call's
// own, the code the service stopped with, or 1053 when the state did not come in time.
int StartAndWait(TServiceManager& Manager, const std::string& Name) {
  // Zero means that the start was accepted, not that the service runs; the rest of the method
  // settles that.
  if (const uint32_t err = Manager.StartService(Name)) return Fail(err, "StartService", Manager.ErrorDetail());
  TServiceStatus s;
  // Gives the wait below a status to begin from. A failure here is reported as the query's own,
  // since the start itself was accepted.
  if (const uint32_t err = Manager.QueryServiceStatus(Name, s))
    return Fail(err, "QueryServiceStatus", Manager.ErrorDetail());
  TServiceWaitOps ops = RealWaitOps(Manager, Name);
  if (WaitServiceState(ops, s, svc::SERVICE_RUNNING)) return 0;
  const uint32_t why = StartFailureCode(Manager, Name, s);
  PrintStatus(Name, s);
  return Fail(why, "StartService");
}

// Unlike the plain "stop" command, this one succeeds on a service that is already stopped and
// returns 0 only once the stopped state is reached.
int StopAndWait(TServiceManager& Manager, const std::string& Name) {
  TServiceStatus s;
  const uint32_t err = Manager.ControlService(Name, TServiceControl::Stop, s);
  // Both halves are needed: "not active" counts as success only when the status filled in by the
  // call also says stopped. In another state the same code goes on to the next line and is
  // reported as a failure.
  if (err == svc::ERROR_SERVICE_NOT_ACTIVE && s.CurrentState == svc::SERVICE_STOPPED) return 0;
  if (err) return Fail(err, "ControlService", Manager.ErrorDetail());
  if (const uint32_t qerr = Manager.QueryServiceStatus(Name, s))
    return Fail(qerr, "QueryServiceStatus", Manager.ErrorDetail());
  // A stop may take the time the registration allows it (the unit's stop time-out): a
  // backup that ends at its next check is no failure to stop.
  uint32_t limitMs = kServiceWaitLimitMs;
  TServiceConfig c;
  // The registered time-out can only lengthen the wait: with a limit of 30000 ms, 20 s would
  // change nothing and 90 s would make it 90000. If the configuration can't be read, the usual
  // limit stays, as the stop has already been accepted.
  if (Manager.QueryServiceConfig(Name, c) == 0 && c.StopTimeoutSec > limitMs / 1000)
    limitMs = c.StopTimeoutSec > UINT32_MAX / 1000 ? UINT32_MAX : c.StopTimeoutSec * 1000;
  TServiceWaitOps ops = RealWaitOps(Manager, Name);
  if (WaitServiceState(ops, s, svc::SERVICE_STOPPED, limitMs)) return 0;
  PrintStatus(Name, s);
  return Fail(svc::ERROR_SERVICE_REQUEST_TIMEOUT, "ControlService");
}

constexpr const char* kUsage =
    "usage: ulvoSc [--state DIR] create NAME [options] -- PROGRAM [ARGS...]\n"
    "       ulvoSc [--state DIR] delete|start|stop|pause|continue|query|qc|unit|restartunit|startwait|stopwait NAME\n"
    "       ulvoSc [--state DIR] config NAME [options] [-- PROGRAM [ARGS...]]\n"
    "       ulvoSc [--state DIR] list\n"
    "       ulvoSc --help\n"
    "options: --display TEXT --description TEXT --start auto|demand|disabled --account NAME\n"
    "         --program PROGRAM (config: the program alone, its arguments kept)\n"
    "         --restart MS (repeatable) --reset SECONDS --stop-timeout SECONDS\n"
    "         --env NAME=VALUE (repeatable; NAME alone removes it)   (password: $ULVO_SERVICE_PASSWORD)\n"
    "service names: letters, digits, _ and -, at most 80 characters\n"
    "state folder: DIR, else $ULVO_SC_STATE, else /var/lib/ulvo-sc\n"
    "exit status: 0, 2 for a bad command line, else the Windows error code (modulo 256)\n";

// Returns the status so that main can write "return Usage(...)"; the reason comes first, then the
// whole usage text, both on the error stream.
int Usage(const std::string& Why) {
  std::fprintf(stderr, "ulvoSc: %s\n%s", Why.c_str(), kUsage);
  return 2;
}

// The account in words: whose rights the service runs with.
std::string AccountWords(const std::string& Account) {
  const auto user = ServiceAccountUser(Account);
  if (!user) return "no such account";
  // Root is recognised by its uid, not by its name, so another name with uid 0 is also shown as
  // root.
  if (user->Uid == 0) return "root, uid 0";
  // The ".\" prefix is the Windows way to write a local account. It is dropped for display only:
  // ".\backup" with uid 1001 reads "local account backup, uid 1001".
  const std::string name = Account.rfind(".\\", 0) == 0 ? Account.substr(2) : Account;
  return "local account " + name + ", uid " + std::to_string(user->Uid);
}

bool ParseCount(const std::string& S, uint32_t& Value) {
  // The digit test refuses the signs and leading blanks that strtoul would accept. Nine digits at
  // most keep the value at 999999999 or less, which fits 32 bits, so the conversion below cannot
  // overflow. On false, Value is left untouched.
  if (S.empty() || S.find_first_not_of("0123456789") != std::string::npos || S.size() > 9) return false;
  Value = static_cast<uint32_t>(std::strtoul(S.c_str(), nullptr, 10));
  return true;
}

bool ParseStart(const std::string& S, TServiceStartType& T) {
  if (S == "auto") T = TServiceStartType::Auto;
  else if (S == "demand") T = TServiceStartType::Demand;
  else if (S == "disabled") T = TServiceStartType::Disabled;
  else return false;
  // T is written only when the word matched, in lower case exactly; a caller must not read it
  // after false.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looks for help before anything else is checked, so it works on an otherwise wrong command
  // line. The search ends at "--" because what follows belongs to the registered program: in
  // "create web -- prog -h" the -h is an argument of prog.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::string state;
  // The option is recognised only in first place. Both words are then removed, so that below
  // args[0] is the command and args[1] the service name, with or without it.
  if (args.size() >= 2 && args[0] == "--state") {
    state = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("no command");
  TServiceManager manager(state);
  // The calls are judged with this account's rights: another account than root reads, and
  // is refused the rest with 5 before anything is tried.
  if (::getuid() != 0) manager.SetCaller(TActingUser{::getuid(), ::getgid()});
  const std::string cmd = args[0];
  static const std::vector<std::string> kCommands = {"create", "config", "delete", "start", "stop", "pause",
                                                     "continue", "query", "qc", "unit", "restartunit", "startwait",
                                                     "stopwait", "list"};
  // Checked before the name is asked for, so a mistyped command is reported as such and not as a
  // missing name. A new command needs an entry in this list as well as its branch below.
  bool known = false;
  for (const auto& c : kCommands) known = known || c == cmd;
  if (!known) return Usage("unknown command \"" + cmd + "\"");
  if (cmd == "list") {
    if (args.size() > 1) return Usage("unknown argument \"" + args[1] + "\"");
    const auto names = manager.ListServices();
    // The listing returns names and no code, so a non-empty detail is the sign of failure. Without
    // one, an empty list is a success that prints nothing.
    if (!manager.ErrorDetail().empty()) return Fail(winerr::ERROR_BADDB, "EnumServicesStatus", manager.ErrorDetail());
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (args.size() < 2) return Usage("no service name");
  // Only create and config take options; for the others a word after the name is refused rather
  // than ignored.
  if (cmd != "create" && cmd != "config" && args.size() > 2) return Usage("unknown argument \"" + args[2] + "\"");
  const std::string name = args[1];
  const char* password = std::getenv("ULVO_SERVICE_PASSWORD");

  if (cmd == "create" || cmd == "config") {
    // Both commands share this parser. A field that no option sets stays unset, which lets config
    // tell "not mentioned" from a new value, and lets create keep the defaults of TServiceConfig.
    TServiceConfigChange change;
    std::vector<TFailureAction> actions;
    std::optional<std::string> program;
    // Outlives the loop: afterwards it is the index of the program's first word, or args.size()
    // when there is none. In "create web --start auto -- prog -v" the "--" is at 4 and i ends at
    // 5, on prog.
    size_t i = 2;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        ++i;
        break;
      }
      // Each option takes exactly one value, so the next word is consumed whatever it looks like,
      // even "--".
      if (i + 1 >= args.size()) return Usage("no value after " + a);
      const std::string& v = args[++i];
      uint32_t n = 0;
      if (a == "--display") change.DisplayName = v;
      else if (a == "--description") change.Description = v;
      else if (a == "--account") change.Account = v;
      else if (a == "--env") change.EnvironmentChanges.push_back(v);
      else if (a == "--program" && cmd == "config") program = v;
      else if (a == "--reset" || a == "--restart" || a == "--stop-timeout") {
        if (!ParseCount(v, n)) return Usage("not a number after " + a + ": \"" + v + "\"");
        if (a == "--reset") change.ResetPeriodSec = n;
        else if (a == "--stop-timeout") change.StopTimeoutSec = n;
        else actions.push_back({TFailureAction::TType::Restart, n});
      } else if (a == "--start") {
        // Has no value until ParseStart succeeds, and is read only after that.
        TServiceStartType t;
        if (!ParseStart(v, t)) return Usage("unknown start type \"" + v + "\"");
        change.StartType = t;
      } else {
        return Usage("unknown option \"" + a + "\"");
      }
    }
    // Set only if at least one --restart was given, so that a config without it carries no list of
    // actions. The delays keep the order of the command line.
    if (!actions.empty()) change.FailureActions = actions;
    // An unset variable leaves the password out of the change; one that is set but empty is passed
    // on as an empty password.
    if (password) change.Password = std::string(password);
    if (cmd == "config") {
      if (i < args.size()) change.Command = std::vector<std::string>(args.begin() + static_cast<long>(i), args.end());
      if (program) {
        if (change.Command) return Usage("--program and \"-- PROGRAM\" together");
        if (program->empty()) return Usage("no program after --program");
        // The registered arguments stay: only the program changes.
        TServiceConfig current;
        if (const uint32_t err = manager.QueryServiceConfig(name, current))
          return Fail(err, "ChangeServiceConfig", manager.ErrorDetail());
        // With "/opt/a --port 80" registered, "--program /opt/b" sends "/opt/b --port 80": the
        // change takes a whole command, hence the query first.
        current.Command.at(0) = *program;
        change.Command = current.Command;
      }
      const uint32_t err = manager.ChangeServiceConfig(name, change);
      if (err) return Fail(err, "ChangeServiceConfig", manager.ErrorDetail());
      std::printf("[SC] ChangeServiceConfig SUCCESS\n");
      return 0;
    }
    // Covers both a command line without "--" and one that ends with it.
    if (i >= args.size()) return Usage("no program after \"--\"");
    TServiceConfig c;
    c.Name = name;
    c.Command.assign(args.begin() + static_cast<long>(i), args.end());
    // The service starts in "/": a program named relative to here is stored in full.
    if (c.Command[0].find('/') != std::string::npos && c.Command[0][0] != '/') {
      // With a null buffer realpath allocates the result, which is freed after the copy. A path
      // that doesn't resolve gives null and stays as typed; a bare name without "/" never gets
      // here.
      char* full = ::realpath(c.Command[0].c_str(), nullptr);
      if (full) {
        c.Command[0] = full;
        std::free(full);
      }
    }
    if (change.DisplayName) c.DisplayName = *change.DisplayName;
    if (change.Description) c.Description = *change.Description;
    if (change.Account) c.Account = *change.Account;
    if (change.StartType) c.StartType = *change.StartType;
    if (change.ResetPeriodSec) c.ResetPeriodSec = *change.ResetPeriodSec;
    c.FailureActions = actions;
    // Entries are applied in the order given, and a malformed one ends the command before the
    // service is created.
    for (const auto& e : change.EnvironmentChanges)
      if (!SetEnvironmentEntry(c.Environment, e)) return Usage("not an environment entry: \"" + e + "\"");
    if (change.StopTimeoutSec) c.StopTimeoutSec = *change.StopTimeoutSec;
    const uint32_t err = manager.CreateService(c, password ? password : "");
    if (err) return Fail(err, "CreateService", manager.ErrorDetail());
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }
  if (cmd == "delete") {
    const uint32_t err = manager.DeleteService(name);
    if (err) return Fail(err, "DeleteService", manager.ErrorDetail());
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (cmd == "start") {
    const uint32_t err = manager.StartService(name);
    if (err) return Fail(err, "StartService", manager.ErrorDetail());
    TServiceStatus s;
    // The start has already succeeded, so a status that can't be read is left out and the command
    // still returns 0.
    if (manager.QueryServiceStatus(name, s) == 0) PrintStatus(name, s);
    return 0;
  }
  if (cmd == "startwait") return StartAndWait(manager, name);
  if (cmd == "stopwait") return StopAndWait(manager, name);
  if (cmd == "stop" || cmd == "pause" || cmd == "continue") {
    const TServiceControl c = cmd == "stop" ? TServiceControl::Stop
                              : cmd == "pause" ? TServiceControl::Pause
                                               : TServiceControl::Continue;
    TServiceStatus s;
    // Only sends the control: the status printed is the one this call filled in, and may still be
    // a pending state. stopwait is the command that waits.
    const uint32_t err = manager.ControlService(name, c, s);
    if (err) return Fail(err, "ControlService", manager.ErrorDetail());
    PrintStatus(name, s);
    return 0;
  }
  if (cmd == "query") {
    TServiceStatus s;
    const uint32_t err = manager.QueryServiceStatus(name, s);
    // The label is the text Windows' own sc prints for this failure, not the name of the method
    // called here.
    if (err) return Fail(err, "EnumQueryServicesStatus:OpenService", manager.ErrorDetail());
    PrintStatus(name, s);
    return 0;
  }
  if (cmd == "qc") {
    TServiceConfig c;
    const uint32_t err = manager.QueryServiceConfig(name, c);
    if (err) return Fail(err, "OpenService", manager.ErrorDetail());
    std::printf("SERVICE_NAME: %s\n        START_TYPE         : %u   %s\n        BINARY_PATH_NAME   :", c.Name.c_str(),
                static_cast<uint32_t>(c.StartType), StartTypeName(c.StartType));
    // The words are joined with blanks and not quoted, so this line is for reading: an argument
    // that contains a blank looks like two.
    for (const auto& a : c.Command) std::printf(" %s", a.c_str());
    std::printf("\n        DISPLAY_NAME       : %s\n        SERVICE_START_NAME : %s  (%s)\n", c.DisplayName.c_str(),
                c.Account.c_str(), AccountWords(c.Account).c_str());
    for (const auto& e : c.Environment) std::printf("        ENVIRONMENT        : %s\n", e.c_str());
    // Zero stands for no time-out of its own, and the line is left out; the reset period below
    // follows the same rule.
    if (c.StopTimeoutSec) std::printf("        STOP_TIMEOUT       : %u s\n", c.StopTimeoutSec);
    for (const auto& a : c.FailureActions)
      std::printf("        FAILURE_ACTION     : %s after %u ms\n",
                  a.Type == TFailureAction::TType::Restart ? "RESTART" : "NONE", a.DelayMs);
    if (c.ResetPeriodSec) std::printf("        RESET_PERIOD       : %u s\n", c.ResetPeriodSec);
    return 0;
  }
  if (cmd == "unit") {
    std::string unit;
    // The unit starts and stops the service through this very program.
    char self[4096];
    // readlink adds no final zero, so the string is built from the returned length. If the link
    // can't be read, the name the program was called by is used instead.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    const uint32_t err = manager.ExportSystemdUnit(name, unit, program);
    if (err) return Fail(err, "OpenService", manager.ErrorDetail());
    // Written with fputs, not as a printf format: a unit may contain "%", which systemd uses for
    // its specifiers.
    std::fputs(unit.c_str(), stdout);
    return 0;
  }
  if (cmd == "restartunit") {
    // Nothing printed for a service without restart actions.
    std::string unit;
    const uint32_t err = manager.ExportSystemdRestartUnit(name, unit);
    if (err) return Fail(err, "OpenService", manager.ErrorDetail());
    std::fputs(unit.c_str(), stdout);
    return 0;
  }
  // Reached only by a name that is in kCommands but has no branch above, as other unknown names
  // were refused earlier.
  return Usage("unknown command \"" + cmd + "\"");
}
