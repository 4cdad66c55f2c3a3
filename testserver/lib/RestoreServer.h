// The restore side of the reference server. From the completed backups that a support's store
// keeps (TBackupStore::SetKeepAllBackups), it builds the support's catalogue, and it answers
// the restore exchange:
//
//   init       checks the data-key digest text against the one the backups announced and
//              answers the catalogue; the session keeps that catalogue until it ends
//   start      records the files the client already holds with their chunk digests, and
//              answers the requested files of the chosen backup that it will send: a file
//              that is not part of that backup, or that the client holds whole, is left out
//   get chunk  the stored chunk payload exactly as the backup sent it (packed, encrypted),
//              or "present" when the client's digest of that chunk matches
//   terminate  ends the restore session
//
// Catalogue numbering: backups are numbered 1, 2... in the order they ended; files get their
// numbers in the order they first appear, backup after backup, so a later backup only adds
// numbers. A file that disappears is marked deleted in the first backup that lacks it; when
// it comes back it is a new catalogue file of its own (one deletion mark cannot describe a
// gap). A version is added whenever the stored version changes.
//
// For speed the catalogue is built once per set of kept backups and shared, unchanged, by
// every session that reads it; nothing is locked while a chunk is read and sent, so several
// sessions of one support may fetch chunks side by side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackupServer.h"
#include "BackupStore.h"
#include "ProtocolCore.h"
#include "RestorePackets.h"

// One file of a support's catalogue, as the server serves it.
struct TCatalogueFile {
  struct TVersionAt {
    int32_t BackupID = 0;
    TBackupStore::TVersion Version;
  };
  int32_t FileIndex = 0;
  std::string Name;  // UTF-8, as stored
  int32_t DeletedInBackupID = -1;
  std::vector<TVersionAt> Versions;  // oldest first

  // The version that backup BackupID holds, nullptr when the file is not part of it.
  const TBackupStore::TVersion* VersionIn(int32_t BackupID) const;
};

class TSupportCatalogue {
 public:
  // Builds the catalogue of the kept backups, given oldest first.
  explicit TSupportCatalogue(const std::vector<std::shared_ptr<const TBackupStore::TKeptBackup>>& Backups);

  int BackupCount() const { return static_cast<int>(FBackups.size()); }
  const std::vector<TCatalogueFile>& Files() const { return FFiles; }
  // The file with that number, nullptr when there is none.
  const TCatalogueFile* File(int32_t FileIndex) const;
  // Writes the catalogue into an init answer (names in the code page, the folder table in
  // folder order with the folders' numbers).
  void Fill(TRestoreInitPacketResponse& Answer) const;
  // The init answer's content for this catalogue, written once and shared by every session
  // it answers.
  std::shared_ptr<const std::string> Content() const;

 private:
  std::vector<std::shared_ptr<const TBackupStore::TKeptBackup>> FBackups;
  std::vector<TCatalogueFile> FFiles;  // FFiles[i] has the number i + 1
  mutable std::once_flag FContentOnce;
  mutable std::shared_ptr<const std::string> FContent;
};

// A scripted misbehaviour of the restore side, for the restore client's tests.
enum class TRestoreFaultKind {
  WrongFileName,     // the chunk answer names another file
  CorruptChunk,      // one byte of the chunk payload is flipped
  EarlyEnd,          // the chunk answer says no chunk follows, before the file's last chunk
  PresentBeyondEnd,  // "present" for a chunk the client's copy does not hold (past its end)
  NegativeSize,      // the chunk answer's original size is -1
  HugeSize,          // the chunk answer's original size is Value (kChunkSize + 1 when 0)
  UnrequestedIndex,  // the start answer also lists file Value (the highest number + 1 when 0)
  DropConnection,    // the connection is closed instead of the chunk answer
  Delay,             // DelayMs before the chunk answer
};

struct TRestoreFault {
  TRestoreFaultKind Kind = TRestoreFaultKind::Delay;
  int32_t FileIndex = -1;   // the chunk queries of that file only; -1: any file
  int32_t ChunkIndex = -1;  // that chunk only; -1: any chunk
  int Count = 1;            // how many answers it spoils; -1: all
  int32_t Value = 0;
  int DelayMs = 0;
};

class TRestoreServer {
 public:
  explicit TRestoreServer(TBackupServer& Backups) : FBackups(Backups) {}

  // Installs the handlers of the four restore queries on Core.
  void Install(TExchangeCore& Core);
  void AddFault(TRestoreFault Fault);

  // The support's catalogue as the next init will answer it.
  std::shared_ptr<const TSupportCatalogue> Catalogue(const std::string& SupportID);

  // What was served, all sessions together.
  int ChunksSent() const;
  int ChunksPresent() const;

 private:
  struct TSessionState;
  std::unique_ptr<TAbstractPacketResponse> ServeInit(TRequest& Request);
  std::unique_ptr<TAbstractPacketResponse> ServeStart(TRequest& Request);
  std::unique_ptr<TAbstractPacketResponse> ServeChunk(TRequest& Request);
  std::unique_ptr<TAbstractPacketResponse> ServeTerminate(TRequest& Request);
  // The faults of that kind that apply to this chunk (each use counted).
  bool TakeFault(TRestoreFaultKind Kind, int32_t FileIndex, int32_t ChunkIndex, TRestoreFault* Fault = nullptr);

  TBackupServer& FBackups;
  mutable std::mutex FLock;
  struct TCached {
    size_t Backups = 0;
    std::shared_ptr<const TSupportCatalogue> Catalogue;
  };
  std::map<std::string, TCached> FCatalogues;  // by lower-case support id
  std::vector<TRestoreFault> FFaults;
  int FChunksSent = 0;
  int FChunksPresent = 0;
};
