/*
 * Edits the exclusion entries kept among the source folders in G.ConnectSettings.PathSauvegarde,
 * for one folder or, when FPath is empty, for the masks that no listed folder owns. InitWindow
 * turns matching entries into items; the add, change and delete handlers then alter both the
 * selection and FState.Items, save, and report through OnChanged. They go through MayChange first,
 * because the user or the folder list can change while the window is open. Items are passed around
 * by Id, since indexes shift with each removal.
 */
#include "ExceptionManagerPresenter.h"

#include <algorithm>

#include "BackupSet.h"
#include "CodePage.h"
#include "FileMask.h"
#include "FrenchFormat.h"
#include "SelectionRoutines.h"
#include "UserFolders.h"
#include "vlkDirScanW.h"

namespace {

bool SameTextAnsi(std::string_view A, std::string_view B) {
  return A == B || FoldText(AnsiToUtf8(A)) == FoldText(AnsiToUtf8(B));
}

// The folder named by a selection entry, "" for a keyword or empty entry.
std::string EntryFolderOf(const std::string& Entry) {
  if (Entry.empty() || IsKeywordEntry(Entry)) return {};
  return StripCloudPrefix(Entry);
}

// A folder as the window holds it: without its trailing "/" (the root stays "/").
std::string WithoutTrailingSlash(std::string Folder) {
  while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
  return Folder;
}

// Whether Path (UTF-8) lies strictly inside Folder (UTF-8), across a "/" boundary.
bool StrictlyInside(const std::string& Path, const std::string& Folder) {
  const std::string p = FolderKey(Path), f = FolderKey(Folder);
  // The length test makes it strict: a folder compared with itself gives keys of equal length and
  // is refused, so the source folder cannot be chosen as its own sub-folder.
  return p.size() > f.size() && p.starts_with(f);
}

std::string Trimmed(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return std::string(Text);
}

}  // namespace

std::vector<std::string> SplitExtensions(std::string_view Text) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = Text.find(',');
    std::string part = Trimmed(Text.substr(0, at));
    if (!part.empty()) parts.push_back(std::move(part));
    if (at == std::string_view::npos) return parts;
    Text.remove_prefix(at + 1);
  }
}

TExtensionFault CheckExtension(std::string_view Extension) {
  if (Extension.empty()) return TExtensionFault::Empty;
  // Dots are refused at the front and nowhere else: "tar.gz" is accepted, ".gz" is not.
  if (Extension.front() == '.') return TExtensionFault::LeadingDot;
  // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative there,
  // pass for a control character and get an accented extension refused.
  for (const char c : Extension)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view(kExtensionForbidden).find(c) != std::string_view::npos)
      return TExtensionFault::Forbidden;
  std::string ansi;
  if (!TryUtf8ToAnsi(Extension, ansi)) return TExtensionFault::Forbidden;
  return TExtensionFault::None;
}

TExcManagerPresenter::TExcManagerPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, IFilePicker& Files)
    : G(Globals), FDialogs(Dialogs), FFiles(Files) {}

void TExcManagerPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TExcManagerPresenter::Save() {
  try {
    if (SaveSelection) SaveSelection();
    else G.SaveSelection();
  } catch (const std::exception& e) {
    // The list in memory keeps the change; the next save writes it.
    FDialogs.Error(e.what());
  }
}

std::string TExcManagerPresenter::ExtensionEntry(std::string_view Extension) const {
  return std::string(kExcludePrefix) + (FolderMode() ? ExclusionFolderPrefix(FPath) : std::string()) + "*." +
         std::string(Extension);
}

std::string TExcManagerPresenter::SubFolderEntry(std::string_view SubFolder) {
  return std::string(kExcludePrefix) + ExclusionFolderPrefix(SubFolder) + "*";
}

std::string TExcManagerPresenter::FileEntry(std::string_view File) {
  return std::string(kExcludePrefix) + MaskLiteral(File);
}

