#include "RestoreFullPresenter.h"

#include <algorithm>

#include "CodePage.h"
#include "DailyLog.h"
#include "FrenchFormat.h"
#include "Paths.h"
#include "SelectionRoutines.h"

TRestoreFullPresenter::TRestoreFullPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher,
                                             IClock& Clock)
    : G(Globals), FDialogs(Dialogs), FLauncher(Launcher), FClock(Clock) {}

void TRestoreFullPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TRestoreFullPresenter::ClearRunTexts() {
  FState.Labeltitre.clear();
  FState.LabelLigne1.clear();
  FState.LabelLigne2.clear();
  FState.LabelLigne3.clear();
  FState.LabelLigne4.clear();
  FState.Progress = 0;
}

void TRestoreFullPresenter::EcranInitial() {
  FState.LbPath = RestoreFolderOf(G);
  FState.CalendarDate = LocalToday(FClock.WallNow());
  ClearRunTexts();
  FState.ButtonStopRestoreEnabled = false;
  FState.Highlights.CleanHighLights();
  FState.Highlights.SetHighlightColor(kRestoreFullColour);
  FState.SessionClosed = false;
  OpenRestoreSession(G, MakeClient);
  if (OnKeepAlive) OnKeepAlive(true);
  CalendarDateSaveDateSelected(FState.CalendarDate);
  HighlightBackups();
  Changed();
}

void TRestoreFullPresenter::HighlightBackups() {
  TRestoreInitPacketResponse* catalogue = RestoreCatalogueOf(G);
  if (!catalogue) return;
  const TRestoreBackupList& backups = catalogue->Backups();
  for (int i = 0; i < backups.Count(); ++i)
    FState.Highlights.AddHighlightDate(UtcDateTimeToLocalValue(backups.GetItem(i).FStartTime));
}

void TRestoreFullPresenter::ShowSessionClosed() {
  FState.SessionClosed = true;
  FState.Items.clear();
  TBackupDayItem closed;
  closed.Text = std::string(kRestoreSessionClosed);
  FState.Items.push_back(closed);
  ++FState.ItemsRevision;
  FState.Selected = -1;
  FState.ListEnabled = false;
  FBackUPId = -1;
  FBackupSelection.clear();
  ClearBackupInfo();
  FState.Labeltitre = std::string(kRestoreSessionClosed) + std::string(kReopenByDateHint);
  Changed();
}

bool TRestoreFullPresenter::EnsureSession() {
  if (RestoreCatalogueOf(G)) return true;
  const int32_t chosen = FBackUPId;
  if (!OfferRestoreSessionReopen(G, FDialogs, [this] { ReopenRestoreSession(G, MakeClient); })) {
    ShowSessionClosed();
    return false;
  }
  FState.SessionClosed = false;
  FState.Labeltitre.clear();
  HighlightBackups();
  CalendarDateSaveDateSelected(FState.CalendarDate);
  for (size_t i = 0; chosen >= 0 && i < FState.Items.size(); ++i)
    if (FState.Items[i].Id == chosen) {
      FState.Selected = static_cast<int>(i);
      ShowBackupInfo(static_cast<int>(i));
      Changed();
    }
  return true;
}

void TRestoreFullPresenter::FillBackupList(const TCalendarDay& Day) {
  FState.Items.clear();
  FState.Selected = -1;
  FState.ListEnabled = false;
  ++FState.ItemsRevision;
  try {
    const auto now = FClock.WallNow();
    TRestoreInitPacketResponse* catalogue = RestoreCatalogueOf(G);
    if (!catalogue) throw std::runtime_error("no catalogue");
    const TRestoreBackupList& backups = catalogue->Backups();
    for (int i = 0; i < backups.Count(); ++i) {
      const TRestoreBackup& b = backups.GetItem(i);
      const TSystemTime local = UtcDateTimeToLocal(b.FStartTime);
      if (DayOf(local) != Day) continue;
      TBackupDayItem item;
      item.Text = CatalogueText(b.FName) + " le " + FormatFrenchDateTime("dd/mm/yyyy à HH:MM:SS", local);
      const int64_t days = WholeDaysSince(b.FStartTime, now);
      item.Detail = days > 0 ? std::to_string(days) + " Jours"
                             : std::to_string(WholeHoursSince(b.FStartTime, now)) + " Heures";
      item.Id = b.FID;
      item.Name = CatalogueText(b.FName);
      item.Owner = CatalogueText(b.FOwnerUser);
      item.Date = b.FStartTime;
      // The later backup of the day on top.
      FState.Items.insert(FState.Items.begin(), item);
      FBackUPId = b.FID;
      FBackupSelection = item.Name;
    }
  } catch (const std::exception&) {
    FBackUPId = -1;
    FBackupSelection.clear();
    FDialogs.Inform(std::string(kServerBusy));
  }
}

