/*
 * Drives one update of an installation from start-up to the restarted services. FormCreate finds
 * the folder and the server and sets the paths and the HTTP client that the later steps read, so
 * it has to run first; it ends in UpdateUpdater, which enables the start button only when the
 * program's own digest equals the published one. btnStartClick then empties the work folder, stops
 * the services, downloads the package, has it extracted and installed, and starts the services
 * again. What the window shows is kept in FState, which Changed passes to the view.
 */
#include "MainUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "IniFile.h"
#include "MD5.h"
#include "UpdatePackage.h"
#include "WinError.h"

namespace fs = std::filesystem;

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for accented letters.
std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::tolower(c); });
  return Text;
}

// A text of blanks only gives "" through the early return; substr would throw on npos. For "
// ab\n", first is 1 and the last kept position is 2, so 2 characters are copied.
std::string Trim(const std::string& Text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = Text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return Text.substr(first, Text.find_last_not_of(blanks) - first + 1);
}

// An empty path becomes "/", so FormCreate tests its values before it calls this.
std::string WithSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

// Keeps the final slash, so a name can be appended directly: "a/b" gives "a/", and a bare "b"
// gives "./".
std::string FolderOf(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? std::string("./") : Path.substr(0, slash + 1);
}

std::string NameOf(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Replaces the first "%s" only, and as plain text: a "%" inside Value is not interpreted.
std::string ReplaceParam(const char* Pattern, const std::string& Value) {
  std::string text(Pattern);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, Value);
  return text;
}

}  // namespace

// Anything but 32 hexadecimal digits, such as an error page, gives "", which UpdateUpdater treats
// as a failed check and not as a different version.
std::string ParseDigestText(std::string_view Body) {
  const std::string text = Trim(std::string(Body));
  const bool digest =
      text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
  return digest ? Lower(text) : std::string();
}

TMainUpdater::TMainUpdater(IUpdaterSystem& System, IUpdaterUi& Ui, TUpdaterOptions Options)
    : FSystem(System), FUi(Ui), FOptions(std::move(Options)) {}

void TMainUpdater::Changed() { FUi.StateChanged(FState); }

void TMainUpdater::SetInfos(const std::string& Text) {
  FState.Infos = Text;
  Changed();
}

// The cap matters after a download, which leaves ProgressMax at the byte total: once the bar is
// full, further steps keep it full.
void TMainUpdater::StepBar() {
  FState.ProgressValue = std::min(FState.ProgressValue + 1, FState.ProgressMax);
  Changed();
}

std::string TMainUpdater::getPackageName() const { return FOptions.Is64Bits ? "package64.zip" : "package32.zip"; }

// Reads the program file again at each call and lets exceptions from AddFile through;
// UpdateUpdater catches them.
std::string TMainUpdater::getMd5OfServerUpdater() const {
  TMD5 md5;
  md5.AddFile(FOptions.ProgramFile);
  return md5.DigestStr();
}

TStartOutcome TMainUpdater::FormCreate() {
  FPathDirApp = FSystem.ServiceProgramFolder(kBackupServiceName);
  // Tested before WithSlash, which would turn an empty folder into "/" and make the root the
  // installation folder.
  if (FPathDirApp.empty()) {
    FUi.ShowMessage("Erreur de mise à jour veuillez contacter votre support.");
    return TStartOutcome::Exit;
  }
  FPathDirApp = WithSlash(FPathDirApp);
  if (!FSystem.IsAdministrator()) {
    FUi.ShowMessage("Erreur de mise à jour veuillez relancer le programme en tant qu'administrateur.");
    return TStartOutcome::Exit;
  }

  // The update server has no built-in address: the installation names it.
  const std::string iniName = FPathDirApp + kUpdaterIniName;
  TIniFile ini(iniName);
  // An address given in the options wins; the settings file counts only when that option is empty.
  // The CA file below follows the same rule but may stay empty.
  FServerAddress = !FOptions.ServerAddress.empty() ? FOptions.ServerAddress
                                                  : ini.ReadString(UpdateSettingsSection, UpdateSettingsAddressKey, "");
  std::string caFile =
      !FOptions.CAFile.empty() ? FOptions.CAFile : ini.ReadString(UpdateSettingsSection, UpdateSettingsCAKey, "");
  if (!IsUpdateServerAddress(FServerAddress)) {
    FUi.ShowMessage("Erreur de mise à jour : l'adresse https du serveur de mise à jour manque dans " + iniName +
                    " ([Serveur] Adresse). Contactez votre support.");
    return TStartOutcome::Exit;
  }
  // ServerUrl merely appends a name, so the address must end with a slash.
  FServerAddress = WithSlash(FServerAddress);
  TUpdateHttpOptions http;
  http.CAFile = caFile;
  FHttp = std::make_unique<TUpdateHttpClient>(http);

  // The work folder lies inside the installation folder, so extracted files can later be moved
  // into place by rename. prepareContext relies on the single slash at the end.
  FPathDirUpdate = FPathDirApp + kWorkFolderName + "/";
  FCheminEtNomPackage = FPathDirUpdate + getPackageName();
  FChemin_Distant = ServerUrl(getPackageName());
  FState.ProgressMax = 20;
  Changed();
  return UpdateUpdater();
}