void TExcManagerPresenter::AddFilter(const std::string& Mask, const std::string& Entry) {
  TExcItem item;
  item.Id = FNextId++;
  item.Entry = Entry;
  std::string literal;
  const std::string_view m = Mask;
  if (m.starts_with("*.") && m.size() > 2 && m.find_first_of("*?[/", 2) == std::string_view::npos) {
    item.Kind = TExcKind::Extension;
    item.Title = AnsiToUtf8(m.substr(2));
  } else if (m.size() > 2 && m.ends_with("/*") && TryMaskLiteralText(m.substr(0, m.size() - 2), literal)) {
    item.Kind = TExcKind::SubFolder;
    item.Title = AnsiToUtf8(literal) + "/";
  } else {
    // A file, or a mask this window did not write, shown as found.
    item.Kind = TExcKind::File;
    item.Title = AnsiToUtf8(TryMaskLiteralText(m, literal) ? literal : Mask);
  }
  FState.Items.push_back(std::move(item));
}

// The generation is compared first, so a folder of the same name in another user's list does not
// keep the window bound. Trailing slashes are ignored: FPath "/data" matches the entry "/data/".
bool TExcManagerPresenter::Bound() const {
  if (!FOpened || G.UserGeneration() != FUserGeneration) return false;
  if (!FolderMode()) return true;
  const auto& entries = G.ConnectSettings.PathSauvegarde;
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
    const std::string folder = EntryFolderOf(e);
    return !folder.empty() && WithoutTrailingSlash(folder) == FPath;
  });
}

void TExcManagerPresenter::Revalidate() {
  if (FOpened && !Bound() && OnCloseRequested) OnCloseRequested();
}

// Bound is false for a closed window too; that case is refused silently, while an open window gets
// the message and the close request.
bool TExcManagerPresenter::MayChange() {
  if (Bound()) return true;
  if (!FOpened) return false;
  if (G.UserGeneration() != FUserGeneration) {
    FDialogs.Error(std::string(kExcUserChanged));
  } else {
    FDialogs.Error(Fill(kExcFolderGone, FState.Path));
  }
  if (OnCloseRequested) OnCloseRequested();
  return false;
}

// Rebuilds the items in the order of the entries, an order btnDeleteClick counts on. FNextId is
// not reset, so an id held over from an earlier opening finds no item instead of hitting a new
// one.
void TExcManagerPresenter::InitWindow(const std::string& Folder) {
  FOpened = true;
  FUserGeneration = G.UserGeneration();
  FPath = WithoutTrailingSlash(Folder);
  FState.Path = AnsiToUtf8(FPath);
  FState.Items.clear();
  FState.Current = -1;
  const std::vector<std::string>& entries = G.ConnectSettings.PathSauvegarde;
  for (const std::string& entry : entries) {
    std::string mask, rest;
    if (!ExclusionMask(entry, mask)) continue;
    if (FolderMode()) {
      if (IsMaskInFolder(mask, FPath, &rest) && !rest.empty()) AddFilter(rest, entry);
      continue;
    }
    // General mode: the exclusions that lie in no listed folder.
    const bool owned = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      const std::string folder = EntryFolderOf(e);
      return !folder.empty() && IsMaskInFolder(mask, folder);
    });
    if (!owned) AddFilter(mask, entry);
  }
  FState.FolderMenusEnabled = FolderMode();
  FState.EditEnabled = FolderMode();
  Changed();
}

// Gives -1 for an item that is gone and also for the id -1 of a plain addition, since ids start at
// 1.
int TExcManagerPresenter::ItemIndex(int ItemId) const {
  for (size_t i = 0; i < FState.Items.size(); ++i)
    if (FState.Items[i].Id == ItemId) return static_cast<int>(i);
  return -1;
}

bool TExcManagerPresenter::HasEntryIgnoringCase(const std::string& Entry) const {
  const auto& entries = G.ConnectSettings.PathSauvegarde;
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return SameTextAnsi(e, Entry); });
}

