/*
 * Runs the restore screen from the choice of a day to the written files. EcranInitial opens a
 * session whose catalogue lists the backups; a day fills the list of times, a backup fills the
 * folder tree, and the selected folder decides which files BtRestoreClick restores. FBackUPId
 * links these steps, and while it is -1 neither the tree nor the file choice yields anything.
 * Choosing again at one step clears what the later steps had built. A restore ends its session, so
 * a new one is opened after each run.
 */
#include "RestoreDirPresenter.h"

#include <cmath>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <unordered_set>

#include "CodePage.h"
#include "DailyLog.h"
#include "FrenchFormat.h"
#include "RestoreDates.h"
#include "RestoreScreens.h"
#include "SelectionRoutines.h"
#include "SettingsKeys.h"
#include "UserFolders.h"

namespace {

std::string Trim(std::string_view Text) {
  const size_t first = Text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const size_t last = Text.find_last_not_of(" \t\r\n");
  return std::string(Text.substr(first, last - first + 1));
}

std::string FillFormat(std::string_view Format, const std::string& First, const std::string& Second) {
  std::string out(Format);
  size_t at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, First);
    // The second search starts after the inserted text, so a "%s" inside First, a file name for
    // instance, is not taken for the second placeholder.
    at = out.find("%s", at + First.size());
    if (at != std::string::npos) out.replace(at, 2, Second);
  }
  return out;
}

// The folder part of a catalogue file's full name: up to and including its last "/". It lies
// in the catalogue's folder text, except when the bare name holds a "/" itself: then it is
// built in Odd (emptied otherwise), which the view refers to.
std::string_view FolderOf(const TRestoreFile& File, std::string& Odd) {
  Odd.clear();
  const size_t slash = File.Name().rfind('/');
  if (slash != std::string_view::npos) {
    // With the folder "/home/a/" and the bare name "x/y.txt", the slash is at 1 and the first 8 +
    // 1 + 1 = 10 characters are kept: "/home/a/x/".
    Odd = File.FileName().substr(0, File.Folder().size() + slash + 1);
    return Odd;
  }
  const std::string_view folder = File.Folder();
  // Without any "/" rfind gives npos, npos + 1 wraps to 0 and the result is empty; FillFolderTree
  // skips such a folder.
  return folder.substr(0, folder.rfind('/') + 1);
}

}  // namespace

// The age is cut down to whole units, and hours appear only below one day: 1.5 days give "1
// Jours", 0.9 day gives "21 Heures". The absolute value keeps a start slightly ahead of the clock
// from showing a negative age.
std::string BackupAgeText(TDateTime Start, TDateTime Now) {
  const int64_t ms = std::llround(std::fabs(Now - Start) * 86400000.0);
  const int64_t days = ms / 86400000;
  if (days > 0) return std::to_string(days) + " Jours";
  return std::to_string(ms / 3600000) + " Heures";
}

// Bytes that cannot be converted are returned unchanged, so a name is never lost; such a result
// may not be valid UTF-8.
std::string CatalogueText(std::string_view Ansi) {
  std::string out;
  if (!TryAnsiToUtf8(Ansi, out)) out.assign(Ansi);
  return out;
}

// Used on both sides of the folder search. "É" is C3 89, code point U+00C9; adding 0x20 gives
// U+00E9, written back as C3 A9. Bytes that fit neither case below are copied as they are, so
// longer sequences and malformed text pass through unchanged.
std::string LowerUtf8(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // Two-byte letters: Latin-1 capitals (U+00C0 to U+00DE but the sign U+00D7) and the pairs
    // of Latin Extended-A, capital first.
    if ((c & 0xE0) == 0xC0 && i + 1 < Text.size() && (static_cast<unsigned char>(Text[i + 1]) & 0xC0) == 0x80) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(Text[i + 1]) & 0x3Fu);
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
      else if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) cp += 1;
      else if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) cp += 1;
      else if (cp >= 0x179 && cp <= 0x17E && cp % 2 == 1) cp += 1;
      else if (cp == 0x178) cp = 0xFF;
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

TDateTime LocalDateTimeOf(std::chrono::system_clock::time_point Time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(Time);
  tm local{};
  localtime_r(&seconds, &local);
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date)) return kNoDateTime;
  // localtime_r may give 60 for a leap second, so the seconds are capped at 59 to make a time that
  // can be encoded.
  TryEncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), 0, time);
  return date + time;
}

TRestoreDirPresenter::TRestoreDirPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher,
                                           IClock& Clock)
    : G(Globals), FDialogs(Dialogs), FLauncher(Launcher), FClock(Clock) {
  FState.Highlights.SetHighlightColor(kIndianRed);
}

void TRestoreDirPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

// Null without a client. The catalogue is asked for again at each use, because opening or closing
// a session may replace the client behind it.
TRestoreInitPacketResponse* TRestoreDirPresenter::Catalogue() const {
  return G.HostRestoreClient ? G.HostRestoreClient->RestoreInitPacketResponse() : nullptr;
}

// OpenSession, when set, stands in for both ways of opening. A failure comes out as an exception,
// which each caller handles.
void TRestoreDirPresenter::Open(bool Reopen) {
  if (OpenSession) OpenSession(Reopen);
  else if (Reopen) ReopenRestoreSession(G, MakeClient);
  else OpenRestoreSession(G, MakeClient);
}

// Everything that belongs to the previous session is emptied before the new one is opened, so a
// failed opening leaves a blank screen, not old backups.
bool TRestoreDirPresenter::EcranInitial() {
  FState.SearchText.clear();
  FState.InfoPath.clear();
  FBackUPId = -1;
  FBackupSelection.clear();
  ClearFolderViews();
  FState.TimeItems.clear();
  FState.CalendarDate = CalendarDayOf(LocalDateTimeOf(FClock.WallNow()));
  FState.PathRestore = RestoreFolderOf(G);
  // The days of another user's catalogue, or of purged backups, must not stay highlighted.
  FState.Highlights.CleanHighLights();
  try {
    Open(false);
  } catch (const std::exception& e) {
    // Without a client Catalogue() gives null, so the later steps see that there is no session.
    G.HostRestoreClient.reset();
    Changed();
    FDialogs.Error(e.what());
    return false;
  }
  if (OnEnableKeepAlive) OnEnableKeepAlive(true);
  CalendarDateSelected(FState.CalendarDate);
  HighlightBackupDates();
  Changed();
  return true;
}

void TRestoreDirPresenter::ButtonPriorClick() {
  // Going back closes the session, which a running restore still uses.
  if (G.RestoreRunning.load()) return;
  CloseRestoreSession(G);
  ClearFolderViews();
  if (OnEnableKeepAlive) OnEnableKeepAlive(false);
  if (OnBack) OnBack();
}

// Days are only added here; EcranInitial is where old ones are removed.
void TRestoreDirPresenter::HighlightBackupDates() {
  if (TRestoreInitPacketResponse* cat = Catalogue())
    for (int i = 0; i < cat->Backups().Count(); ++i)
      FState.Highlights.AddHighlightDate(UtcDateTimeToLocalValue(cat->Backups().GetItem(i).FStartTime));
}

// FTree owns the nodes while FRoots and FSelected merely point to them, so the three are cleared
// together or pointers would dangle. TreeVersion grows at each clearing, which tells the new tree
// from the one before.
void TRestoreDirPresenter::ClearFolderViews() {
  FTree.clear();
  FRoots.clear();
  FSelected = nullptr;
  FState.InfoPath.clear();
  FState.ListFoundEnabled = false;
  ++FState.TreeVersion;
}

void TRestoreDirPresenter::FillBackupTimes(const TCalendarDay& Day) {
  FState.TimeItems.clear();
  ClearFolderViews();
  try {
    TRestoreInitPacketResponse* cat = Catalogue();
    if (!cat) throw std::runtime_error("no catalogue");
    const TDateTime now = LocalDateTimeOf(FClock.WallNow());
    for (int i = 0; i < cat->Backups().Count(); ++i) {
      const TRestoreBackup& b = cat->Backups().GetItem(i);
      // The server's start times hold UTC: the calendar and the list show local time.
      const TDateTime local = UtcDateTimeToLocalValue(b.FStartTime);
      // The day is compared in local time: a backup started at 23:30 UTC belongs to the next day
      // in a zone one hour ahead.
      if (CalendarDayOf(local) != Day) continue;
      TBackupTimeItem item;
      item.Name = CatalogueText(b.FName);
      item.Text = Trim(item.Name + " à " + FormatFrenchDateTime("hh:nn:ss", local));
      item.Detail = BackupAgeText(local, now);
      item.Identity = b.FID;
      item.Date = b.FStartTime;
      item.Owner = CatalogueText(b.FOwnerUser);
      // The newest of the day comes first.
      FState.TimeItems.insert(FState.TimeItems.begin(), item);
      // After the loop this holds the last match, which is the right choice only when the day has
      // a single backup; CalendarDateSelected resets it when there are several.
      FBackUPId = b.FID;
      FBackupSelection = item.Name;
    }
  } catch (const std::exception&) {
    FBackUPId = -1;
    FBackupSelection.clear();
    FDialogs.Inform(std::string(kServerBusy));
  }
}