// Ready means the digests match, Restart that the program file was replaced, Failed that an error
// was shown. The start button stays disabled for the last two.
TStartOutcome TMainUpdater::UpdateUpdater() {
  std::string local;
  try {
    local = getMd5OfServerUpdater();
  } catch (const std::exception&) {
    // An unreadable own file differs from any published one: it is replaced below.
  }
  std::string remote;
  try {
    remote = ParseDigestText(FHttp->GetText(ServerUrl("updaterMd5.php"), 1024));
  } catch (const std::exception& e) {
    FState.Title = "Echec de la mise à jour";
    Changed();
    FUi.ShowError(std::string("Impossible de vérifier la version de l'updater. Contactez la maintenance.\n") + e.what(),
                  TErrorButtons::Ok);
    return TStartOutcome::Failed;
  }
  // Must come before the comparison: if the own file could not be read, local is empty too, and
  // two empty digests would pass as equal.
  if (remote.empty()) {
    FState.Title = "Echec de la mise à jour";
    Changed();
    FUi.ShowError("Empreinte de l'updater invalide sur le serveur. Contactez la maintenance.", TErrorButtons::Ok);
    return TStartOutcome::Failed;
  }
  if (Lower(local) == Lower(remote)) {
    FState.StartEnabled = true;
    Changed();
    return TStartOutcome::Ready;
  }

  // A new updater: downloaded beside the running one, checked, then renamed over it in one
  // step, so that a failed or wrong download leaves the old updater in place.
  FState.Title = "Mise à jour de l'updater, téléchargement en cours";
  FState.ProgressVisible = true;
  Changed();
  // The temporary file sits in the same folder because rename cannot cross file systems.
  // "/opt/x/updater" gives "/opt/x/.updater.XXXXXX", whose six X mkstemp replaces in place.
  std::string temp = FolderOf(FOptions.ProgramFile) + "." + NameOf(FOptions.ProgramFile) + ".XXXXXX";
  // Captures temp by reference, so it removes the file under the name mkstemp finally chose.
  auto fail = [&](const std::string& Why) {
    ::unlink(temp.c_str());
    FState.Title = "Echec de la mise à jour";
    FState.ProgressVisible = false;
    Changed();
    FUi.ShowError("La mise à jour de l'updater a échoué. Contactez la maintenance.\n" + Why, TErrorButtons::Ok);
    return TStartOutcome::Failed;
  };
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    // errno is read before anything else can change it. The name is then cleared so that the
    // unlink in fail has no file to act on.
    const std::string why = ErrnoMessage(errno);
    temp.clear();
    return fail(why);
  }
  ::close(fd);
  try {
    downloadFile(temp, ServerUrl(NameOf(FOptions.ProgramFile)));
    TMD5 md5;
    md5.AddFile(temp);
    if (Lower(md5.DigestStr()) != Lower(remote)) return fail("L'empreinte du fichier téléchargé ne correspond pas.");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  struct stat st;
  // mkstemp creates its file with mode 0600, so the rename alone would lose the execute bits. The
  // old file's permissions are carried over, 0750 staying 0750; 0755 serves when they cannot be
  // read.
  const mode_t mode = ::stat(FOptions.ProgramFile.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (::chmod(temp.c_str(), mode) != 0 || ::rename(temp.c_str(), FOptions.ProgramFile.c_str()) != 0)
    return fail(ErrnoMessage(errno));
  // The running process still executes the old file, so the caller has to start the new one.
  return TStartOutcome::Restart;
}

bool TMainUpdater::btnStartClick() {
  // Pause and ProcessMessages keep the window alive during the update, so a second click can
  // arrive here while the first is still being handled.
  if (FUpdating || !FState.StartEnabled) return false;
  FUpdating = true;
  FState.Title = "Mise à jour en cours";
  FState.StartEnabled = false;
  FState.CloseEnabled = false;
  FState.InfosVisible = true;
  FState.ProgressVisible = true;
  Changed();
  // Ends the run and allows closing again. StartEnabled stays false, so another attempt needs a
  // new pass through FormCreate.
  auto stop = [&](bool Result) {
    FUpdating = false;
    FState.CloseEnabled = true;
    Changed();
    return Result;
  };

  // Neither early return restarts the services here: prepareContext has not touched them, and
  // stopServices restarts them itself when it fails.
  if (!prepareContext()) return stop(false);
  if (!stopServices()) return stop(false);
  // From here on the services are stopped, so a failed extraction or an exception has to go
  // through restartServices before leaving.
  try {
    SetInfos("Téléchargement du package.");
    downloadFile(FCheminEtNomPackage, FChemin_Distant);
    FUi.Pause(1000);
    StepBar();
    if (!extractPackage()) {
      // The installation was put back as it was: the services run the old files again.
      restartServices();
      return stop(false);
    }
    if (!restartServices()) return stop(false);
    FUi.Pause(1000);
    FState.Title = "Mise à jour terminée";
    FState.ProgressValue = FState.ProgressMax;
    Changed();
    // Called before the question, so that the close button already works while the dialog is open.
    stop(true);
    if (FUi.AskYesNo("L'installation est terminée. Voulez-vous relancer Ulvo ?"))
      FSystem.LaunchAsInvokingUser(FPathDirApp + kConsoleProgram);
    FUi.CloseWindow();
    return true;
  } catch (const std::exception& e) {
    FState.Title = "Echec de la mise à jour";
    Changed();
    FUi.ShowError(e.what(), TErrorButtons::Abort);
    // Comes before stop, which allows closing: the window should not go away while the services
    // are still down.
    restartServices();
    stop(false);
    FUi.CloseWindow();
    return false;
  }
}

void TMainUpdater::btnCloseClick() {
  // Closing in the middle of an update would leave the services stopped.
  if (FUpdating) return;
  FUi.CloseWindow();
}

// On success the work folder exists and is empty, and the console program was either not running
// or has been ended. No service has been touched yet.
bool TMainUpdater::prepareContext() {
  SetInfos(" Préparation du contexte de travail.");
  FUi.Pause(1000);
  StepBar();
  // The final slash is dropped because lstat would follow a symbolic link named with one, and the
  // link would then pass the folder test below.
  const std::string folder = FPathDirUpdate.substr(0, FPathDirUpdate.size() - 1);
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0) {
    try {
      // Thrown only to reach the handler below, which shows one message for both failures.
      if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a folder");
      deleteFolderFiles(FPathDirUpdate);
    } catch (const std::exception&) {
      FUi.ShowError(
          "Erreur, impossible de supprimer les fichiers du dossier temporaire. Contactez la maintenance. " + FPathDirUpdate,
          TErrorButtons::Ok);
      return false;
    }
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories leaves the mode to the umask; chmod narrows it to the owner alone.
    if (ec || ::chmod(folder.c_str(), 0700) != 0) {
      FUi.ShowError("Erreur, impossible de créer le dossier. Contactez la maintenance." + FPathDirUpdate,
                    TErrorButtons::Ok);
      return false;
    }
  }

  if (FSystem.CountProcesses(kConsoleProgram) > 0) {
    // Answering No ends the update without an error box, since the refusal is the user's own
    // choice.
    if (!FUi.AskYesNo("Ulvo est en cours d'éxécution sur cette session ou celle d'un autre utilisateur, voulez vous "
                      "forcer la fermeture d'ulvo ?"))
      return false;
    if (!FSystem.EndProcesses(kConsoleProgram, FOptions.ConsoleTimeoutMs)) {
      FUi.ShowError("Erreur, impossible de fermer Ulvo. Contactez la maintenance.", TErrorButtons::Ok);
      return false;
    }
  }
  return true;
}