// Turning "tmp" into "tmp, bak" sets keepsOld, skips "tmp" as a duplicate and appends "bak", so
// both remain; turning it into "bak" appends one entry and removes the old one. When the new
// extensions are all in the selection already, appended stays 0 and the item being changed is left
// as it was.
void TExcManagerPresenter::AddExt(const std::string& Text, int ItemId) {
  if (!MayChange()) return;
  std::vector<std::string> parts;
  for (const std::string& part : SplitExtensions(Text)) {
    std::string ansi;
    // The picker refuses these already; nothing that would widen a mask gets through here.
    if (CheckExtension(part) != TExtensionFault::None || !TryUtf8ToAnsi(part, ansi)) continue;
    parts.push_back(std::move(ansi));
  }
  if (parts.empty()) return;
  auto& entries = G.ConnectSettings.PathSauvegarde;
  const int index = ItemIndex(ItemId);
  // A copy, not a reference: AddFilter appends to Items below and may move its elements.
  const std::string old = index >= 0 ? FState.Items[index].Entry : std::string();
  int appended = 0;
  bool keepsOld = false;
  for (const std::string& e : parts) {
    const std::string entry = ExtensionEntry(e);
    if (!old.empty() && SameTextAnsi(entry, old)) keepsOld = true;
    if (HasEntryIgnoringCase(entry)) continue;
    entries.push_back(entry);
    AddFilter("*." + e, entry);
    ++appended;
  }
  Save();
  // A change replaces the item: its entry goes once the new ones are in, unless it was typed
  // again among them.
  if (appended > 0 && index >= 0 && !keepsOld) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return SameTextAnsi(e, old); });
    if (it != entries.end()) {
      entries.erase(it);
      Save();
    }
    FState.Items.erase(FState.Items.begin() + ItemIndex(ItemId));
    FState.Current = -1;
  }
  Changed();
}

bool TExcManagerPresenter::RefuseOutside(const std::vector<std::string>& Chosen) {
  const std::string folder = FState.Path;
  const bool outside = std::any_of(Chosen.begin(), Chosen.end(), [&](const std::string& c) { return !StrictlyInside(c, folder); });
  if (!outside) return false;
  FDialogs.Error(std::string(Chosen.size() == 1 ? kExcFolderOutside : kExcFoldersOutside) + folder + "\n");
  return true;
}

int TExcManagerPresenter::selectFolderInFolder(std::vector<std::string>& List) {
  if (!TConsoleGlobals::PickFolders(FDialogs, std::string(kExcPickFoldersTitle), FState.Path, List)) return 0;
  return RefuseOutside(List) ? 2 : 1;
}

// A refused choice gives 2, which makes AddChosen ask again; an exception during the check gives
// 0, so the same error does not come back in a loop.
int TExcManagerPresenter::selectFileInFolder(std::vector<std::string>& List) {
  List.clear();
  if (!FFiles.PickFiles(std::string(kExcPickFilesTitle), FState.Path, List)) return 0;
  if (RefuseOutside(List)) return 2;
  bool folderChosen = false;
  try {
    // Seen as the user sees it (root's console works for another account with its rights).
    TOpenUserRights rights(G);
    folderChosen = std::any_of(List.begin(), List.end(), [](const std::string& f) { return DirectoryExistsUtf8(f); });
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
    return 0;
  }
  if (folderChosen) {
    FDialogs.Error(std::string(kExcFolderChosen1) + FState.Path + "\n" + std::string(kExcFolderChosen2));
    return 2;
  }
  return 1;
}

