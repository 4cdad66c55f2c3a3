// svcsetup: sets the log-on account of the backup service and restarts it, falling back to
// the built-in account when the service does not start under the new one.
//
//   svcsetup [--service NAME] ACCOUNT PASSWORD
//
// PASSWORD "-" reads the password from the first line of standard input, which is how the
// console passes it (a command line is visible to every user of the machine). The progress
// lines and the verdict go to standard output; the exit status is the Windows error code
// (modulo 256, as for every process here), 0 on success.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ServiceManager.h"
#include "SvcSetup.h"
#include "WinError.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: svcsetup [--service NAME] ACCOUNT PASSWORD   (PASSWORD \"-\": read from standard input)\n");
  return static_cast<int>(winerr::ERROR_INVALID_PARAMETER);
}

}  // namespace

int main(int argc, char** argv) {
  std::string service(kBackupServiceName);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--service" && i + 1 < argc && args.empty()) service = argv[++i];
    else if (a == "--help" && args.empty()) return Usage();
    else args.push_back(a);
  }
  // Only the first two are read, as before; a missing account or password is empty.
  std::string account = args.size() > 0 ? args[0] : std::string();
  std::string password = args.size() > 1 ? args[1] : std::string();
  if (password == "-") {
    password.clear();
    if (!std::getline(std::cin, password)) password.clear();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  // A cut account or password would set something the user never typed.
  if (Utf8Length(account) > kMaxSetupTextLength) {
    std::fprintf(stderr, "Nom de compte refusé : il dépasse %zu caractères.\n", kMaxSetupTextLength);
    return static_cast<int>(winerr::ERROR_INVALID_PARAMETER);
  }
  if (Utf8Length(password) > kMaxSetupTextLength) {
    std::fprintf(stderr, "Mot de passe refusé : il dépasse %zu caractères.\n", kMaxSetupTextLength);
    return static_cast<int>(winerr::ERROR_INVALID_PARAMETER);
  }

  std::printf("%s\n", std::string(kVerdictPending).c_str());
  std::fflush(stdout);
  TServiceManager manager;
  TManagerServiceControl control(manager, service);
  TSteadySetupClock clock;
  TSvcSetup setup(control, clock);
  setup.OnMemo = [](const std::string& Line) {
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
  };
  const bool ok = setup.Execute(account, password);
  std::printf("%s\n", SetupVerdict(ok, setup.ExitCode()).c_str());
  return static_cast<int>(setup.ExitCode());
}
