/*
 * Builds a numbered catalogue from a support's kept backups and answers the restore queries from
 * it. Data flows from Catalogue, which builds or reuses the shared object, through ServeInit,
 * which stores it in the session, to ServeStart, which picks a backup and announces files, and on
 * to ServeChunk, which serves the announced ones. The calls must come in that order: a start
 * without an accepted init, or a chunk without a start, is refused. FLock guards the catalogue
 * cache, the scripted faults and the counters, while the session state is read and written without
 * it.
 */
#include "RestoreServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "CodePage.h"
#include "Paths.h"

namespace {

// Days from 30 December 1899, day zero of OLE dates, to 1 January 1970, where the system clock
// starts counting.
constexpr double kUnixEpochOleDays = 25569.0;

// The fraction is the time of day in UTC: 43200 seconds after the epoch give 0.5 + 25569 =
// 25569.5, noon on 1 January 1970.
TDateTime OleDateOf(std::chrono::system_clock::time_point Time) {
  const double seconds = std::chrono::duration<double>(Time.time_since_epoch()).count();
  return seconds / 86400.0 + kUnixEpochOleDays;
}

// Folds ASCII letters and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay whole.
std::string Lower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

// Handlers are registered under a class name given as text, which the compiler cannot match with
// T; the cast checks it at run time. The reference points into Request and must not outlive it.
template <class T>
T& QueryAs(TRequest& Request) {
  auto* query = dynamic_cast<T*>(&Request.Query);
  if (!query) throw std::logic_error("handler called for another class");
  return *query;
}

// The access and creation dates and RootPathLen are not compared: a change in those alone adds no
// version, and the catalogue keeps the values first seen with that content.
bool SameVersion(const TBackupStore::TVersion& A, const TBackupStore::TVersion& B) {
  return A.FileSize == B.FileSize && A.FileDate == B.FileDate && A.FileMd5 == B.FileMd5 && A.ChunksMd5 == B.ChunksMd5;
}

// Sleeps in short steps so that a stopping server is not held up.
void Pause(int Ms, const std::atomic<bool>& Stopping) {
  // The deadline is on the steady clock, so setting the system time does not move it. With Ms = 50
  // the loop sleeps in steps of 20 and ends after about 60; with 0 it returns at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Stopping.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(Ms, 20)));
}

// Takes the answer over and hands it back with the error set, so a refusal is one return statement
// and keeps the response class that belongs to the query.
std::unique_ptr<TAbstractPacketResponse> Refuse(std::unique_ptr<TAbstractPacketResponse> Answer, std::string Text) {
  Answer->SetErrorMsg(std::move(Text));
  return Answer;
}

}  // namespace

// ---- Catalogue ---------------------------------------------------------------------------

const TBackupStore::TVersion* TCatalogueFile::VersionIn(int32_t BackupID) const {
  // Versions are oldest first, so the front one tells in which backup the file appeared.
  if (Versions.empty() || Versions.front().BackupID > BackupID) return nullptr;
  // The mark is the first backup without the file: with a mark of 3, backup 2 still holds it and
  // backup 3 does not.
  if (DeletedInBackupID >= 0 && DeletedInBackupID <= BackupID) return nullptr;
  // The last version not newer than BackupID wins: with versions from backups 1 and 4, backup 3
  // gets the one from 1. The pointer leads into Versions and is good as long as the catalogue
  // lives.
  const TBackupStore::TVersion* found = nullptr;
  for (const TVersionAt& v : Versions)
    if (v.BackupID <= BackupID) found = &v.Version;
  return found;
}

