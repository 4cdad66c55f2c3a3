// The backup client: the session client that runs one backup of a user's sources. This unit
// holds the steps between the start answer and the terminate packet: the inventory of each
// backup set with its change detection, the content analysis, the check packet of the mode
// the server chose, and the upload of what the server asked for.
//
// The packets of the transfer travel in the session's grouped packet.
// Every chunk leaves the machine packed and then encrypted under the user's data key; a run
// without a data key sends no data. Files are opened one at a time (never all at once, so a
// backup of more files than the descriptor limit works) and every chunk sent is read again
// and checked against the digest the server was given: a file that changed in between, or
// that fails to read, takes the read-error path and is never committed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BackupPackets.h"
#include "BackupSet.h"
#include "Client.h"
#include "ClientFile.h"
#include "EngineErrors.h"
#include "FileMask.h"

class TvlkUtf8DirScan;

// The counters passed with every progress report.
struct TProgressInfo {
  int32_t FTotalFileCount = 0;
  int32_t FTotalFileCountDone = 0;
  int64_t FTotalFileSize = 0;
  int64_t FTotalFileSizeDone = 0;
};

// Texts of the reports and error lines of the analysis and the transfer.
inline constexpr const char* kAnalysisStepText = "Etape 1/2 : Analyse du contenu des fichiers...";
inline constexpr const char* kTransferStepText = "Etape 2/2 : Transfert des parties modifiées des fichiers...";
// The client-side transfer's own form of the step text (no blank before the colon).
inline constexpr const char* kClientTransferStepText = "Etape 2/2: Transfert des parties modifiées des fichiers...";
inline constexpr const char* kServerCheckInfo =
    "Envoi des données de contrôle au serveur (bande passante du serveur optimisée)...";
inline constexpr const char* kClientCheckInfo =
    "Envoi des données de contrôle au serveur (bande passante de l'agent optimisée)...";
inline constexpr const char* kErrServerCheckAnswer = "Erreur interne n°183932192.";
inline constexpr const char* kErrClientCheckAnswer = "Erreur interne n°183932193.";
inline constexpr const char* kErrUnknownRequestedFile = "Erreur interne n°213789832.";
inline constexpr const char* kErrEmptyDataKey =
    "La clé de chiffrement des données est vide : aucune donnée ne peut être envoyée.";

// A chunk could not be packed and encrypted.
class EChunkEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The length in UTF-16 units of a UTF-8 text (what the server takes as a path's length).
int32_t Utf16Length(std::string_view Utf8);

class TBackupClient : public TnvClient {
 public:
  TBackupClient();
  ~TBackupClient() override;

  // The user's data key; every chunk is encrypted under it. Never shown or logged.
  void SetdKey(std::string Value) { FdKey = std::move(Value); }
  // The server's files with their dates (taken over from the start answer).
  TFileDateList& SrvFileDateList() { return *FSrvFileDateList; }
  std::unique_ptr<TFileDateList>& SrvFileDateListInstance() { return FSrvFileDateList; }
  bool IgnoreModificationFileDateCheck() const { return FIgnoreModificationFileDateCheck; }
  void SetIgnoreModificationFileDateCheck(bool Value) { FIgnoreModificationFileDateCheck = Value; }
  TBackupMode BackupMode() const { return FBackupMode; }
  void SetBackupMode(TBackupMode Value) { FBackupMode = Value; }
  const std::string& CheminLog() const { return FCheminLog; }
  void SetCheminLog(std::string Value) { FCheminLog = std::move(Value); }
  const std::string& TypeLog() const { return FTypeLog; }
  void SetTypeLog(std::string Value) { FTypeLog = std::move(Value); }

  const TProgressInfo& ProgressInfo() const { return FProgressInfo; }
  TProgressInfo& ProgressInfo() { return FProgressInfo; }
  // The working lists of a run.
  TClientFileList& Inventory() { return FInventory; }
  TStringList& ErrorList() { return FErrorList; }
  TExclusionMasks& Exclusions() { return FExclusions; }

  // ---- Steps of a run -----------------------------------------------------------------------
  // Scans one set into the inventory, flags its changed files, adds to the set's size and
  // file count (Size becomes -2 for a network folder that cannot be reached).
  void InventoryBackupSet(const TBackupSet& Set, int64_t& Size, int32_t& Count);
  // Content analysis when the server picks the chunks: every changed file is read.
  void AnalyseChangedFiles();
  // Content analysis when the agent picks the chunks: the changed files the server lacks.
  void AnalyseNewFiles();
  // The check packets, built from the inventory; the error list moves into them.
  std::unique_ptr<TCheckPacketMinimizeServerUL> BuildServerCheckPacket();
  std::unique_ptr<TCheckPacketMinimizeClientUL> BuildClientCheckPacket();
  // Analysis, check packet and transfer of the mode in FBackupMode: the step between the
  // counting and the terminate packet. The inventory must be sorted.
  void AnalyseCheckAndTransfer();

  // Server-side mode: the chunks the check answer asks for.
  void TransferRequestedFiles(const TFileWithChunkIndexesList& Files);
  void SendRequestedChunks(TClientFile& File, const std::vector<int32_t>& ChunkIndexes);
  // Client-side mode: the chunks whose digests differ from the server's version.
  void TransferAnsweredFiles(const TBaseClientFileList& Files);
  void SendChangedChunks(TClientFile* File, const TClientChunkList& ServerChunks);

  // The handler that ScanFile reports through during the analysis.
  void ContentAnalysisProgress(TClientFile& Sender, const std::string& FileName, int64_t BytesDone, int64_t TotalByte);

 private:
  void Progress(int64_t SizeDone, const std::string& SetText, const std::string& FileName, const std::string& Info);
  // Packs and encrypts FPlain's content into the chunk packet's payload and sets the
  // payload's size and digest.
  void EncodeChunk(TFileChunkDataPacket& Packet);
  // Reads the requested chunk into FPlain; raises when the file cannot give it all or it no
  // longer has the digest of the analysis.
  void ReadRequestedChunk(TClientFile& File, int32_t Index, int64_t FileSize);
  // The read-error path: a chunk packet with only the error code, the error line, the file
  // counted as done (SizeDone added) and closed; no commit.
  void SendReadError(TClientFile& File, TFileChunkDataPacket& Packet, const std::exception& E, int64_t SizeDone,
                     bool ClientSide);
  void AddErrorLine(const std::string& Line, bool ToDailyLog);
  // Hands the error list's lines to a packet and empties the list.
  void MoveErrorLines(TAbstractPacketQuery& Packet);
  // Queues a packet of the transfer; a network failure also leaves its line in the error list.
  void Queue(TAbstractPacketQuery& Packet, bool ClientSide);
  // The file's name as the packets carry it (ANSI code page).
  static std::string WireName(const TClientFile& File);
  TClientFile* FindInventoryFile(const std::string& FileName);

  std::string FdKey;
  std::unique_ptr<TFileDateList> FSrvFileDateList;
  bool FIgnoreModificationFileDateCheck = false;
  TBackupMode FBackupMode = TBackupMode::bmMinimizeServerUpload;
  std::string FCheminLog;
  std::string FTypeLog;
  TProgressInfo FProgressInfo;

  TClientFileList FInventory;
  TStringList FErrorList;
  TExclusionMasks FExclusions;

  // Reused for every chunk of the run: the plain bytes, their packed form and the packet
  // that carries them encrypted.
  TMemoryStream FPlain;
  TMemoryStream FPacked;
  TFileChunkDataPacket FChunkPacket;
  TChunkBuffer FScanBuffer;
};
