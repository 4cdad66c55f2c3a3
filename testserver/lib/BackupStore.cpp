/*
 * Stores one support's files as versions, each a list of chunks that point into a single pack file
 * written only at its end. Apply turns transfer packets into jobs, and one writer thread runs them
 * in order, so a file's start, chunks and commit take effect in the order they were queued. A
 * commit replaces the stored version only after the new one is verified. Public methods that read
 * or change this state first drain the queue, then take FLock. FQueueLock guards the queue alone,
 * and failures met on the writer end up in FErrors instead of reaching the sender.
 */
#include "BackupStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "CodePage.h"
#include "LzoPack.h"
#include "MD5.h"
#include "vlkCrypt.h"

namespace {

// The digest of the chunk digests, each as lower-case hexadecimal and CR LF, as the client
// makes it; the text of each is made in place.
TDigest DigestOfDigests(const std::vector<TBackupStore::TStoredChunk>& Chunks) {
  static const char kHex[] = "0123456789abcdef";
  TMD5 md5;
  for (const TBackupStore::TStoredChunk& c : Chunks) {
    // Two characters per digest byte plus CR LF: 34 for a 16-byte digest. There is no terminating
    // zero, hence the explicit length below.
    char text[2 * sizeof(TDigest) + 2];
    size_t n = 0;
    for (const uint8_t b : c.OriginalMd5) {
      // High half first: 0x3f gives "3", then "f".
      text[n++] = kHex[b >> 4];
      text[n++] = kHex[b & 15];
    }
    text[n++] = '\r';
    text[n++] = '\n';
    md5.Add(std::string_view(text, n));
  }
  return md5.Digest();
}

}  // namespace

