#include "DossierPresenter.h"

#include <sys/stat.h>

#include <algorithm>

#include "BackupSet.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "FileMask.h"
#include "FrenchFormat.h"
#include "SelectionRoutines.h"
#include "UserFolders.h"
#include "vlkDirScanW.h"

namespace {

// The number of characters of UTF-8 text, and its first Count characters.
size_t CharCount(std::string_view Text) {
  size_t n = 0;
  for (const char c : Text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
std::string FirstChars(std::string_view Text, size_t Count) {
  size_t i = 0;
  for (size_t n = 0; i < Text.size(); ++i) {
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80 && n++ == Count) break;
  }
  return std::string(Text.substr(0, i));
}
std::string DropLastChar(std::string Text) {
  while (!Text.empty()) {
    const bool lead = (static_cast<unsigned char>(Text.back()) & 0xC0) != 0x80;
    Text.pop_back();
    if (lead) break;
  }
  return Text;
}

// The folder named by a selection entry, "" for a keyword or empty entry.
std::string EntryFolderOf(const std::string& Entry) {
  if (Entry.empty() || IsKeywordEntry(Entry)) return {};
  return StripCloudPrefix(Entry);
}

// A mask as the user chose it: the names quoted in it shown as they are ("a[[]1]/*" -> "a[1]/*").
std::string ShownMask(std::string_view Mask) {
  std::string out;
  for (size_t i = 0; i < Mask.size(); ++i) {
    if (Mask[i] == '[' && i + 2 < Mask.size() && Mask[i + 2] == ']' &&
        std::string_view("[*?").find(Mask[i + 1]) != std::string_view::npos) {
      out += Mask[i + 1];
      i += 2;
    } else {
      out += Mask[i];
    }
  }
  return out;
}

}  // namespace

std::string FormatFileCount(int64_t Count) {
  const bool negative = Count < 0;
  const std::string digits = std::to_string(negative ? uint64_t(0) - uint64_t(Count) : uint64_t(Count));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string ExclusionSummary(const std::vector<std::string>& Entries, std::string_view Folder) {
  std::vector<std::string> masks;
  for (const std::string& entry : Entries) {
    std::string mask, rest;
    if (!ExclusionMask(entry, mask) || !IsMaskInFolder(mask, Folder, &rest) || rest.empty()) continue;
    masks.push_back(AnsiToUtf8(ShownMask(rest)));
  }
  if (masks.empty()) return {};
  std::sort(masks.begin(), masks.end());
  std::string joined;
  for (const std::string& m : masks) joined += m + ", ";
  if (CharCount(joined) > 120) joined = FirstChars(joined, 120) + "...";
  return DropLastChar("Exceptions: " + joined);
}

TFileStamp FileStampOf(const std::string& FileName) {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0) return {};
  return {static_cast<TFileAge>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
}

TDossierPresenter::TDossierPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher)
    : G(Globals), FDialogs(Dialogs), FLauncher(Launcher) {}

void TDossierPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TDossierPresenter::Save() {
  try {
    if (SaveSelection) SaveSelection();
    else G.SaveSelection();
  } catch (const std::exception& e) {
    // The list in memory keeps the change; the next save writes it.
    FDialogs.Error(e.what());
  }
}

void TDossierPresenter::Log(const std::string& Text) {
  try {
    WriteDailyLog(G.LogFolder, LogTypeConsole, Text);
  } catch (const std::exception&) {
    // A log that cannot be written does not undo the change.
  }
}

void TDossierPresenter::FormCreate() {
  FState.CloudTotalVisible = G.ConnectSettings.UseOrsel;
  FState.SupprimerVisible = false;
  FState.CloudVisible = false;
  DisplayExcludeButton(false);
  MiseAJourRepertoires();
}

void TDossierPresenter::MiseAJourRepertoires() {
  // The selection survives the rebuild, by folder.
  std::vector<std::string> selected;
  std::string current;
  for (size_t i = 0; i < FTitles.size() && i < FState.Items.size(); ++i)
    if (FState.Items[i].Selected) selected.push_back(FTitles[i]);
  if (FState.Current >= 0 && static_cast<size_t>(FState.Current) < FTitles.size()) current = FTitles[FState.Current];

  SelectionSize = SelectionFileCount = CloudSize = 0;
  FState.Items.clear();
  FTitles.clear();
  FState.Current = -1;
  for (const std::string& entry : G.ConnectSettings.PathSauvegarde) {
    // The root folder is a folder like any other here: only empty and keyword entries are none.
    if (entry.empty() || IsKeywordEntry(entry)) continue;
    ShowFolderItem(entry, FTitles);
  }
  for (size_t i = 0; i < FTitles.size(); ++i) {
    FState.Items[i].Selected = std::find(selected.begin(), selected.end(), FTitles[i]) != selected.end();
    if (!current.empty() && FTitles[i] == current) FState.Current = static_cast<int>(i);
  }
  if (FState.Current >= 0)
    FState.CloudText = std::string(FState.Items[FState.Current].Tag == 1 ? kSortirDuCloud : kAjouterAuCloud);
  MajBoutonSupp();
  FState.TailleTotale = FormatSize(SelectionSize);
  FState.NbFiles = FormatFileCount(SelectionFileCount) + " fichiers";
  FState.TailleCloud = FormatSize(CloudSize);
  FState.VolToAlloue = FormatSize(G.ConnectSettings.TailleMaxi);
  Changed();
}

void TDossierPresenter::ShowFolderItem(const std::string& Entry, std::vector<std::string>& Titles) {
  const std::string title = StripCloudPrefix(Entry);
  // A folder listed twice (plain and cloud) is one item and counts once.
  const size_t index = static_cast<size_t>(std::find(Titles.begin(), Titles.end(), title) - Titles.begin());
  const bool isNew = index == Titles.size();
  if (isNew) {
    Titles.push_back(title);
    FState.Items.emplace_back();
  }
  TDossierItem& item = FState.Items[index];
  const int64_t size = G.FolderSizes.FolderSizeOf(title);
  const int64_t count = G.FolderSizes.FolderFileCountOf(title);
  const bool cloud = Entry.front() == '@';
  if (isNew) {
    if (count >= 0) SelectionFileCount += count;
    if (size > 0) SelectionSize += size;
    if (cloud && size > 0) CloudSize += size;
  }
  item.Picture = cloud ? TDossierPicture::Cloud : TDossierPicture::Folder;
  item.Tag = cloud ? 1 : 0;
  if (size == -2 || size == -3) {
    // A folder the service cannot find or read is never offered out of the cloud.
    item.Picture = TDossierPicture::Missing;
    item.Tag = 0;
  }
  item.Title = AnsiToUtf8(title);
  item.Description = "Taille : " + FormatSize(size);
  if (size > 0) item.Description += ", " + FormatFileCount(count) + " fichiers";
  item.Subtitle = ExclusionSummary(G.ConnectSettings.PathSauvegarde, title);
}

void TDossierPresenter::SelectionChanged(const std::vector<int>& Selected, int Current) {
  for (TDossierItem& item : FState.Items) item.Selected = false;
  for (const int i : Selected)
    if (i >= 0 && static_cast<size_t>(i) < FState.Items.size()) FState.Items[i].Selected = true;
  FState.Current = Current >= 0 && static_cast<size_t>(Current) < FState.Items.size() ? Current : -1;
  MajBoutonSupp();
  Changed();
}

void TDossierPresenter::ItemClicked(int Index) {
  if (Index >= 0 && static_cast<size_t>(Index) < FState.Items.size()) {
    FState.Current = Index;
    FState.SupprimerVisible = true;
    DisplayExcludeButton(true);
    if (G.ConnectSettings.UseOrsel) {
      FState.CloudVisible = true;
      FState.CloudText = std::string(FState.Items[Index].Tag == 1 ? kSortirDuCloud : kAjouterAuCloud);
    }
  } else {
    for (TDossierItem& item : FState.Items) item.Selected = false;
    FState.Current = -1;
    FState.SupprimerVisible = false;
    FState.CloudVisible = false;
    DisplayExcludeButton(false);
  }
  MajBoutonSupp();
  Changed();
}

std::pair<std::string, std::string> TDossierPresenter::PopupTexts() const {
  const bool out = FState.Current >= 0 && FState.Items[FState.Current].Tag == 1;
  return {FState.SupprimerText, std::string(out ? kSortirDuCloud : kAjouterAuCloud)};
}

void TDossierPresenter::MajBoutonSupp() {
  const auto n = std::count_if(FState.Items.begin(), FState.Items.end(), [](const TDossierItem& i) { return i.Selected; });
  FState.SupprimerText = std::string(n < 2 ? kEnleverCeDossier : kEnleverCesDossiers);
}

void TDossierPresenter::DisplayExcludeButton(bool FolderMode) {
  FState.ExceptionFolderMode = FolderMode;
  FState.ExceptionText = std::string(FolderMode ? kElementsAExclure : kElementsGenerauxAExclure);
}

std::vector<std::string> TDossierPresenter::SelectedTitles() const {
  std::vector<std::string> titles;
  for (size_t i = 0; i < FState.Items.size() && i < FTitles.size(); ++i)
    if (FState.Items[i].Selected) titles.push_back(FTitles[i]);
  return titles;
}

void TDossierPresenter::ButtonAjouterDirClick() {
  std::vector<std::string> folders;
  if (!TConsoleGlobals::PickFolders(FDialogs, std::string(kDossierPickTitle), std::string(kDossierPickStart), folders))
    return;
  for (const std::string& folder : folders) AddListFolder(folder);
  MiseAJourRepertoires();
}

void TDossierPresenter::AddListFolder(const std::string& PickedUtf8) {
  std::string shown = MapToUncPath(PickedUtf8);
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  std::string folder;
  if (!TryUtf8ToAnsi(shown, folder)) {
    FDialogs.Error(Fill(kNotInCodePage, shown));
    return;
  }
  if (!IsSelectablePath(folder)) {
    FDialogs.Error(Fill(kNotSelectable, shown));
    return;
  }
  if (!G.FindParentSelectionEntry(folder).empty()) {
    FDialogs.Inform(Fill(kDejaInclus, shown));
    return;
  }
  // Whether the folder can be added is settled before anything below it leaves the list, as
  // the user sees it: root's console adds for another account only a folder it may reach.
  bool exists = false;
  try {
    TOpenUserRights rights(G);
    exists = DirectoryExistsUtf8(shown);
  } catch (const std::exception&) {
  }
  if (!exists) return;
  std::vector<std::string>& entries = G.ConnectSettings.PathSauvegarde;
  const std::string key = FolderKey(folder);
  for (const std::string& entry : entries) {
    const std::string listed = EntryFolderOf(entry);
    if (!listed.empty() && FolderKey(listed) == key) {
      FDialogs.Inform(Fill(kDejaListe, shown));
      return;
    }
  }
  std::vector<std::string> probe = entries;
  const int nested = ::RemoveNestedSelectionEntries(probe, folder, false);
  if (nested > 0) {
    const std::string question =
        nested == 1 ? std::string(kNestedOne1) + shown + std::string(kNestedOne2)
                    : std::to_string(nested) + std::string(kNestedMany1) + shown + std::string(kNestedMany2);
    if (!FDialogs.Ask(Fill("Attention %s", question))) return;
    G.RemoveNestedSelectionEntries(folder, true);
  }
  G.FolderSizes.AddFolderSize(folder);
  if (G.ConnectSettings.TailleMaxi < SelectionSize - 1)
    FDialogs.Inform(Fill(kVolumeDepasse, FormatSize(G.ConnectSettings.TailleMaxi)));
  entries.push_back(folder);
  Save();
  Log(std::string(kLogAdded1) + shown + std::string(kLogAdded2) + G.CurrentUserName());
}

void TDossierPresenter::ButtonSupprimerDirClick() {
  const std::vector<std::string> titles = SelectedTitles();
  std::string question;
  if (titles.size() == 1) {
    question = std::string(kRemoveOne) + "\"" + AnsiToUtf8(titles[0]) + "\"" + std::string(kRemoveEnd);
  } else {
    question = std::string(kRemoveMany) + "\n";
    for (const std::string& t : titles) question += "\"" + AnsiToUtf8(t) + "\"\n";
    question += std::string(kRemoveEnd);
  }
  if (!FDialogs.Ask(question)) return;
  for (TDossierItem& item : FState.Items) item.Selected = false;
  for (const std::string& title : titles) {
    if (!G.RemoveSelectionEntry(title)) continue;
    Save();
    try {
      G.FolderSizes.RemoveFolderSize(title);
    } catch (const std::exception& e) {
      FDialogs.Error(e.what());
    }
    Log(std::string(kLogAdded1) + AnsiToUtf8(title) + std::string(kLogRemoved2) + G.CurrentUserName());
    FState.SupprimerVisible = false;
    FState.CloudVisible = false;
    FState.Current = -1;
    DisplayExcludeButton(false);
  }
  MiseAJourRepertoires();
}

void TDossierPresenter::ButtonAjouterCloudClick() {
  if (FState.Current < 0) return;
  const std::vector<std::string> titles = SelectedTitles();
  if (titles.empty()) return;
  const bool out = FState.Items[FState.Current].Tag == 1;
  for (const std::string& title : titles)
    for (std::string& entry : G.ConnectSettings.PathSauvegarde)
      if (EntryFolderOf(entry) == title) entry = out ? title : "@" + title;
  Save();
  MiseAJourRepertoires();
}

void TDossierPresenter::btExceptionClick() {
  if (!FState.ExceptionFolderMode) {
    if (OnOpenExclusions) OnOpenExclusions("");
    return;
  }
  MenuItemFiltersClick();
}

void TDossierPresenter::MenuItemFiltersClick() {
  if (!OnOpenExclusions) return;
  if (FState.Current < 0 || SelectedTitles().empty()) {
    OnOpenExclusions("");
    return;
  }
  std::string folder = FTitles[FState.Current];
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  OnOpenExclusions(folder);
}

void TDossierPresenter::btnRefreshClick() {
  try {
    G.FolderSizes.ResetFolderSizes();
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
  }
  TimerMajSizeDirTimer();
}

void TDossierPresenter::ButtonHelpSizeClick() { FDialogs.Inform(std::string(kHelpSize)); }

void TDossierPresenter::MenuItemExploreClick() {
  if (FState.Current < 0) return;
  // The folder is one argument of the file manager; no shell sees it.
  OpenFolderOrSay(FLauncher, FDialogs, AnsiToUtf8(FTitles[FState.Current]));
}

void TDossierPresenter::ButtonPriorClick() {
  if (OnBack) OnBack();
}

void TDossierPresenter::TimerMajSizeDirTimer() {
  const TFileStamp sizes = FileStampOf(G.FolderSizes.FileName());
  if (!(sizes == FSizesSeen)) {
    // Whatever the outcome, this version of the file is not read again every second.
    FSizesSeen = sizes;
    try {
      G.FolderSizes.LoadFolderSizes();
      G.FolderSizes.FolderSizeFileAge = sizes.Age;
      FLoadFailing = false;
    } catch (const std::exception& e) {
      // Told once, until the file has been read again.
      if (!FLoadFailing) FDialogs.Error(e.what());
      FLoadFailing = true;
    }
    MiseAJourRepertoires();
  }
  const TFileAge settings = FileAgeOf(G.SettingsFileName());
  if (settings != G.SettingsFileAge) {
    G.SettingsFileAge = settings;
    if (OnSettingsFileChanged) OnSettingsFileChanged();
  }
}