void TRestoreFullPresenter::CalendarDateSaveDateSelected(const TCalendarDay& Day) {
  FState.CalendarDate = Day;
  // EnsureSession lists the day itself once the session is open again.
  if (!RestoreCatalogueOf(G)) {
    EnsureSession();
    return;
  }
  FillBackupList(Day);
  if (FState.Items.size() == 1) {
    FState.Selected = 0;
    FState.ListEnabled = false;
    ShowBackupInfo(0);
  } else if (FState.Items.size() >= 2) {
    FBackUPId = -1;
    FBackupSelection.clear();
    FState.ListEnabled = true;
    ClearBackupInfo();
  } else {
    FState.ListEnabled = false;
    TBackupDayItem none;
    none.Text = std::string(kNoBackupThatDay);
    FState.Items.push_back(none);
    FBackUPId = -1;
    FBackupSelection.clear();
    ClearBackupInfo();
  }
  Changed();
}

void TRestoreFullPresenter::ClearBackupInfo() {
  FState.LabelInfoDateSave.clear();
  FState.LabelinfoNbFiles.clear();
  FState.ButtonRestoreEnabled = false;
}

void TRestoreFullPresenter::ShowBackupInfo(int Index) {
  const TBackupDayItem& item = FState.Items.at(static_cast<size_t>(Index));
  int count = 0;
  try {
    if (TRestoreInitPacketResponse* catalogue = RestoreCatalogueOf(G))
      count = CountFilesInBackup(catalogue->Files(), item.Id);
  } catch (const std::exception&) {
    count = 0;
  }
  FState.LabelinfoNbFiles = std::to_string(count);
  FBackUPId = item.Id;
  FBackupSelection = item.Name;
  const auto now = FClock.WallNow();
  const int64_t days = WholeDaysSince(item.Date, now);
  FState.LabelInfoDateSave =
      FormatFrenchDateTime("dddd DD/mm/YYYY à HH:MM:SS", UtcDateTimeToLocal(item.Date)) + "\r\n" +
      (days > 0 ? "il y a " + std::to_string(days) + " jours."
                : "il y a " + std::to_string(WholeHoursSince(item.Date, now)) + " heures.");
  FState.ButtonRestoreEnabled = true;
}

void TRestoreFullPresenter::ListViewDatesItemClick(int Index) {
  if (FState.Running || Index < 0 || Index >= static_cast<int>(FState.Items.size())) return;
  if (FState.Items[static_cast<size_t>(Index)].Id < 0) return;
  if (!RestoreCatalogueOf(G)) {
    // The day is listed again from the new catalogue, with this backup chosen when it is there.
    FBackUPId = FState.Items[static_cast<size_t>(Index)].Id;
    EnsureSession();
    return;
  }
  FState.Selected = Index;
  ShowBackupInfo(Index);
  Changed();
}

void TRestoreFullPresenter::btnParcourirClick() {
  if (ChooseRestoreFolder(G, FDialogs)) {
    FState.LbPath = RestoreFolderOf(G);
    Changed();
  }
}

void TRestoreFullPresenter::ButtonRestoreClick() {
  if (FState.Running || FBackUPId < 0) return;
  const int32_t chosen = FBackUPId;
  if (!EnsureSession() || FBackUPId != chosen) return;
  if (!PrepareRestoreFolder(G, FDialogs)) {
    FState.LbPath = RestoreFolderOf(G);
    Changed();
    return;
  }
  FState.LbPath = RestoreFolderOf(G);
  FState.ButtonRestoreEnabled = false;
  Changed();

  TRestoreClient& client = *G.HostRestoreClient;
  const int32_t backup = FBackUPId;
  TRestoreFileList files(false);
  const TRestoreFileList& catalogue = client.RestoreInitPacketResponse()->Files();
  for (int i = 0; i < catalogue.Count(); ++i)
    if (catalogue.GetItem(i).IsInBackup(backup)) files.Add(catalogue.GetItem(i));

  client.SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t TotalFilesSize, int64_t TotalFilesSizeDone,
                              const std::string& ActiveBackupSet, const std::string&, const std::string& Info) {
    RestoreProgress(TotalFilesSize, TotalFilesSizeDone, ActiveBackupSet, Info);
  });
  FState.Running = true;
  FState.ButtonPriorEnabled = false;
  FState.GbPathRestoreEnabled = false;
  FState.GroupBoxDatesEnabled = false;
  FState.GroupBoxInfoSaveEnabled = false;
  FState.ButtonStopRestoreEnabled = true;
  Changed();
  try {
    WriteDailyLog(G.LogFolder, LogTypeConsole, Fill(kRestoreFullLogLine, G.CurrentUserName()));
  } catch (const std::exception&) {
    // The log is a record; the restore does not depend on it.
  }
  // The files are written with the open user's rights, as its restore folder was made.
  client.SetActAsUser(RestoreAccountOf(G));
  TThreadedRestore run(client, RestoreFlagsOf(G), G.LogFolder);
  run.ProcessMessages = OnProcessEvents;
  TRestoreRunEnd end;
  try {
    end = run.Run(files, backup, IncludeTrailingPathDelimiter(RestoreFolderOf(G)));
  } catch (const std::exception& e) {
    // The window's own handling failed; the worker has ended all the same.
    end.Raised = true;
    end.Outcome = TRestoreOutcome::Failed;
    end.Text = e.what();
  }
  RunEnded(end);
}

