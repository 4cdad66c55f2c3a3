// The exclusion editor's rules without a toolkit: the "@Exclude" entries of the selection, in
// folder mode (the extensions, sub-folders and files excluded under one source folder) or in
// general mode (the exclusions that belong to no source folder); adding, changing and removing
// them. Every change is in the selection and saved to "directoryBackup.dir" when a handler
// ends.
//
// The window is not modal, so it is bound to what it was opened for: the open user and, in
// folder mode, a folder of that user's list. Once the console has switched to another user, or
// the folder has left the list, it changes nothing more and asks to be closed.
//
// The masks written here quote the folder and file names (MaskLiteral), so the engine matches
// them as they are: an exclusion of a folder never reaches a file outside it. Extensions are
// checked before they get here and can hold no mask character.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "U_Globale.h"

inline constexpr std::string_view kExcManagerCaption = "Gestion des éléments à exclures";
inline constexpr std::string_view kExcPickFoldersTitle = "Selection de dossiers à exclure";
inline constexpr std::string_view kExcPickFilesTitle = "Selection des fichiers à exclure";
inline constexpr std::string_view kExcFolderOutside = "Erreur: le dossier que vous avez selectionné n'est pas dans le dossier ";
inline constexpr std::string_view kExcFoldersOutside =
    "Erreur: les dossiers que vous avez selectionnés ne sont pas dans le dossier ";
inline constexpr std::string_view kExcFolderChosen1 = "Erreur: vous avez selectionné le dossier";
inline constexpr std::string_view kExcFolderChosen2 = "Veuillez selectionner uniquement des  fichiers.";
inline constexpr std::string_view kExcNotInCodePage =
    "Erreur: le nom \"%s\" ne peut pas être écrit dans la page de code du système.";
inline constexpr std::string_view kExcUserChanged =
    "L'utilisateur a changé depuis l'ouverture de cette fenêtre : les exclusions ne sont pas modifiées.";
inline constexpr std::string_view kExcFolderGone =
    "Le dossier \"%s\" n'est plus dans la liste de sauvegarde : ses exclusions ne sont pas modifiées.";

// The file dialog of the editor: several existing files, starting in Folder.
class IFilePicker {
 public:
  virtual ~IFilePicker() = default;
  // True and the chosen files (UTF-8) on confirmation.
  virtual bool PickFiles(const std::string& Title, const std::string& Folder, std::vector<std::string>& Files) = 0;
};

// The extensions of a typed text: split at ",", each part trimmed of blanks, empty parts
// dropped.
std::vector<std::string> SplitExtensions(std::string_view Text);

// What an extension may not hold: the characters no file name holds, and "[" and "]", which
// would make the mask "*.<extension>" match other names than that extension's.
inline constexpr std::string_view kExtensionForbidden = "\\/><:*\"|?[]";
enum class TExtensionFault { None, Empty, LeadingDot, Forbidden };
// One extension (UTF-8) as SplitExtensions gives it; a control character, or a character the
// code page cannot hold, is Forbidden too.
TExtensionFault CheckExtension(std::string_view Extension);

enum class TExcKind { Extension = 1, SubFolder = 2, File = 3 };

struct TExcItem {
  int Id = 0;            // stays with the item while it lives
  TExcKind Kind = TExcKind::File;
  std::string Title;     // UTF-8: the extension, the sub-folder with its "/", or the file
  std::string Entry;     // the selection entry it stands for (ANSI)
  bool Selected = false;
};

struct TExcState {
  std::string Caption{kExcManagerCaption};
  std::string Path;  // lbPath (UTF-8): the folder, or "" in general mode
  std::vector<TExcItem> Items;
  int Current = -1;  // index of the current item
  bool FolderMenusEnabled = false;  // MenuItemFolder, MenuItemFile
  bool EditEnabled = false;         // btnedit
};

class TExcManagerPresenter {
 public:
  TExcManagerPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, IFilePicker& Files);

  const TExcState& State() const { return FState; }
  std::function<void(const TExcState&)> OnChanged;
  // The extension picker, to change the item ItemId (its title in Text) or, with ItemId -1,
  // for new extensions (Text null: the picker keeps its text).
  std::function<void(int ItemId, const std::string* Text)> OnOpenExtensionPicker;
  // The window closed: the folder list shows the exclusions again.
  std::function<void()> OnClosed;
  // The window is to close (it no longer matches the open user or its folder); the view
  // closes it, which ends in FormClose.
  std::function<void()> OnCloseRequested;
  // Saves the selection to "directoryBackup.dir"; replaceable by tests.
  std::function<void()> SaveSelection;

  // Fills the list for a folder (ANSI code page) or, with "", for the general exclusions, of
  // the user open now; the window counts as open until FormClose.
  void InitWindow(const std::string& Folder);
  bool FolderMode() const { return !FPath.empty(); }
  bool Opened() const { return FOpened; }
  // Whether the window still matches the open user and, in folder mode, a listed folder.
  bool Bound() const;
  // After a user switch or a change of the folder list: an open window that no longer
  // matches is asked to close.
  void Revalidate();

  // The entries this window writes (extensions and paths in the ANSI code page).
  std::string ExtensionEntry(std::string_view Extension) const;
  static std::string SubFolderEntry(std::string_view SubFolder);
  static std::string FileEntry(std::string_view File);

  // Extensions typed in the picker (UTF-8, comma-separated); ItemId: the extension item being
  // changed, or -1.
  void AddExt(const std::string& Text, int ItemId);
  // Sub-folders or files chosen inside the folder; ItemId: the item being changed, or -1.
  void AddFolder(int ItemId);
  void AddFile(int ItemId);

  void SelectionChanged(const std::vector<int>& Selected, int Current);
  void btnDeleteClick();
  void btneditClick();
  void MenuItemExtClick();
  void MenuItemFolderClick() { AddFolder(-1); }
  void MenuItemFileClick() { AddFile(-1); }
  void FormClose();

 private:
  void Changed();
  // True when a change may be made; otherwise says why and asks the window to close.
  bool MayChange();
  void Save();
  void AddFilter(const std::string& Mask, const std::string& Entry);
  int ItemIndex(int ItemId) const;
  bool HasEntryIgnoringCase(const std::string& Entry) const;
  // 0 cancelled, 1 accepted, 2 refused (ask again).
  int selectFolderInFolder(std::vector<std::string>& List);
  int selectFileInFolder(std::vector<std::string>& List);
  bool RefuseOutside(const std::vector<std::string>& Chosen);
  void AddChosen(int ItemId, bool Folders);

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  IFilePicker& FFiles;
  TExcState FState;
  std::string FPath;  // ANSI
  int FNextId = 1;
  bool FOpened = false;
  uint64_t FUserGeneration = 0;  // of the user the window was opened for
};