void TRestoreDirPresenter::CalendarDateSelected(const TCalendarDay& Day) {
  FState.CalendarDate = Day;
  FBackUPId = -1;
  FBackupSelection.clear();
  ClearFolderViews();
  FillBackupTimes(Day);
  // A lone backup is selected at once, with the identity FillBackupTimes left in FBackUPId.
  if (FState.TimeItems.size() == 1) {
    FState.ListFoundEnabled = true;
    FState.TimeListEnabled = false;
    FillFolderTree();
  } else if (FState.TimeItems.size() > 1) {
    // With several backups the user has to pick one, so the identity left by the loop is dropped
    // and the tree stays empty until ListBox_TimeItemClick.
    FBackUPId = -1;
    FBackupSelection.clear();
    FState.ListFoundEnabled = false;
    FState.TimeListEnabled = true;
  } else {
    ClearFolderViews();
    TBackupTimeItem none;
    none.Text = kNoBackupThatDay;
    FState.TimeItems.push_back(none);
    FState.TimeListEnabled = false;
    FBackUPId = -1;
    FBackupSelection.clear();
  }
  Changed();
}

void TRestoreDirPresenter::ListBox_TimeItemClick(int Index) {
  if (Index < 0 || Index >= static_cast<int>(FState.TimeItems.size())) return;
  const TBackupTimeItem& item = FState.TimeItems[static_cast<size_t>(Index)];
  // A negative identity names no backup, so the click changes nothing.
  if (item.Identity < 0) return;
  FBackUPId = item.Identity;
  FBackupSelection = item.Name;
  FState.ListFoundEnabled = true;
  FillFolderTree();
  Changed();
}

// Each change of the text rebuilds the whole tree, which also drops the selected folder.
void TRestoreDirPresenter::Edit_SearchTyping(const std::string& Text) {
  FState.SearchText = Text;
  FState.InfoPath.clear();
  FillFolderTree();
  Changed();
}

void TRestoreDirPresenter::FillFolderTree() {
  // ClearFolderViews turns the flag off, so the value set by the caller is saved here and put
  // back.
  const bool enabled = FState.ListFoundEnabled;
  ClearFolderViews();
  FState.ListFoundEnabled = enabled;
  TRestoreInitPacketResponse* cat = Catalogue();
  if (!cat || FBackUPId < 0) return;
  const std::string filter = LowerUtf8(FState.SearchText);
  // Many files share a folder, so each folder is handled once. The views point into the
  // catalogue's own text, which avoids a copy per folder; the set must not outlive the catalogue.
  std::unordered_set<std::string_view> seen;
  std::deque<std::string> oddFolders;  // the folders built from odd names, which seen refers to
  std::string odd;
  for (int i = 0; i < cat->Files().Count(); ++i) {
    const TRestoreFile& file = cat->Files().GetItem(i);
    if (!file.IsInBackup(FBackUPId)) continue;
    std::string_view folder = FolderOf(file, odd);
    if (folder.empty() || seen.contains(folder)) continue;
    // The next FolderOf call clears odd, so the text is moved to where it stays and the view is
    // pointed there. A deque does not move its elements when it grows at the end, which a vector
    // would.
    if (!odd.empty()) folder = oddFolders.emplace_back(std::move(odd));
    seen.insert(folder);
    // The filter is tested on the full path, so "doc" also keeps "/home/doc/a/". The parents of a
    // folder that matches are created by AddFolderPath even if they do not match themselves.
    if (!filter.empty() && LowerUtf8(CatalogueText(folder)).find(filter) == std::string::npos) continue;
    AddFolderPath(std::string(folder), file.FRootPathLen);
  }
}

