// The file restore screen's rules without a toolkit: the catalogue searched by file name, the
// stored versions of the chosen file newest first, and the restore of one version into the
// restore folder on the restore worker (the window stays responsive meanwhile).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "RestoreScreens.h"
#include "U_Globale.h"

inline constexpr std::string_view kRestoreFileCaption = "Restauration de fichiers";
inline constexpr std::string_view kFileSearchPrompt = "Entrez un nom ou une partie du nom";
inline constexpr std::string_view kNoFileFound = "Aucun fichier trouvé";
inline constexpr std::string_view kSearching = "Recherche en cours ...";
inline constexpr std::string_view kFileRestoredLogLine = " -> Le fichier \" %s \" a été restauré par : %s .";
inline constexpr std::string_view kFileNotRestoredLogLine =
    " -> Le fichier \" %s \" demandé par : %s n'a pas été restauré : %s";

// A catalogue file whose name matches the search.
struct TFoundFile {
  std::string Name;     // the catalogue name (code page)
  std::string Display;  // UTF-8
};

// One stored version of the chosen file (ListBoxVersion's item and its data).
struct TFileVersionItem {
  std::string Text;              // "Le <date>    Version : n   Taille : <size>"
  std::string NomFichier;        // "NOMFICHIER": the catalogue name (code page)
  int Version = 0;               // "VERSION": index in its file's versions, from 0
  int32_t IdBackup = 0;          // "IDBACKUP"
  std::string NomBackup;         // "NOMBACKUP", UTF-8
  std::string DateFileCreation;  // "DATEFILECREATION", local time
  std::string DateFileLastAccess;
  std::string DateFile;
  std::string Taille;            // "TAILLE"
  int32_t Supprimer = -1;        // "SUPPRIMER": the file's deletion backup
};

// Whether a catalogue name (code page) matches a search text (UTF-8): the lower-case last
// path component of the name contains that of the search text.
bool FileNameMatches(std::string_view CatalogueName, std::string_view Search);
// The stored versions of every catalogue file named Name (exactly: Linux names differ by
// case), the last such file first and each one's versions newest first; dates in local time.
std::vector<TFileVersionItem> ListVersionsOf(TRestoreInitPacketResponse& Catalogue, std::string_view Name);

struct TRestoreFileState {
  std::string SearchPrompt{kFileSearchPrompt};
  std::vector<TFoundFile> FilesFound;
  int FilesFoundRevision = 0;  // grows when FilesFound is refilled
  int FileSelected = -1;
  bool LabelNoFoundVisible = false;
  bool LabelWaitVisible = false;
  std::string LabelWait{kSearching};

  std::vector<TFileVersionItem> Versions;
  int VersionsRevision = 0;
  int VersionSelected = -1;

  std::string LbNomFichier, LbSAuvegarde, LbDateCreate, LbLastAcces, LbTaille;
  bool ButtonRestoreEnabled = false;
  int Progress = 0;  // 0 to 100
  bool ButtonPriorEnabled = true;
  bool FondEnabled = true;
  std::string LbPath;
  bool Running = false;
  // The session could not be opened again after a run: LabelWait says so, and the next search
  // or choice offers to reopen it.
  bool SessionClosed = false;
};

class TRestoreFilePresenter {
 public:
  TRestoreFilePresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher,
                        IClock& Clock = SystemClock());

  const TRestoreFileState& State() const { return FState; }
  std::function<void(const TRestoreFileState&)> OnChanged;
  std::function<void()> OnBack;
  std::function<void(bool)> OnKeepAlive;
  TRestoreClientMaker MakeClient;  // a client with the user's settings unless set (tests)
  // The window's pending events: handled at most once a second during a long search, and
  // all along a restore, which runs on the worker.
  std::function<void()> OnProcessEvents;

  // Before the screen is shown. Raises when the session cannot be opened (client dropped).
  void EcranInitial();
  void SearchFiles(const std::string& Text);
  void ListFileVersions(int Index);  // a match chosen
  void ListBoxVersionItemClick(int Index);
  void BtchangePathClick();
  void ButtonRestoreClick();
  void ButtonPriorClick();

  void RestoreProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone);

  const std::string& FichierARestaurer() const { return FFichierARestaurer; }
  int32_t NumBackup() const { return FNumBackup; }

 private:
  void ResetFileInfo();
  void RunEnded(const TRestoreRunEnd& End);
  void Changed();
  // True with a catalogue to work on; with the session closed, offers to reopen it first.
  // False, the screen showing the closed session, otherwise.
  bool EnsureSession();
  void ShowSessionClosed();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  ILauncher& FLauncher;
  IClock& FClock;
  TRestoreFileState FState;
  bool FSearching = false;
  std::string FFichierARestaurer;
  std::string FDateFichier, FDateFileCreation, FDateFileLastAccess;
  int FVersion = 0;
  int32_t FNumBackup = -1;
};
