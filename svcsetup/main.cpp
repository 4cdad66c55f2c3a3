// svcsetup: sets the log-on account of the backup service and restarts it, falling back to
// the built-in account when the service does not start under the new one.
//
//   svcsetup [--service NAME] ACCOUNT PASSWORD
//
// PASSWORD "-" reads the password from the first line of standard input, which is how the
// console passes it (a command line is visible to every user of the machine). With a display
// it can open, the tool shows its window and ends when the user closes it after the work;
// without one, the progress lines and the verdict go to standard output. Either way the exit
// status is the Windows error code (modulo 256, as for every process here), 0 on success.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "DisplayProbe.h"
#include "ServiceManager.h"
#include "SvcSetup.h"
#include "SvcSetupCommandLine.h"
#include "SvcSetupPresenter.h"
#include "WinError.h"

#if ULVO_SVCSETUP_WINDOW
#include <QApplication>
#include <QTimer>

#include "FormSvcSetup.h"
#endif

namespace {

struct TRequest {
  std::string Service, Account, Password;
};

TSetupOutcome RunSetup(const TRequest& Request, const std::function<void(const std::string&)>& Memo) {
  TServiceManager manager;
  TManagerServiceControl control(manager, Request.Service);
  TSteadySetupClock clock;
  TSvcSetup setup(control, clock);
  setup.OnMemo = Memo;
  const bool ok = setup.Execute(Request.Account, Request.Password);
  return {ok, setup.ExitCode()};
}

int RunInTerminal(const TRequest& Request) {
  std::printf("%s\n", std::string(kVerdictPending).c_str());
  std::fflush(stdout);
  const TSetupOutcome outcome = RunSetup(Request, [](const std::string& Line) {
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
  });
  std::printf("%s\n", SetupVerdict(outcome.Success, outcome.ExitCode).c_str());
  return static_cast<int>(outcome.ExitCode);
}

#if ULVO_SVCSETUP_WINDOW
// The window on one of Platforms; nothing when Qt could open none of them after all.
std::optional<int> RunInWindow(int& argc, char** argv, const std::string& Platforms, const TRequest& Request) {
  // The platforms whose display answered, and a last one that always opens, so that a missing
  // platform plugin sends the tool back to the terminal instead of ending it.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(Platforms + ";offscreen"));
  QApplication app(argc, argv);
  if (QGuiApplication::platformName() == QLatin1String("offscreen") ||
      QGuiApplication::platformName() == QLatin1String("minimal"))
    return std::nullopt;

  TFormSvcSetup form;
  TSvcSetupPresenter presenter([&Request](const TSvcSetupPresenter::TMemo& Memo) { return RunSetup(Request, Memo); },
                               [&form](std::function<void()> Task) {
                                 QMetaObject::invokeMethod(&form, std::move(Task), Qt::QueuedConnection);
                               });
  presenter.OnChanged = [&form](const TSvcSetupWindowState& State) { form.StateChanged(State); };
  form.OnDetails = [&presenter](bool Checked) { presenter.CheckBox1Click(Checked); };
  form.CanClose = [&presenter] { return presenter.CanClose(); };
  form.StateChanged(presenter.State());
  form.show();
  // The work starts once the window is up.
  QTimer::singleShot(1000, &form, [&presenter] { presenter.Timer1Timer(); });
  app.exec();
  presenter.WaitForWorker();
  return static_cast<int>(presenter.ExitCode());
}
#else
std::optional<int> RunInWindow(int&, char**, const std::string&, const TRequest&) { return std::nullopt; }
#endif

}  // namespace

int main(int argc, char** argv) {
  const TSvcSetupCommandLine line = ParseSvcSetupCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (line.Action) {
    case TSvcSetupCommandLine::TAction::Help:
      std::fputs(std::string(kSvcSetupUsage).c_str(), stdout);
      return 0;
    case TSvcSetupCommandLine::TAction::Refused:
      std::fprintf(stderr, "svcsetup: %s\n%s", line.Error.c_str(), std::string(kSvcSetupUsage).c_str());
      return kUsageExitStatus;
    case TSvcSetupCommandLine::TAction::Run:
      break;
  }
  TRequest request{line.Service, line.Account, line.Password};
  if (request.Password == "-") {
    request.Password.clear();
    if (!std::getline(std::cin, request.Password)) request.Password.clear();
    if (!request.Password.empty() && request.Password.back() == '\r') request.Password.pop_back();
  }
  // A cut account or password would set something the user never typed.
  if (Utf8Length(request.Account) > kMaxSetupTextLength) {
    std::fprintf(stderr, "Nom de compte refusé : il dépasse %zu caractères.\n", kMaxSetupTextLength);
    return static_cast<int>(winerr::ERROR_INVALID_PARAMETER);
  }
  if (Utf8Length(request.Password) > kMaxSetupTextLength) {
    std::fprintf(stderr, "Mot de passe refusé : il dépasse %zu caractères.\n", kMaxSetupTextLength);
    return static_cast<int>(winerr::ERROR_INVALID_PARAMETER);
  }

  const std::string platforms = ReachablePlatforms(ProcessDisplayEnvironment());
  if (!platforms.empty()) {
    if (const std::optional<int> code = RunInWindow(argc, argv, platforms, request)) return *code;
  }
  return RunInTerminal(request);
}
