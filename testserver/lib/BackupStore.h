// What the reference server keeps of one support, and its side of both backup modes: the
// answers to the check packets, and the start-file, chunk and commit packets of the grouped
// packets applied to the stored files.
//
// Each support is a folder. Chunk payloads are kept exactly as sent (packed and encrypted:
// the server cannot read them), one after the other in the folder's pack file; a file
// version is the list of its chunk payloads with its sizes and digests. A commit rebuilds the
// new version from the chunks just sent and the ones the support already held; given the data
// key (tests hand it over), it decrypts every chunk and checks the chunk digests, the sizes,
// the whole-file MD5 and CRC-32 and the digest of the chunk digests before the version
// replaces the old one. A file whose transfer reported a
// read error, or that fails these checks, keeps its previous version.
//
// The start-file, chunk and commit packets are applied by a writer thread of the store, in
// the order they arrive, so that a grouped packet is answered without waiting for the chunk
// digests and the payload writes: nothing of that work changes an answer (failures go to the
// error list). Everything that reads the store first waits for the work queued before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BackupPackets.h"
#include "FilePath.h"

class TBackupStore {
 public:
  struct TStoredChunk {
    int64_t Offset = -1;  // where its payload (kept as sent) starts in the store's pack file
    TDigest OriginalMd5{};
    int32_t OriginalSize = 0;
    int32_t PayloadSize = 0;
  };
  // The file a session is transferring: what its start-file packet announced and the chunks
  // received since. Each session keeps its own, so that two sessions never mix their files.
  struct TPendingFile {
    std::string Name;      // UTF-8
    std::string WireName;  // as the packets carry it (the code page): the later packets are matched on it
    int64_t FileSize = 0;
    int32_t FileDate = 0;
    int32_t FileLastAccessDate = 0;
    int32_t FileCreationDate = 0;
    int32_t RootPathLen = 0;
    TDigestCRC FileMd5{};
    TDigest ChunksMd5{};
    int32_t ChunkCount = 0;
    // By chunk index, in order and each index once (a chunk sent again replaces the first).
    // They come in order: a list, not a tree node per chunk.
    std::vector<std::pair<int32_t, TStoredChunk>> NewChunks;
  };
  // One stored version of a file: its chunk payloads (kept as sent) with its sizes, dates and
  // digests. The pack file only grows: a version's payloads are never overwritten.
  struct TVersion {
    int64_t FileSize = 0;
    int32_t FileDate = 0;
    int32_t FileLastAccessDate = 0;
    int32_t FileCreationDate = 0;
    int32_t RootPathLen = 0;
    TDigestCRC FileMd5{};
    TDigest ChunksMd5{};
    std::vector<TStoredChunk> Chunks;
  };
  // What a backup run announced at its start.
  struct TRunInfo {
    std::string Name;
    std::string OwnerUser;
    std::string dKeyHash;
    std::chrono::system_clock::time_point StartTime = std::chrono::system_clock::now();
  };
  // A completed backup kept whole: what its run announced, when it ended, the errors recorded
  // during it, and the files it holds: those of the run's inventory (the check packets) that
  // the support held at its end. A file deleted from the sources is no longer part of it.
  struct TKeptBackup {
    TRunInfo Run;
    std::chrono::system_clock::time_point EndTime;
    std::vector<std::string> Log;
    std::vector<std::string> IgnoredFiles;  // the inventory's files that the client could not read
    std::map<std::string, TVersion> Files;  // by UTF-8 name
  };
  // A session's transfer; copies share it. Queued work holds on to it, so a session may end
  // before its last packets are applied.
  struct TTransfer {
    std::shared_ptr<std::optional<TPendingFile>> File = std::make_shared<std::optional<TPendingFile>>();
  };

  // Folder: the support's folder, created when missing.
  explicit TBackupStore(std::string Folder);
  // Finishes the queued work first.
  ~TBackupStore();
  TBackupStore(const TBackupStore&) = delete;
  TBackupStore& operator=(const TBackupStore&) = delete;

