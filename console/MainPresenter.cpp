/*
 * Runs the main window's logic and the update offer, leaving dialogs, displays and process
 * launching to the interfaces passed in. The update path compares two package numbers, asks the
 * user, then launches the updater. TMainPresenter expects FormCreate first, since FormShow reads
 * the connection settings loaded there; FormShow then ends the initial phase that holds FormResize
 * back, and FrameKnown may refit the window afterwards. A close during a restore is coordinated
 * through flags in the shared TConsoleGlobals: FormCloseQuery requests the stop there, and
 * CloseDue reads them to tell when the close may go on.
 */
#include "MainPresenter.h"

#include <filesystem>

#include "CommonUtils.h"
#include "DailyLog.h"
#include "FrenchFormat.h"
#include "SettingsKeys.h"
#include "UpdateServer.h"
#include "UserFolders.h"
#include "WindowPosition.h"

namespace fs = std::filesystem;

namespace {

// The cast matters where char is signed: the bytes of accented UTF-8 letters would be negative
// there, compare below the space and be cut off.
std::string Trimmed(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ') Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ') Text.remove_suffix(1);
  return std::string(Text);
}

void LogUi(const TConsoleGlobals& G, const std::string& Text) {
  try {
    WriteDailyLog(G.LogFolder, LogTypeConsole, Text);
  } catch (const std::exception&) {
    // The console runs on without its log.
  }
}

std::string Slash(std::string Folder) {
  if (Folder.empty() || Folder.back() != '/') Folder += '/';
  return Folder;
}

}  // namespace

bool IsUpdateMode(const std::vector<std::string>& Arguments) {
  for (const std::string& a : Arguments)
    if (a == "-update") return true;
  return false;
}

bool IsUpdateAvailable(const std::string& ProgramFolder, const std::string& CurrentFolder, TUpdateHttpOptions Options) {
  try {
    const std::string local = Slash(CurrentFolder) + std::string(PackageNumberFileName);
    const std::string packageFile =
        fs::exists(local) ? local : Slash(ProgramFolder) + std::string(PackageNumberFileName);
    const int installed = ReadPackageNumber(packageFile);
    const TUpdateServerSettings server = ReadUpdateServerSettings(ProgramFolder);
    // A CA file named in the server settings wins over the caller's; otherwise the one in Options
    // stays.
    if (!server.CAFile.empty()) Options.CAFile = server.CAFile;
    // Strictly newer only: installed 12 against published 12 gives false, against 13 true.
    return installed < FetchPublishedPackageNumber(server, Options);
  } catch (const std::exception&) {
    return false;
  }
}

TUpdatePromptResult PromptForUpdate(IDialogs& Dialogs, ILauncher& Launcher, const std::string& ProgramFolder,
                                    const std::string& CurrentFolder, TUpdateHttpOptions Options) {
  if (!IsUpdateAvailable(ProgramFolder, CurrentFolder, std::move(Options))) return TUpdatePromptResult::NoUpdate;
  try {
    if (!Dialogs.Ask(std::string(kUpdateQuestion))) return TUpdatePromptResult::Declined;
    const std::string updater = Slash(ProgramFolder) + std::string(kUpdaterProgram);
    // A missing updater falls through to the plain error at the end, as does an exception from the
    // dialog or the launch.
    if (fs::exists(updater)) {
      // The updater replaces the installation and restarts the services: it needs
      // administrator rights, asked for the way svcsetup gets them.
      const TElevatedResult started = Launcher.StartElevated(updater, {});
      if (started.Status == TElevationStatus::Ran) return TUpdatePromptResult::UpdaterStarted;
      Dialogs.Error(std::string(kUpdateFailed) + (started.Reason.empty() ? "" : "\r\n" + started.Reason));
      return TUpdatePromptResult::Failed;
    }
  } catch (const std::exception&) {
  }
  Dialogs.Error(std::string(kUpdateFailed));
  return TUpdatePromptResult::Failed;
}

TMainPresenter::TMainPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs) : G(Globals), FDialogs(Dialogs) {}

std::string TMainPresenter::Caption() const { return std::string(kMainCaption) + " - " + G.CurrentUserName(); }

