// The connection settings screen's rules without a toolkit: the boxes filled from the open
// user's settings, the test of what the boxes hold (with one retry on port "4040"), the
// certificate copied into the per-user folder and the settings saved only after a test that
// passed, the users list that switches the console to another per-user folder, and the backup
// service's log-on account shown and changed through svcsetup.
//
// What the boxes hold stays in the screen until a test passes: nothing untested reaches the
// console's settings, so no other screen can save it either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "U_Globale.h"

class TServiceManager;

inline constexpr std::string_view kTestStartLogLine = "Début test de connexion, début du thread sécurisé";
inline constexpr std::string_view kSettingsValid =
    "Vos paramètres de connexion sont valides.\r\nVolume maximum autorisé : %s\r\nVous pouvez enregistrer vos "
    "données dès maintenant.";
inline constexpr std::string_view kConnectionError = "Erreur de connexion : \r\n%s .";
inline constexpr std::string_view kRetryPort = "4040";
inline constexpr std::string_view kServiceWarning =
    "Attention un mot de passe utilisateur est obligatoire pour la configuration d'un service.";
inline constexpr std::string_view kServicePasswordFiller = "00000000";
inline constexpr std::string_view kServiceTooLong = "Compte ou mot de passe refusé : il dépasse 255 caractères.";
inline constexpr std::string_view kServiceLineBreak = "Mot de passe refusé : il contient un saut de ligne.";
inline constexpr std::string_view kSvcSetupMissing =
    "Le compte du service ne peut pas être changé : le programme svcsetup est introuvable. Il doit se trouver à "
    "côté de la console ou du service de sauvegarde, appartenir à root et n'être modifiable que par root.";
inline constexpr std::string_view kBackupService = "SvcULVO";
inline constexpr std::string_view kSvcSetupProgram = "svcsetup";
inline constexpr std::string_view kCertificateDialogTitle = "Selection de fichier de certification NVC";
inline constexpr std::string_view kCertificateDialogFilter = "Fichiers de certificat Ulvo (*.nvc)";
inline constexpr size_t kMaxServiceTextLength = 255;

struct TParametrageState {
  std::string EHost, EditPort, Elogin, EPassword, ECertificat, EPassCert, EKeyCom, EdKey;
  bool OptionsAvance = false;  // the advanced part shown
  bool CheckBoxProxy = false;
  bool GroupBoxProxyEnabled = false;
  std::string Pserver, PPort, PUser, PPassword;
  bool chkVss = true;
  // The backup service's account.
  std::string EditUserSVC;
  std::string EditPasswordSVC;
  bool PasswordPlaceholder = false;  // the box shows the filler, not a password
  std::vector<std::string> LocalAccounts;  // EditUserSVC's drop-down list
  bool SetupRunning = false;  // svcsetup runs: no other until it ends (ButtonValidSVC off)
  // cbbUsers: the user folders, and the one open (-1: none of them).
  std::vector<std::string> Users;
  int UserIndex = -1;
};

// The boxes of the connection part, each a text the user edits.
enum class TParamBox { EHost, EditPort, Elogin, EPassword, ECertificat, EPassCert, EKeyCom, EdKey, Pserver, PPort, PUser, PPassword };

// Who asked for the test: the test button reports in boxes; the back button and the in-console
// backup (None) test silently and always go back.
enum class TTestSender { ButtonTests, ButtonPrior, None };

// The user names of the local accounts people log in with (no system accounts).
std::vector<std::string> LocalUserAccounts();
// Where svcsetup may be run from, first match wins: beside the console's program, then in the
// installation folder (empty: none). Only a regular file owned by root, writable by nobody else
// and executable is taken; never one in the working folder. Empty when none qualifies.
std::string FindSvcSetup(const std::string& ProgramFolder, const std::string& InstallFolder);
// Whether a program file may be run with administrator rights: a regular file (not a link),
// owned by root, writable neither by its group nor by others, executable.
bool IsTrustedProgramFile(const std::string& Path);

class TParametragePresenter {
 public:
  TParametragePresenter(TConsoleGlobals& Globals, IDialogs& Dialogs);
  // A svcsetup still running is left to end by itself; its end is no longer handled.
  ~TParametragePresenter();
  TParametragePresenter(const TParametragePresenter&) = delete;
  TParametragePresenter& operator=(const TParametragePresenter&) = delete;

  const TParametrageState& State() const { return FState; }
  std::function<void(const TParametrageState&)> OnChanged;
  std::function<void()> OnBack;          // TFormMain.ButtonPrevious
  std::function<void()> OnMenuChanged;   // TFormGestion.MajButtonMenu
  std::function<void()> OnWarning;       // LabelWarning made opaque, then faded
  std::function<void()> OnUserChanged;   // the users list switched the console (or tried to)
  // The certificate file dialog: true with the chosen file's full path on confirmation.
  std::function<bool(const std::string& Title, const std::string& Filter, const std::string& InitialFile,
                     std::string& Chosen)>
      PickFile;

  // Seams: the service manager (none: the machine's), the launcher of svcsetup (none: the
  // system's), the main thread's queue that svcsetup's end is handed to (none: the click waits
  // for svcsetup on the calling thread), the local accounts, the service's name and where
  // svcsetup lies.
  TServiceManager* Manager = nullptr;
  ILauncher* Launcher = nullptr;
  IDispatcher* Dispatcher = nullptr;
  std::function<std::vector<std::string>()> ListAccounts = LocalUserAccounts;
  std::string ServiceName{kBackupService};
  std::string ProgramFolder;  // empty: the console's own
  std::string InstallFolder;  // empty: the folder of the backup service's program

  void FormCreate() { InitParams(); }
  void InitParams();
  void InitSvcParams();
  void initCbbUsers();
  void onChangedCbbUser(int Index);
  // The users list and the local accounts read again (a user folder or an account made since),
  // the rest of the screen as it is: each time the screen or one of the lists is opened.
  void RefreshLists();

  // A box changed by the user: the values are untested again.
  void BoxEdited(TParamBox Box, const std::string& Text);
  // The host box left: a host and a port typed together are split.
  void EHostValidate();
  // The port preset of a first start.
  void PresetPort(const std::string& Port);
  void CheckBoxProxyChange(bool Checked);
  void chkVssClick(bool Checked);
  void OptionsAvanceChange(bool Checked);
  void ButtonDialogueCertifClick();

  void ButtonTestsClick(TTestSender Sender);
  void ButtonPriorClick();

  void ServiceUserEdited(const std::string& Text);
  void ServicePasswordEdited(const std::string& Text);
  void EditPasswordSVCEnter();
  // svcsetup with administrator rights, one at a time; the window is not held meanwhile (its
  // end comes through Dispatcher). Why it could not run is said in an error box.
  void ButtonValidSVCClick();
  // svcsetup's exit status of the last change (-1: not run or not started).
  int LastSetupExitCode() const { return FLastSetupExitCode; }

 private:
  void Changed();
  void Untested();
  _CONNECT_SVR SettingsFromBoxes() const;
  void CopyCertificate(_CONNECT_SVR& Settings);
  std::string* Box(TParamBox Which);
  void SetupEnded(const TElevatedResult& Result);

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  TParametrageState FState;
  int FLastSetupExitCode = -1;
  // Shared with the thread that waits for svcsetup: cleared when the presenter goes.
  struct TLife {
    std::mutex Lock;
    bool Alive = true;
  };
  std::shared_ptr<TLife> FLife = std::make_shared<TLife>();
};