  // The user's data key, with which commits are verified; none: only the payload digests
  // and the sizes are checked.
  void SetDataKey(std::string Key);

  // Keep every completed backup (EndBackup) so that any of them can be read back later.
  void SetKeepAllBackups(bool Keep);
  // A backup run starts (its start packet was answered).
  void BeginBackup(TRunInfo Info);
  // A terminate packet was answered: the stored files form a completed backup.
  void EndBackup();
  // The completed backups kept, oldest first; each is shared and never changes.
  std::vector<std::shared_ptr<const TKeptBackup>> KeptBackups() const;
  // The data-key digest that the last backup run announced (empty before any run).
  std::string LastdKeyHash() const;
  // The completed backups kept, oldest first (none unless kept), with when each ended.
  int BackupCount() const;
  std::chrono::system_clock::time_point BackupTime(int Index) const;
  std::vector<std::string> FileNames(int BackupIndex) const;
  std::string ReadStoredFile(const std::string& Name, int BackupIndex) const;

  // The start answer's list: every stored file with its date.
  void FillFileDateList(TFileDateList& List) const;

  // Server-side mode: for every file read without error, the chunks whose digests differ
  // from the stored version (every chunk of a new file). Files that carry an error code and
  // the client's error lines are recorded.
  std::unique_ptr<TCheckPacketMinimizeServerULResponse> AnswerCheck(TCheckPacketMinimizeServerUL& Check);
  // Client-side mode: every file the support lacks or holds with another date, with the
  // chunk digests of the stored version (none for a new file).
  std::unique_ptr<TCheckPacketMinimizeClientULResponse> AnswerCheck(TCheckPacketMinimizeClientUL& Check);

  // Applies one packet of a grouped packet to the session's transfer; false when it is not a
  // start-file, chunk or commit packet. The packet is queued for the writer: a chunk's payload
  // is copied, unless the packet is handed over shared (then it is kept, unchanged, until
  // written). Waits while the queue is full: kMaxQueuedBytes of payloads (a bigger payload
  // waits for an empty queue) or kMaxQueuedJobs packets.
  bool Apply(TAbstractPacket& Packet, TTransfer& Transfer);
  bool Apply(const std::shared_ptr<TAbstractPacket>& Packet, TTransfer& Transfer);
  // The same for a store served by one session at a time.
  bool Apply(TAbstractPacket& Packet) { return Apply(Packet, FTransfer); }
  static constexpr int64_t kMaxQueuedBytes = 4 << 20;
  static constexpr size_t kMaxQueuedJobs = 4096;
  // The client's error lines of a terminate or error packet.
  void RecordClientErrors(const TStringList& Lines);

  bool HasFile(const std::string& Name) const;
  std::vector<std::string> FileNames() const;
  // How many files the support holds.
  size_t FileCount() const;
  // The plain content of a stored file, decrypted with the data key (raises without one).
  std::string ReadStoredFile(const std::string& Name) const;
  // The stored date of a file, 0 when absent.
  int32_t StoredDate(const std::string& Name) const;
  // Error lines: the client's, the files it could not read, the commits that failed checks.
  std::vector<std::string> Errors() const;
  // The sum of the stored files' sizes.
  int64_t UsedSize() const;
  // Chunk payloads received, all files together.
  int ChunksReceived() const;
  // The payload of a stored chunk, as the client sent it, into Dest (which it replaces).
  void ReadPayload(const TStoredChunk& Chunk, TMemoryStream& Dest) const;
  // The file that holds every payload of the store, one after the other.
  std::string PackPath() const;
  static constexpr const char* kPackName = "payloads.pack";

 private:
  using TFileSlot = std::optional<TPendingFile>;

