#include "RestoreFilePresenter.h"

#include <cmath>
#include <unordered_set>

#include "CodePage.h"
#include "DailyLog.h"
#include "FrenchFormat.h"
#include "Paths.h"
#include "RestoreDates.h"

namespace {

std::string Trimmed(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ') Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ') Text.remove_suffix(1);
  return std::string(Text);
}

// Fills the "%s" of Format in order.
std::string Filled(std::string_view Format, std::initializer_list<std::string> Values) {
  std::string out(Format);
  size_t from = 0;
  for (const std::string& v : Values) {
    const size_t at = out.find("%s", from);
    if (at == std::string::npos) break;
    out.replace(at, 2, v);
    from = at + v.size();
  }
  return out;
}

std::string LocalDosDate(int32_t DosDateTime, std::string_view Pattern) {
  TSystemTime local;
  return DosDateTimeToLocal(DosDateTime, local) ? FormatFrenchDateTime(Pattern, local) : std::string();
}

// A result text on one log line.
std::string OneLine(std::string Text) {
  for (size_t at = Text.find("\r\n"); at != std::string::npos; at = Text.find("\r\n", at)) Text.replace(at, 2, " ");
  return Text;
}

}  // namespace

bool FileNameMatches(std::string_view CatalogueName, std::string_view Search) {
  const std::string name = LowerUtf8(CatalogueText(LastPathComponent(CatalogueName)));
  return name.find(LowerUtf8(LastPathComponent(Search))) != std::string::npos;
}

std::vector<TFileVersionItem> ListVersionsOf(TRestoreInitPacketResponse& Catalogue, std::string_view Name) {
  std::vector<TFileVersionItem> items;
  const TRestoreFileList& files = Catalogue.Files();
  for (int i = files.Count() - 1; i >= 0; --i) {
    const TRestoreFile& file = files.GetItem(i);
    if (!file.HasFileName(Name)) continue;
    for (int v = file.Versions().Count() - 1; v >= 0; --v) {
      const TRestoreFileVersion& version = file.Versions().GetItem(v);
      TFileVersionItem item;
      item.Taille = FormatSize(version.FFileSize);
      item.Text = "Le " + LocalDosDate(version.FFileDate, "dd/mm/yyyy à hh:nn:ss") +
                  "    Version : " + std::to_string(v + 1) + "   Taille : " + item.Taille;
      item.NomFichier = file.FileName();
      item.Version = v;
      item.IdBackup = version.FBackupID;
      item.NomBackup = CatalogueText(BackupNameOf(Catalogue.Backups(), version.FBackupID));
      item.DateFileCreation = LocalDosDate(version.FFileCreationDate, "dddd dd mmmm yyyy à hh:nn:ss");
      item.DateFileLastAccess = LocalDosDate(version.FFileLastAccessDate, "dddd dd mmmm yyyy à hh:nn:ss");
      item.DateFile = LocalDosDate(version.FFileDate, "dddd dd mmmm yyyy à hh:nn:ss");
      item.Supprimer = file.FDeletedInBackupID;
      items.push_back(std::move(item));
    }
  }
  return items;
}

TRestoreFilePresenter::TRestoreFilePresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher,
                                             IClock& Clock)
    : G(Globals), FDialogs(Dialogs), FLauncher(Launcher), FClock(Clock) {}

void TRestoreFilePresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TRestoreFilePresenter::ResetFileInfo() {
  FState.ButtonRestoreEnabled = false;
  FState.Progress = 0;
  FState.LbTaille.clear();
  FState.LbLastAcces.clear();
  FState.LbSAuvegarde.clear();
  FState.LbDateCreate.clear();
  FState.LbNomFichier.clear();
}

void TRestoreFilePresenter::EcranInitial() {
  FState.SearchPrompt = std::string(kFileSearchPrompt);
  FState.FilesFound.clear();
  ++FState.FilesFoundRevision;
  FState.FileSelected = -1;
  FState.Versions.clear();
  ++FState.VersionsRevision;
  FState.VersionSelected = -1;
  FState.LabelNoFoundVisible = false;
  FState.LabelWaitVisible = false;
  ResetFileInfo();
  FState.LbPath = RestoreFolderOf(G);
  FState.SessionClosed = false;
  OpenRestoreSession(G, MakeClient);
  if (OnKeepAlive) OnKeepAlive(true);
  Changed();
}

