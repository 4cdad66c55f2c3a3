// ulvoSc: the local service manager from the command line.
//
//   ulvoSc [--state DIR] create NAME [--display TEXT] [--description TEXT] [--start auto|demand|disabled]
//          [--account NAME] [--restart MS ...] [--reset SECONDS] -- PROGRAM [ARGS...]
//   ulvoSc [--state DIR] delete|start|stop|pause|continue|query|qc|unit NAME
//   ulvoSc [--state DIR] stopwait|startwait NAME
//   ulvoSc [--state DIR] config NAME [--account NAME] [--start ...] [--display TEXT] [--description TEXT]
//   ulvoSc [--state DIR] list
// The password of --account is read from ULVO_SERVICE_PASSWORD, never from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  return "?";
}

void PrintStatus(const std::string& Name, const TServiceStatus& S) {
  std::printf("SERVICE_NAME: %s\n        STATE              : %u  %s\n        WIN32_EXIT_CODE    : %u\n"
              "        CHECKPOINT         : %u\n        WAIT_HINT          : %u\n        PID                : %d\n",
              Name.c_str(), S.CurrentState, StateName(S.CurrentState), S.Win32ExitCode, S.CheckPoint, S.WaitHint,
              static_cast<int>(S.ProcessId));
}

int Fail(uint32_t Err, const char* What) {
  std::fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n", What, Err, SysErrorMessage(Err).c_str());
  return static_cast<int>(Err);
}

int Usage() {
  std::fprintf(stderr,
               "usage: ulvoSc [--state DIR] create NAME [options] -- PROGRAM [ARGS...]\n"
               "       ulvoSc [--state DIR] delete|start|stop|pause|continue|query|qc|unit|startwait|stopwait NAME\n"
               "       ulvoSc [--state DIR] config NAME [options]\n"
               "       ulvoSc [--state DIR] list\n"
               "options: --display TEXT --description TEXT --start auto|demand|disabled --account NAME\n"
               "         --restart MS (repeatable) --reset SECONDS   (password: $ULVO_SERVICE_PASSWORD)\n");
  return 87;
}

bool ParseStart(const std::string& S, TServiceStartType& T) {
  if (S == "auto") T = TServiceStartType::Auto;
  else if (S == "demand") T = TServiceStartType::Demand;
  else if (S == "disabled") T = TServiceStartType::Disabled;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string state;
  if (args.size() >= 2 && args[0] == "--state") {
    state = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  TServiceManager manager(state);
  const std::string cmd = args[0];
  if (cmd == "list") {
    for (const auto& n : manager.ListServices()) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (args.size() < 2) return Usage();
  const std::string name = args[1];
  const char* password = std::getenv("ULVO_SERVICE_PASSWORD");

  if (cmd == "create" || cmd == "config") {
    TServiceConfigChange change;
    std::vector<TFailureAction> actions;
    size_t i = 2;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        ++i;
        break;
      }
      if (i + 1 >= args.size()) return Usage();
      const std::string& v = args[++i];
      if (a == "--display") change.DisplayName = v;
      else if (a == "--description") change.Description = v;
      else if (a == "--account") change.Account = v;
      else if (a == "--reset") change.ResetPeriodSec = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
      else if (a == "--restart") actions.push_back({TFailureAction::TType::Restart, static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10))});
      else if (a == "--start") {
        TServiceStartType t;
        if (!ParseStart(v, t)) return Usage();
        change.StartType = t;
      } else {
        return Usage();
      }
    }
    if (!actions.empty()) change.FailureActions = actions;
    if (password) change.Password = std::string(password);
    if (cmd == "config") {
      if (i < args.size()) change.Command = std::vector<std::string>(args.begin() + static_cast<long>(i), args.end());
      const uint32_t err = manager.ChangeServiceConfig(name, change);
      if (err) return Fail(err, "ChangeServiceConfig");
      std::printf("[SC] ChangeServiceConfig SUCCESS\n");
      return 0;
    }
    if (i >= args.size()) return Usage();
    TServiceConfig c;
    c.Name = name;
    c.Command.assign(args.begin() + static_cast<long>(i), args.end());
    // The service starts in "/": a program named relative to here is stored in full.
    if (c.Command[0].find('/') != std::string::npos && c.Command[0][0] != '/') {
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
    const uint32_t err = manager.CreateService(c, password ? password : "");
    if (err) return Fail(err, "CreateService");
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }
  if (cmd == "delete") {
    const uint32_t err = manager.DeleteService(name);
    if (err) return Fail(err, "DeleteService");
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (cmd == "start") {
    const uint32_t err = manager.StartService(name);
    if (err) return Fail(err, "StartService");
    TServiceStatus s;
    if (manager.QueryServiceStatus(name, s) == 0) PrintStatus(name, s);
    return 0;
  }
  if (cmd == "startwait") return StartServiceAndWait(manager, name) ? 0 : 1;
  if (cmd == "stopwait") return StopServiceAndWait(manager, name) ? 0 : 1;
  if (cmd == "stop" || cmd == "pause" || cmd == "continue") {
    const TServiceControl c = cmd == "stop" ? TServiceControl::Stop
                              : cmd == "pause" ? TServiceControl::Pause
                                               : TServiceControl::Continue;
    TServiceStatus s;
    const uint32_t err = manager.ControlService(name, c, s);
    if (err) return Fail(err, "ControlService");
    PrintStatus(name, s);
    return 0;
  }
  if (cmd == "query") {
    TServiceStatus s;
    const uint32_t err = manager.QueryServiceStatus(name, s);
    if (err) return Fail(err, "EnumQueryServicesStatus:OpenService");
    PrintStatus(name, s);
    return 0;
  }
  if (cmd == "qc") {
    TServiceConfig c;
    const uint32_t err = manager.QueryServiceConfig(name, c);
    if (err) return Fail(err, "OpenService");
    std::printf("SERVICE_NAME: %s\n        START_TYPE         : %u\n        BINARY_PATH_NAME   :", c.Name.c_str(),
                static_cast<uint32_t>(c.StartType));
    for (const auto& a : c.Command) std::printf(" %s", a.c_str());
    std::printf("\n        DISPLAY_NAME       : %s\n        SERVICE_START_NAME : %s\n", c.DisplayName.c_str(),
                c.Account.c_str());
    return 0;
  }
  if (cmd == "unit") {
    std::string unit;
    const uint32_t err = manager.ExportSystemdUnit(name, unit);
    if (err) return Fail(err, "OpenService");
    std::fputs(unit.c_str(), stdout);
    return 0;
  }
  return Usage();
}
