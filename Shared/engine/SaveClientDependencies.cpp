// The backup run's dependency step: the selection's dependency entries, run by the
// dependency runner with the rights of the run's acting user.
#include "Dependencies.h"
#include "SaveClient.h"

TDependencyRunner& TBackupClient::DependencyRunner() {
  if (!FDependencyRunner) FDependencyRunner = std::make_shared<TDependencyRunner>();
  return *FDependencyRunner;
}

void TBackupClient::RunDependencies(const std::vector<std::string>& Dependencies, TDependencyStage Stage) {
  if (Dependencies.empty()) return;
  TDependencyRunner& runner = DependencyRunner();
  runner.User = FActingUser;
  runner.Progress = [this](const std::string& SetText, const std::string& Info) {
    DoProgress(-1, -1, -1, -1, SetText, std::string(), Info, true);
  };
  runner.ErrorLine = [this](const std::string& Line) { FErrorList.Add(Line); };
  runner.Log = [this](const std::string& Line) { DailyLog(Line); };
  runner.StopRequested = [this] { return ProcessStopped(); };
  runner.RunDependencies(Dependencies, Stage == TDependencyStage::Before);
}
