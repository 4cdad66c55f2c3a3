// The folder restore screen's rules without a toolkit: the day chosen on the backup-date
// calendar, the backup of that day, the tree of the folders that backup holds (filtered by a
// text), the folder chosen in it, and the restore of that folder (with or without its
// sub-folders) into the restore folder on the restore worker, with its progress and cancel.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "HighLightDays.h"
#include "RestoreSession.h"
#include "RestoreWorker.h"
#include "U_Globale.h"

inline constexpr std::string_view kRestoreDirCaption = "Restauration de dossiers";
inline constexpr std::string_view kGbDateText = "Restauration à la date du ";
inline constexpr std::string_view kGbPathRestoreText = "Emplacement de restauration";
inline constexpr std::string_view kGbListFoundText = "Recherche et restauration  par noms de dossiers";
inline constexpr std::string_view kLbFiltreText = "Filtre :";
inline constexpr std::string_view kSearchPrompt = "3 caractères minimum";
inline constexpr std::string_view kChkOnlyFolderText = "Restaurer contenu du dossier uniquement";
inline constexpr std::string_view kBtRestoreStart = "Lancer la restauration";
inline constexpr std::string_view kBtRestoreCancel = "Annuler";
inline constexpr std::string_view kNoBackupThatDay = "Pas de sauvegarde à cette date.";
inline constexpr std::string_view kServerBusy =
    "Le serveur est en cours de travail. Veuillez réessayer d'ici 5 minutes .";
inline constexpr std::string_view kNoFolderSelected = "Vous n'avez selectionné de dossier dans la liste !";
inline constexpr std::string_view kConfirmRestore = "Confirmez la restauration.";
inline constexpr std::string_view kFolderNotEmpty =
    "Des fichiers sont déjà présents dans le répertoire de restauration.\n\r Il est préférable de restaurer dans "
    "un dossier vide.\n\r Souhaitez-vous continuer ?";
inline constexpr std::string_view kRestoreDoneAsk =
    "Restauration terminée.\r\nVoulez-vous voir le répertoire de restauration ?";
inline constexpr std::string_view kNothingToRestore = "Ce dossier ne contient aucun fichier à restaurer.";
inline constexpr std::string_view kChooseRestoreFolderTitle = "Veuillez sélectionner le répertoire de restauration.";
// The "UI" log line of every file of a folder restore: its catalogue name, then who asked.
inline constexpr std::string_view kRestoreDirLogFormat = " -> La restauration du dossier \" %s \" a été demandée par : %s";

// One folder of the tree: a backed-up source's root at the top, its folders below.
struct TFolderNode {
  std::string Text;  // shown (UTF-8)
  std::string Key;   // the same part of the catalogue's names (code page)
  TFolderNode* Parent = nullptr;
  std::vector<std::unique_ptr<TFolderNode>> Children;  // in the order first met
  std::map<std::string, TFolderNode*> ByKey;
};

// One line of the day's backups.
struct TBackupTimeItem {
  std::string Text;    // the backup's name and " à HH:MM:SS"
  std::string Detail;  // "N Jours", or "N Heures" for a backup of less than a day
  int32_t Identity = -1;
  TDateTime Date = 0;
  std::string Owner;
  std::string Name;
  bool operator==(const TBackupTimeItem&) const = default;
};

struct TRestoreDirState {
  TCalendarDay CalendarDate;
  THighLightDays Highlights;
  std::vector<TBackupTimeItem> TimeItems;
  bool TimeListEnabled = false;
  bool ListFoundEnabled = false;  // GbListFound: the filter, the tree and the restore
  std::string SearchText;
  std::string InfoPath;           // Lb_InfoPath: the folder chosen
  std::string PathRestore;        // Lb_Path: the restore folder
  bool OnlyFolder = false;
  std::string BtRestoreText{kBtRestoreStart};
  bool BtRestoreEnabled = true;
  bool ButtonPriorEnabled = true;
  bool ProgressVisible = false;
  int Progress = 0;  // 0 to 100
  std::string ProgressText;
  int TreeVersion = 0;  // grows with every new tree
};

