// The server session with progress reporting: the base of the backup and restore clients.
#pragma once

#include <string>

#include "AbstractClient.h"
#include "Progress.h"

class TvlkUtf8DirScan;

class TnvClient : public TAbstractClient, public TProgressReporter {
 public:
  TnvClient() = default;

  // Handler of the session's notifications (reconnection messages): a report with all four
  // counters at -1 and the message as Info. The derived clients wire it at creation.
  void NotifyProgress(TAbstractClient* Sender, const std::string& Msg);
  // The handler the derived clients give the session.
  TNotifyMsgEvent NotificationHandler() {
    return [this](TAbstractClient* Sender, const std::string& Msg) { NotifyProgress(Sender, Msg); };
  }

  // The scanner's per-file event while counting: the session's keep-alive check (a stop
  // request ends the scan here), then the file's display path (through the snapshot of the
  // set attached to the scanner, when it has one) reported with the counting text.
  virtual void DirScanProgress(TvlkUtf8DirScan& Sender, const std::string& utf8File);

 protected:
  // The keep-alive check of long work: raises EStopProcessException on a stop request and
  // keeps an idle session alive (the session's CheckKeepAlive).
  virtual void CheckSessionKeepAlive() { CheckKeepAlive(); }
  TnvClient* ProgressSender() override { return this; }
};