void TRestoreFilePresenter::ShowSessionClosed() {
  FState.SessionClosed = true;
  FState.LabelWait = std::string(kRestoreSessionClosed) + std::string(kReopenBySearchHint);
  FState.LabelWaitVisible = true;
  FState.LabelNoFoundVisible = false;
  FState.ButtonRestoreEnabled = false;
  Changed();
}

bool TRestoreFilePresenter::EnsureSession() {
  if (RestoreCatalogueOf(G)) return true;
  if (!OfferRestoreSessionReopen(G, FDialogs, [this] { ReopenRestoreSession(G, MakeClient); })) {
    ShowSessionClosed();
    return false;
  }
  FState.SessionClosed = false;
  FState.LabelWait = std::string(kSearching);
  FState.LabelWaitVisible = false;
  Changed();
  return true;
}

void TRestoreFilePresenter::SearchFiles(const std::string& Text) {
  if (FSearching || FState.Running) return;
  if (Trimmed(Text).size() < 2) return;
  if (!EnsureSession()) return;
  FSearching = true;
  FState.FilesFound.clear();
  ++FState.FilesFoundRevision;
  FState.FileSelected = -1;
  FState.Versions.clear();
  ++FState.VersionsRevision;
  FState.VersionSelected = -1;
  ResetFileInfo();
  FState.ButtonPriorEnabled = false;
  FState.LabelNoFoundVisible = false;
  FState.LabelWaitVisible = true;
  FState.LabelWait = std::string(kSearching);
  Changed();
  if (OnProcessEvents) OnProcessEvents();

  const std::string search = LowerUtf8(LastPathComponent(Trimmed(Text)));
  std::vector<TFoundFile> found;
  std::unordered_set<std::string> seen;  // a name met again (deleted, then made again) is listed once
  const TRestoreFileList& files = RestoreCatalogueOf(G)->Files();
  const int count = files.Count();
  auto last = FClock.Now();
  for (int i = 0; i < count; ++i) {
    if (FClock.Now() - last >= std::chrono::seconds(1)) {
      last = FClock.Now();
      const double percent = count > 1 ? static_cast<double>(i) / (count - 1) * 100.0 : 100.0;
      FState.LabelWait = std::string(kSearching) + " " + std::to_string(std::llround(percent)) + "%";
      Changed();
      if (OnProcessEvents) OnProcessEvents();
    }
    const std::string name = files.GetItem(i).FileName();
    const std::string lower = LowerUtf8(CatalogueText(LastPathComponent(name)));
    if (lower.find(search) == std::string::npos) continue;
    if (seen.insert(name).second) found.push_back({name, CatalogueText(name)});
  }
  FState.FilesFound = std::move(found);
  ++FState.FilesFoundRevision;
  FState.LabelNoFoundVisible = FState.FilesFound.empty();
  FState.LabelWaitVisible = false;
  FState.ButtonPriorEnabled = true;
  FSearching = false;
  Changed();
}

void TRestoreFilePresenter::ListFileVersions(int Index) {
  if (FSearching || FState.Running || Index < 0 || Index >= static_cast<int>(FState.FilesFound.size())) return;
  if (!EnsureSession()) return;
  FState.FileSelected = Index;
  const TFoundFile& file = FState.FilesFound[static_cast<size_t>(Index)];
  ResetFileInfo();
  FState.LbNomFichier = std::string(LastPathComponent(file.Display));
  FState.Versions = ListVersionsOf(*RestoreCatalogueOf(G), file.Name);
  ++FState.VersionsRevision;
  FState.VersionSelected = -1;
  if (!FState.Versions.empty()) {
    ListBoxVersionItemClick(0);
    return;
  }
  Changed();
}

void TRestoreFilePresenter::ListBoxVersionItemClick(int Index) {
  if (FState.Running || Index < 0 || Index >= static_cast<int>(FState.Versions.size())) return;
  const TFileVersionItem& item = FState.Versions[static_cast<size_t>(Index)];
  FState.VersionSelected = Index;
  FFichierARestaurer = item.NomFichier;
  FDateFichier = item.DateFile;
  FVersion = item.Version;
  FNumBackup = item.IdBackup;
  FDateFileCreation = item.DateFileCreation;
  FDateFileLastAccess = item.DateFileLastAccess;
  FState.LbDateCreate = item.DateFileCreation;
  FState.LbLastAcces = item.DateFileLastAccess;
  FState.LbTaille = item.Taille;
  FState.LbSAuvegarde = item.NomBackup;
  FState.ButtonRestoreEnabled = true;
  Changed();
}

