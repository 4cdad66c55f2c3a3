// The backup client: the session client that runs one backup of a user's sources. This unit
// holds the steps between the start answer and the terminate packet: the inventory of each
// backup set with its change detection, the content analysis, the check packet of the mode
// the server chose, and the upload of what the server asked for.
//
// The packets of the transfer travel in the session's grouped packet.
// Every chunk leaves the machine packed and then encrypted under the user's data key; a run
// without a data key sends no data. Files are opened a few at a time (one per analysis
// worker at most, one during the transfer; never all at once, so a backup of more files than
// the descriptor limit works) and every chunk sent is read again
// and checked against the digest the server was given: a file that changed in between, or
// that fails to read, takes the read-error path and is never committed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "BackupPackets.h"
#include "BackupSet.h"
#include "ChunkEncoder.h"
#include "Client.h"
#include "ClientFile.h"
#include "EngineErrors.h"
#include "FileMask.h"
#include "LocalPipe.h"
#include "vlkDirScanW.h"
#include "Processes.h"

class TvlkUtf8DirScan;
class TDependencyRunner;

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
// Texts of the run's own reports and lines.
inline constexpr const char* kConnectingInfo = "Connexion sécurisée SSL/AES-256 en cours...";
inline constexpr const char* kStartingInfo = "Démarrage de la sauvegarde (Etape 1/2)...";
inline constexpr const char* kInventoryInfo = "Inventaire des répertoires...";
inline constexpr const char* kVssCheckInfo = "Check fonctionnalité du VSS...";
inline constexpr const char* kBackupDoneInfo = "Sauvegarde terminée.";
inline constexpr const char* kVssSnapshotSetText = "Création d'une image VSS de ";
inline constexpr const char* kLogVssOn = "Le VSS est activé";
inline constexpr const char* kLogVssOff = "Le VSS est désactivé";
inline constexpr const char* kLogBackupWithVss = "La sauvegarde sera faite avec VSS actif";
inline constexpr const char* kLogBackupWithoutVss = "La sauvegarde sera faite SANS VSS";
inline constexpr const char* kClientErrorPrefix = "=> Erreur ayant provoqué l'arrêt de l'agent: ";
inline constexpr const char* kClientErrorSendFailed =
    "Puis une erreur s'est produite lors de l'envoi au serveur de \"ClientErrorPacket\" : ";
inline constexpr const char* kErrEmptyDataKey =
    "La clé de chiffrement des données est vide : aucune donnée ne peut être envoyée.";