// Splits a folder into a root node and one node per part below it. "/home/a/docs/" with a root
// length of 8 gives the root "/home/a" and the child "docs". Nodes already there are reused, so
// folders with a common beginning share their branch.
void TRestoreDirPresenter::AddFolderPath(const std::string& Path, int32_t RootLen) {
  // The length comes from the catalogue and is held between 0 and the path's size, since substr
  // and remove_prefix need it in range.
  const size_t rootLen = RootLen < 0 ? 0 : std::min(static_cast<size_t>(RootLen), Path.size());
  std::string rootKey = Path.substr(0, rootLen);
  while (!rootKey.empty() && rootKey.back() == '/') rootKey.pop_back();
  TFolderNode* node;
  if (auto it = FRoots.find(rootKey); it != FRoots.end()) {
    node = it->second;
  } else {
    auto root = std::make_unique<TFolderNode>();
    // Key keeps the catalogue's bytes for comparisons and Text the converted form for display. Two
    // names that look alike on screen therefore remain separate nodes.
    root->Key = rootKey;
    root->Text = rootKey.empty() ? "/" : CatalogueText(rootKey);
    node = root.get();
    FRoots.emplace(rootKey, node);
    FTree.push_back(std::move(root));
  }
  std::string_view rest(Path);
  rest.remove_prefix(rootLen);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // A root length that stops before the slash leaves "/docs/" here; its empty first part must
    // not become a node.
    if (part.empty()) continue;
    const std::string key(part);
    if (auto it = node->ByKey.find(key); it != node->ByKey.end()) {
      node = it->second;
      continue;
    }
    auto child = std::make_unique<TFolderNode>();
    child->Key = key;
    child->Text = CatalogueText(key);
    child->Parent = node;
    TFolderNode* added = child.get();
    node->ByKey.emplace(key, added);
    node->Children.push_back(std::move(child));
    node = added;
  }
}

// For display only: a root shown as "/" gives "//etc/" for its child "etc", which is shortened to
// "/etc/".
std::string TRestoreDirPresenter::SelectedFolderPath(const TFolderNode& Node) {
  std::string path;
  for (const TFolderNode* n = &Node; n; n = n->Parent) path.insert(0, n->Text + "/");
  // A root that is the file system's own ("/") is not doubled.
  if (path.rfind("//", 0) == 0) path.erase(0, 1);
  return path;
}

// Built from the raw keys because FilesToRestore compares it with the catalogue's bytes. The "/"
// at the end matters: "/home/a/" is no prefix of "/home/ab/".
std::string TRestoreDirPresenter::SelectedFolderKey(const TFolderNode& Node) {
  std::string path;
  for (const TFolderNode* n = &Node; n; n = n->Parent) path.insert(0, n->Key + "/");
  return path;
}

void TRestoreDirPresenter::TreeViewArboChange(const TFolderNode* Node) {
  // The pointer is borrowed from FTree and holds until the next ClearFolderViews.
  FSelected = Node;
  FState.InfoPath = Node ? SelectedFolderPath(*Node) : "";
  Changed();
}

void TRestoreDirPresenter::chkOnlyFolderChange(bool Checked) {
  FState.OnlyFolder = Checked;
  Changed();
}

void TRestoreDirPresenter::BtchangePathClick() {
  if (!ChooseRestoreFolder(G, FDialogs)) return;
  FState.PathRestore = RestoreFolderOf(G);
  Changed();
}

// The pointers returned lead into the current catalogue, so they are to be used before the session
// is replaced.
std::vector<TRestoreFile*> TRestoreDirPresenter::FilesToRestore() const {
  std::vector<TRestoreFile*> out;
  TRestoreInitPacketResponse* cat = Catalogue();
  if (!cat || !FSelected || FBackUPId < 0) return out;
  // The chosen folder and everything below it: the names that begin with its path (a name
  // that merely holds that text elsewhere is another folder's).
  const std::string key = SelectedFolderKey(*FSelected);
  std::string odd;
  for (int i = 0; i < cat->Files().Count(); ++i) {
    TRestoreFile& file = cat->Files().GetItem(i);
    if (!file.IsInBackup(FBackUPId)) continue;
    const std::string_view folder = FolderOf(file, odd);
    if (folder.substr(0, key.size()) != key) continue;
    // The beginning already matches, so an equal length means the very same folder and a longer
    // one a subfolder.
    if (FState.OnlyFolder && folder.size() != key.size()) continue;
    out.push_back(&file);
  }
  return out;
}

void TRestoreDirPresenter::OnProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone) {
  // A total of zero would divide by zero.
  if (TotalFilesSize <= 0) return;
  const double ratio = static_cast<double>(TotalFilesSizeDone) / static_cast<double>(TotalFilesSize) * 100.0;
  // The cast cuts off decimals, so 99.9 stays at 99; 512 of 2048 bytes give 25.
  FState.Progress = std::clamp(static_cast<int>(ratio), 0, 100);
  FState.ProgressText = FormatFixed(ratio, 2, 1) + " %";
  Changed();
}

