#include "RestoreClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "ClientFile.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "DateUtils.h"
#include "FileIdentity.h"
#include "FileStream.h"
#include "LzoPack.h"
#include "MD5.h"
#include "Paths.h"
#include "WorkerPool.h"
#include "vlkCrypt.h"

namespace {

constexpr const char* kAnalysingPresentText = "Analyse des fichiers présents...";
constexpr const char* kCountingRootsText = "Comptage des fichiers du répertoire de restauration...";
constexpr const char* kCountingRestoredText = "Comptage des fichiers déjà restaurés...";
constexpr const char* kAnalysingFileText = "Analyse du fichier...";
constexpr const char* kRestoringFileText = "Restauration du fichier : ";
constexpr const char* kFinalisingText = "Finalisation de la restauration.";
constexpr const char* kRestoreEndText = "Restauration terminée.";

// A present file that is read only at its destination: when the destination cannot be
// opened, the file's original path (its display name) must never be read in its place.
class TRestorePresentFile : public TClientFile {
 protected:
  std::unique_ptr<TStream> OpenStream(const std::string& Path) override {
    if (Path != VssFileName()) throw EFOpenErrorCode::ForFile(Path, 2);
    return TClientFile::OpenStream(Path);
  }
};

std::string LowerAscii(std::string_view Text) {
  std::string out(Text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The last component of a name, whichever delimiter it uses.
std::string_view LastComponent(std::string_view Name) {
  const size_t at = Name.find_last_of("/\\");
  return at == std::string_view::npos ? Name : Name.substr(at + 1);
}

std::string ErrnoText(int Code) { return std::strerror(Code); }

// Reads Count bytes at Offset; false when the file ends before.
bool ReadAt(int Fd, void* Buffer, size_t Count, int64_t Offset) {
  auto* p = static_cast<char*>(Buffer);
  while (Count > 0) {
    const ssize_t n = pread(Fd, p, Count, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ERestoreFileError("Lecture impossible : " + ErrnoText(errno));
    if (n == 0) return false;
    p += n;
    Count -= static_cast<size_t>(n);
    Offset += n;
  }
  return true;
}

void WriteAt(int Fd, const void* Buffer, size_t Count, int64_t Offset) {
  const auto* p = static_cast<const char*>(Buffer);
  while (Count > 0) {
    const ssize_t n = pwrite(Fd, p, Count, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ERestoreFileError("Ecriture impossible : " + ErrnoText(n < 0 ? errno : ENOSPC));
    p += n;
    Count -= static_cast<size_t>(n);
    Offset += n;
  }
}

// The rights a run's file work uses, read once per run (the account's groups come from the
// group database, not read again for every chunk).
struct TRunRights {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;
};

// For its life the calling thread reaches files with the run's rights; nothing changes when
// the run has none. Raises ERestoreFileError when the switch cannot be made: the work is then
// not done at all rather than done with the process's rights.
class TFileRights {
 public:
  explicit TFileRights(const TRunRights* Rights) {
    if (!Rights) return;
    try {
      FIdentity.emplace(Rights->Uid, Rights->Gid, Rights->Groups);
    } catch (const std::runtime_error& e) {
      throw ERestoreFileError(std::string(e.what()) + " (compte \"" + Rights->Name + "\")");
    }
  }

 private:
  std::optional<TThreadFileIdentity> FIdentity;
};

}  // namespace

// One file of a run: what the session thread fetched for it and what the writers did with it.
// The writers' tasks and the file's end meet under Lock; the last one to finish ends the file.
struct TRestoreFileJob {
  int32_t FileIndex = 0;
  const TRestoreFileVersion* Version = nullptr;
  std::string Dest;      // UTF-8 path
  std::string DestName;  // its last component
  TClientFile* Present = nullptr;
  const TRunRights* Rights = nullptr;  // the account the file is written as; none: the process
  int TempFd = -1;
  std::string TempPath;
  int OldFd = -1;
  int64_t OldSize = 0;
  mode_t Mode = 0644;
  int64_t Position = 0;  // bytes fetched or skipped so far (session thread)
  bool Started = false;  // the session thread began to fetch it (it then ends, always)

  std::mutex Lock;
  std::condition_variable Changed;
  int Outstanding = 0;
  bool AllQueued = false;
  bool Cancelled = false;
  bool Finished = false;
  bool Completed = false;
  std::string Error;  // the first failure
  int32_t Chunks = 0;  // chunks fetched (session thread)
  std::mutex HashLock;
  TMD5 Hash;
  int32_t NextHash = 0;
  bool DigestProven = false;  // the file's digest was its only chunk's
  std::map<int32_t, std::string> PendingHash;

  bool HasFailed() {
    std::lock_guard lock(Lock);
    return !Error.empty();
  }
  void Fail(const std::string& Message) {
    std::lock_guard lock(Lock);
    if (Error.empty()) Error = Message.empty() ? "Erreur inconnue." : Message;
  }

  // Opens the temporary file beside the destination and the old file, when there is one.
  void Prepare() {
    namespace fs = std::filesystem;
    const TFileRights rights(Rights);
    const fs::path dest(Dest);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw ERestoreFileError("Création du dossier \"" + dest.parent_path().string() + "\" impossible : " + ec.message());
    struct stat st {};
    if (lstat(Dest.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) throw ERestoreFileError("La destination \"" + Dest + "\" n'est pas un fichier.");
      Mode = st.st_mode & 07777;
    }
    if (Present && !Present->HasError()) {
      OldFd = open(Dest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (OldFd < 0) throw ERestoreFileError("Impossible d'ouvrir le fichier \"" + Dest + "\". " + ErrnoText(errno));
      struct stat os {};
      if (fstat(OldFd, &os) == 0) OldSize = os.st_size;
    }
    std::string pattern = (dest.parent_path() / ".ulvo-restore-XXXXXX").string();
    TempFd = mkostemp(pattern.data(), O_CLOEXEC);
    if (TempFd < 0) throw ERestoreFileError("Impossible de créer le fichier \"" + Dest + "\". " + ErrnoText(errno));
    TempPath = pattern;
  }

  // A chunk the server sent: decrypted, unpacked, checked, written at Offset. Each writer
  // keeps its two buffers from chunk to chunk.
  void WriteChunk(TRestoreGetFileChunkPacketResponse& Answer, const std::string& Key, int64_t Offset) {
    thread_local TMemoryStream packed, plain;
    packed.SetSize(0);
    packed.SetPosition(0);
    plain.SetSize(0);
    plain.SetPosition(0);
    TMemoryStream& payload = Answer.CompressedData();
    payload.SetPosition(0);
    const std::string corrupt =
        "Le chunk reçu est corrompu (" + Answer.Filename() + "/" + std::to_string(Answer.ChunkIndex()) + ").";
    if (!AesDecryptStream(payload, packed, Key, payload.Size())) throw ERestoreFileError(corrupt);
    payload.Clear();  // the encrypted copy is no longer needed
    packed.SetPosition(0);
    UnpackStream(packed, plain);
    if (plain.Size() != Answer.ChunkOriginalSize() || MD5OfString(plain.View()) != Answer.ChunkOriginalMd5())
      throw ERestoreFileError(corrupt);
    WriteAt(TempFd, plain.Memory(), static_cast<size_t>(plain.Size()), Offset);
    if (Answer.ChunkIndex() == 0 && plain.Size() == Version->FFileSize &&
        Answer.ChunkOriginalMd5() == Version->FFileMd5.MD5) {
      // The whole file in one chunk whose digest, just checked, is the file's: a second pass
      // over the same bytes would prove nothing more.
      std::lock_guard lock(HashLock);
      if (NextHash == 0) {
        NextHash = 1;
        DigestProven = true;
        return;
      }
    }
    AddToDigest(Answer.ChunkIndex(), plain.View());
  }

  // A chunk the old file holds, copied from it.
  void CopyChunk(int32_t Index, int64_t Offset, int32_t Size) {
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(Size)]);
    if (!ReadAt(OldFd, buffer.get(), static_cast<size_t>(Size), Offset))
      throw ERestoreFileError("Le fichier présent a changé pendant la restauration.");
    WriteAt(TempFd, buffer.get(), static_cast<size_t>(Size), Offset);
    AddToDigest(Index, std::string_view(buffer.get(), static_cast<size_t>(Size)));
  }

  // The whole-file digest, fed in chunk order whatever order the writers finish in: a chunk
  // that comes early waits (copied) until the ones before it are in.
  void AddToDigest(int32_t Index, std::string_view Bytes) {
    std::lock_guard lock(HashLock);
    if (Index != NextHash) {
      PendingHash.emplace(Index, std::string(Bytes));
      return;
    }
    Hash.AddBuffer(Bytes.data(), static_cast<uint32_t>(Bytes.size()));
    ++NextHash;
    for (auto p = PendingHash.find(NextHash); p != PendingHash.end(); p = PendingHash.find(NextHash)) {
      Hash.AddBuffer(p->second.data(), static_cast<uint32_t>(p->second.size()));
      PendingHash.erase(p);
      ++NextHash;
    }
  }

  // Length and whole digest checked, times set, renamed over the destination; on any failure
  // or a cancel the temporary file goes and the destination stays as it was.
  void Finish() {
    std::string error;
    bool cancelled;
    {
      std::lock_guard lock(Lock);
      error = Error;
      cancelled = Cancelled;
    }
    // Without the account's rights nothing is renamed or removed: the temporary file stays
    // rather than being handled with the process's rights.
    std::optional<TFileRights> rights;
    try {
      rights.emplace(Rights);
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    }
    bool completed = false;
    if (rights && error.empty() && !cancelled) {
      try {
        if (Position != Version->FFileSize)
          throw ERestoreFileError("Le fichier restauré n'a pas la taille de la version sauvegardée (" +
                                  std::to_string(Position) + " octets au lieu de " +
                                  std::to_string(Version->FFileSize) + ").");
        if (ftruncate(TempFd, Position) != 0) throw ERestoreFileError("Ecriture impossible : " + ErrnoText(errno));
        const bool digestMatches = DigestProven ? Chunks == 1 : Hash.Digest() == Version->FFileMd5.MD5;
        if (NextHash != Chunks || !PendingHash.empty() || !digestMatches)
          throw ERestoreFileError("Le contenu du fichier restauré ne correspond pas à la version sauvegardée.");
        fchmod(TempFd, Mode);
        if (!SetFileDosTimes(TempFd, Version->FFileCreationDate, Version->FFileLastAccessDate, Version->FFileDate))
          throw ERestoreFileError("Définition des dates et heures du fichier \"" + Dest + "\" impossible.");
        if (rename(TempPath.c_str(), Dest.c_str()) != 0)
          throw ERestoreFileError("Impossible de remplacer le fichier \"" + Dest + "\". " + ErrnoText(errno));
        completed = true;
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (TempFd >= 0) close(TempFd);
    TempFd = -1;
    if (!completed && !TempPath.empty() && rights) unlink(TempPath.c_str());
    if (OldFd >= 0) close(OldFd);
    OldFd = -1;
    std::lock_guard lock(Lock);
    if (Error.empty() && !error.empty()) Error = error;
    Completed = completed;
    Finished = true;
    Changed.notify_all();
  }

  // A writer's task ended; the last one after the last fetch ends the file.
  void TaskDone() {
    bool finish;
    {
      std::lock_guard lock(Lock);
      finish = --Outstanding == 0 && AllQueued && !Finished;
    }
    if (finish) Finish();
  }
  // The session thread fetched the last chunk (or gave up on the file).
  bool EndQueue(bool Cancel) {
    std::lock_guard lock(Lock);
    AllQueued = true;
    Cancelled = Cancelled || Cancel;
    return Outstanding == 0 && !Finished;
  }
  void WaitFinished() {
    std::unique_lock lock(Lock);
    Changed.wait(lock, [this] { return Finished; });
  }
};

// What the sessions of one run share.
struct TRestoreRun {
  TRestoreClient& Main;  // its stop request stops every session
  int32_t BackupID;
  TClientFileList& Present;
  std::map<int32_t, std::unique_ptr<TRestoreFileJob>>& Jobs;
  TWorkerPool* Writers;  // nullptr: chunks are written on the sessions' threads
  std::atomic<int64_t> BytesDone{0};
  std::atomic<int32_t> FilesStarted{0};
};

TRestoreClient::TRestoreClient() { SetOnNotification(NotificationHandler()); }

TRestoreClient::~TRestoreClient() {
  try {
    TerminateRestore();
  } catch (...) {
  }
}

void TRestoreClient::LogRestore(const std::string& Text) {
  if (FCheminLog.empty()) return;
  try {
    WriteDailyLog(FCheminLog, LogTypeRestore, Text);
  } catch (...) {
  }
}

std::unique_ptr<TRestoreInitPacketResponse> TRestoreClient::OpenRestoreSession() {
  ConnectSession("");
  try {
    FTerminateRestoreSent = false;
    TRestoreInitPacket init;
    init.SetdKeyHash(HashText(FdKey, htSHA512, false));
    init.SetClientVersion("");
    std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(init);
    auto* catalogue = dynamic_cast<TRestoreInitPacketResponse*>(answer.get());
    if (!catalogue) throw EClientException("Réponse inattendue du serveur : " + std::string(answer->ClassName()));
    answer.release();
    std::unique_ptr<TRestoreInitPacketResponse> result(catalogue);
    CompleteRestoreFileNames(result->Files(), result->Dirs());
    FRestoreSessionStarted = true;
    return result;
  } catch (const std::exception& e) {
    Disconnect();
    LogRestore(std::string("Exception :") + e.what());
    throw;
  }
}

void TRestoreClient::InitRestore(const std::string& dKey) {
  FdKey = dKey;
  FRestoreInitPacketResponse.reset();
  FRetiredCatalogues.clear();
  FRestoreInitPacketResponse = OpenRestoreSession();
}

void TRestoreClient::TerminateRestore() {
  if (!Connected() || !FRestoreSessionStarted || FTerminateRestoreSent) return;
  TRestoreTerminatePacket packet;
  std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(packet);
  FTerminateRestoreSent = true;
  if (!dynamic_cast<TRestoreTerminatePacketResponse*>(answer.get()))
    throw EClientException("Réponse inattendue du serveur : " + std::string(answer->ClassName()));
}

void TRestoreClient::ResetRestoreConnection() {
  try {
    TerminateRestore();
  } catch (...) {
    // The session ends here whatever the server answered.
  }
  if (Connected()) Disconnect();
  ResetSession();
  FTerminateRestoreSent = false;
  FRestoreSessionStarted = false;
}

void TRestoreClient::CancelSession() {
  SendCancel();
  ResetSession();
  FTerminateRestoreSent = true;
}

void TRestoreClient::DirScanProgress(TvlkUtf8DirScan&, const std::string& utf8File) {
  CheckSessionKeepAlive();
  DoProgress(0, 0, 0, 0, "", utf8File, kCountingRestoredText, true);
}

void TRestoreClient::Report(const std::string& CurrentFile, const std::string& Info, bool Last) {
  DoProgress(FProgressInfo.TotalFileCount, FProgressInfo.TotalFileIndex, FProgressInfo.TotalFilesSize,
             FProgressInfo.TotalFilesSizeDone, "", CurrentFile, Info, true,
             Last ? TProgressDelivery::Always : TProgressDelivery::Throttled);
}

std::vector<int32_t> TRestoreClient::SendStart(int32_t BackupID, const std::vector<int32_t>& Indexes,
                                               TClientFileList& Present) {
  TRestoreStartPacket start;
  start.SetBackupID(BackupID);
  start.RestoreFileIndexList() = Indexes;
  for (int i = 0; i < Present.Count(); ++i) start.PresentFileList().Add(Present.GetItem(i));
  std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(start);
  auto* typed = dynamic_cast<TRestoreStartPacketResponse*>(answer.get());
  if (!typed) throw EClientException("Réponse inattendue du serveur : " + std::string(answer->ClassName()));
  // Every file the server lists must be one asked for, and once.
  const std::set<int32_t> asked(Indexes.begin(), Indexes.end());
  std::set<int32_t> seen;
  for (const int32_t index : typed->FilesChangedIndexList())
    if (!asked.count(index) || !seen.insert(index).second) throw EClientException(kRestoreUnrequestedFileText);
  return typed->FilesChangedIndexList();
}

bool TRestoreClient::FetchFile(TRestoreFileJob& Job, TRestoreRun& Run, bool& SessionBroken) {
  Job.Started = true;
  Run.FilesStarted.fetch_add(1);
  try {
    Job.Prepare();
  } catch (const std::exception& e) {
    Job.Fail(e.what());
  }
  TRestoreGetFileChunkPacket query;
  query.SetFileIndex(Job.FileIndex);
  query.SetClientFile(Job.Present);
  const int64_t size = Job.Version->FFileSize;
  const int32_t lastChunk = size == 0 ? -1 : static_cast<int32_t>((size - 1) / kChunkSize);
  bool cancelled = false;

  std::deque<std::future<void>>& running = FAhead;
  auto submit = [&](std::function<void()> Task) {
    {
      std::lock_guard lock(Job.Lock);
      ++Job.Outstanding;
    }
    auto run = [&Job, Task = std::move(Task)] {
      try {
        const TFileRights rights(Job.Rights);
        Task();
      } catch (const std::exception& e) {
        Job.Fail(e.what());
      } catch (...) {
        Job.Fail("");
      }
      Job.TaskDone();
    };
    if (!Run.Writers) {
      run();
      return;
    }
    while (static_cast<int>(running.size()) >= std::max(1, ChunksAhead)) {
      running.front().wait();
      running.pop_front();
    }
    running.push_back(Run.Writers->Run(run));
  };

  for (int32_t k = 0; size > 0 && !Job.HasFailed(); ++k) {
    if (ProcessStopped() || Run.Main.ProcessStopped()) {
      cancelled = true;
      break;
    }
    if (k > lastChunk) {
      Job.Fail("Le serveur envoie plus de blocs que le fichier n'en compte.");
      break;
    }
    query.SetChunkIndex(k);
    std::unique_ptr<TAbstractPacketResponse> raw;
    try {
      raw = SendPacket(query);
    } catch (const EStopProcessException&) {
      cancelled = true;
      break;
    } catch (const EServerException& e) {
      Job.Fail(e.what());
      break;
    } catch (const std::exception& e) {
      // An answer that could not be read leaves the session's key out of step, and a
      // connection that could not be resumed is gone: the run opens a new session.
      Job.Fail(e.what());
      SessionBroken = true;
      break;
    }
    auto* typed = dynamic_cast<TRestoreGetFileChunkPacketResponse*>(raw.get());
    if (!typed) {
      Job.Fail("Réponse inattendue du serveur : " + std::string(raw->ClassName()));
      break;
    }
    raw.release();
    std::shared_ptr<TRestoreGetFileChunkPacketResponse> answer(typed);
    std::string replyName;
    const bool replyUtf8 = IsValidUtf8(answer->Filename());
    if (!replyUtf8 && !TryAnsiToUtf8(answer->Filename(), replyName)) replyName = answer->Filename();
    if (replyUtf8) replyName = answer->Filename();
    if (LowerAscii(LastComponent(replyName)) != LowerAscii(Job.DestName)) {
      Job.Fail(replyUtf8 ? kRestoreNameMismatchUtf8Text : kRestoreNameMismatchAnsiText);
      break;
    }
    if (answer->ChunkIndex() != k) {
      Job.Fail("Le serveur a envoyé le bloc " + std::to_string(answer->ChunkIndex()) + " au lieu du bloc " +
               std::to_string(k) + ".");
      break;
    }
    const int32_t chunkSize = answer->ChunkOriginalSize();
    if (chunkSize < 0 || chunkSize > kChunkSize || Job.Position + chunkSize > size ||
        (answer->HasNextChunk() && chunkSize != kChunkSize)) {
      Job.Fail("Le chunk reçu est corrompu (" + answer->Filename() + "/" + std::to_string(k) + ").");
      break;
    }
    const int64_t offset = Job.Position;
    if (answer->PresentChunkOK()) {
      // Only a chunk the old file holds whole can be taken from it.
      if (Job.OldFd < 0 || offset + chunkSize > Job.OldSize) {
        Job.Fail("Le serveur indique un bloc présent que le fichier local ne contient pas (" + answer->Filename() +
                 "/" + std::to_string(k) + ").");
        break;
      }
      submit([&Job, k, offset, chunkSize] { Job.CopyChunk(k, offset, chunkSize); });
    } else {
      submit([&Job, answer, offset, this] { Job.WriteChunk(*answer, FdKey, offset); });
    }
    Job.Position += chunkSize;
    ++Job.Chunks;
    Run.BytesDone.fetch_add(chunkSize);
    if (this == &Run.Main) Run.Main.ReportRun(Run, Job.Dest, kRestoringFileText + Job.DestName);
    if (!answer->HasNextChunk()) break;
  }
  // The file's last tasks may still run while the next file is fetched; the last one ends it.
  if (Job.EndQueue(cancelled)) Job.Finish();
  return !cancelled;
}

std::string TRestoreClient::RestoreBackup(int32_t BackupID, TRestoreFileList& FileList, const std::string& DestDir,
                                          ThreadNV* Thread) {
  FRestoring = true;
  SafeThread = Thread;
  FProgressInfo = {};
  FProgressInfo.TotalFileCount = FileList.Count();
  FLastOutcome = TRestoreOutcome::Completed;
  FCompletedFiles.clear();
  FIncompleteFiles.clear();
  const std::string destDir = DestDir.empty() || DestDir.back() == '/' ? DestDir : DestDir + "/";

  struct TEnd {
    TRestoreClient& C;
    ~TEnd() {
      for (auto& f : C.FAhead) f.wait();
      C.FAhead.clear();
      C.FPool.reset();
      C.FRestoring = false;
      C.SafeThread = nullptr;
    }
  } end{*this};

  // Only root switches; the groups are read once for the whole run.
  std::optional<TRunRights> rightsHeld;
  if (FActAsUser && geteuid() == 0)
    rightsHeld = TRunRights{FActAsUser->Name, FActAsUser->Uid, FActAsUser->Gid,
                            AccountGroups(FActAsUser->Name.c_str(), FActAsUser->Gid)};
  const TRunRights* rights = rightsHeld ? &*rightsHeld : nullptr;

  int threads = WriterThreads;
  if (threads < 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 4);
  if (threads > 0) FPool = std::make_unique<TWorkerPool>(threads);

  DoProgress(0, 0, 0, 0, "", "", "TITLE:Restauration en cours...", true);
  DoProgress(0, 0, 0, 0, "", "", kAnalysingPresentText, true);

  // Roots of the count phase: the restore folder, or the sources' roots for a restore in place.
  std::vector<std::string> roots;
  if (!destDir.empty()) {
    roots.push_back(destDir);
  } else {
    std::set<std::string> distinct;
    for (int i = 0; i < FileList.Count(); ++i) {
      std::string root;
      if (TryAnsiToUtf8(FileList.GetItem(i).RootPath(), root)) distinct.insert(root);
    }
    roots.assign(distinct.begin(), distinct.end());
  }
  for (size_t i = 0; i < roots.size(); ++i)
    DoProgress(0, 0, static_cast<int64_t>(roots.size()), static_cast<int64_t>(i), "", roots[i], kCountingRootsText, true);

  // Present files and the files to ask for.
  std::vector<std::string> errorLines;
  auto addError = [&](const std::string& Dest, const std::string& Message) {
    errorLines.push_back("Erreur pendant la restauration du fichier \"" + std::string(LastComponent(Dest)) +
                         "\": " + Message);
    FIncompleteFiles.push_back(Dest);
  };
  TClientFileList present;
  std::map<int32_t, std::unique_ptr<TRestoreFileJob>> jobs;
  // The writers never outlive the jobs they work on, whatever ends the run.
  struct TDrain {
    TRestoreClient& C;
    ~TDrain() {
      for (auto& f : C.FAhead) f.wait();
      C.FAhead.clear();
    }
  } drain{*this};
  std::vector<int32_t> indexes;
  TChunkBuffer buffer;
  for (int i = 0; i < FileList.Count(); ++i) {
    TRestoreFile& file = FileList.GetItem(i);
    const TRestoreFileVersion* version = file.VersionInBackup(BackupID);
    std::string nameUtf8;
    if (!TryAnsiToUtf8(file.FFileName, nameUtf8)) nameUtf8 = file.FFileName;
    if (!version) {
      addError(nameUtf8, "ce fichier ne fait pas partie de la sauvegarde choisie.");
      continue;
    }
    FProgressInfo.TotalFilesSize += version->FFileSize;
    std::string dest;
    try {
      dest = RestoreDestinationPath(destDir, file.FFileName);
    } catch (const EUnsafeRestoreName& e) {
      addError(nameUtf8, e.what());
      continue;
    }
    if (jobs.count(file.FFileIndex)) continue;
    auto job = std::make_unique<TRestoreFileJob>();
    job->FileIndex = file.FFileIndex;
    job->Version = version;
    job->Dest = dest;
    job->DestName = std::string(LastComponent(dest));
    job->Rights = rights;
    // The file already at the destination is read with the account's rights too.
    std::optional<TFileRights> asAccount;
    try {
      asAccount.emplace(rights);
    } catch (const std::exception& e) {
      addError(dest, e.what());
      continue;
    }
    struct stat st {};
    if (lstat(ToLongPath(dest).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto entry = std::make_unique<TRestorePresentFile>();
      entry->SetFileName(nameUtf8);
      entry->SetVssFileName(dest);
      entry->SetFileDateChanged(true);
      TClientFile* held = present.Add(std::move(entry));
      held->ScanFile(false,
                     [this, &nameUtf8](TClientFile&, const std::string&, int64_t Done, int64_t Total) {
                       DoProgress(0, 0, Total, Done, "", nameUtf8, kAnalysingFileText, true);
                     },
                     buffer);
      job->Present = held;
    }
    indexes.push_back(file.FFileIndex);
    jobs.emplace(file.FFileIndex, std::move(job));
  }

  std::vector<int32_t> changed = SendStart(BackupID, indexes, present);

  // Transfer. The files the server listed are shared out among a few sessions (the server
  // serves the sessions of one support side by side), each fetching its files in the
  // server's order; the writers are common to all of them.
  TRestoreRun run{*this, BackupID, present, jobs, FPool.get()};
  std::vector<std::vector<int32_t>> groups = ShareOut(changed, jobs);
  std::vector<std::unique_ptr<TRestoreClient>> helpers;
  std::vector<std::thread> laneThreads;
  std::vector<char> laneCancelled(groups.size(), 0);
  for (size_t g = 1; g < groups.size(); ++g) {
    helpers.push_back(NewHelperSession());
    TRestoreClient* helper = helpers.back().get();
    laneThreads.emplace_back([helper, &run, &groups, &laneCancelled, g] {
      laneCancelled[g] = helper->RunHelperLane(run, groups[g]) ? 0 : 1;
    });
  }
  bool cancelled = !RunLane(run, std::deque<int32_t>(groups[0].begin(), groups[0].end()));
  for (std::thread& t : laneThreads) t.join();
  for (const char c : laneCancelled) cancelled = cancelled || c != 0;
  helpers.clear();

  std::vector<TRestoreFileJob*> order;
  for (const int32_t index : changed) order.push_back(jobs.at(index).get());
  for (auto& f : FAhead) f.wait();
  FAhead.clear();
  for (TRestoreFileJob* job : order)
    if (job->Started) job->WaitFinished();
  FPool.reset();
  FProgressInfo.TotalFilesSizeDone = run.BytesDone.load();
  FProgressInfo.TotalFileIndex = run.FilesStarted.load();

  for (TRestoreFileJob* job : order) {
    if (job->Completed) {
      FCompletedFiles.push_back(job->Dest);
    } else if (!job->Error.empty()) {
      addError(job->Dest, job->Error);
    } else {
      FIncompleteFiles.push_back(job->Dest);
      if (!cancelled) addError(job->Dest, "le fichier n'a pas été transmis.");
    }
  }

  Report("", kFinalisingText, true);
  if (cancelled) {
    if (!FTerminateRestoreSent) CancelSession();
    ResetRestoreConnection();
  } else if (!ProcessStopped()) {
    TerminateRestore();
  }

  std::string result;
  if (cancelled) {
    FLastOutcome = TRestoreOutcome::Cancelled;
    result = kRestoreCancelledText;
    for (const std::string& line : errorLines) result += "\r\n" + line;
    for (TRestoreFileJob* job : order)
      if (!job->Completed && job->Error.empty()) result += "\r\nFichier non restauré : \"" + job->DestName + "\"";
  } else if (errorLines.empty()) {
    result = kRestoreNoErrorText;
  } else {
    FLastOutcome = TRestoreOutcome::Failed;
    result = kRestoreErrorsText;
    for (const std::string& line : errorLines) result += "\r\n" + line;
  }
  if (FLastOutcome != TRestoreOutcome::Completed) LogRestore(result);
  Report("", kRestoreEndText, true);
  return result;
}

std::vector<std::vector<int32_t>> TRestoreClient::ShareOut(
    const std::vector<int32_t>& Changed, const std::map<int32_t, std::unique_ptr<TRestoreFileJob>>& Jobs) const {
  // Each lane needs enough work to pay for its session's opening (a catalogue and a start).
  int64_t total = 0;
  for (const int32_t index : Changed) total += Jobs.at(index)->Version->FFileSize;
  int lanes = TransferSessions >= 0
                  ? std::max(1, TransferSessions)
                  : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 8);
  if (MinFilesPerSession > 0)
    lanes = static_cast<int>(std::min<int64_t>(lanes, std::max<int64_t>(1, static_cast<int64_t>(Changed.size()) / MinFilesPerSession)));
  if (MinBytesPerSession > 0) lanes = static_cast<int>(std::min<int64_t>(lanes, std::max<int64_t>(1, total / MinBytesPerSession)));
  std::vector<std::vector<int32_t>> groups(static_cast<size_t>(lanes));
  // Every file goes to the lane with the fewest round trips so far (one per chunk, at least
  // one per file), in the server's order.
  std::vector<int64_t> load(groups.size(), 0);
  for (const int32_t index : Changed) {
    const size_t lane = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    groups[lane].push_back(index);
    load[lane] += std::max<int64_t>(1, (Jobs.at(index)->Version->FFileSize + kChunkSize - 1) / kChunkSize) + 1;
  }
  return groups;
}

std::unique_ptr<TRestoreClient> TRestoreClient::NewHelperSession() const {
  auto helper = std::make_unique<TRestoreClient>();
  helper->FServerHostName = FServerHostName;
  helper->FServerPort = FServerPort;
  helper->FUsername = FUsername;
  helper->FPassword = FPassword;
  helper->FcKey = FcKey;
  helper->FSupportID = FSupportID;
  helper->FClientCertFile = FClientCertFile;
  helper->FClientCertPass = FClientCertPass;
  helper->FProxyServer = FProxyServer;
  helper->FProxyPort = FProxyPort;
  helper->FProxyUser = FProxyUser;
  helper->FProxyPass = FProxyPass;
  helper->ConnectTimeout = ConnectTimeout;
  helper->HandshakeTimeout = HandshakeTimeout;
  helper->SendTimeout = SendTimeout;
  helper->ReceiveTimeout = ReceiveTimeout;
  helper->ReconnectAttempts = ReconnectAttempts;
  helper->ReconnectPauseSteps = ReconnectPauseSteps;
  helper->ReconnectPauseStepMs = ReconnectPauseStepMs;
  helper->KeepAliveInterval = KeepAliveInterval;
  helper->ChunksAhead = ChunksAhead;
  helper->SessionReopenLimit = SessionReopenLimit;
  helper->FdKey = FdKey;
  helper->FCheminLog = FCheminLog;
  return helper;
}

bool TRestoreClient::RunHelperLane(TRestoreRun& Run, const std::vector<int32_t>& Group) {
  bool completed = true;
  try {
    FRestoreInitPacketResponse = OpenRestoreSession();
    const std::vector<int32_t> mine = SendStart(Run.BackupID, Group, Run.Present);
    completed = RunLane(Run, std::deque<int32_t>(mine.begin(), mine.end()));
    if (completed) TerminateRestore();
  } catch (const EStopProcessException&) {
    completed = false;
  } catch (const std::exception& e) {
    // The session could not be opened: its files fail, the other sessions go on.
    const std::string message = e.what();
    for (const int32_t index : Group)
      if (!Run.Jobs.at(index)->Started) Run.Jobs.at(index)->Fail(message);
  }
  if (!completed && !FTerminateRestoreSent) CancelSession();
  for (auto& f : FAhead) f.wait();
  FAhead.clear();
  Disconnect();
  return completed;
}

bool TRestoreClient::RunLane(TRestoreRun& Run, std::deque<int32_t> Queue) {
  int reopens = 0;
  while (!Queue.empty()) {
    TRestoreFileJob& job = *Run.Jobs.at(Queue.front());
    Queue.pop_front();
    bool broken = false;
    if (!FetchFile(job, Run, broken)) {
      CancelSession();
      return false;
    }
    if (!broken || Queue.empty()) continue;
    std::string failure;
    if (reopens++ >= SessionReopenLimit) {
      failure = "la session avec le serveur ne peut plus reprendre.";
    } else {
      try {
        FTerminateRestoreSent = true;  // the old session cannot take a terminate any more
        ResetRestoreConnection();
        auto catalogue = OpenRestoreSession();
        if (FRestoreInitPacketResponse) FRetiredCatalogues.push_back(std::move(FRestoreInitPacketResponse));
        FRestoreInitPacketResponse = std::move(catalogue);
        const std::vector<int32_t> left(Queue.begin(), Queue.end());
        const std::vector<int32_t> again = SendStart(Run.BackupID, left, Run.Present);
        Queue.assign(again.begin(), again.end());
      } catch (const EStopProcessException&) {
        CancelSession();
        return false;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      for (const int32_t index : Queue) Run.Jobs.at(index)->Fail(failure);
      Queue.clear();
    }
  }
  return true;
}

void TRestoreClient::ReportRun(TRestoreRun& Run, const std::string& CurrentFile, const std::string& Info) {
  FProgressInfo.TotalFileIndex = Run.FilesStarted.load();
  FProgressInfo.TotalFilesSizeDone = Run.BytesDone.load();
  Report(CurrentFile, Info);
}