  // Queues the packet's work; Shared, when set, owns Packet and may be kept.
  bool Queue(TAbstractPacket& Packet, const std::shared_ptr<TAbstractPacket>& Shared, TTransfer& Transfer);
  // Queues work for the writer, holding PayloadBytes of payload; waits while the queue is full.
  void Enqueue(std::function<void()> Job, int64_t PayloadBytes);
  // Waits until the writer has done all the work queued before the call.
  void Drain() const;
  void WriterLoop();

  // False, with the file's error recorded, for a checked file that carries an error code.
  // Name: the file's name, made once by the caller.
  bool KeepCheckedFile(const TBaseClientFile& File, const std::string& Name);
  // The writer's side of each packet.
  void ApplyStart(const TPendingFile& Start, TFileSlot& Transfer);
  void ApplyChunk(TFileChunkDataPacket& Chunk, TFileSlot& Transfer);
  void Commit(TFileSlot& Transfer, const std::string& WireName, std::optional<TDigestCRC> FileMd5,
              std::optional<TDigest> ChunksMd5, std::optional<int32_t> ChunkCount);
  // Checks the rebuilt version; the reason it fails, or empty.
  std::string Verify(const TVersion& Version) const;
  std::string DecodePayload(const TStoredChunk& Chunk) const;
  // Appends a payload to the pack file at Offset; the reason it failed, or empty.
  std::string WritePayload(int64_t Offset, std::string_view Bytes) const;

  // Names held as interned folders and bare names (a support of a million files repeats its
  // folders a million times), in byte order, looked up by their UTF-8 text as well.
  struct TPathLess {
    using is_transparent = void;
    bool operator()(const TFilePath& A, const TFilePath& B) const { return A.Compare(B) < 0; }
    bool operator()(const TFilePath& A, std::string_view B) const { return A.Compare(B) < 0; }
    bool operator()(std::string_view A, const TFilePath& B) const { return B.Compare(A) > 0; }
  };
  using TFileTable = std::map<TFilePath, TVersion, TPathLess>;

  std::string FFolder;
  // The pack file, written by the writer at its end and read anywhere by the readers: a
  // support of a million small files costs one append each, not a new file in one folder.
  int FPackFd = -1;
  std::string FDataKey;
  mutable std::mutex FLock;
  TFileTable FFiles;
  bool FKeepAll = false;
  // Completed backups: a version's chunk payloads are never overwritten, so a copy of the
  // file table is a whole backup.
  std::vector<std::shared_ptr<const TKeptBackup>> FBackups;
  TRunInfo FRun;             // the run under way
  size_t FRunErrorsFrom = 0;  // its first line in FErrors
  bool FRunChecked = false;   // a check packet of the run has listed its inventory
  // The run's inventory, needed only to keep the backup: recorded while backups are kept.
  std::set<TFilePath, TPathLess> FRunInventory;
  bool FRunInventoryPartial = false;  // some of the run's checks came while none was recorded
  std::vector<std::string> FRunIgnored;
  std::string FLastdKeyHash;
  std::string ReadVersion(const TVersion& Version) const;
  TTransfer FTransfer;
  std::vector<std::string> FErrors;
  int FChunksReceived = 0;
  int64_t FPackEnd = 0;  // the writer's alone

  // The writer's queue. Each side is woken only when it has something to do: the writer when
  // work comes while it waits, a sender waiting for room once the queue is down to half (not
  // for every packet written), a reader waiting for the work before it as each job ends.
  mutable std::mutex FQueueLock;
  std::condition_variable FWorkCv;
  std::condition_variable FRoomCv;
  mutable std::condition_variable FDoneCv;
  bool FWriterWaiting = false;
  int FRoomWaiters = 0;
  mutable int FDoneWaiters = 0;
  std::deque<std::pair<std::function<void()>, int64_t>> FJobs;  // with the payload bytes each holds
  int64_t FQueuedBytes = 0;  // of the payloads in FJobs or being written
  uint64_t FJobsQueued = 0;
  uint64_t FJobsDone = 0;
  bool FStopping = false;
  std::thread FWriter;  // last: started once everything else is there
};