void TRestoreDirPresenter::BtRestoreClick() {
  if (G.RestoreRunning.load()) {
    // The button is the cancel button while a restore runs.
    ConfirmRestoreCancel({G.IsBusy, G.RestoreRunning, G.RestoreStopRequested},
                         [this](const std::string& Text) { return FDialogs.Ask(Text); });
    return;
  }
  if (Trim(G.ConnectSettings.PathRestore).empty()) {
    const std::string folder = DefaultRestorePath(G.CurrentUserName(), G.UserFolder());
    // The setting is kept in the ANSI code page, the screen's state in UTF-8.
    G.ConnectSettings.PathRestore = Utf8ToAnsi(folder);
    FState.PathRestore = folder;
    try {
      G.IniWrite(SectionRestore, KeyRestorePath, G.ConnectSettings.PathRestore);
    } catch (const std::exception&) {
      // The folder is used all the same; the setting is written at the next change.
    }
    Changed();
  }
  if (!FSelected) {
    FDialogs.Inform(std::string(kNoFolderSelected));
    return;
  }
  if (!FDialogs.Ask(std::string(kConfirmRestore))) return;
  const std::string folder = RestoreFolderOf(G);
  FState.PathRestore = folder;
  try {
    // The folder is created before the test for emptiness below, so that test has a folder to look
    // at.
    ForceRestoreFolder(G, folder);
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
    return;
  }
  if (!IsFolderEmpty(folder) && !FDialogs.Ask(std::string(kFolderNotEmpty))) return;

  if (!Catalogue()) {
    // The session could not be opened again after the last run: one more try.
    try {
      Open(true);
    } catch (const std::exception& e) {
      FDialogs.Error(e.what());
      return;
    }
  }
  // Chosen only after the session was possibly reopened, since the files belong to the catalogue
  // then in place. The selected folder and FBackUPId survive the reopening and are matched against
  // the new catalogue.
  const std::vector<TRestoreFile*> chosen = FilesToRestore();
  if (chosen.empty()) {
    FDialogs.Inform(std::string(kNothingToRestore));
    return;
  }
  // This reference must not be used past the Open(true) at the end, which may replace the client.
  TRestoreClient& client = *G.HostRestoreClient;  // a catalogue means a client
  TRestoreFileList list(false);
  for (TRestoreFile* file : chosen) {
    list.Add(*file);
    try {
      WriteDailyLog(G.LogFolder, LogTypeConsole,
                    FillFormat(kRestoreDirLogFormat, CatalogueText(file->FileName()), G.CurrentUserName()));
    } catch (const std::exception&) {
      // The log records the request; the restore does not depend on it.
    }
  }

  // The state is published before the run starts, so the screen already shows the cancel text and
  // the progress bar during it.
  FState.ButtonPriorEnabled = false;
  FState.ProgressVisible = true;
  FState.Progress = 0;
  FState.ProgressText = FormatFixed(0, 2, 1) + " %";
  FState.BtRestoreText = kBtRestoreCancel;
  Changed();

  client.SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t Size, int64_t Done, const std::string&,
                              const std::string&, const std::string&) { OnProgress(Size, Done); });
  // The files are written with the open user's rights, as its restore folder was made.
  client.SetActAsUser(RestoreAccountOf(G));
  TThreadedRestore run(client, {G.IsBusy, G.RestoreRunning, G.RestoreStopRequested}, G.LogFolder);
  run.ProcessMessages = OnProcessMessages;
  try {
    FLastRun = run.Run(list, FBackUPId, folder);
  } catch (const std::exception& e) {
    // An exception is turned into a failed outcome instead of leaving the method, so the buttons
    // are restored and the session reopened below in this case too.
    FLastRun = {};
    FLastRun.Raised = true;
    FLastRun.Outcome = TRestoreOutcome::Failed;
    FLastRun.Text = e.what();
  }
  // The callback captures this presenter, so it is removed as soon as the run is over.
  client.SetOnProgress(nullptr);

  // The bar is full only when every file is in place; otherwise it stays on what was done.
  if (FLastRun.Completed()) FState.Progress = 100;
  FState.BtRestoreText = kBtRestoreStart;
  Changed();
  // A failure is never shown as a completed restore.
  if (FLastRun.Failed()) {
    FDialogs.Error(std::string(kRestoreFailedText) + "\r\n" + FLastRun.Text);
  } else if (FLastRun.Outcome == TRestoreOutcome::Cancelled) {
    FDialogs.Inform(kRestoreCancelledText);
  } else if (FDialogs.Ask(std::string(kRestoreDoneAsk))) {
    OpenFolderOrSay(FLauncher, FDialogs, folder);
  }

  FState.ButtonPriorEnabled = true;
  FState.BtRestoreEnabled = true;
  FState.ProgressVisible = false;
  // The run ended its session: a new one, with the catalogue as it is now.
  try {
    // The tree is not cleared, so the same folder can be restored again. If opening fails and no
    // catalogue is left, the next click on the restore button tries once more.
    Open(true);
    HighlightBackupDates();
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
  }
  Changed();
}
