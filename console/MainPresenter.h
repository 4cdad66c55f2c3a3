// The console's start-up and its main window's rules without a toolkit: opening the user's
// folder and settings, the connection test, the first show, the window's smallest size, the
// refused close while busy, the one screen shown at a time; and the "-update" mode that only
// offers a newer package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "GestionPresenter.h"
#include "U_Globale.h"
#include "UpdateHttp.h"
#include "WindowPosition.h"

inline constexpr std::string_view kMainCaption = "Outil de sauvegarde Ulvo";
inline constexpr std::string_view kTailleSupportNotice = "La taille du support est maintenant de : %s";
inline constexpr std::string_view kUpdateQuestion =
    "Une nouvelle version du programme Ulvo est disponible. Souhaitez-vous l'installer maintenant ?";
inline constexpr std::string_view kUpdateFailed =
    "Impossible d'exécuter le logiciel de mise à jour. Contactez votre revendeur.";
inline constexpr std::string_view kUpdaterProgram = "ulvoUpdater";
inline constexpr std::string_view kDefaultPort = "4040";
inline constexpr int kMinWindowWidth = 1024;
inline constexpr int kMinWindowHeight = 768;
inline constexpr std::string_view kMainFormName = "FormMain";
inline constexpr std::string_view kConfirmCloseDuringRestore =
    "Une restauration est en cours.\nVoulez-vous l'arrêter et quitter le logiciel ?\n"
    "Il se fermera dès que la restauration sera arrêtée.";

// True when "-update" is one of the arguments, the program's own path included.
bool IsUpdateMode(const std::vector<std::string>& Arguments);

// Whether the update server publishes a package newer than the installed one. The installed
// number comes from "PackageNumero.ini" in CurrentFolder when it is there, else in
// ProgramFolder. Any failure gives false.
bool IsUpdateAvailable(const std::string& ProgramFolder, const std::string& CurrentFolder,
                       TUpdateHttpOptions Options = {});

enum class TUpdatePromptResult { NoUpdate, Declined, UpdaterStarted, Failed };

// The "-update" mode: asks whether to install a newer package and starts the updater from the
// program folder with administrator rights, which it needs (the program ends after this,
// whatever the answer). A failure, a refused elevation included, is said with its reason.
TUpdatePromptResult PromptForUpdate(IDialogs& Dialogs, ILauncher& Launcher, const std::string& ProgramFolder,
                                    const std::string& CurrentFolder, TUpdateHttpOptions Options = {});

// What the first show of the main window has to do.
struct TFirstShow {
  bool OpenSettings = false;  // no server or login yet: the settings screen, host field focused
  std::string PresetPort;     // the port field's preset then
};

class TMainPresenter {
 public:
  TMainPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs);

  // The start-up of the window (before it is shown) for the account UserName: data and log
  // folders, the user's folder and settings, the clients, the connection test when a login is
  // set and the new support size. Raises when the user's folder cannot be opened.
  void FormCreate(const std::string& UserName);

  std::string Caption() const;
  // Set when the restore folder the settings name does not exist (the setting is kept).
  bool RestoreFolderMissing() const { return FRestoreFolderMissing; }

  // The first show: place and size from the settings file, fitted with Frame (what the desktop
  // draws around the window, as far as it is known yet) inside the display's work area, and
  // whether the settings screen opens first. Later calls return an empty TFirstShow and leave
  // Window alone.
  TFirstShow FormShow(TWindowBounds& Window, const IDisplays& Displays, const TFrameMargins& Frame = {});
  // The desktop's frame became known after the first show: the window, frame and title bar
  // included, is fitted inside its display's work area again and the smallest size follows.
  // True when Window changed.
  bool FrameKnown(TWindowBounds& Window, const IDisplays& Displays, const TFrameMargins& Frame);
  // The smallest size: 1024 x 768, less on a work area that cannot hold it with the frame.
  int MinimumWidth() const { return FMinWidth; }
  int MinimumHeight() const { return FMinHeight; }
  // A size below the smallest is raised to it (only once the window has been shown).
  void FormResize(int& Width, int& Height) const;
  // False while a backup or restore runs in the console (during a restore, the user is asked
  // whether to stop it and quit: CloseAfterRun then holds); else saves the window's place.
  bool FormCloseQuery(const TWindowBounds& Window);
  // A close was asked for during a restore and waits for its end.
  bool CloseAfterRun() const { return FCloseAfterRun; }
  // That close may go on: the restore is over.
  bool CloseDue() const { return FCloseAfterRun && !G.IsBusy && !G.RestoreRunning; }

  // The one screen shown.
  TConsoleScreen Screen() const { return FScreen; }
  void ShowScreen(TConsoleScreen Screen);
  // Back to the main menu.
  void ButtonPrevious();
  std::function<void(TConsoleScreen)> OnScreenChanged;

 private:
  TConsoleGlobals& G;
  IDialogs& FDialogs;
  void SmallestSizeFor(const TWindowBounds& Window, const IDisplays& Displays, const TFrameMargins& Frame);

  bool ShowInitial = true;
  bool FRestoreFolderMissing = false;
  bool FCloseAfterRun = false;
  int FMinWidth = kMinWindowWidth;
  int FMinHeight = kMinWindowHeight;
  TConsoleScreen FScreen = TConsoleScreen::Gestion;
};
