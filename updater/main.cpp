// ulvoUpdater: installs the newest product package over the installation folder.
// Without argument it opens its window; with "--text" it runs in the terminal.
#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "FormMainUpdater.h"
#include "MainUpdater.h"
#include "QtFrench.h"
#include "UpdaterTextUi.h"

namespace {

TUpdaterOptions DefaultOptions() {
  TUpdaterOptions options;
  std::error_code ec;
  options.ProgramFile = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  struct utsname name {};
  options.Is64Bits = uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0;
  return options;
}

// The replaced updater takes over, with the same rights and mode.
int RunNewUpdater(const std::string& Program, bool Text) {
  std::vector<char*> argv{const_cast<char*>(Program.c_str())};
  if (Text) argv.push_back(const_cast<char*>("--text"));
  argv.push_back(nullptr);
  ::execv(Program.c_str(), argv.data());
  std::cerr << "Impossible de relancer " << Program << " : " << std::strerror(errno) << std::endl;
  return 1;
}

int RunText(IUpdaterSystem& System, const TUpdaterOptions& Options) {
  TUpdaterTextUi ui(std::cin, std::cout, std::cerr);
  TMainUpdater updater(System, ui, Options);
  switch (updater.FormCreate()) {
    case TStartOutcome::Exit:
    case TStartOutcome::Failed:
      return 1;
    case TStartOutcome::Restart:
      return RunNewUpdater(Options.ProgramFile, true);
    case TStartOutcome::Ready:
      break;
  }
  if (!ui.AskYesNo("Démarrer la mise à jour ?")) return 0;
  return updater.btnStartClick() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const TUpdaterOptions options = DefaultOptions();
  std::unique_ptr<IUpdaterSystem> system = MakeUpdaterSystem();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--text") == 0) return RunText(*system, options);

  QApplication app(argc, argv);
  InstallQtFrench(app);
  TTFormMainUpdater form;
  TMainUpdater updater(*system, form, options);
  form.OnStart = [&] { updater.btnStartClick(); };
  form.OnClose = [&] { updater.btnCloseClick(); };
  form.show();
  bool restart = false;
  QTimer::singleShot(0, &form, [&] {
    switch (updater.FormCreate()) {
      case TStartOutcome::Exit:
        QCoreApplication::exit(1);
        break;
      case TStartOutcome::Restart:
        restart = true;
        QCoreApplication::quit();
        break;
      case TStartOutcome::Ready:
      case TStartOutcome::Failed:
        break;
    }
  });
  const int code = app.exec();
  if (restart) return RunNewUpdater(options.ProgramFile, false);
  return code;
}