void TRestoreFullPresenter::ButtonStopRestoreClick() {
  if (!FState.Running) return;
  if (ConfirmRestoreCancel(RestoreFlagsOf(G), [this](const std::string& Text) { return FDialogs.Ask(Text); })) {
    // The wait loop passes the stop on too; told at once, the worker stops at its very next
    // step rather than after the loop's next pass.
    if (G.HostRestoreClient) G.HostRestoreClient->StopProcess();
    FState.ButtonStopRestoreEnabled = false;
    Changed();
  }
}

void TRestoreFullPresenter::RestoreProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone,
                                            const std::string& ActiveBackupSet, const std::string& Info) {
  // A report whose text begins with "TITLE:" names the run: it is the title line, not a step.
  const std::string info = CatalogueText(Info);
  if (info.rfind(kProgressTitlePrefix, 0) == 0) {
    FState.Labeltitre = info.substr(kProgressTitlePrefix.size());
    FState.LabelLigne1.clear();
  } else {
    if (!ActiveBackupSet.empty()) FState.Labeltitre = CatalogueText(ActiveBackupSet);
    FState.LabelLigne1 = info;
  }
  // Sizes of 0 are "0 Octets" (not the folder list's "Vide !"); a notice without counters
  // (sizes -1, a reconnection) leaves the sizes shown.
  const auto size = [](int64_t Bytes) { return Bytes == 0 ? std::string("0 Octets") : FormatSize(Bytes); };
  if (TotalFilesSize >= 0) FState.LabelLigne2 = std::string(kTailleTotale) + size(TotalFilesSize);
  if (TotalFilesSizeDone >= 0) FState.LabelLigne3 = std::string(kTailleRestaures) + size(TotalFilesSizeDone);
  if (TotalFilesSize <= 0) {
    FState.Progress = 0;
  } else {
    FState.Progress = static_cast<double>(TotalFilesSizeDone) / static_cast<double>(TotalFilesSize) * 100.0;
    FState.LabelLigne4 = FormatFixed(FState.Progress, 2, 1) + " %";
  }
  Changed();
}

void TRestoreFullPresenter::RunEnded(const TRestoreRunEnd& End) {
  // The bar is full only when every file is in place; otherwise it stays on what was done. The
  // run is no longer under way while its end is told: no title saying so, no stop button.
  if (End.Completed()) FState.Progress = 100;
  FState.Labeltitre.clear();
  FState.ButtonStopRestoreEnabled = false;
  Changed();
  if (ShowRunEnd(End, FDialogs)) OpenFolderOrSay(FLauncher, FDialogs, RestoreFolderOf(G));

  FState.Running = false;
  ClearRunTexts();
  FState.GbPathRestoreEnabled = true;
  FState.GroupBoxDatesEnabled = true;
  FState.GroupBoxInfoSaveEnabled = true;
  FState.ButtonStopRestoreEnabled = false;
  FState.ButtonPriorEnabled = true;
  FState.ButtonRestoreEnabled = false;
  // A run ends its restore session (or stops the client): a new one lets the next run start
  // and the keep-alive go on.
  try {
    ReopenRestoreSession(G, MakeClient);
  } catch (const std::exception& e) {
    FDialogs.Error(std::string(kRestoreSessionClosed) + "\r\n" + e.what());
    ShowSessionClosed();
    return;
  }
  Changed();
}

void TRestoreFullPresenter::ButtonPriorClick() {
  if (FState.Running) return;
  CloseRestoreSession(G);
  if (OnKeepAlive) OnKeepAlive(false);
  if (OnBack) OnBack();
}