TBackupStore::TBackupStore(std::string Folder) : FFolder(std::move(Folder)) {
  std::filesystem::create_directories(FFolder);
  // The pack starts empty each time, since the map that says what it holds lives only in memory.
  // O_CLOEXEC keeps the descriptor out of programs the host process starts.
  FPackFd = ::open(PackPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (FPackFd < 0) throw std::runtime_error("stockage : ouverture impossible de " + PackPath());
  // Started last: if the folder or the pack cannot be opened, the constructor throws with no
  // thread left to join.
  FWriter = std::thread([this] { WriterLoop(); });
}

TBackupStore::~TBackupStore() {
  {
    std::lock_guard lock(FQueueLock);
    // Set under the lock, so the writer cannot test the flag, miss the notification and then sleep
    // forever.
    FStopping = true;
  }
  FWorkCv.notify_all();
  // Returns only when the jobs still queued have run. They use the pack and this object, so the
  // descriptor is closed after it.
  FWriter.join();
  ::close(FPackFd);
}

// Blocks the caller while the queue is full, which holds back a sender faster than the disk. A job
// must not call it: the writer would wait for room that only it can make.
void TBackupStore::Enqueue(std::function<void()> Job, int64_t PayloadBytes) {
  bool wake = false;
  {
    std::unique_lock lock(FQueueLock);
    const auto room = [&] {
      // A payload larger than the whole byte limit is admitted once no bytes are queued; otherwise
      // it would wait forever. FQueuedBytes still includes the job being run.
      return FJobs.size() < kMaxQueuedJobs && (FQueuedBytes == 0 || FQueuedBytes + PayloadBytes <= kMaxQueuedBytes);
    };
    if (!room()) {
      ++FRoomWaiters;
      FRoomCv.wait(lock, room);
      --FRoomWaiters;
    }
    FQueuedBytes += PayloadBytes;
    FJobs.emplace_back(std::move(Job), PayloadBytes);
    ++FJobsQueued;
    // A busy writer looks at the queue again before it sleeps, so it needs a wake-up only if it is
    // already waiting.
    wake = FWriterWaiting;
  }
  if (wake) FWorkCv.notify_one();
}

// Call it without holding FLock, which the jobs need in order to finish, and never from a job,
// which would wait for itself.
void TBackupStore::Drain() const {
  std::unique_lock lock(FQueueLock);
  // Waits only for what was queued before the call. With 5 queued and 3 done it returns when the
  // fifth is done, even if other sessions have brought the total to 9. One writer working in order
  // makes a count sufficient.
  const uint64_t queued = FJobsQueued;
  ++FDoneWaiters;
  FDoneCv.wait(lock, [&] { return FJobsDone >= queued; });
  --FDoneWaiters;
}

void TBackupStore::WriterLoop() {
  std::unique_lock lock(FQueueLock);
  for (;;) {
    while (FJobs.empty() && !FStopping) {
      FWriterWaiting = true;
      FWorkCv.wait(lock);
      FWriterWaiting = false;
    }
    if (FJobs.empty()) return;  // stopping, and everything queued is done
    // The job is moved out before its queue entry is removed, then runs without the queue lock, so
    // that senders can go on adding.
    auto [job, payloadBytes] = std::move(FJobs.front());
    FJobs.pop_front();
    lock.unlock();
    // An exception leaving the thread's function would end the whole process.
    try {
      job();
    } catch (const std::exception& e) {
      // Nobody waits on the job to hear of it: it goes where the store's failures go.
      std::lock_guard stateLock(FLock);
      FErrors.push_back(e.what());
    }
    job = nullptr;  // the payload goes before the queue has room again
    lock.lock();
    // Counted even if the job failed, or Drain would never return.
    ++FJobsDone;
    FQueuedBytes -= payloadBytes;
    if (FDoneWaiters > 0) FDoneCv.notify_all();
    // Blocked senders are woken at half load, not after every job. One whose payload still does
    // not fit goes back to waiting and is notified again after the next job.
    if (FRoomWaiters > 0 && (FJobs.empty() || (FQueuedBytes <= kMaxQueuedBytes / 2 && FJobs.size() <= kMaxQueuedJobs / 2)))
      FRoomCv.notify_all();
  }
}

void TBackupStore::SetDataKey(std::string Key) {
  Drain();  // commits queued before verify with the key they were sent under
  std::lock_guard lock(FLock);
  FDataKey = std::move(Key);
}

void TBackupStore::FillFileDateList(TFileDateList& List) const {
  Drain();
  std::lock_guard lock(FLock);
  for (const auto& [name, version] : FFiles) List.AddFile(name.Str(), version.FileDate);
}

void TBackupStore::RecordClientErrors(const TStringList& Lines) {
  // Lets earlier packets report their failures first, so the log keeps the order in which things
  // were sent.
  Drain();
  std::lock_guard lock(FLock);
  for (const auto& line : Lines) FErrors.push_back("client: " + line.Text);
}

// Called with FLock held. A file in error still enters the inventory, so its previous version
// stays in the kept backup, but false tells the caller not to ask for its content.
bool TBackupStore::KeepCheckedFile(const TBaseClientFile& File, const std::string& Name) {
  FRunChecked = true;
  if (FKeepAll)
    FRunInventory.insert(File.Path());
  else
    FRunInventoryPartial = true;
  if (!File.HasError()) return true;
  FRunIgnored.push_back(Name);
  FErrors.push_back("fichier en erreur " + std::to_string(File.ErrorCode()) + " : " + Name);
  return false;
}

std::unique_ptr<TCheckPacketMinimizeServerULResponse> TBackupStore::AnswerCheck(TCheckPacketMinimizeServerUL& Check) {
  // Must come before the lock, since it drains the queue and takes FLock itself. The drain also
  // means the comparison below sees every commit queued earlier.
  RecordClientErrors(Check.ClientError());
  std::lock_guard lock(FLock);
  auto answer = std::make_unique<TCheckPacketMinimizeServerULResponse>();
  for (int i = 0; i < Check.FileList().Count(); ++i) {
    const TBaseClientFile& file = Check.FileList().GetItem(i);
    const std::string name = file.FileName();
    if (!KeepCheckedFile(file, name) || !file.FileScanned()) continue;  // in error, or unchanged on the client
    auto wanted = std::make_unique<TFileWithChunkIndexes>();
    wanted->SetFileName(name);
    const auto stored = FFiles.find(std::string_view(name));
    for (int k = 0; k < file.Chunks().Count(); ++k) {
      // Chunks are compared by position. If the store holds A B C and the client announces A X C
      // D, indexes 1 and 3 are asked for. A file not yet stored has all its chunks asked for.
      const bool held =
          stored != FFiles.end() && k < static_cast<int>(stored->second.Chunks.size()) &&
          stored->second.Chunks[static_cast<size_t>(k)].OriginalMd5 == file.Chunks().GetItem(k).FOriginalMd5;
      if (!held) wanted->ChunkIndexList().push_back(k);
    }
    // A file whose content the support already holds still gets its start and commit, which
    // record its new date.
    answer->FileList().Add(std::move(wanted));
  }
  return answer;
}

// Here the server sends the digests it holds, in chunk order, and leaves the comparison to the
// client. A file not yet stored goes out with an empty chunk list.
std::unique_ptr<TCheckPacketMinimizeClientULResponse> TBackupStore::AnswerCheck(TCheckPacketMinimizeClientUL& Check) {
  RecordClientErrors(Check.ClientError());
  std::lock_guard lock(FLock);
  auto answer = std::make_unique<TCheckPacketMinimizeClientULResponse>();
  for (int i = 0; i < Check.FileList().Count(); ++i) {
    const TBaseClientFile& file = Check.FileList().GetItem(i);
    const std::string name = file.FileName();
    if (!KeepCheckedFile(file, name)) continue;
    const auto stored = FFiles.find(std::string_view(name));
    // An equal date means unchanged, except 0, which proves nothing: such a file is always asked
    // for.
    if (stored != FFiles.end() && stored->second.FileDate == file.FileDate() && file.FileDate() != 0) continue;
    auto wanted = std::make_unique<TBaseClientFile>();
    wanted->SetFileName(name);
    if (stored != FFiles.end())
      for (const TStoredChunk& c : stored->second.Chunks) wanted->Chunks().AddChunk(c.OriginalMd5);
    answer->FileList().Add(std::move(wanted));
  }
  return answer;
}

// Passes no shared pointer, so a chunk's fields and payload are copied before the call returns.
bool TBackupStore::Apply(TAbstractPacket& Packet, TTransfer& Transfer) { return Queue(Packet, nullptr, Transfer); }

bool TBackupStore::Apply(const std::shared_ptr<TAbstractPacket>& Packet, TTransfer& Transfer) {
  return Packet && Queue(*Packet, Packet, Transfer);
}

// True means the packet was queued, not that it succeeded; false means its class is not a transfer
// packet.
bool TBackupStore::Queue(TAbstractPacket& Packet, const std::shared_ptr<TAbstractPacket>& Shared, TTransfer& Transfer) {
  // The jobs run on the writer, after the caller may have dropped the packet and the session
  // its transfer: each holds on to what it reads.
  std::shared_ptr<TFileSlot> slot = Transfer.File;
  if (auto* start = dynamic_cast<TStartBackupFilePacket*>(&Packet)) {
    TPendingFile p;
    // Both forms are kept: the raw name is compared with the names in later chunk and commit
    // packets, the UTF-8 one is the store's key and goes into messages.
    p.WireName = start->Filename();
    p.Name = AnsiToUtf8(p.WireName);
    p.FileSize = start->FileSize();
    p.FileDate = start->FileDate();
    p.FileLastAccessDate = start->FileLastAccessDate();
    p.FileCreationDate = start->FileCreationDate();
    p.RootPathLen = start->RootPathLen();
    p.FileMd5 = start->FileMd5();
    p.ChunksMd5 = start->md5OfChunksOriginalMd5();
    p.ChunkCount = start->ChunkCount();
    Enqueue([this, slot, p = std::move(p)] { ApplyStart(p, *slot); }, 0);
  } else if (auto* chunk = dynamic_cast<TFileChunkDataPacket*>(&Packet)) {
    // Null when nothing is shared, which leads to the copy below.
    std::shared_ptr<TFileChunkDataPacket> kept = std::dynamic_pointer_cast<TFileChunkDataPacket>(Shared);
    if (!kept) {
      kept = std::make_shared<TFileChunkDataPacket>();
      kept->SetFilename(chunk->Filename());
      kept->SetChunkIndex(chunk->ChunkIndex());
      kept->SetOriginalSize(chunk->OriginalSize());
      kept->SetOriginalMd5(chunk->OriginalMd5());
      kept->SetCompressedSize(chunk->CompressedSize());
      kept->SetCompressedMd5(chunk->CompressedMd5());
      kept->SetReadErrorCode(chunk->ReadErrorCode());
      kept->CompressedData().WriteBuffer(chunk->CompressedData().View());
    }
    // Read in its own statement: inside the call, kept could already have been moved into the job
    // when its size is asked for.
    const int64_t bytes = kept->CompressedData().Size();
    Enqueue([this, slot, kept = std::move(kept)] { ApplyChunk(*kept, *slot); }, bytes);
  } else if (auto* commit = dynamic_cast<TCommitFilePacket*>(&Packet)) {
    // The commit carries only a name, so the digests and the chunk count announced by the start
    // packet stand.
    Enqueue([this, slot, name = commit->Filename()] { Commit(*slot, name, std::nullopt, std::nullopt, std::nullopt); },
            0);
  } else if (auto* clientCommit = dynamic_cast<TCommitFilePacketMinimizeClientUL*>(&Packet)) {
    // This commit brings its own digests and count, which replace those of the start packet.
    Enqueue([this, slot, name = clientCommit->Filename(), fileMd5 = clientCommit->FileMd5(),
             chunksMd5 = clientCommit->md5OfChunksOriginalMd5(), count = clientCommit->ChunkCount()] {
      Commit(*slot, name, fileMd5, chunksMd5, count);
    },
            0);
  } else {
    return false;
  }
  return true;
}

// A slot holds one file at a time. An unfinished transfer is dropped and logged, and the stored
// version of that file is untouched.
void TBackupStore::ApplyStart(const TPendingFile& Start, TFileSlot& Transfer) {
  std::lock_guard lock(FLock);
  if (Transfer) FErrors.push_back("transfert abandonné sans validation : " + Transfer->Name);
  Transfer = Start;
}

// Works in three steps: checks the transfer under FLock, hashes and writes the payload without it
// so readers are not held up, then locks again to record the result.
void TBackupStore::ApplyChunk(TFileChunkDataPacket& Chunk, TFileSlot& Transfer) {
  {
    std::lock_guard lock(FLock);
    // The transfer ends here, so later chunks of this file and its commit find no transfer and
    // each add an error of their own.
    if (Chunk.ReadErrorCode() != 0) {
      FErrors.push_back("erreur de lecture " + std::to_string(Chunk.ReadErrorCode()) + " : " +
                        (Transfer ? Transfer->Name : std::string("?")));
      Transfer.reset();  // the file keeps its previous version
      return;
    }
    // Only this chunk is dropped; a transfer open for another name goes on.
    if (!Transfer || Chunk.Filename() != Transfer->WireName) {
      FErrors.push_back("bloc hors transfert : " + AnsiToUtf8(Chunk.Filename()));
      return;
    }
  }
  // Only the writer touches the transfers and the payload numbers: the digest and the file
  // need no lock. The packet may be shared with a reader of the transcript, so its payload is
  // only read (not even its position moves).
  const std::string_view payload = Chunk.CompressedData().View();
  // The sizes are compared before the digest is computed. The INT32_MAX limit is there because the
  // stored payload size is 32-bit.
  const bool intact =
      static_cast<int64_t>(payload.size()) == Chunk.CompressedSize() && payload.size() <= INT32_MAX &&
      MD5OfString(payload) == Chunk.CompressedMd5();
  const int64_t offset = FPackEnd;
  const std::string failure = intact ? WritePayload(offset, payload) : std::string();
  // Moves only after a complete write. From 1000, a payload of 300 bytes gives 1300; after a
  // failed write it stays 1000 and the next payload overwrites the partial one.
  if (intact && failure.empty()) FPackEnd += static_cast<int64_t>(payload.size());
  std::lock_guard lock(FLock);
  if (!intact || !failure.empty()) {
    FErrors.push_back(intact ? failure : "bloc altéré : " + Transfer->Name);
    Transfer.reset();
    return;
  }
  auto& chunks = Transfer->NewChunks;
  const TStoredChunk stored{offset, Chunk.OriginalMd5(), Chunk.OriginalSize(), static_cast<int32_t>(payload.size())};
  const int32_t index = Chunk.ChunkIndex();
  // Commit relies on the list being sorted by index without duplicates. Chunks that arrive in
  // order are simply appended. With 0, 1, 3 present, a late 2 goes in before 3, and a second 3
  // replaces the first.
  if (chunks.empty() || chunks.back().first < index) {
    chunks.emplace_back(index, stored);
  } else {
    const auto at = std::lower_bound(chunks.begin(), chunks.end(), index,
                                     [](const auto& Entry, int32_t Index) { return Entry.first < Index; });
    if (at != chunks.end() && at->first == index)
      at->second = stored;
    else
      chunks.insert(at, {index, stored});
  }
  // Counts chunks accepted, so one sent twice counts twice.
  ++FChunksReceived;
}

// Builds the new version from the chunks received, filling the gaps with the old version's chunks
// at the same index. With a count of 4, new chunks 1 and 3 and old chunks A B C, the result is A,
// new 1, C, new 3. If anything is missing or fails verification, the old version stays.
void TBackupStore::Commit(TFileSlot& Transfer, const std::string& WireName, std::optional<TDigestCRC> FileMd5,
                          std::optional<TDigest> ChunksMd5, std::optional<int32_t> ChunkCount) {
  std::lock_guard lock(FLock);
  if (!Transfer || Transfer->WireName != WireName) {
    FErrors.push_back("validation hors transfert : " + AnsiToUtf8(WireName));
    return;
  }
  const std::string name = std::move(Transfer->Name);
  TPendingFile p = std::move(*Transfer);
  // The slot is emptied before any check, so a refused commit ends the transfer too and the file
  // must be started again.
  Transfer.reset();
  TVersion v;
  v.FileSize = p.FileSize;
  v.FileDate = p.FileDate;
  v.FileLastAccessDate = p.FileLastAccessDate;
  v.FileCreationDate = p.FileCreationDate;
  v.RootPathLen = p.RootPathLen;
  v.FileMd5 = FileMd5 ? *FileMd5 : p.FileMd5;
  v.ChunksMd5 = ChunksMd5 ? *ChunksMd5 : p.ChunksMd5;
  const int32_t count = ChunkCount ? *ChunkCount : p.ChunkCount;
  const auto old = FFiles.find(std::string_view(name));
  std::string failure;
  auto next = std::lower_bound(p.NewChunks.begin(), p.NewChunks.end(), 0,
                               [](const auto& Entry, int32_t Index) { return Entry.first < Index; });
  // The count is the client's word: no more chunks than are at hand can fill the version.
  const size_t atHand = p.NewChunks.size() + (old != FFiles.end() ? old->second.Chunks.size() : 0);
  // A negative count reserves nothing. A count of 1000000 with 3 new and 2 old chunks reserves 5,
  // and the loop stops at the first index that neither list has.
  v.Chunks.reserve(std::min(static_cast<size_t>(std::max(count, 0)), atHand));
  for (int32_t k = 0; k < count && failure.empty(); ++k) {
    if (next != p.NewChunks.end() && next->first == k)
      v.Chunks.push_back((next++)->second);
    else if (old != FFiles.end() && k < static_cast<int32_t>(old->second.Chunks.size()))
      v.Chunks.push_back(old->second.Chunks[static_cast<size_t>(k)]);
    else
      failure = "bloc " + std::to_string(k) + " manquant";
  }
  // For example, a count of 2 with new chunks 0, 1 and 5 is refused here.
  if (failure.empty() && static_cast<int32_t>(p.NewChunks.size()) > count) failure = "blocs au-delà de la fin";
  if (failure.empty()) failure = Verify(v);
  if (!failure.empty()) {
    FErrors.push_back("validation refusée (" + failure + ") : " + name);
    return;
  }
  // The iterator is still valid, as FLock has been held since the search. Payloads of the replaced
  // version stay in the pack, where kept backups may still point to them.
  if (old != FFiles.end())
    old->second = std::move(v);
  else
    FFiles.emplace(TFilePath(name), std::move(v));
}

std::string TBackupStore::PackPath() const { return FFolder + "/" + kPackName; }

std::string TBackupStore::WritePayload(int64_t Offset, std::string_view Bytes) const {
  // One plain write at the pack's end: the payloads are small and many.
  bool ok = true;
  // pwrite may take only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is retried, and a result of 0 counts as failure so that the loop cannot spin.
  // An empty string means success.
  for (size_t done = 0; ok && done < Bytes.size();) {
    const ssize_t n = ::pwrite(FPackFd, Bytes.data() + done, Bytes.size() - done, Offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  return ok ? std::string() : "stockage : écriture impossible dans " + PackPath();
}

void TBackupStore::ReadPayload(const TStoredChunk& Chunk, TMemoryStream& Dest) const {
  if (Chunk.Offset < 0 || Chunk.PayloadSize < 0) throw std::logic_error("ReadPayload: bloc sans contenu");
  Dest.Clear();
  Dest.SetSize(Chunk.PayloadSize);
  for (int64_t done = 0; done < Chunk.PayloadSize;) {
    const ssize_t n = ::pread(FPackFd, Dest.Memory() + done, static_cast<size_t>(Chunk.PayloadSize - done), Chunk.Offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the pack ends before the chunk does, which is as much a failure as an error code.
    if (n <= 0) throw std::runtime_error("stockage : lecture impossible dans " + PackPath());
    done += n;
  }
  // Leaves the position at the end, as after writing, so a caller that reads must rewind first.
  Dest.Seek(0, TSeekOrigin::soEnd);
}

std::string TBackupStore::DecodePayload(const TStoredChunk& Chunk) const {
  TMemoryStream payload;
  ReadPayload(Chunk, payload);
  payload.Seek(0, TSeekOrigin::soBeginning);
  TMemoryStream packed, plain;
  // The payload was packed and then encrypted, so it is undone in the reverse order. Verify turns
  // the exceptions raised here into a refusal reason, while ReadVersion lets them reach its
  // caller.
  if (!AesDecryptStream(payload, packed, FDataKey, payload.Size()))
    throw std::runtime_error("déchiffrement impossible");
  UnpackStream(packed, plain);
  return plain.ToString();
}

// Returns an empty string if the version is good, otherwise the reason shown in the refusal. The
// cheap checks on sizes and digests come before any payload is read.
std::string TBackupStore::Verify(const TVersion& Version) const {
  int64_t total = 0;
  for (const TStoredChunk& c : Version.Chunks) total += c.OriginalSize;
  if (total != Version.FileSize) return "taille";
  if (DigestOfDigests(Version.Chunks) != Version.ChunksMd5) return "empreinte des blocs";
  // Without a key the contents cannot be decrypted, so the check stops at the sizes and digests
  // the client announced.
  if (FDataKey.empty()) return {};
  TMD5 whole;
  uint32_t crc = 0;
  try {
    for (const TStoredChunk& c : Version.Chunks) {
      const std::string plain = DecodePayload(c);
      // Also covers chunks reused from the old version, which are read again from the pack.
      if (static_cast<int32_t>(plain.size()) != c.OriginalSize || MD5OfString(plain) != c.OriginalMd5)
        return "contenu d'un bloc";
      // Digest and CRC grow chunk by chunk, in file order, so only one chunk's plain content is in
      // memory at a time.
      whole.Add(std::string_view(plain));
      crc = UpdateCRC32(crc, plain.data(), plain.size());
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!(TDigestCRC{whole.Digest(), crc} == Version.FileMd5)) return "empreinte du fichier";
  return {};
}

bool TBackupStore::HasFile(const std::string& Name) const {
  Drain();
  std::lock_guard lock(FLock);
  return FFiles.find(std::string_view(Name)) != FFiles.end();
}

size_t TBackupStore::FileCount() const {
  Drain();
  std::lock_guard lock(FLock);
  return FFiles.size();
}

std::vector<std::string> TBackupStore::FileNames() const {
  Drain();
  std::lock_guard lock(FLock);
  std::vector<std::string> out;
  out.reserve(FFiles.size());
  for (const auto& f : FFiles) out.push_back(f.first.Str());
  return out;
}

// Called with FLock held, as it reads the data key.
std::string TBackupStore::ReadVersion(const TVersion& Version) const {
  if (FDataKey.empty()) throw std::logic_error("ReadStoredFile: pas de clé de données");
  std::string out;
  for (const TStoredChunk& c : Version.Chunks) out += DecodePayload(c);
  return out;
}

std::string TBackupStore::ReadStoredFile(const std::string& Name) const {
  Drain();
  std::lock_guard lock(FLock);
  const auto f = FFiles.find(std::string_view(Name));
  if (f == FFiles.end()) throw std::out_of_range("ReadStoredFile: " + Name);
  return ReadVersion(f->second);
}

void TBackupStore::SetKeepAllBackups(bool Keep) {
  Drain();
  std::lock_guard lock(FLock);
  FKeepAll = Keep;
}

void TBackupStore::BeginBackup(TRunInfo Info) {
  Drain();
  std::lock_guard lock(FLock);
  // Copied before Info is moved away on the next line.
  FLastdKeyHash = Info.dKeyHash;
  FRun = std::move(Info);
  // Marks where this run's errors begin: with 7 lines already present, its log starts at index 7.
  FRunErrorsFrom = FErrors.size();
  FRunChecked = false;
  FRunInventory.clear();
  FRunInventoryPartial = false;
  FRunIgnored.clear();
}

void TBackupStore::EndBackup() {
  Drain();
  std::lock_guard lock(FLock);
  // Nothing is kept in this mode, and the run's state stays until the next BeginBackup clears it.
  if (!FKeepAll) return;
  auto backup = std::make_shared<TKeptBackup>();
  backup->Run = FRun;
  backup->EndTime = std::chrono::system_clock::now();
  if (FRunErrorsFrom <= FErrors.size()) backup->Log.assign(FErrors.begin() + static_cast<ptrdiff_t>(FRunErrorsFrom), FErrors.end());
  backup->IgnoredFiles = FRunIgnored;
  // A run whose inventory was not wholly recorded (backups were not kept when it was checked)
  // keeps every stored file, as a run without a check does.
  const bool all = !FRunChecked || FRunInventoryPartial;
  for (const auto& [name, version] : FFiles)
    if (all || FRunInventory.count(name)) backup->Files.emplace_hint(backup->Files.end(), name.Str(), version);
  FBackups.push_back(std::move(backup));
  FRun = {};
  // If EndBackup is called again without a BeginBackup, its log holds only lines added after this
  // point.
  FRunErrorsFrom = FErrors.size();
  FRunChecked = false;
  FRunInventory.clear();
  FRunInventoryPartial = false;
  FRunIgnored.clear();
}

std::vector<std::shared_ptr<const TBackupStore::TKeptBackup>> TBackupStore::KeptBackups() const {
  Drain();
  std::lock_guard lock(FLock);
  // Copies pointers only. The backups they point to are const and outlive later changes to the
  // list.
  return FBackups;
}

std::string TBackupStore::LastdKeyHash() const {
  Drain();
  std::lock_guard lock(FLock);
  return FLastdKeyHash;
}

int TBackupStore::BackupCount() const {
  Drain();
  std::lock_guard lock(FLock);
  return static_cast<int>(FBackups.size());
}

std::chrono::system_clock::time_point TBackupStore::BackupTime(int Index) const {
  Drain();
  std::lock_guard lock(FLock);
  // An index out of range throws std::out_of_range. So does a negative one, which becomes a huge
  // unsigned number.
  return FBackups.at(static_cast<size_t>(Index))->EndTime;
}

std::vector<std::string> TBackupStore::FileNames(int BackupIndex) const {
  Drain();
  std::lock_guard lock(FLock);
  std::vector<std::string> out;
  for (const auto& f : FBackups.at(static_cast<size_t>(BackupIndex))->Files) out.push_back(f.first);
  return out;
}

std::string TBackupStore::ReadStoredFile(const std::string& Name, int BackupIndex) const {
  Drain();
  std::lock_guard lock(FLock);
  // Works for versions since replaced, because the pack is never rewritten. An unknown name or
  // index throws std::out_of_range.
  return ReadVersion(FBackups.at(static_cast<size_t>(BackupIndex))->Files.at(Name));
}

int32_t TBackupStore::StoredDate(const std::string& Name) const {
  Drain();
  std::lock_guard lock(FLock);
  const auto f = FFiles.find(std::string_view(Name));
  // 0 stands for an unknown file, so it cannot be told apart from a stored file whose date is 0.
  return f == FFiles.end() ? 0 : f->second.FileDate;
}

std::vector<std::string> TBackupStore::Errors() const {
  Drain();
  std::lock_guard lock(FLock);
  return FErrors;
}

int TBackupStore::ChunksReceived() const {
  Drain();
  std::lock_guard lock(FLock);
  return FChunksReceived;
}

int64_t TBackupStore::UsedSize() const {
  Drain();
  std::lock_guard lock(FLock);
  int64_t total = 0;
  // Adds the original sizes of the current versions, not the packed bytes on disk, and leaves out
  // kept backups.
  for (const auto& f : FFiles) total += f.second.FileSize;
  return total;
}
