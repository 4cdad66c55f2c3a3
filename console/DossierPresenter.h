// The backup folder list's rules without a toolkit: the folders of the open user's selection
// with their sizes and file counts from "dirSize.txt", the totals, each folder's exclusion
// summary; adding folders (the nested-folder question), removing them, the cloud toggle, the
// file manager, the recount, and the one-second watch of "dirSize.txt" and of the settings file.
//
// Every change of the selection is saved to "directoryBackup.dir" at once. The selection holds
// entries in the ANSI code page; the texts of the state and of the boxes are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "U_Globale.h"

inline constexpr std::string_view kDossierPickTitle = "Selection de dossiers";
inline constexpr std::string_view kDossierPickStart = "/";
inline constexpr std::string_view kEnleverCeDossier = "Enlever ce dossier";
inline constexpr std::string_view kEnleverCesDossiers = "Enlever ces dossiers";
inline constexpr std::string_view kAjouterAuCloud = "Ajouter au Cloud";
inline constexpr std::string_view kSortirDuCloud = "Sortir du Cloud";
inline constexpr std::string_view kElementsAExclure = "Élements à exclure";
inline constexpr std::string_view kElementsGenerauxAExclure = "Élements généraux à exclure";
inline constexpr std::string_view kDejaInclus = "Le dossier %s est déjà inclus dans un autre !";
inline constexpr std::string_view kDejaListe = "Le dossier %s existe déjà dans votre liste de sauvegarde !";
inline constexpr std::string_view kVolumeDepasse =
    "Attention, vous risquez de dépasser votre volume alloué sur le serveur qui est de %s !";
inline constexpr std::string_view kNestedOne1 = " un dossier est inclus dans ";
inline constexpr std::string_view kNestedOne2 =
    ". Il sera toujours sauvegardé mais n'apparaîtra plus dans la liste. Voulez-vous continuer ? ";
inline constexpr std::string_view kNestedMany1 = " dossiers sont déjà inclus dans ";
inline constexpr std::string_view kNestedMany2 =
    ". Ils seront toujours sauvegardés mais n'apparaîtront plus dans la liste. Voulez-vous continuer ? ";
inline constexpr std::string_view kRemoveOne = "Voulez-vous réellement enlever le dossier : ";
inline constexpr std::string_view kRemoveMany = "Voulez-vous réellement enlever les dossiers : ";
inline constexpr std::string_view kRemoveEnd = " de la liste de sauvegarde?";
inline constexpr std::string_view kHelpSize =
    "L'occupation est fonction des possibilités de compression de vos fichiers et votre durée de rétention. Un "
    "dossier retiré de la sauvegarde ne rendra totalement son volume occupé qu'après les x jours de rétention.";
inline constexpr std::string_view kLogAdded1 = " -> Le dossier \"";
inline constexpr std::string_view kLogAdded2 = "\" a été ajouté à la sauvegarde par : ";
inline constexpr std::string_view kLogRemoved2 = "\" a été enlevé de la sauvegarde par : ";
inline constexpr std::string_view kNotInCodePage =
    "Le dossier \"%s\" ne peut pas être sauvegardé : son nom ne peut pas être écrit dans la page de code du système.";
inline constexpr std::string_view kNotSelectable =
    "Le dossier \"%s\" ne peut pas être sauvegardé : son nom contient un caractère réservé (? < ou saut de ligne).";

// A count with a blank between thousands ("1 234 567").
std::string FormatFileCount(int64_t Count);

// "Exceptions: " and the sorted masks of Folder's exclusions (each followed by ", ", cut at 120
// characters with "..." added, the last character dropped); "" without exclusion. Entries
// and Folder are in the ANSI code page, the summary in UTF-8.
std::string ExclusionSummary(const std::vector<std::string>& Entries, std::string_view Folder);

enum class TDossierPicture { Folder, Cloud, Missing };

struct TDossierItem {
  std::string Title;        // the folder
  std::string Subtitle;     // its exclusion summary
  std::string Description;  // "Taille : ..."
  TDossierPicture Picture = TDossierPicture::Folder;
  int Tag = 0;  // 1: a cloud folder whose size is known
  bool Selected = false;
};

struct TDossierState {
  std::vector<TDossierItem> Items;
  int Current = -1;  // the item last clicked
  bool SupprimerVisible = false;
  std::string SupprimerText{kEnleverCeDossier};
  bool CloudVisible = false;
  std::string CloudText{kAjouterAuCloud};
  bool ExceptionFolderMode = false;
  std::string ExceptionText{kElementsGenerauxAExclure};
  bool CloudTotalVisible = false;  // LbTailleCloud and its title, decided once
  std::string TailleTotale, TailleCloud, VolToAlloue, NbFiles;
};

// Where the folder-size file stood when last looked at: its modification time and its size.
struct TFileStamp {
  TFileAge Age = kNoFileAge;
  int64_t Size = -1;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp FileStampOf(const std::string& FileName);

class TDossierPresenter {
 public:
  TDossierPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher);

  const TDossierState& State() const { return FState; }
  std::function<void(const TDossierState&)> OnChanged;
  std::function<void()> OnBack;
  // The exclusion editor on a folder (ANSI code page), or "" for the general exclusions.
  std::function<void(const std::string& Folder)> OnOpenExclusions;
  // The settings file changed (the main menu's last-backup line).
  std::function<void()> OnSettingsFileChanged;
  // Saves the selection to "directoryBackup.dir"; replaceable by tests.
  std::function<void()> SaveSelection;

  // Fills the list and hides the item buttons (once, at console start).
  void FormCreate();
  // Rebuilds the items and the totals from the selection and the folder sizes.
  void MiseAJourRepertoires();

  // The view's selection: the selected items and the current one.
  void SelectionChanged(const std::vector<int>& Selected, int Current);
  // A left click on an item (-1: outside every item).
  void ItemClicked(int Index);
  // The popup's texts for a right click on a selected item: removal, then cloud.
  std::pair<std::string, std::string> PopupTexts() const;

  void ButtonAjouterDirClick();
  // Also the Delete key and the popup's first item.
  void ButtonSupprimerDirClick();
  // Also the popup's second item.
  void ButtonAjouterCloudClick();
  // The exclusion button: the current folder's exclusions in folder mode, the general ones
  // otherwise.
  void btExceptionClick();
  // The popup's third item: the current folder's exclusions, the general ones without a
  // selected item.
  void MenuItemFiltersClick();
  void btnRefreshClick();
  void ButtonHelpSizeClick();
  void MenuItemExploreClick();
  void ButtonPriorClick();
  // Every second: reloads the folder sizes when "dirSize.txt" changed, tells when the
  // settings file changed.
  void TimerMajSizeDirTimer();

  // The totals of the last refresh.
  int64_t SelectionSize = 0;
  int64_t SelectionFileCount = 0;
  int64_t CloudSize = 0;

 private:
  void Changed();
  void ShowFolderItem(const std::string& Entry, std::vector<std::string>& Titles);
  void AddListFolder(const std::string& PickedUtf8);
  void MajBoutonSupp();
  void DisplayExcludeButton(bool FolderMode);
  void Save();
  void Log(const std::string& Text);
  std::vector<std::string> SelectedTitles() const;  // ANSI

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  ILauncher& FLauncher;
  TDossierState FState;
  std::vector<std::string> FTitles;  // the items' folders, ANSI
  TFileStamp FSizesSeen;
  bool FLoadFailing = false;
};