// Repeats the picker while the choice is refused, then asks MayChange a second time. A path the
// code page cannot hold is reported and skipped, and the others still go in.
void TExcManagerPresenter::AddChosen(int ItemId, bool Folders) {
  if (!FolderMode() || !MayChange()) return;
  std::vector<std::string> chosen;
  int result = 2;
  while (result == 2) result = Folders ? selectFolderInFolder(chosen) : selectFileInFolder(chosen);
  // The picker is modal, but what it waited on may have changed meanwhile.
  if (result == 0 || !MayChange()) return;
  auto& entries = G.ConnectSettings.PathSauvegarde;
  const std::string prefix = ExclusionFolderPrefix(FPath);
  const int index = ItemIndex(ItemId);
  const std::string old = index >= 0 ? FState.Items[index].Entry : std::string();
  int appended = 0;
  bool keepsOld = false;
  for (const std::string& path : chosen) {
    std::string ansi;
    if (!TryUtf8ToAnsi(path, ansi)) {
      FDialogs.Error(Fill(kExcNotInCodePage, path));
      continue;
    }
    while (Folders && ansi.size() > 1 && ansi.back() == '/') ansi.pop_back();
    const std::string entry = Folders ? SubFolderEntry(ansi) : FileEntry(ansi);
    if (!old.empty() && SameTextAnsi(entry, old)) keepsOld = true;
    if (HasEntryIgnoringCase(entry)) continue;
    entries.push_back(entry);
    AddFilter(entry.substr(kExcludePrefix.size() + prefix.size()), entry);
    ++appended;
  }
  Save();
  // As for extensions: a change replaces the item once its new entries are in, unless the
  // item was chosen again among them (its entry is then the one to keep).
  if (appended > 0 && index >= 0 && !keepsOld) {
    const auto it = std::find(entries.begin(), entries.end(), old);
    if (it != entries.end()) {
      entries.erase(it);
      Save();
    }
    FState.Items.erase(FState.Items.begin() + ItemIndex(ItemId));
    FState.Current = -1;
  }
  Changed();
}

void TExcManagerPresenter::AddFolder(int ItemId) { AddChosen(ItemId, true); }
void TExcManagerPresenter::AddFile(int ItemId) { AddChosen(ItemId, false); }

// Indexes outside the list are dropped and an out-of-range Current becomes -1, so btneditClick can
// index with Current after testing just for a negative value.
void TExcManagerPresenter::SelectionChanged(const std::vector<int>& Selected, int Current) {
  for (TExcItem& item : FState.Items) item.Selected = false;
  for (const int i : Selected)
    if (i >= 0 && static_cast<size_t>(i) < FState.Items.size()) FState.Items[i].Selected = true;
  FState.Current = Current >= 0 && static_cast<size_t>(Current) < FState.Items.size() ? Current : -1;
  Changed();
}

void TExcManagerPresenter::btnDeleteClick() {
  if (!MayChange()) return;
  auto& entries = G.ConnectSettings.PathSauvegarde;
  // Ids are collected first, because each erase below shifts the indexes.
  std::vector<int> ids;
  for (const TExcItem& item : FState.Items)
    if (item.Selected) ids.push_back(item.Id);
  if (ids.empty()) return;
  // Each item's entry is looked for from where the previous one was found on.
  size_t from = 0;
  // Erasing moves the following entry into the freed place, so the search resumes there: with
  // entries A, B, C and items B and C selected, B is found at 1 and C then also at 1. This needs
  // the items in the order of the entries. An item whose entry is not found stays in the list.
  for (const int id : ids) {
    const int index = ItemIndex(id);
    const auto it = std::find(entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())),
                              entries.end(), FState.Items[index].Entry);
    if (it == entries.end()) continue;
    from = static_cast<size_t>(it - entries.begin());
    entries.erase(it);
    FState.Items.erase(FState.Items.begin() + index);
    Save();
  }
  FState.Current = -1;
  Changed();
}

void TExcManagerPresenter::btneditClick() {
  if (!FolderMode() || FState.Current < 0 || !MayChange()) return;
  // Copied because AddFolder and AddFile can move or erase the element itself. The picker receives
  // a pointer to this copy's title, which must not be kept beyond the call.
  const TExcItem item = FState.Items[FState.Current];
  const auto& entries = G.ConnectSettings.PathSauvegarde;
  if (std::find(entries.begin(), entries.end(), item.Entry) == entries.end()) return;
  switch (item.Kind) {
    case TExcKind::Extension:
      if (OnOpenExtensionPicker) OnOpenExtensionPicker(item.Id, &item.Title);
      break;
    case TExcKind::SubFolder: AddFolder(item.Id); break;
    case TExcKind::File: AddFile(item.Id); break;
  }
}

void TExcManagerPresenter::MenuItemExtClick() {
  if (!MayChange()) return;
  if (OnOpenExtensionPicker) OnOpenExtensionPicker(-1, nullptr);
}

void TExcManagerPresenter::FormClose() {
  // Cleared before OnClosed runs, so a Revalidate reached from that handler does not ask for a
  // second close.
  FOpened = false;
  if (OnClosed) OnClosed();
}