// Replays the backups in order. A name held by backup 1, missing from 2 and back in 3 ends as file
// 1 with deletion mark 2 and file 2 with its first version in backup 3.
TSupportCatalogue::TSupportCatalogue(const std::vector<std::shared_ptr<const TBackupStore::TKeptBackup>>& Backups)
    : FBackups(Backups) {
  std::map<std::string, size_t> alive;  // name -> its catalogue file, while the backups hold it
  for (size_t i = 0; i < FBackups.size(); ++i) {
    const int32_t id = static_cast<int32_t>(i + 1);
    const auto& files = FBackups[i]->Files;
    for (auto it = alive.begin(); it != alive.end();) {
      if (files.count(it->first)) {
        ++it;
        continue;
      }
      // Dropping the name from alive is what makes a later return start a new file. erase gives
      // the next iterator, so this branch does not advance it itself.
      FFiles[it->second].DeletedInBackupID = id;
      it = alive.erase(it);
    }
    for (const auto& [name, version] : files) {
      const auto a = alive.find(name);
      if (a == alive.end()) {
        TCatalogueFile f;
        // Taken before the push_back below, so the number is the file's position plus one, as File
        // expects.
        f.FileIndex = static_cast<int32_t>(FFiles.size() + 1);
        f.Name = name;
        f.Versions.push_back({id, version});
        // Holds the position rather than a pointer, because a push_back can move the elements of
        // FFiles.
        alive.emplace(name, FFiles.size());
        FFiles.push_back(std::move(f));
      } else if (TCatalogueFile& f = FFiles[a->second]; !SameVersion(f.Versions.back().Version, version)) {
        // Compared with the latest version alone: content that goes A, B, A over three backups
        // gives three versions.
        f.Versions.push_back({id, version});
      }
    }
  }
}

const TCatalogueFile* TSupportCatalogue::File(int32_t FileIndex) const {
  // Numbers start at 1, so 0 is unknown too. Testing for less than 1 first keeps a negative number
  // from turning into a huge one in the cast.
  if (FileIndex < 1 || static_cast<size_t>(FileIndex) > FFiles.size()) return nullptr;
  return &FFiles[static_cast<size_t>(FileIndex - 1)];
}

void TSupportCatalogue::Fill(TRestoreInitPacketResponse& Answer) const {
  for (size_t i = 0; i < FBackups.size(); ++i) {
    const TBackupStore::TKeptBackup& kept = *FBackups[i];
    TRestoreBackup& b = *Answer.Backups().AddBackup();
    b.FID = static_cast<int32_t>(i + 1);
    b.FName = kept.Run.Name;  // as the start packet carried it
    b.FStartTime = OleDateOf(kept.Run.StartTime);
    b.FEndTime = OleDateOf(kept.EndTime);
    b.FOwnerUser = Utf8ToAnsi(kept.Run.OwnerUser);
    b.FDoneSuccessfully = true;
    for (const std::string& line : kept.Log) b.Log().Add(line);
    for (const std::string& name : kept.IgnoredFiles) b.IgnoredFiles().Add(name);
  }
  // Folders are numbered in the order they are first met and listed in folder order, as the
  // file lists do: a reader must not take a line's position for its number.
  std::map<std::string, int32_t> folders;
  Answer.Files().Reserve(FFiles.size());
  for (const TCatalogueFile& f : FFiles) {
    const std::string folder = ExtractFilePath(f.Name);
    // emplace leaves a known folder's number alone and gives a new one the next. Folders met as
    // /b/, /a/, /b/ get 1, 2, 1, and the table then lists /a/ with 2 before /b/ with 1.
    const int32_t number = folders.emplace(folder, static_cast<int32_t>(folders.size() + 1)).first->second;
    TRestoreFile& rf = *Answer.Files().AddFile(Utf8ToAnsi(ExtractFileName(f.Name)));
    rf.FDirIndex = number;
    rf.FFileIndex = f.FileIndex;
    // back() needs at least one version, which holds because the constructor adds each file
    // together with its first.
    rf.FRootPathLen = f.Versions.back().Version.RootPathLen;
    rf.FDeletedInBackupID = f.DeletedInBackupID;
    // Room for all versions of the file is asked for at once; v then steps through it in the
    // catalogue's order, oldest first.
    TRestoreFileVersion* v = Answer.Files().AddVersions(rf, static_cast<uint32_t>(f.Versions.size()));
    for (const TCatalogueFile::TVersionAt& at : f.Versions) {
      v->FFileSize = at.Version.FileSize;
      v->FFileMd5 = at.Version.FileMd5.MD5;
      v->FFileDate = at.Version.FileDate;
      v->FFileLastAccessDate = at.Version.FileLastAccessDate;
      v->FFileCreationDate = at.Version.FileCreationDate;
      v->FBackupID = at.BackupID;
      ++v;
    }
  }
  for (const auto& [folder, number] : folders) Answer.Dirs().Add(Utf8ToAnsi(folder), number);
}

