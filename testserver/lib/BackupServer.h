// The backup side of the reference server: one store per support (a folder each under a
// root folder), and the handlers of a backup run's queries installed on the protocol core:
// the start, both check packets, the start-file, chunk and commit packets, the client's
// error packet and the terminate packet.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "BackupPackets.h"
#include "BackupStore.h"
#include "ProtocolCore.h"

class TBackupServer {
 public:
  explicit TBackupServer(std::string RootFolder);

  // The support's store, made on first use (support ids compare in lower case).
  TBackupStore& Support(const std::string& SupportID);

  // What the start answers say.
  void SetBackupMode(TBackupMode Mode);
  void SetSupportName(std::string Name);
  // The support's total size, in the terminate answer.
  void SetSupportTotalSize(int64_t Size);
  // Answers queries of this class with a response of another class (a server fault).
  void AnswerWithWrongClass(std::string QueryClass);
  // The start answer lists the stored files in reverse name order (a client must sort it).
  void SetReverseFileList(bool Reverse);
  // Every store made from now on keeps each completed backup, to restore by date.
  void SetKeepAllBackups(bool Keep);
  // Called after each terminate packet with the support id (host programs print a summary).
  void SetOnTerminate(std::function<void(const std::string& SupportID, TBackupStore& Store)> Handler);
  // The data key that the stores of supports made from now on verify commits with.
  void SetDataKey(std::string Key);

  // Installs the handlers on Core (replacing those of the same classes).
  void Install(TExchangeCore& Core);

  // The start packets received, with what their clients announced.
  int StartCount() const;
  std::string LastdKeyHash() const;

  // Applies the request's start-file, chunk or commit packet to the store of its support.
  void ApplyTransferPacket(TRequest& Request);

 private:
  std::string FRoot;
  mutable std::mutex FLock;
  std::map<std::string, std::unique_ptr<TBackupStore>> FStores;
  TBackupMode FMode = TBackupMode::bmMinimizeServerUpload;
  std::string FSupportName = "Support de test";
  std::string FDataKey;
  int64_t FSupportTotalSize = 0;
  std::set<std::string> FWrongClass;  // lower-case query class names
  std::atomic<bool> FAnyWrongClass{false};  // FWrongClass is not empty: looked at without the lock
  bool FKeepAll = false;
  bool FReverseFileList = false;
  std::function<void(const std::string&, TBackupStore&)> FOnTerminate;
  // Wraps a handler so that a query of a class listed in FWrongClass gets a wrong answer.
  TPacketHandler Faulty(std::string_view ClassName, TPacketHandler Handler);
  int FStartCount = 0;
  std::string FLastdKeyHash;
};