// Whole days (" Jours") between a backup's start and now, or whole hours (" Heures") when
// that is less than a day.
std::string BackupAgeText(TDateTime Start, TDateTime Now);
// Lower case for comparing names: ASCII and the Latin letters with accents (every letter
// Windows-1252 holds among them); other characters are kept.
std::string LowerUtf8(std::string_view Text);
// A catalogue text (ANSI code page) for display, as UTF-8; one that does not convert is shown
// as it came.
std::string CatalogueText(std::string_view Ansi);
// A calendar time as a local date-time value.
TDateTime LocalDateTimeOf(std::chrono::system_clock::time_point Time);

class TRestoreDirPresenter {
 public:
  TRestoreDirPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher,
                       IClock& Clock = SystemClock());

  const TRestoreDirState& State() const { return FState; }
  std::function<void(const TRestoreDirState&)> OnChanged;
  // The main window's restore keep-alive timer on or off.
  std::function<void(bool)> OnEnableKeepAlive;
  std::function<void()> OnBack;
  // Handles the window's pending messages during a restore (a cancel click among them).
  std::function<void()> OnProcessMessages;
  // Makes the restore client of the screen (default: from the settings).
  TRestoreClientMaker MakeClient;
  // Opens the session in place of OpenRestoreSession (Reopen false) and ReopenRestoreSession
  // (true), for tests on catalogues of their own.
  std::function<void(bool Reopen)> OpenSession;

  // Opens the screen: views emptied, today's date, a new restore session with its catalogue,
  // the keep-alive on, today's backups and the calendar's highlights. False when the session
  // could not be opened: its failure is shown and the screen is not.
  bool EcranInitial();
  void ButtonPriorClick();
  void CalendarDateSelected(const TCalendarDay& Day);
  void ListBox_TimeItemClick(int Index);
  void Edit_SearchTyping(const std::string& Text);
  // The folder chosen in the tree (nullptr: none).
  void TreeViewArboChange(const TFolderNode* Node);
  void chkOnlyFolderChange(bool Checked);
  void BtchangePathClick();
  void BtRestoreClick();

  // The tree of the chosen backup's folders (roots at the top).
  const std::vector<std::unique_ptr<TFolderNode>>& Tree() const { return FTree; }
  // The item's text and its parents', each followed by "/", from the top down.
  static std::string SelectedFolderPath(const TFolderNode& Node);
  // The same path in the catalogue's code page.
  static std::string SelectedFolderKey(const TFolderNode& Node);
  const TFolderNode* SelectedNode() const { return FSelected; }
  int32_t BackUPId() const { return FBackUPId; }
  const std::string& BackupSelection() const { return FBackupSelection; }
  // The files a restore of the chosen folder takes, in catalogue order (empty without a
  // chosen backup and folder).
  std::vector<TRestoreFile*> FilesToRestore() const;
  // The last run's end (for the screen and its tests).
  const TRestoreRunEnd& LastRun() const { return FLastRun; }

 private:
  void Changed();
  void ClearFolderViews();
  void FillBackupTimes(const TCalendarDay& Day);
  void FillFolderTree();
  void AddFolderPath(const std::string& Path, int32_t RootLen);
  void HighlightBackupDates();
  void OnProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone);
  TRestoreInitPacketResponse* Catalogue() const;
  void Open(bool Reopen);

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  ILauncher& FLauncher;
  IClock& FClock;
  TRestoreDirState FState;
  int32_t FBackUPId = -1;
  std::string FBackupSelection;
  std::vector<std::unique_ptr<TFolderNode>> FTree;
  std::map<std::string, TFolderNode*> FRoots;
  const TFolderNode* FSelected = nullptr;
  TRestoreRunEnd FLastRun;
};