std::shared_ptr<const std::string> TSupportCatalogue::Content() const {
  // Sessions may ask at the same time: one writes the content while the others wait for it. If
  // writing throws, the flag stays unset and the next call tries again.
  std::call_once(FContentOnce, [this] {
    TRestoreInitPacketResponse answer;
    Fill(answer);
    TMemoryStream bytes;
    answer.SaveContentToStream(bytes);
    FContent = std::make_shared<const std::string>(bytes.View());
  });
  return FContent;
}

// ---- Sessions ----------------------------------------------------------------------------

// One session's restore: the catalogue it was answered, the backup chosen, the files it will
// be sent and the chunk digests of the files the client holds.
struct TRestoreServer::TSessionState {
  // Keeps this catalogue alive when the cache moves on to a newer one, so the numbers the client
  // was given keep their meaning.
  std::shared_ptr<const TSupportCatalogue> Catalogue;
  int32_t BackupID = -1;
  bool Started = false;
  // File numbers that ServeChunk accepts. Each has a version in backup BackupID of Catalogue, and
  // ServeChunk dereferences on the strength of that.
  std::set<int32_t> Announced;
  std::map<std::string, std::vector<TDigest>> Present;  // by UTF-8 catalogue name
};

// The handlers capture this, so the server must outlive their use by Core. Each name must be that
// of the class its handler passes to QueryAs.
void TRestoreServer::Install(TExchangeCore& Core) {
  Core.SetHandler("TRestoreInitPacket", [this](TRequest& R) { return ServeInit(R); });
  Core.SetHandler("TRestoreStartPacket", [this](TRequest& R) { return ServeStart(R); });
  Core.SetHandler("TRestoreGetFileChunkPacket", [this](TRequest& R) { return ServeChunk(R); });
  Core.SetHandler("TRestoreTerminatePacket", [this](TRequest& R) { return ServeTerminate(R); });
}

void TRestoreServer::AddFault(TRestoreFault Fault) {
  std::lock_guard lock(FLock);
  FFaults.push_back(Fault);
}

// The first entry that fits wins, in the order of adding. A Count of 2 serves two calls and is
// skipped at 0; a negative one is not counted down. A caller passing -1 for both indexes matches
// just the entries that name no file and no chunk.
bool TRestoreServer::TakeFault(TRestoreFaultKind Kind, int32_t FileIndex, int32_t ChunkIndex, TRestoreFault* Fault) {
  std::lock_guard lock(FLock);
  for (TRestoreFault& f : FFaults) {
    if (f.Kind != Kind || f.Count == 0) continue;
    if (f.FileIndex >= 0 && f.FileIndex != FileIndex) continue;
    if (f.ChunkIndex >= 0 && f.ChunkIndex != ChunkIndex) continue;
    if (f.Count > 0) --f.Count;
    if (Fault) *Fault = f;
    return true;
  }
  return false;
}

std::shared_ptr<const TSupportCatalogue> TRestoreServer::Catalogue(const std::string& SupportID) {
  const auto kept = FBackups.Support(SupportID).KeptBackups();
  std::lock_guard lock(FLock);
  TCached& cached = FCatalogues[Lower(SupportID)];
  // The number of kept backups is the sole sign of change, so a set altered without changing its
  // size would not be noticed. Building under the lock keeps two sessions from building the same
  // catalogue twice, but makes users of the faults and counters wait.
  if (!cached.Catalogue || cached.Backups != kept.size()) {
    cached.Catalogue = std::make_shared<const TSupportCatalogue>(kept);
    cached.Backups = kept.size();
  }
  return cached.Catalogue;
}

int TRestoreServer::ChunksSent() const {
  std::lock_guard lock(FLock);
  return FChunksSent;
}

int TRestoreServer::ChunksPresent() const {
  std::lock_guard lock(FLock);
  return FChunksPresent;
}

