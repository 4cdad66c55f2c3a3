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
#include "QtArguments.h"
#include "QtFrench.h"
#include "UpdaterTextUi.h"
#include "WinError.h"

namespace {

constexpr const char* kUsage =
    "usage: ulvoUpdater           install the newest package over the installation folder (window)\n"
    "       ulvoUpdater --text    the same in the terminal\n"
    "       ulvoUpdater --help    this text\n"
    "(run as root; the toolkit's own options, such as -platform NAME, are taken as well)\n";

// ProgramFile is read at start, before an update can replace the binary: once the running file is
// unlinked, Linux shows this link with " (deleted)" added, and RunNewUpdater could not start that
// path. With ec, a failed read gives an empty path instead of an exception.
TUpdaterOptions DefaultOptions() {
  TUpdaterOptions options;
  std::error_code ec;
  options.ProgramFile = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  struct utsname name {};
  // Another machine name, such as "aarch64", or a failed uname gives false.
  options.Is64Bits = uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0;
  return options;
}

// The replaced updater takes over, with the same rights and mode.
int RunNewUpdater(const std::string& Program, bool Text) {
  // execv takes an array of char* ended by a null pointer and leaves the strings alone, hence the
  // casts. On success it never returns and no destructor runs, so what follows it is the failure
  // path.
  std::vector<char*> argv{const_cast<char*>(Program.c_str())};
  if (Text) argv.push_back(const_cast<char*>("--text"));
  argv.push_back(nullptr);
  ::execv(Program.c_str(), argv.data());
  std::cerr << "Impossible de relancer " << Program << " : " << ErrnoMessage(errno) << std::endl;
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
  // End of input counts as No, so an unattended run without an answer changes nothing here and
  // returns 0.
  if (!ui.AskYesNo("Démarrer la mise à jour ?")) return 0;
  return updater.btnStartClick() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is checked before anything is looked at or any window opens.
  const std::vector<std::string> arguments(argv, argv + argc);
  bool text = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--text") {
      text = true;
      continue;
    }
    if (const int taken = QtOptionArguments(arguments, i); taken > 0) {
      // The count includes the option itself: for "-platform NAME" it is 2, so i moves on by 1 to
      // NAME and the loop's ++i steps past it.
      i += static_cast<size_t>(taken) - 1;
      continue;
    }
    std::cerr << "ulvoUpdater: unknown argument \"" << a << "\"\n" << kUsage;
    return 2;
  }
  const TUpdaterOptions options = DefaultOptions();
  std::unique_ptr<IUpdaterSystem> system = MakeUpdaterSystem();
  if (text) return RunText(*system, options);

  // Created only in window mode, so "--text" needs no display. It must exist before the form, as
  // for any widget.
  QApplication app(argc, argv);
  InstallQtFrench(app);
  TTFormMainUpdater form;
  TMainUpdater updater(*system, form, options);
  form.OnStart = [&] { updater.btnStartClick(); };
  form.OnClose = [&] { updater.btnCloseClick(); };
  form.show();
  bool restart = false;
  // The zero timer fires once app.exec() runs. Called earlier, exit() and quit() would have no
  // loop to end, and the window would not be up yet.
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
      // After Failed the window stays open until it is closed, whereas RunText returns 1 at once.
      case TStartOutcome::Failed:
        break;
    }
  });
  const int code = app.exec();
  if (restart) return RunNewUpdater(options.ProgramFile, false);
  return code;
}
