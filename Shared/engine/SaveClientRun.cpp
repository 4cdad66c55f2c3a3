// The backup run itself: StartBackup and the main procedure that carries a run from the
// reading of the sources to the terminate packet.
#include <unistd.h>

#include <ctime>
#include <optional>

#include "ClientVersion.h"
#include "DailyLog.h"
#include "DateUtils.h"
#include "FileIdentity.h"
#include "SaveClient.h"
#include "vlkCrypt.h"
#include "vlkDirScanW.h"

namespace {

TDateTime Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  TDateTime date = kNoDateTime;
  TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date);
  return date;
}

}  // namespace

void TBackupClient::RunProgress(const std::string& Info) {
  DoProgress(FProgressInfo.FTotalFileCount, FProgressInfo.FTotalFileCountDone, FProgressInfo.FTotalFileSize,
             FProgressInfo.FTotalFileSizeDone, std::string(), std::string(), Info, true);
}

void TBackupClient::DailyLog(const std::string& Line) { WriteRunLog(FTypeLog, Line); }

void TBackupClient::WriteRunLog(std::string_view LogType, const std::string& Line) {
  if (FCheminLog.empty()) return;
  try {
    // The log is the host's file, not the user's whose files the run reads.
    std::optional<TProcessFileIdentity> own;
    if (FRunActsAsUser) own.emplace();
    if (FDailyLogWriter)
      FDailyLogWriter(LogType, Line);
    else
      WriteDailyLog(FCheminLog, LogType, Line);
  } catch (const std::exception&) {
    // The daily log is a help for the user; it never ends a run.
  }
}

TBackupOutcome TBackupClient::StartBackup(const std::string& SourcePath, const std::string& CloudPath,
                                          int32_t /*JobID*/) {
  // Whatever the outcome: a stopped run tells the server it is abandoned, and the support's
  // name belongs to this run only.
  struct TEnd {
    TBackupClient& Client;
    ~TEnd() {
      if (Client.FProcessStopped.load()) Client.SendCancel();
      Client.FSupportName.clear();
      Client.FRunActsAsUser = false;
    }
  } end{*this};
  // A root host acting for a user: everything the run reads, it reads as that user (a file
  // the user may not read is left out as for the user's own run). The workers that read
  // files (analysis, transfer) are made during the run by this thread and take its identity
  // with them. A switch that fails ends the run before anything is read with the process's
  // rights.
  std::optional<TThreadFileIdentity> asUser;
  if (FActingUser && ::geteuid() == 0) {
    const TAccountRights rights = AccountRightsOf(FActingUser->Uid, FActingUser->Gid);
    asUser.emplace(rights.Uid, rights.Gid, rights.Groups);
    FRunActsAsUser = true;
  }

  FProgressInfo = {};
  FLeftOut = {};
  FCommittedFiles = 0;
  FRunErrorLines.clear();
  RunProgress(kConnectingInfo);
  try {
    ConnectSession(std::string());
  } catch (const EStopProcessException&) {
    return TBackupOutcome::Stopped;  // asked before or while the session opened
  }
  TStartBackupPacket start;
  RunProgress(kStartingInfo);
  start.SetBackupName(FBackupName);
  start.SetdKeyHash(HashText(FdKey, htSHA512, false));
  start.SetServerIpPort(ServerIpPort());
  start.SetClientDate(Today());
  start.SetVssBackup(FVssBackup);
  start.SetSyncPaths(CloudPath);
  start.SetClientVersion(GetClientVersion());
  try {
    return RunBackupSession(SourcePath, start);
  } catch (const EClientException& e) {
    ReportClientError(e);
  }
}

void TBackupClient::ReportClientError(const EClientException& E) {
  std::string message = E.what();
  try {
    TClientErrorPacket packet;
    packet.ClientError().Add(kClientErrorPrefix + message);
    SendPacket(packet);
  } catch (const std::exception& sendFailure) {
    message += "\r\n";
    message += kClientErrorSendFailed;
    message += "\r\n";
    message += sendFailure.what();
  }
  // The failure keeps its kind: the host tells a helper's failure from the others.
  if (dynamic_cast<const EVssHelperError*>(&E)) throw EVssHelperError(message);
  throw EClientException(message);
}

