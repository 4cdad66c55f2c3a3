// ulvoMui, the backup console of the user who runs it. With "-update" it only offers a newer
// package and starts the updater.
#include <unistd.h>

#include <QApplication>
#include <clocale>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "FormMain.h"
#include "MainPresenter.h"
#include "Paths.h"
#include "QtArguments.h"
#include "QtFrench.h"
#include "QtSeams.h"
#include "RestoreClient.h"
#include "UserFolders.h"

namespace {

constexpr const char* kUsage =
    "usage: ulvoMui            open the backup console of the account that runs it\n"
    "       ulvoMui -update    only ask whether to install a newer package, and start the updater\n"
    "       ulvoMui --help     this text\n"
    "(the toolkit's own options, such as -platform NAME or -style NAME, are taken as well)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // The command line is checked before any window or display is needed.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help" || a == "-help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "-update") continue;
    if (const int taken = QtOptionArguments(arguments, i); taken > 0) {
      i += static_cast<size_t>(taken) - 1;
      continue;
    }
    std::cerr << "ulvoMui: unknown argument \"" << a << "\"\n" << kUsage;
    return 2;
  }
  TuneHeapForRestores();
  QApplication app(argc, argv);
  InstallQtFrench(app);
  // Numbers read and written by the console use "." whatever the desktop's language.
  std::setlocale(LC_NUMERIC, "C");
  TQtDialogs dialogs;
  if (IsUpdateMode(arguments)) {
    TSystemLauncher launcher;
    std::error_code ec;
    PromptForUpdate(dialogs, launcher, ProgramFolder(), std::filesystem::current_path(ec).string());
    return 0;
  }
  TConsoleGlobals globals(DataRootFolder());
  TQtDisplays displays;
  TQtDispatcher dispatcher;
  TFormMain window(globals, dialogs, displays, dispatcher);
  dialogs.SetParent(&window);
  // Root's console picks folders for another account as that account would.
  dialogs.SetListingAccount([&globals] { return globals.ActingAccount(); });
  try {
    window.FormCreate(ConsoleUserName());
  } catch (const std::exception& e) {
    dialogs.Error(e.what());
    return 1;
  }
  window.show();
  return app.exec();
}
