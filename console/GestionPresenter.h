// The main menu's rules without a toolkit: which tiles look usable, the hint line, the
// immediate-backup request, and the backup status line (the service's progress while it backs
// this user up, else the result and date of the last backup).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ConsoleSeams.h"
#include "U_Globale.h"

inline constexpr std::string_view kWarningConnexion = "Connexion au serveur de BackUp impossible.";
inline constexpr std::string_view kSauvegardeEnCours = "Sauvegarde en cours ";
inline constexpr std::string_view kDerniereReussie = "Dernière sauvegarde effectuée le ";
inline constexpr std::string_view kDerniereEchouee = "Dernière sauvegarde échouée le ";
inline constexpr std::string_view kConfirmSauvegarde =
    "Confirmez la sauvegarde immédiate.\n (Celle-ci se lancera en arriere plan vous pourrez fermer l'application) ";
inline constexpr std::string_view kSauvegardeDejaEnCours = "Sauvegarde déjà en cours";
inline constexpr std::string_view kServiceNotRunning =
    "Le service de sauvegarde Ulvo n'est pas démarré.\nLa sauvegarde commencera dès que le service sera démarré.";
inline constexpr std::string_view kOfferSaveInConsole =
    "Le service de sauvegarde Ulvo n'est pas démarré.\nLa sauvegarde commencera dès que le service sera démarré.\n\n"
    "Voulez-vous plutôt lancer la sauvegarde maintenant dans cette fenêtre ?";

// The status lamp's colours, as ARGB.
enum class TLampColour : unsigned { Orange = 0xFFFFA500u, Chartreuse = 0xFF7FFF00u, Red = 0xFFFF0000u };

// The screens of the main window; the main menu is the home screen.
enum class TConsoleScreen { Gestion, Dossiers, RestoreDir, RestoreFile, RestoreFull, Parametrage, Sheduler, Save };

struct TGestionState {
  bool TilesDimmed = false;      // Sauvegarde and the three restore tiles at half opacity
  bool ShadowEffect = false;     // the tiles' shadow, off with the UI effects
  bool WarningVisible = false;   // LabelWarning
  bool SauvegardeEnabled = true; // disabled while the service backs this user up
  std::string Hint;              // LabelHint

  // The status line (LayoutSave).
  bool LayoutSaveVisible = true;
  bool LampVisible = false;  // voyantSave
  TLampColour Lamp = TLampColour::Chartreuse;
  bool LabelSaveVisible = false;
  std::string LabelSave;
  bool DetailsVisible = false;  // LayoutDetailsSave
  std::string DetailSave;       // LabelDetailSave: the backup set
  std::string PercentText;      // lbPercentSave
  double Percent = 0;           // pbDetailsSavePercent, 0 to 100
};

// The date part of a daily-log stamp text ("24:7:2016:20:30:00" -> "24/7/2016 à 20h30"); empty
// for an empty stamp or one of fewer than six parts.
std::string StampDateText(std::string_view Stamp);

// The last line of a log file, or the one before it when the last is empty; empty for a
// missing or empty file. A file another process holds is retried for up to RetrySeconds.
std::string ReadLastLogLine(const std::string& Path, int RetrySeconds = 34);

// The count of "FichiersNonSauvegardes" ("2:<stamp>") when its stamp is SuccessStamp (the last
// successful backup's), else 0.
int LeftOutOfLastBackup(std::string_view Value, std::string_view SuccessStamp);
// What the status line adds for a last backup that left Count files out.
std::string LeftOutText(int Count);

// A percentage text of the service's progress ("12,5 %") as a number from 0 to 100; 0 when it
// does not read.
double ParsePercentText(std::string_view Text);

class TServiceManager;

// Whether the service Name runs (or is starting) in Manager's registry. A service that is not
// installed does not run; a status that cannot be read is taken as running (nothing to say).
bool IsServiceRunning(const TServiceManager& Manager, const std::string& Name);

class TGestionPresenter {
 public:
  TGestionPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, IClock& Clock = SystemClock());

  const TGestionState& State() const { return FState; }
  // Runs after every change of the state.
  std::function<void(const TGestionState&)> OnChanged;
  // A screen change asked by a tile or button.
  std::function<void(TConsoleScreen)> OnNavigate;
  // The immediate backup run inside the console (Ctrl held on the Sauvegarde tile); when unset,
  // Ctrl changes nothing.
  std::function<void()> OnStartSaveInConsole;
  std::function<void()> OnExit;
  // Whether the backup service runs: a request written while it does not waits for it. Unset:
  // the backup service in the machine's service manager.
  std::function<bool()> ServiceRunning;
  // The account the backup service runs as: its daily log is read for the progress line only
  // when it is that account's file.
  uid_t ServiceLogOwner = 0;

  // The tiles' look from ConnectionOk (at creation and after a connection test).
  void MajButtonMenu();
  void ControlEnter(std::string_view Hint);  // a tile, ButtonExit or ButtonParametrage
  void ControlLeave();                       // any of them, or the logo
  void LogoEnter();

  // The tiles and buttons.
  void GestionDossierClick();
  void GestionSchedulerClick();
  void ButtonParametrageClick();
  void GestionRestoreClick(TConsoleScreen Screen);  // only with a working connection
  void GestionSauvegardeClick(bool CtrlDown);
  void ButtonExitClick();

  // The 2-second poll of the service's state and progress.
  void tmrStateSaveTimer();
  // The last-backup line from the settings file.
  void UpdateSaveStatus();

 private:
  void Changed();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  IClock& FClock;
  TGestionState FState;
  bool FSettingsSeen = false;
  std::filesystem::file_time_type FSettingsAge;
};