std::unique_ptr<TAbstractPacketResponse> TRestoreServer::ServeInit(TRequest& Request) {
  auto& init = QueryAs<TRestoreInitPacket>(Request);
  auto answer = std::make_unique<TRestoreInitPacketResponse>();
  auto& state = Request.Session.Data<TSessionState>();
  // Cleared before the key check, so a refused init leaves no catalogue behind and the start and
  // chunk queries after it are refused as well.
  state = {};
  const std::string expected = FBackups.Support(Request.Session.Account().SupportID).LastdKeyHash();
  // With no hash recorded for the support there is nothing to compare, and the init goes through.
  if (!expected.empty() && init.dKeyHash() != expected) return Refuse(std::move(answer), "Cle de donnees incorrecte.");
  state.Catalogue = Catalogue(Request.Session.Account().SupportID);
  answer->SetPreparedContent(state.Catalogue->Content());
  return answer;
}

std::unique_ptr<TAbstractPacketResponse> TRestoreServer::ServeStart(TRequest& Request) {
  auto& start = QueryAs<TRestoreStartPacket>(Request);
  auto answer = std::make_unique<TRestoreStartPacketResponse>();
  auto& state = Request.Session.Data<TSessionState>();
  if (!state.Catalogue) return Refuse(std::move(answer), "Session de restauration non ouverte.");
  const int32_t backup = start.BackupID();
  if (backup < 1 || backup > state.Catalogue->BackupCount())
    return Refuse(std::move(answer), "Sauvegarde inconnue: " + std::to_string(backup) + ".");
  // Changed after the checks, so a refused start leaves the earlier choice in force, while an
  // accepted one replaces it entirely.
  state.BackupID = backup;
  state.Started = true;
  state.Announced.clear();
  state.Present.clear();

  std::map<std::string, const TBaseClientFile*> held;
  for (int i = 0; i < start.PresentFileList().Count(); ++i) {
    const TBaseClientFile& f = start.PresentFileList().GetItem(i);
    if (f.HasError()) continue;  // its content is unknown
    // Points into the query's list, which is enough for this call; the digests are copied into the
    // session because later chunk queries need them.
    held[f.FileName()] = &f;
    auto& digests = state.Present[f.FileName()];
    for (const TClientChunk& c : f.Chunks()) digests.push_back(c.FOriginalMd5);
  }
  auto& changed = answer->FilesChangedIndexList();
  for (const int32_t index : start.RestoreFileIndexList()) {
    const TCatalogueFile* file = state.Catalogue->File(index);
    const TBackupStore::TVersion* version = file ? file->VersionIn(backup) : nullptr;
    if (!version || state.Announced.count(index)) continue;  // unknown, not in that backup, or asked twice
    // Size and digest must both match a scanned file to leave it out. A file that differs is
    // announced, and its chunk digests can still spare single chunks in ServeChunk.
    const auto h = held.find(file->Name);
    if (h != held.end() && h->second->FileScanned() && h->second->FileSize() == version->FileSize &&
        h->second->md5() == version->FileMd5)
      continue;  // the client holds this version whole
    changed.push_back(index);
    // Goes with the push_back above: a number listed but not recorded here would be refused by
    // ServeChunk.
    state.Announced.insert(index);
  }
  TRestoreFault fault;
  if (TakeFault(TRestoreFaultKind::UnrequestedIndex, -1, -1, &fault)) {
    // With 5 catalogue files and a Value of 0 this lists number 6. It is not added to Announced,
    // so the fault itself does not make the file available.
    const int32_t extra = fault.Value != 0 ? fault.Value : static_cast<int32_t>(state.Catalogue->Files().size() + 1);
    changed.push_back(extra);
  }
  return answer;
}