void TRestoreFilePresenter::BtchangePathClick() {
  if (ChooseRestoreFolder(G, FDialogs)) {
    FState.LbPath = RestoreFolderOf(G);
    Changed();
  }
}

void TRestoreFilePresenter::ButtonRestoreClick() {
  if (FState.Running || FSearching || !FState.ButtonRestoreEnabled) return;
  if (!EnsureSession()) return;
  if (!PrepareRestoreFolder(G, FDialogs)) {
    FState.LbPath = RestoreFolderOf(G);
    Changed();
    return;
  }
  FState.LbPath = RestoreFolderOf(G);
  FState.ButtonRestoreEnabled = false;

  TRestoreClient& client = *G.HostRestoreClient;
  // The entry of that name that the chosen version's backup holds (a name deleted and made
  // again has two entries; only one is part of a given backup).
  TRestoreFileList files(false);
  const TRestoreFileList& catalogue = client.RestoreInitPacketResponse()->Files();
  for (int i = 0; i < catalogue.Count(); ++i)
    if (catalogue.GetItem(i).HasFileName(FFichierARestaurer) && catalogue.GetItem(i).IsInBackup(FNumBackup))
      files.Add(catalogue.GetItem(i));

  client.SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t TotalFilesSize, int64_t TotalFilesSizeDone,
                              const std::string&, const std::string&, const std::string&) {
    RestoreProgress(TotalFilesSize, TotalFilesSizeDone);
  });
  FState.Running = true;
  FState.FondEnabled = false;
  FState.ButtonPriorEnabled = false;
  Changed();
  // On the worker, not on the window's thread: the window keeps handling its events and the
  // keep-alive timer's frames wait for the worker's exchanges instead of falling inside one.
  // The files are written with the open user's rights, as its restore folder was made.
  client.SetActAsUser(RestoreAccountOf(G));
  TThreadedRestore run(client, RestoreFlagsOf(G), G.LogFolder);
  run.ProcessMessages = OnProcessEvents;
  TRestoreRunEnd end;
  try {
    end = run.Run(files, FNumBackup, IncludeTrailingPathDelimiter(RestoreFolderOf(G)));
  } catch (const std::exception& e) {
    end.Raised = true;
    end.Outcome = TRestoreOutcome::Failed;
    end.Text = e.what();
  }
  RunEnded(end);
}

void TRestoreFilePresenter::RestoreProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone) {
  if (TotalFilesSize <= 0) return;
  // To the nearest whole number, a half to the even neighbour.
  FState.Progress = static_cast<int>(
      std::nearbyint(static_cast<double>(TotalFilesSizeDone) / static_cast<double>(TotalFilesSize) * 100.0));
  Changed();
}

void TRestoreFilePresenter::RunEnded(const TRestoreRunEnd& End) {
  const bool restored = End.Completed();
  try {
    // The line says what happened: a file that failed or was stopped is not "restored".
    const std::string line =
        restored ? Filled(kFileRestoredLogLine, {FState.LbNomFichier, G.CurrentUserName()})
                 : Filled(kFileNotRestoredLogLine,
                          {FState.LbNomFichier, G.CurrentUserName(), OneLine(End.Text)});
    WriteDailyLog(G.LogFolder, LogTypeConsole, line);
  } catch (const std::exception&) {
    // The log is a record; the restore does not depend on it.
  }
  FState.Running = false;
  FState.FondEnabled = true;
  FState.ButtonPriorEnabled = true;
  if (restored) FState.Progress = 100;
  Changed();
  if (ShowRunEnd(End, FDialogs)) OpenFolderOrSay(FLauncher, FDialogs, RestoreFolderOf(G));
  // The same matches and versions stay; a version must be chosen again.
  FState.VersionSelected = -1;
  FState.ButtonRestoreEnabled = false;
  try {
    ReopenRestoreSession(G, MakeClient);
  } catch (const std::exception& e) {
    FDialogs.Error(std::string(kRestoreSessionClosed) + "\r\n" + e.what());
    ShowSessionClosed();
    return;
  }
  Changed();
}

void TRestoreFilePresenter::ButtonPriorClick() {
  if (FState.Running || FSearching) return;
  CloseRestoreSession(G);
  if (OnKeepAlive) OnKeepAlive(false);
  if (OnBack) OnBack();
}
