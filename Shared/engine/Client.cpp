/*
 * Turns session notices and scanned paths into progress reports, checking keep-alive before each
 * path so that a stop request skips its report.
 */
#include "Client.h"

#include "BackupSet.h"
#include "vlkDirScanW.h"

void TnvClient::NotifyProgress(TAbstractClient*, const std::string& Msg) {
  DoProgress(-1, -1, -1, -1, std::string(), std::string(), Msg, true);
}

void TnvClient::DirScanProgress(TvlkUtf8DirScan& Sender, const std::string& utf8File) {
  CheckSessionKeepAlive();
  const TBackupSet* set = Sender.Object1();
  ReportScannedFile(set ? ScanPathToDisplayPath(utf8File, *set) : utf8File);
}