std::unique_ptr<TAbstractPacketResponse> TRestoreServer::ServeChunk(TRequest& Request) {
  auto& query = QueryAs<TRestoreGetFileChunkPacket>(Request);
  auto answer = std::make_unique<TRestoreGetFileChunkPacketResponse>();
  auto& state = Request.Session.Data<TSessionState>();
  if (!state.Catalogue || !state.Started) return Refuse(std::move(answer), "Session de restauration non ouverte.");
  const int32_t index = query.FileIndex();
  const int32_t k = query.ChunkIndex();
  if (!state.Announced.count(index)) return Refuse(std::move(answer), "Fichier non annonce: " + std::to_string(index) + ".");
  // Neither pointer can be null: ServeStart announced the number after finding its version in this
  // same catalogue and backup, and a new init or start clears the set.
  const TCatalogueFile& file = *state.Catalogue->File(index);
  const TBackupStore::TVersion& version = *file.VersionIn(state.BackupID);
  // k counts from 0, and the negative test must precede the cast. A version without chunks refuses
  // any k.
  if (k < 0 || static_cast<size_t>(k) >= version.Chunks.size())
    return Refuse(std::move(answer), "Bloc hors du fichier: " + std::to_string(index) + "/" + std::to_string(k) + ".");

  TRestoreFault fault;
  if (TakeFault(TRestoreFaultKind::Delay, index, k, &fault)) Pause(fault.DelayMs, Request.Connection.Stopping);
  // Leaves before the counters, so a dropped query counts neither as sent nor as present.
  if (TakeFault(TRestoreFaultKind::DropConnection, index, k)) throw EDropConnection();

  const TBackupStore::TStoredChunk& chunk = version.Chunks[static_cast<size_t>(k)];
  answer->SetFilename(Utf8ToAnsi(file.Name));
  answer->SetChunkIndex(k);
  answer->SetChunkOriginalSize(chunk.OriginalSize);
  answer->SetChunkOriginalMd5(chunk.OriginalMd5);
  // For three chunks, k = 0 and 1 give true and k = 2 gives false.
  answer->SetHasNextChunk(static_cast<size_t>(k) + 1 < version.Chunks.size());

  // The client's digests of its copy: those the query carries, else those of the start.
  const TClientChunkList* carried = query.ClientFile() ? &query.ClientFile()->Chunks() : nullptr;
  bool present = false;
  if (carried) {
    // Digests are compared position by position. A carried list too short for k means the chunk is
    // sent; the start's digests are not tried then.
    present = k < carried->Count() && carried->GetItem(k).FOriginalMd5 == chunk.OriginalMd5;
  } else if (const auto p = state.Present.find(file.Name); p != state.Present.end()) {
    present = static_cast<size_t>(k) < p->second.size() && p->second[static_cast<size_t>(k)] == chunk.OriginalMd5;
  }
  if (TakeFault(TRestoreFaultKind::PresentBeyondEnd, index, k)) present = true;
  if (present) {
    answer->SetPresentChunkOK(true);
  } else {
    FBackups.Support(Request.Session.Account().SupportID).ReadPayload(chunk, answer->CompressedData());
    // Set in this branch alone, since the payload comes from the store already encrypted and a
    // "present" answer has none.
    Request.AnswerIsEncryptedData = true;
    if (TakeFault(TRestoreFaultKind::CorruptChunk, index, k) && answer->CompressedData().Size() > 0) {
      // Size / 2 is a valid position from one byte up, and XOR with a non-zero value is sure to
      // change the byte.
      uint8_t* mid = answer->CompressedData().Memory() + answer->CompressedData().Size() / 2;
      *mid = static_cast<uint8_t>(*mid ^ 0x5A);
    }
  }
  // These overrides come last so that they replace the proper values set above; the payload is
  // left as it is.
  if (TakeFault(TRestoreFaultKind::EarlyEnd, index, k)) answer->SetHasNextChunk(false);
  if (TakeFault(TRestoreFaultKind::WrongFileName, index, k)) answer->SetFilename("/autre/fichier");
  if (TakeFault(TRestoreFaultKind::NegativeSize, index, k)) answer->SetChunkOriginalSize(-1);
  if (TakeFault(TRestoreFaultKind::HugeSize, index, k, &fault))
    answer->SetChunkOriginalSize(fault.Value != 0 ? fault.Value : static_cast<int32_t>(kChunkSize + 1));
  {
    // The block holds the lock just for the count, not while the payload is read. A chunk forced
    // to "present" by a fault counts as present.
    std::lock_guard lock(FLock);
    ++(present ? FChunksPresent : FChunksSent);
  }
  return answer;
}

std::unique_ptr<TAbstractPacketResponse> TRestoreServer::ServeTerminate(TRequest& Request) {
  // Releases the session's hold on the catalogue and clears Started, so chunks are refused until a
  // new init and start.
  Request.Session.Data<TSessionState>() = {};
  return std::make_unique<TRestoreTerminatePacketResponse>();
}