// A chunk could not be packed and encrypted.
class EChunkEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a run ended when StartBackup returns: a stopped run is not a success (the hosts record
// it as a failed run and leave the used size as it was). A failed run raises.
enum class TBackupOutcome { Completed, Stopped };

// The shadow-copy helper failed or went away during a run (no answer on its pipe, an error in
// its answer): the connection to the server and the certificate are not at fault.
class EVssHelperError : public EClientException {
 public:
  using EClientException::EClientException;
};

// The start answer was not of the start packet's answer class.
class EInvalidCast : public std::runtime_error {
 public:
  EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

// Why a file or a folder of the sets is not in the backup a run made.
enum class TLeftOutReason {
  MissingSource,      // a source of the selection that exists neither as folder nor as file
  NameNotInCodePage,  // a file name the code page cannot hold
  UnreadableFile,     // a file that could not be opened or read
  ChangedFile,        // a file changed between its analysis and its transfer
  VanishedFile,       // a file gone between the scan and its reading
  UnreadableFolder,   // a folder that could not be listed (what it holds is missing too)
  RefusedFolder,      // a folder not entered: a link back up the tree, a virtual file system
};
inline constexpr size_t kLeftOutReasons = 7;

// What a run left out, by reason. Every such file or folder also has its error line.
struct TLeftOut {
  int32_t Counts[kLeftOutReasons] = {};
  void Add(TLeftOutReason Reason) { ++Counts[static_cast<size_t>(Reason)]; }
  int32_t Of(TLeftOutReason Reason) const { return Counts[static_cast<size_t>(Reason)]; }
  int32_t Total() const;
  // "2 fichiers illisibles, 1 répertoire illisible" (empty when nothing was left out).
  std::string Summary() const;
};

class TBackupClient;
// What a host logs after a completed run that left files out, the same for every host: each
// error line of the run after " Non sauvegardé : " (at most MaxLines, then how many more there
// were), then the count and the summary for that user. Empty when nothing was left out.
std::vector<std::string> LeftOutLogLines(const TBackupClient& Client, std::string_view UserName, size_t MaxLines);

// When the run calls its dependencies (before the analysis, after the terminate packet).
enum class TDependencyStage { Before, After };

// The length in UTF-16 units of a UTF-8 text (what the server takes as a path's length).
int32_t Utf16Length(std::string_view Utf8);

class TBackupClient : public TnvClient {
 public:
  TBackupClient();
  ~TBackupClient() override;

  // The user's data key; every chunk is encrypted under it. Never shown or logged.
  void SetdKey(std::string Value) { FdKey = std::move(Value); }
  // The server's files with their dates (taken over from the start answer; emptied once the
  // analysis has decided what to read). The run holds them compactly; files added here join
  // them when the run next looks a file up.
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
  // Where the run's daily-log lines go (the log type and the line) instead of the daily log of
  // CheminLog: a host whose run reads files with a user's rights still writes its log with its
  // own. Used only while CheminLog is set; a writer that raises loses the line, not the run.
  using TDailyLogWriter = std::function<void(std::string_view LogType, const std::string& Line)>;
  void SetDailyLogWriter(TDailyLogWriter Writer) { FDailyLogWriter = std::move(Writer); }

  const std::string& BackupName() const { return FBackupName; }
  void SetBackupName(std::string Value) { FBackupName = std::move(Value); }
  bool VssBackupEnabled() const { return FVssBackupEnabled; }
  void SetVssBackupEnabled(bool Value) { FVssBackupEnabled = Value; }
  bool VssBackup() const { return FVssBackup; }
  // The support's name while a run goes on (from the start answer).
  const std::string& SupportName() const { return FSupportName; }
  // The support's used size after a completed run (from the terminate answer).
  int64_t SizeUsed() const { return FSizeUsed; }
  TBackupSetList& BackupSetList() { return FBackupSetList; }
  // The folder of the shadow-copy helper's pipe (the system's one unless set), and how long
  // the run waits: for each reply, and for the snapshots after the commit.
  void SetVssPipeFolder(std::string Value) { FVssPipeFolder = std::move(Value); }
  int VssReplyTimeoutMs = 11 * 60 * 1000;
  int VssResultLimitMs = 15000;
  // The pause between two polls of the snapshots' result.
  int VssPollPauseMs = 200;
  // The user whose selection this run backs up. A root process then reads every file of the
  // run with that user's rights, on the run's thread and on its workers alike, and runs the
  // dependency entries as that user; the run's log lines stay the host's (written with the
  // process's own rights). Unset: the rights of this process.
  void SetActingUser(std::optional<TActingUser> User) { FActingUser = User; }
  const std::optional<TActingUser>& ActingUser() const { return FActingUser; }
  // What runs the dependency entries (its timings and service manager may be set).
  TDependencyRunner& DependencyRunner();
  // The folder-size file the run rewrites after its count: by default the one beside the
  // folder of the client certificate file (EngineFolderSizeFileOf); a host may name another,
  // or "" for none. With an acting user it is written with that user's rights.
  void SetFolderSizeFile(std::string Value) { FFolderSizeFile = std::move(Value); }
  std::string FolderSizeFile() const;

  // Runs one backup to its end on the calling thread: a new session, the start packet, then
  // RunBackupSession. SourcePath and CloudPath are the texts of BuildSourceTexts (ANSI code
  // page); JobID is not used. Returns Completed, or Stopped after StopProcess (the cancel
  // frame then told the server); raises the run's failure otherwise, after reporting an
  // EClientException to the server with a client error packet.
  TBackupOutcome StartBackup(const std::string& SourcePath, const std::string& CloudPath, int32_t JobID = 1);

  const TProgressInfo& ProgressInfo() const { return FProgressInfo; }
  TProgressInfo& ProgressInfo() { return FProgressInfo; }
  // What the last run left out, and the files it committed (both kept after the run).
  const TLeftOut& LeftOut() const { return FLeftOut; }
  int32_t CommittedFiles() const { return FCommittedFiles; }
  // The error lines of the last run, in their order, those sent to the server and any after (kept after the run).
  const std::vector<std::string>& RunErrorLines() const { return FRunErrorLines; }
  // The working lists of a run.
  TClientFileList& Inventory() { return FInventory; }
  TStringList& ErrorList() { return FErrorList; }
  TExclusionMasks& Exclusions() { return FExclusions; }

  // ---- Steps of a run -----------------------------------------------------------------------
  // Scans one set into the inventory, flags its changed files, adds to the set's size and
  // file count (Size becomes -2 for a network folder that cannot be reached). The sets of a
  // run share one TScanRun (Run): a folder is read once in the run, and the paths it
  // enumerates stay within MaxScanPaths. Without one the set is a run of its own.
  void InventoryBackupSet(const TBackupSet& Set, int64_t& Size, int32_t& Count, TScanRun* Run = nullptr);
  uint64_t MaxScanPaths = kMaxScanPathsPerRun;
  // Content analysis when the server picks the chunks: every changed file is read.
  void AnalyseChangedFiles();
  // Content analysis when the agent picks the chunks: the changed files the server lacks.
  void AnalyseNewFiles();
  // Workers that read the files of the analysis ahead of the session's thread; -1: one per
  // core but one (at most 8), 0: every file read on the session's thread.
  int AnalysisThreads = -1;
  // The check packets, built from the inventory; the error list moves into them.
  std::unique_ptr<TCheckPacketMinimizeServerUL> BuildServerCheckPacket();
  std::unique_ptr<TCheckPacketMinimizeClientUL> BuildClientCheckPacket();
  // Analysis, check packet and transfer of the mode in FBackupMode: the step between the
  // counting and the terminate packet. The inventory must be sorted.
  void AnalyseCheckAndTransfer();

  // Server-side mode: the chunks the check answer asks for. Chunks are read on the session's
  // thread, checked, packed and encrypted by EncoderThreads workers, and queued in order.
  void TransferRequestedFiles(const TFileWithChunkIndexesList& Files);
  // The same from the compact answer; the files' names are given back once each file is
  // found in the inventory.
  void TransferRequestedFiles(TCompactChunkIndexesList& Files);
  // Workers that pack and encrypt chunks; -1: one per core but one (at most 8), 0: none.
  int EncoderThreads = -1;
  // Client-side mode: the chunks whose digests differ from the server's version.
  void TransferAnsweredFiles(const TBaseClientFileList& Files);
  void TransferAnsweredFiles(const TCompactClientFileList& Files);
  void SendChangedChunks(TClientFile* File, const TClientChunkList& ServerChunks);

  // The handler that ScanFile reports through during the analysis.
  void ContentAnalysisProgress(TClientFile& Sender, const std::string& FileName, int64_t BytesDone, int64_t TotalByte);

 protected:
  // ---- Points where later parts of the run join (each does nothing here) -------------------
  // Shadow copies, asked of the helper service over its command pipe (SaveClientVss.cpp):
  // whether this run reads its sources through snapshots; one snapshot request per backup
  // set, then the commit of the whole set of them; the release after the terminate packet.
  virtual bool VssInitialise();
  virtual void RequestSnapshot(TBackupSet& Set);
  virtual void CommitSnapshotSet();
  virtual void VssRelease();
  // Dependencies ("@Service", "@Program", "@RunProgram" entries and old-form ones).
  // The after form also runs after a failed or stopped run once the before form has begun.
  virtual void RunDependencies(const std::vector<std::string>& Dependencies, TDependencyStage Stage);
  // The folder-size file (SaveClientSizes.cpp): the line of one counted set, stamped now;
  // then the file rewritten with the lines of this run's sets alone. A file that cannot be
  // written leaves a daily-log line and the run goes on.
  virtual std::string FolderSizeLine(const TBackupSet& Set, int64_t Size, int32_t Count);
  virtual void WriteFolderSizeFile(const std::vector<std::string>& Lines);
  // Called once on every outcome, last in the run: completed, failed or stopped. What the
  // run took (snapshots, stopped services, ended programs) is given back here; Completed
  // tells whether the terminate packet was answered.
  virtual void ReleaseRun(bool /*Completed*/) {}

 private:
  // The main procedure: from the reading of the sources to the terminate packet. Returns
  // Stopped when a stop request ended it; raises every other failure.
  TBackupOutcome RunBackupSession(const std::string& SourcePath, TStartBackupPacket& StartPacket);
  // Reports the failure that ended the run to the server; a failed send joins E's message.
  [[noreturn]] void ReportClientError(const EClientException& E);
  void RunProgress(const std::string& Info);
  void DailyLog(const std::string& Line);
  // One line to the daily log of that type (or the host's writer); never raises.
  void WriteRunLog(std::string_view LogType, const std::string& Line);
  void Progress(int64_t SizeDone, const std::string& SetText, const std::string& FileName, const std::string& Info);
  // Packs and encrypts FPlain's content into the chunk packet's payload and sets the
  // payload's size and digest.
  void EncodeChunk(TFileChunkDataPacket& Packet);
  // The server-side transfer in flight: what is read and handed to the encoder, in the order
  // it must leave.
  struct TRequestedTransfer {
    struct TAction {
      enum TKind { Start, Chunk, ReadError, Commit } Kind;
      size_t FileNo;
      TClientFile* File;
      TChunkEncoder::TJob* Job = nullptr;
      int Position = 0;  // the chunk's place among the file's requested ones, from 1
      std::exception_ptr Error = nullptr;
    };
    struct TFileState {
      std::string WireName;
      int64_t AnalysedSize = 0;  // what the start-file packet announces, whatever the file became since
      size_t ChunkCount = 0;
      int64_t Sent = 0;       // bytes of the chunks queued
      bool Failed = false;    // no more reads and no commit
      bool Reported = false;  // the read-error path was taken
      // Opened, read and closed by its chunk's job: the entry is the job's until it ends.
      bool ReadByJob = false;
    };
    TChunkEncoder& Encoder;
    std::vector<TChunkEncoder::TJob*>& FreeJobs;
    std::deque<TAction> Pending;
    // The states of the files from FirstFile on: a file whose actions have all left needs
    // none, so a transfer of a million files holds only the few in flight.
    std::deque<TFileState> Files;
    size_t FirstFile = 0;
    TFileState& State(size_t FileNo) { return Files[FileNo - FirstFile]; }
    // Forgets the files before FileNo (every action of theirs has left).
    void Forget(size_t FileNo) {
      while (FirstFile < FileNo && !Files.empty()) {
        Files.pop_front();
        ++FirstFile;
      }
    }
  };
  // Reads a file's requested chunks and hands them to the encoder; queues what is pending
  // whenever every job is taken.
  // ByJob: the file may be opened, read and closed on an encoder's worker (it is named once
  // in the request, so no other action touches its entry meanwhile).
  void ReadRequestedChunks(TRequestedTransfer& Transfer, size_t FileNo, TClientFile& File,
                           std::span<const int32_t> ChunkIndexes, bool ByJob);
  // Queues the oldest pending action (waiting for its chunk to be encoded).
  void SendNextRequested(TRequestedTransfer& Transfer);
  // Reads the requested chunk into Plain; raises when the file cannot give it all (the
  // encoder checks that it still has the digest of the analysis). Touches nothing but the
  // entry: an encoder's worker may call it. AtStart: the file was just opened, so the first
  // chunk needs no seek.
  static void ReadRequestedChunk(TClientFile& File, int32_t Index, int64_t FileSize, TMemoryStream& Plain,
                                 bool AtStart = false);
  // The read-error path: a chunk packet with only the error code, the error line, the file
  // counted as done (SizeDone added) and closed; no commit.
  void SendReadError(TClientFile& File, TFileChunkDataPacket& Packet, const std::exception& E, int64_t SizeDone,
                     bool ClientSide);
  // The analysis of the changed files for which NeedsScan is true (asked in inventory order):
  // read by the analysis workers, taken back in inventory order; every changed file counts
  // as done.
  void AnalyseFiles(const std::function<bool(const TClientFile&)>& NeedsScan);
  void AddErrorLine(const std::string& Line, bool ToDailyLog);
  // Hands the error list's lines to a packet and empties the list.
  void MoveErrorLines(TAbstractPacketQuery& Packet);
  // Queues a packet of the transfer; a network failure also leaves its line in the error list.
  void Queue(TAbstractPacketQuery& Packet, bool ClientSide);
  // The file's name as the packets carry it (ANSI code page).
  static std::string WireName(const TClientFile& File);
  TClientFile* FindInventoryFile(const std::string& FileName);

  // Shadow copies: the pipe's client end (connected by VssInitialise, kept until the client
  // goes), the folders whose snapshots this run asked for, and those it reads directly (no
  // snapshot possible: the reason is in the daily log), all by their real paths.
  std::string FVssPipeFolder;
  std::unique_ptr<TLocalPipeClient> FipcVssClient;
  std::vector<std::string> FVssVolumes;
  std::vector<std::string> FVssDirect;
  // Asks for the snapshot of one folder, unless an earlier request covers it.
  void RequestVolume(const std::string& Folder);
  // Gives every set its scan path (and nested scan roots) from the snapshots' result lines.
  void MapSetsToSnapshots(const std::string& Result);
  void VssDailyLog(const std::string& Line);
  bool VssSend(const char* Command, const std::string& Volume, TPipeMessage& Reply);

  std::string FdKey;
  std::string FBackupName;
  std::unique_ptr<TFileDateList> FSrvFileDateList;
  TCompactFileDateList FServerDates;
  // The server's files, sorted for look-ups, with those added to SrvFileDateList since.
  TCompactFileDateList& ServerDates();
  std::string FSupportName;
  bool FVssBackup = false;
  bool FVssBackupEnabled = false;
  TBackupSetList FBackupSetList;
  int64_t FSizeUsed = 0;
  bool FIgnoreModificationFileDateCheck = false;
  TBackupMode FBackupMode = TBackupMode::bmMinimizeServerUpload;
  std::string FCheminLog;
  std::string FTypeLog;
  TDailyLogWriter FDailyLogWriter;
  TProgressInfo FProgressInfo;
  std::optional<TActingUser> FActingUser;
  // A run of a root process goes on with the acting user's rights on its thread.
  bool FRunActsAsUser = false;
  std::optional<std::string> FFolderSizeFile;
  std::shared_ptr<TDependencyRunner> FDependencyRunner;
  TLeftOut FLeftOut;
  int32_t FCommittedFiles = 0;
  std::vector<std::string> FRunErrorLines;

  TClientFileList FInventory;
  TStringList FErrorList;
  TExclusionMasks FExclusions;

  // Reused for every chunk of the run: the plain bytes, their packed form and the packet
  // that carries them encrypted.
  TMemoryStream FPlain;
  TMemoryStream FPacked;
  TFileChunkDataPacket FChunkPacket;
};

// ---- Backup worker -------------------------------------------------------------------------
// A host with a window cannot run a backup on its main thread: this worker runs StartBackup of
// the host's backup client on a thread of its own and keeps the outcome for the host to read
// once the thread is over. The worker does not own the client: it asks the host for it when
// it starts (HostBackupClient), and the host keeps it alive and untouched until the worker has
// been waited for. Give the worker to the client as its progress thread so that reports reach
// the host's handler on the main thread (which must then keep calling CheckSynchronize).
class ThreadSaveBackup : public ThreadNV {
 public:
  // The host's current backup client; it must be filled and ready before the worker starts.
  using THostBackupClient = std::function<TBackupClient*()>;
  enum class TOutcome { Running, Completed, Stopped, Failed };
  static constexpr const char* NoErrorMessage = "No error";

  ThreadSaveBackup(bool CreateSuspended, THostBackupClient HostBackupClient);
  // Waits for the run: a worker is never abandoned mid-write.
  ~ThreadSaveBackup() override;

  std::string SourcePath;
  std::string CloudPath;
  int32_t JobID = 1;

  // "No error" after a run that completed or was stopped, else the failure's message (set
  // before the thread reports itself terminated).
  std::runtime_error getException() const;
  // How the run ended; Running until the thread reports itself terminated. A stopped run is
  // not a success even though its message is "No error".
  TOutcome Outcome() const { return FOutcome.load(); }

 protected:
  void Execute() override;

 private:
  THostBackupClient FHostBackupClient;
  mutable std::mutex FLock;
  std::string FErrorMessage{NoErrorMessage};
  std::atomic<TOutcome> FOutcome{TOutcome::Running};
};