void TMainPresenter::FormCreate(const std::string& UserName) {
  ShowInitial = true;
  G.IsBusy = false;
  G.NoUiEffect = false;
  std::error_code ec;
  ForceDataFolders(DataFolderOf(G.DataRoot));
  // The console's logs are its account's own, in its own folder (G.LogFolder names it).
  if (const std::optional<TUserAccount> self = CurrentUserAccount()) {
    ForceOwnLogFolder(UsersFolderOf(DataFolderOf(G.DataRoot)), *self);
    PurgeOldDailyLogs(G.LogFolder, std::chrono::system_clock::now());
  }
  G.SetUser(UserName);
  // With ec, a failed read gives an empty path instead of an exception, so the start goes on.
  LogUi(G, fs::read_symlink("/proc/self/exe", ec).string() + " is starting!");
  if (G.IniRead(SectionCompatibility, KeyNoUiEffect, "") == "1") G.NoUiEffect = true;
  if (G.IniRead(SectionCompatibility, KeyOldVersionWinExplorer, "") == "1") G.OldFolderPicker = true;
  G.LoadSettings();
  // A restore folder that is gone is said so on the restore screens; the setting stays what
  // the user chose (a drive unplugged for now is no reason to forget it).
  FRestoreFolderMissing = !fs::is_directory(G.ConnectSettings.PathRestore, ec);
  G.PrepareClients();
  LogUi(G, " -> Exécution du programme Ulvo Interface par : " + G.CurrentUserName());

  G.ConnectionOk = false;
  // Taken before the connection test, so that a size changed by it shows up in the comparison
  // below.
  const int64_t sizeBefore = G.ConnectSettings.TailleMaxi;
  // Without a login no test runs and ConnectionOk stays false, so the start ends at the log line
  // for incorrect settings.
  if (!G.ConnectSettings.Login.empty()) {
    std::string message;  // not shown at start-up
    G.ConnectionOk = G.RunConnectionTest(message);
  }
  if (!G.ConnectionOk) {
    LogUi(G, " -> Les parametres de connexion lus NE sont PAS corrects.");
    return;
  }
  if (G.ConnectSettings.TailleMaxi != sizeBefore) {
    FDialogs.Inform(Fill(kTailleSupportNotice, FormatSize(G.ConnectSettings.TailleMaxi)));
    try {
      G.IniWrite(SectionVolume, KeyTailleMax, std::to_string(G.ConnectSettings.TailleMaxi));
    } catch (const std::exception&) {
      // Written again at the next start.
    }
  }
  LogUi(G, " -> Les parametres de connexion lus sont corrects.");
}

void TMainPresenter::SmallestSizeFor(const TWindowBounds& Window, const IDisplays& Displays,
                                     const TFrameMargins& Frame) {
  // Restarts from the full 1024 x 768 at each call, so limits lowered for a small display do not
  // carry over to a larger one.
  FMinWidth = kMinWindowWidth;
  FMinHeight = kMinWindowHeight;
  FitSmallestSize(FMinWidth, FMinHeight, Frame, WorkAreaOf(Displays, Window));
}

TFirstShow TMainPresenter::FormShow(TWindowBounds& Window, const IDisplays& Displays, const TFrameMargins& Frame) {
  TFirstShow show;
  if (!ShowInitial) return show;
  // The place is loaded first because the work area used next is looked up from these bounds.
  LoadWindowPosition(G.SettingsFileName(), kMainFormName, Window, Displays);
  // A default Frame means the margins are not known yet; FrameKnown does this fit later.
  if (Frame != TFrameMargins{}) FitFramedWindowInside(Window, Frame, WorkAreaOf(Displays, Window));
  SmallestSizeFor(Window, Displays, Frame);
  if (Trimmed(G.ConnectSettings.AdresseIP).empty() || Trimmed(G.ConnectSettings.Login).empty()) {
    show.OpenSettings = true;
    show.PresetPort = kDefaultPort;
    ShowScreen(TConsoleScreen::Parametrage);
  } else {
    ShowScreen(TConsoleScreen::Gestion);
  }
  // Cleared last, so a FormResize reached through OnScreenChanged during the first show still
  // leaves the size alone.
  ShowInitial = false;
  return show;
}

bool TMainPresenter::FrameKnown(TWindowBounds& Window, const IDisplays& Displays, const TFrameMargins& Frame) {
  const TWindowBounds before = Window;
  const TRect area = WorkAreaOf(Displays, Window);
  FitFramedWindowInside(Window, Frame, area);
  SmallestSizeFor(Window, Displays, Frame);
  return Window != before;
}

void TMainPresenter::FormResize(int& Width, int& Height) const {
  if (ShowInitial) return;
  if (Width < FMinWidth) Width = FMinWidth;
  if (Height < FMinHeight) Height = FMinHeight;
}

bool TMainPresenter::FormCloseQuery(const TWindowBounds& Window) {
  // A restore runs on while the window handles its events: on the user's yes it is asked to
  // stop, and the window closes once it is over (the restore's own end is still told).
  if (G.RestoreRunning && !FCloseAfterRun && FDialogs.Ask(std::string(kConfirmCloseDuringRestore))) {
    // Remembered so that further close attempts do not ask again, and so that CloseDue can let the
    // close go on after the restore.
    FCloseAfterRun = true;
    G.RestoreStopRequested = true;
  }
  // A yes above does not close at once: while IsBusy holds, the answer is still false and the
  // bounds are not saved.
  if (G.IsBusy) return false;
  try {
    TOpenUserRights rights(G);
    SaveWindowPosition(G.SettingsFileName(), kMainFormName, Window);
  } catch (const std::exception&) {
    // The place is lost, the window closes all the same.
  }
  return true;
}

void TMainPresenter::ShowScreen(TConsoleScreen Screen) {
  // Set before the callback, so a handler that reads Screen() gets the new one.
  FScreen = Screen;
  if (OnScreenChanged) OnScreenChanged(Screen);
}

void TMainPresenter::ButtonPrevious() { ShowScreen(TConsoleScreen::Gestion); }