TBackupOutcome TBackupClient::RunBackupSession(const std::string& SourcePath, TStartBackupPacket& StartPacket) {
  // The working lists of the run are emptied on every outcome; emptying the inventory
  // closes the files it still holds open. The release hook runs last.
  bool completed = false;
  struct TWorkingLists {
    TBackupClient& Client;
    bool& Completed;
    // The after form of the dependencies is owed once the before form has begun: what it
    // stopped is started again after a failed or stopped run too.
    std::vector<std::string> Dependencies;
    bool AfterDue = false;
    ~TWorkingLists() {
      if (AfterDue) {
        try {
          Client.RunDependencies(Dependencies, TDependencyStage::After);
        } catch (const std::exception&) {
          // The after form logs its own failures.
        }
      }
      // Messages made ahead belong to this run: a stopped or failed run does not send them.
      Client.DiscardMessagesAhead();
      // Lines made after the terminate packet reach no server; the host still sees them.
      for (const auto& line : Client.FErrorList) Client.FRunErrorLines.push_back(line.Text);
      Client.FInventory.Clear();
      Client.FErrorList.Clear();
      Client.FExclusions = TExclusionMasks();
      try {
        Client.ReleaseRun(Completed);
      } catch (const std::exception&) {
        // Releasing must not hide the run's own outcome.
      }
    }
  } lists{*this, completed, {}, false};
  std::vector<std::string> sizeLines;

  try {
    FInventory.Clear();
    FErrorList.Clear();
    RunProgress(kInventoryInfo);

    // Sources: backup sets, dependencies and exclusion masks; a source that cannot be made
    // into a set is reported to the server and the others are backed up.
    TSourceEntries entries = ClassifySourceEntries(SourcePath, FBackupSetList, OnProgress());
    for (const std::string& line : entries.Errors) {
      FErrorList.Add(line);
      FLeftOut.Add(TLeftOutReason::MissingSource);
    }
    FExclusions = TExclusionMasks(entries.Exclusions);
    // A mask that cannot be read ends the run before anything is sent: backing up what the
    // user meant to exclude, with nobody told, is worse than no backup today.
    try {
      FExclusions.ThrowIfInvalid();
    } catch (const EMaskException& e) {
      DailyLog(e.what());
      throw;
    }

    FProgressInfo = {};
    RunProgress(kVssCheckInfo);
    if (FVssBackupEnabled) {
      FVssBackup = VssInitialise();
      DailyLog(kLogVssOn);
    } else {
      FVssBackup = false;
      DailyLog(kLogVssOff);
    }
    StartPacket.SetVssBackup(FVssBackup);

    {
      const std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(StartPacket);
      auto* started = dynamic_cast<TStartBackupPacketResponse*>(answer.get());
      if (!started) throw EInvalidCast();
      // Held compactly: a list of a million files would otherwise be a million small items
      // beside the inventory during the whole scan.
      TCompactFileDateList dates = started->TakeFileDates();
      if (!dates.Empty()) {
        FSrvFileDateList->Clear();
        FServerDates = std::move(dates);
      }
      // Every look-up in the server's list is a binary search.
      ServerDates();
      FSupportName = started->SupportName();
      FBackupMode = started->BackupMode();
    }
    DailyLog(FVssBackup ? kLogBackupWithVss : kLogBackupWithoutVss);

    if (FVssBackup) {
      for (const auto& set : FBackupSetList) {
        DoProgress(0, 0, 0, 0, kVssSnapshotSetText + set->Path(), std::string(), std::string(), true);
        RequestSnapshot(*set);
      }
      CommitSnapshotSet();
    }

    // Each set's folder is read by its own scan, never through another set's link.
    TScanRun scanRun(MaxScanPaths);
    for (const auto& set : FBackupSetList)
      if (!set->IsFile()) scanRun.AddRoot(set->ScanPath());
    for (const auto& set : FBackupSetList) {
      // Counting reports carry no counters, whatever the sets before this one added.
      if (!set->IsFile())
        DoProgress(0, 0, 0, 0, std::string(CountingFilesText) + "\r\n" + set->Path(), std::string(), std::string(),
                   true);
      int64_t size = 0;
      int32_t count = 0;
      InventoryBackupSet(*set, size, count, &scanRun);
      sizeLines.push_back(FolderSizeLine(*set, size, count));
    }
    WriteFolderSizeFile(sizeLines);
    FInventory.SortByFileName();

    lists.Dependencies = entries.Dependencies;
    lists.AfterDue = true;
    RunDependencies(entries.Dependencies, TDependencyStage::Before);
    AnalyseCheckAndTransfer();

    {
      TTerminateBackupPacket terminate;
      MoveErrorLines(terminate);
      const std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(terminate);
      auto* ended = dynamic_cast<TTerminateBackupPacketResponse*>(answer.get());
      if (!ended) throw EInvalidCast();
      FSizeUsed = ended->SupportUsedSize();
    }
    completed = true;
    DoProgress(FProgressInfo.FTotalFileCount, FProgressInfo.FTotalFileCountDone, FProgressInfo.FTotalFileSize,
               FProgressInfo.FTotalFileSizeDone, std::string(), std::string(), kBackupDoneInfo, true,
               TProgressDelivery::Always);
    // A failed release ends the run with its error packet; the "after" dependencies still run
    // (from the guard above), so what the run stopped is started again.
    if (FVssBackup) VssRelease();
    lists.AfterDue = false;
    RunDependencies(entries.Dependencies, TDependencyStage::After);
  } catch (const EStopProcessException&) {
    return TBackupOutcome::Stopped;
  }
  return TBackupOutcome::Completed;
}