// Empties the folder but keeps it. A failed removal throws, which prepareContext turns into its
// error message.
void TMainUpdater::deleteFolderFiles(const std::string& Folder) {
  // remove_all never follows a symbolic link: a link in the work folder goes, not its target.
  for (const fs::directory_entry& entry : fs::directory_iterator(Folder)) fs::remove_all(entry.path());
}

// Stops the backup service first and the helper second; restartServices goes the other way round.
// If the second stop fails, the first service is started again too.
bool TMainUpdater::stopServices() {
  const struct {
    const char* Service;
    const char* Infos;
    const char* Shown;
  } steps[] = {{kBackupServiceName, " Arrêt du service SvcULVO. ", "svcUlvo"},
               {kHelperServiceName, " Arrêt du service nvVss. ", "nvVss"}};
  for (const auto& step : steps) {
    SetInfos(step.Infos);
    FUi.ProcessMessages();
    std::string error;
    if (!FSystem.StopServiceAndWait(step.Service, FOptions.ServiceTimeoutMs, error)) {
      SetInfos(error);
      FUi.ShowError(ReplaceParam("Erreur, impossible d'arrêter le service : %s . Contactez la maintenance.", step.Shown),
                    TErrorButtons::Ok);
      // Whatever was stopped runs again: nothing has been replaced yet.
      restartServices();
      return false;
    }
    StepBar();
  }
  return true;
}

// Blocks until the transfer ends, redrawing the window from the two callbacks; exceptions go to
// the caller. With a total of 5000 the bar runs from 0 to 5000; without a known total the former
// maximum stays and the value is capped at it.
void TMainUpdater::downloadFile(const std::string& Path, const std::string& Address) {
  FHttp->Download(
      Address, Path,
      [&](int64_t Total) {
        FState.ProgressVisible = true;
        if (Total > 0) FState.ProgressMax = Total;
        FState.ProgressValue = 0;
        Changed();
        FUi.ProcessMessages();
      },
      [&](int64_t Received) {
        FState.ProgressValue = std::min(Received, FState.ProgressMax);
        Changed();
        FUi.ProcessMessages();
      });
}

bool TMainUpdater::extractPackage() {
  SetInfos(" Début d'extraction des fichiers.");
  StepBar();
  FUi.ProcessMessages();
  try {
    // Staging and backup are both subfolders of the work folder. Its name is passed as reserved,
    // so that a package entry cannot land among these files.
    TUpdatePackage package;
    package.Extract(FCheminEtNomPackage, FPathDirUpdate + "extraction", kWorkFolderName, [&](const std::string& Name) {
      SetInfos(FUi.TimeText() + ReplaceParam(" Extraction du fichier %s .", Name));
      FUi.Pause(1000);
      StepBar();
      FUi.ProcessMessages();
    });
    package.Install(FPathDirApp, FPathDirUpdate + "sauvegarde", BeforeInstallFile);
    SetInfos(" Fin d'extraction des fichiers.");
    return true;
  } catch (const std::exception& e) {
    // The package refused or not installed is of no more use: it would only hold the disk
    // until the next update (the package's own work folders are gone already).
    ::unlink(FCheminEtNomPackage.c_str());
    // The two characters "\" and "n" belong to the message: it is shown as they are.
    FUi.ShowError(std::string("Erreur lors de l'extraction des fichiers. Contactez la maintenance.\\n") + e.what(),
                  TErrorButtons::Ok);
    return false;
  }
}

// Returns true only if both starts succeeded and both services are still running afterwards.
bool TMainUpdater::restartServices() {
  const struct {
    const char* Service;
    const char* Infos;
    const char* Shown;
  } steps[] = {{kHelperServiceName, " Redémarrage du service nvVss. ", "nvVss"},
               {kBackupServiceName, " Redémarrage du service SvcULVO ", "svcUlvo"}};
  // Both are started whatever happens to the first; the first failure is the one reported.
  std::string failed, detail;
  for (const auto& step : steps) {
    SetInfos(step.Infos);
    FUi.ProcessMessages();
    std::string error;
    // The start comes first in the condition: with failed.empty() in front, a first failure would
    // skip starting the second service.
    if (!FSystem.StartServiceAndWait(step.Service, FOptions.ServiceTimeoutMs, error) && failed.empty()) {
      failed = step.Shown;
      detail = error;
    }
    StepBar();
  }
  // Catches a service that reported a good start and ended since. It sets no detail, so the
  // information line then keeps its last text.
  for (const auto& step : steps)
    if (failed.empty() && !FSystem.IsServiceRunning(step.Service)) failed = step.Shown;
  if (failed.empty()) return true;
  if (!detail.empty()) SetInfos(detail);
  FUi.ShowError(ReplaceParam("Erreur, impossible de redémarrer le service : %s .Contactez la maintenance.", failed),
                TErrorButtons::Ok);
  return false;
}
