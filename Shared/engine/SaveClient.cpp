#include "SaveClient.h"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "AnalysisPool.h"
#include "ChunkEncoder.h"
#include "CodePage.h"
#include "CommonUtils.h"
#include "DailyLog.h"
#include "FileStream.h"
#include "LzoPack.h"
#include "MD5.h"
#include "Paths.h"
#include "vlkCrypt.h"
#include "WinError.h"
#include "vlkDirScanW.h"

int32_t Utf16Length(std::string_view Utf8) {
  int32_t n = 0;
  for (const char c : Utf8) {
    const auto b = static_cast<uint8_t>(c);
    if ((b & 0xC0) != 0x80) ++n;  // one unit per code point...
    if (b >= 0xF0) ++n;           // ...two above the basic plane
  }
  return n;
}

int32_t TLeftOut::Total() const {
  int32_t total = 0;
  for (const int32_t n : Counts) total += n;
  return total;
}

std::string TLeftOut::Summary() const {
  static const char* const kSingular[kLeftOutReasons] = {
      "source introuvable",
      "fichier dont le nom ne peut pas être écrit dans la page de code", "fichier illisible",
      "fichier modifié pendant la sauvegarde", "fichier disparu pendant la sauvegarde", "répertoire illisible",
      "répertoire non parcouru (lien vers un répertoire parent ou déjà lu, système de fichiers virtuel ou limite "
      "de chemins)"};
  static const char* const kPlural[kLeftOutReasons] = {
      "sources introuvables",
      "fichiers dont le nom ne peut pas être écrit dans la page de code", "fichiers illisibles",
      "fichiers modifiés pendant la sauvegarde", "fichiers disparus pendant la sauvegarde", "répertoires illisibles",
      "répertoires non parcourus (lien vers un répertoire parent ou déjà lu, système de fichiers virtuel ou "
      "limite de chemins)"};
  std::string out;
  for (size_t i = 0; i < kLeftOutReasons; ++i) {
    if (Counts[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(Counts[i]) + " " + (Counts[i] == 1 ? kSingular[i] : kPlural[i]);
  }
  return out;
}

std::vector<std::string> LeftOutLogLines(const TBackupClient& Client, std::string_view UserName, size_t MaxLines) {
  std::vector<std::string> out;
  const int32_t total = Client.LeftOut().Total();
  if (total == 0) return out;
  // A tree of unreadable files must not fill the log at every run.
  const std::vector<std::string>& lines = Client.RunErrorLines();
  const size_t shown = std::min(lines.size(), MaxLines);
  for (size_t i = 0; i < shown; ++i) out.push_back(" Non sauvegardé : " + lines[i]);
  if (lines.size() > shown) out.push_back(" ... et " + std::to_string(lines.size() - shown) + " autres lignes d'erreur");
  out.push_back(" " + std::to_string(total) +
                (total == 1 ? " fichier ou dossier laissé" : " fichiers ou dossiers laissés") +
                " de côté par la sauvegarde de " + std::string(UserName) + " : " + Client.LeftOut().Summary());
  return out;
}

namespace {

// A file that could not be opened because it is no longer there vanished; any other
// failure leaves it unreadable.
TLeftOutReason ReasonOfFileError(int64_t Code) {
  return Code == static_cast<int64_t>(winerr::ERROR_FILE_NOT_FOUND) ||
                 Code == static_cast<int64_t>(winerr::ERROR_PATH_NOT_FOUND)
             ? TLeftOutReason::VanishedFile
             : TLeftOutReason::UnreadableFile;
}

TLeftOutReason ReasonOfScanFault(TScanFault Fault) {
  switch (Fault) {
    case TScanFault::UnreadableFolder: return TLeftOutReason::UnreadableFolder;
    case TScanFault::UnreadableFile: return TLeftOutReason::UnreadableFile;
    case TScanFault::RefusedFolder: break;
  }
  return TLeftOutReason::RefusedFolder;
}

}  // namespace

TBackupClient::TBackupClient() : FSrvFileDateList(std::make_unique<TFileDateList>()) {
  SetOnNotification(NotificationHandler());
  // The transfer's messages are packed ahead while the server answers the one before.
  GroupedPipelineDepth = 6;
}

TBackupClient::~TBackupClient() = default;

// ---- Session calls --------------------------------------------------------------------------

void TBackupClient::Queue(TAbstractPacketQuery& Packet, bool ClientSide) {
  try {
    QueueGroupedPacket(Packet);
  } catch (const ESockException& e) {
    AddErrorLine(std::string("Une erreur réseau s'est produite sur l'agent: ") + e.what() + "/ESockException.",
                 ClientSide);
    throw;
  }
}

void TBackupClient::Progress(int64_t SizeDone, const std::string& SetText, const std::string& FileName,
                             const std::string& Info) {
  DoProgress(FProgressInfo.FTotalFileCount, FProgressInfo.FTotalFileCountDone, FProgressInfo.FTotalFileSize, SizeDone,
             SetText, FileName, Info, true);
}

void TBackupClient::AddErrorLine(const std::string& Line, bool ToDailyLog) {
  FErrorList.Add(Line);
  // The line still reaches the server; a log that cannot be written must not end the run.
  if (ToDailyLog) WriteRunLog(FTypeLog, Line);
}

std::string TBackupClient::WireName(const TClientFile& File) {
  std::string ansi;
  if (!TryUtf8ToAnsi(File.FileName(), ansi))
    throw EFileNameError(File.FileName(), "Nom de fichier non convertible : " + File.FileName());
  return ansi;
}

TCompactFileDateList& TBackupClient::ServerDates() {
  if (!FSrvFileDateList->Empty()) {
    FServerDates.Append(*FSrvFileDateList);
    FSrvFileDateList->Clear();
  }
  if (!FServerDates.Sorted()) FServerDates.SortByFileName();
  return FServerDates;
}

TClientFile* TBackupClient::FindInventoryFile(const std::string& FileName) {
  if (!FInventory.Sorted()) FInventory.SortByFileName();
  return FInventory.SearchFile(FileName);
}

// ---- Inventory ------------------------------------------------------------------------------

void TBackupClient::InventoryBackupSet(const TBackupSet& Set, int64_t& Size, int32_t& Count, TScanRun* Run) {
  const TCompactFileDateList& serverDates = ServerDates();
  const int32_t rootLen = Utf16Length(Set.Path());
  // Files go into the inventory as the scan finds them. The lines of refused names follow
  // the scan's own lines, as they would after a whole scan.
  std::vector<std::string> refused;
  const auto add = [&](const TDirScanFile& f) {
    std::string display = ScanPathToDisplayPath(f.FFileName, Set);
    if (MatchesExclusion(display, FExclusions)) return;
    // A name the code page cannot hold would reach the server altered and could collide
    // with another file: it is refused, not replaced.
    if (!CanWriteFileName(display)) {
      FLeftOut.Add(TLeftOutReason::NameNotInCodePage);
      refused.push_back("Le fichier \"" + display +
                        "\" n'est pas sauvegardé : son nom ne peut pas être écrit dans la page de code du système.");
      return;
    }
    const auto date = static_cast<int32_t>(f.FFileDate);
    bool changed = FIgnoreModificationFileDateCheck;
    if (!changed) {
      int32_t serverDate = 0;
      changed = !serverDates.DateOf(display, serverDate) || serverDate != date;
    }
    Size += f.FFileSize;
    Count += 1;
    if (!TClientFile::CreateFile(FInventory, display, f.FFileName, rootLen, date, f.FFileSize, changed))
      throw std::bad_alloc();
    if (changed) {
      FProgressInfo.FTotalFileSize += f.FFileSize;
      FProgressInfo.FTotalFileCount += 1;
    }
  };

  TvlkUtf8DirScan scan;
  scan.SetOnProgress([this](TvlkUtf8DirScan& Sender, const std::string& File) { DirScanProgress(Sender, File); });
  scan.SetOnFile(add);
  scan.SetObject1(&Set);
  scan.SetRun(Run);
  if (!Set.VssNested().empty())
    scan.SetFolderRedirect([&Set](const std::string& Folder) { return Set.NestedScanFolder(Folder); });
  const std::string scanPath = Set.ScanPath();
  if (!Set.IsFile() && IsNetworkPath(Set.Path()) && !DirectoryExistsUtf8(scanPath)) Size = -2;
  if (Set.IsFile()) {
    scan.AddFile(scanPath);
    CheckKeepAlive();
  } else {
    scan.ScanDir(scanPath, true);
  }
  for (const std::string& line : scan.Errors()) FErrorList.Add(line);
  for (const TScanFault fault : scan.ErrorKinds()) FLeftOut.Add(ReasonOfScanFault(fault));
  for (std::string& line : refused) FErrorList.Add(std::move(line));
}

// ---- Content analysis -----------------------------------------------------------------------

void TBackupClient::ContentAnalysisProgress(TClientFile&, const std::string& FileName, int64_t BytesDone,
                                            int64_t TotalByte) {
  const int64_t percent = TotalByte > 0 ? BytesDone * 100 / TotalByte : 0;
  const std::string info = "Analyse du fichier (" + FormatByteSize(BytesDone) + "/" + FormatByteSize(TotalByte) +
                           " - " + std::to_string(percent) + "%)...";
  Progress(FProgressInfo.FTotalFileSizeDone + BytesDone, kAnalysisStepText, FileName, info);
  CheckKeepAlive();
}

namespace {

std::string ReadErrorLine(const std::string& FileName, const std::string& Detail) {
  return "Une erreur de lecture du fichier \"" + FileName + "\" s'est produite (" + Detail + ").";
}

}  // namespace

void TBackupClient::AnalyseFiles(const std::function<bool(const TClientFile&)>& NeedsScan) {
  // Which files are read is decided here, on the session's thread, before any worker starts.
  std::vector<TClientFile*> changed;
  std::vector<TClientFile*> toScan;
  std::vector<bool> scanned;
  for (int i = 0; i < FInventory.Count(); ++i) {
    TClientFile& file = FInventory.GetItem(i);
    if (!file.FileDateChanged()) continue;
    changed.push_back(&file);
    scanned.push_back(NeedsScan(file));
    if (scanned.back()) toScan.push_back(&file);
  }
  // Each file is closed after its analysis: the transfer opens it again and checks every
  // chunk it sends against the digests read here.
  TAnalysisPool pool(std::move(toScan), AnalysisThreads >= 0 ? AnalysisThreads : TChunkEncoder::DefaultThreads());
  for (size_t i = 0; i < changed.size(); ++i) {
    TClientFile& file = *changed[i];
    if (scanned[i]) {
      pool.Next([&](int64_t BytesDone, int64_t TotalByte) {
        ContentAnalysisProgress(file, file.FileName(), BytesDone, TotalByte);
      });
      if (file.ReadFailed()) {
        FErrorList.Add(ReadErrorLine(file.FileName(), file.ReadErrorText()));
        FLeftOut.Add(ReasonOfFileError(file.ErrorCode()));
      } else if (file.HasError()) {
        // Not opened (gone since the scan, or refused): told here, since the server may well
        // not ask for a file that comes with an error code.
        AddErrorLine("Le fichier \"" + file.FileName() + "\" a généré une erreur à l'ouverture (E" +
                         std::to_string(file.ErrorCode()) + ").",
                     FBackupMode == TBackupMode::bmMinimizeClientUpload);
        FLeftOut.Add(ReasonOfFileError(file.ErrorCode()));
      }
    }
    FProgressInfo.FTotalFileCountDone += 1;
    FProgressInfo.FTotalFileSizeDone += file.FileSize();
  }
}

void TBackupClient::AnalyseChangedFiles() {
  AnalyseFiles([](const TClientFile&) { return true; });
}

void TBackupClient::AnalyseNewFiles() {
  const TCompactFileDateList& serverDates = ServerDates();
  AnalyseFiles([&serverDates](const TClientFile& File) {
    int32_t serverDate = 0;
    return !serverDates.DateOf(File.FileName(), serverDate);
  });
}

void TBackupClient::MoveErrorLines(TAbstractPacketQuery& Packet) {
  for (const auto& line : FErrorList) {
    Packet.ClientError().Add(line.Text);
    FRunErrorLines.push_back(line.Text);
  }
  FErrorList.Clear();
}

std::unique_ptr<TCheckPacketMinimizeServerUL> TBackupClient::BuildServerCheckPacket() {
  auto packet = std::make_unique<TCheckPacketMinimizeServerUL>();
  for (int i = 0; i < FInventory.Count(); ++i) packet->FileList().Add(FInventory.GetItem(i));
  MoveErrorLines(*packet);
  return packet;
}

std::unique_ptr<TCheckPacketMinimizeClientUL> TBackupClient::BuildClientCheckPacket() {
  auto packet = std::make_unique<TCheckPacketMinimizeClientUL>();
  // The inventory's entries themselves, not a copy of them: the packet is written before the
  // inventory changes again.
  packet->ReferTo(FInventory, FIgnoreModificationFileDateCheck);
  MoveErrorLines(*packet);
  return packet;
}

void TBackupClient::AnalyseCheckAndTransfer() {
  // The server's list has served its purpose once the analysis knows what to read: it goes
  // before the check packet, the run's largest message, is made.
  // Its entries were made before the inventory's, so the heap pages they leave are whole: they
  // go back to the system instead of waiting, resident, beside the check packet's buffers.
  const auto releaseServerList = [this] {
    const bool any = FSrvFileDateList->Count() > 0 || !FServerDates.Empty();
    FSrvFileDateList = std::make_unique<TFileDateList>();
    FServerDates.Clear();
#ifdef __GLIBC__
    if (any) malloc_trim(0);
#endif
  };
  if (FBackupMode == TBackupMode::bmMinimizeClientUpload) {
    AnalyseNewFiles();
    releaseServerList();
    auto packet = BuildClientCheckPacket();
    DoProgress(FProgressInfo.FTotalFileCount, FProgressInfo.FTotalFileCountDone, FProgressInfo.FTotalFileSize,
               FProgressInfo.FTotalFileSizeDone, std::string(), std::string(), kClientCheckInfo, true);
    std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(*packet);
    packet.reset();
    auto* files = dynamic_cast<TCheckPacketMinimizeClientULResponse*>(answer.get());
    if (!files) throw EClientException(kErrClientCheckAnswer);
    const TCompactClientFileList answered = files->TakeFileList();
    answer.reset();
    TransferAnsweredFiles(answered);
  } else {
    releaseServerList();
    AnalyseChangedFiles();
    auto packet = BuildServerCheckPacket();
    DoProgress(FProgressInfo.FTotalFileCount, FProgressInfo.FTotalFileCountDone, FProgressInfo.FTotalFileSize,
               FProgressInfo.FTotalFileSizeDone, std::string(), std::string(), kServerCheckInfo, true);
    std::unique_ptr<TAbstractPacketResponse> answer = SendPacket(*packet);
    packet.reset();
    auto* files = dynamic_cast<TCheckPacketMinimizeServerULResponse*>(answer.get());
    if (!files) throw EClientException(kErrServerCheckAnswer);
    TCompactChunkIndexesList requested = files->TakeFileList();
    answer.reset();
    TransferRequestedFiles(requested);
  }
}

// ---- Transfer -------------------------------------------------------------------------------

namespace {

// Clears a chunk packet for its next chunk as Clear does (the digests are overwritten by the
// caller), but keeps the payload's memory: one buffer serves every chunk of a file.
void ResetChunkPacket(TFileChunkDataPacket& Packet) {
  Packet.ClientError().Clear();
  Packet.SetFilename(std::string());
  Packet.SetChunkIndex(0);
  Packet.SetOriginalSize(0);
  Packet.SetCompressedSize(0);
  Packet.SetReadErrorCode(0);
  Packet.CompressedData().SetSize(0);
}

}  // namespace

void TBackupClient::EncodeChunk(TFileChunkDataPacket& Packet) { EncodeChunkPayload(FdKey, FPlain, FPacked, Packet); }

void TBackupClient::SendReadError(TClientFile& File, TFileChunkDataPacket& Packet, const std::exception& E,
                                  int64_t SizeDone, bool ClientSide) {
  int32_t code = kReadErrorNoCode;
  if (dynamic_cast<const EReadError*>(&E) && !dynamic_cast<const EFileChangedError*>(&E)) {
    const auto system = static_cast<int32_t>(FileErrorCodeOf(E));
    if (system != 0) code = system;
  }
  FLeftOut.Add(dynamic_cast<const EFileChangedError*>(&E) ? TLeftOutReason::ChangedFile
                                                           : ReasonOfFileError(FileErrorCodeOf(E)));
  Packet.Clear();
  Packet.SetReadErrorCode(code);
  Queue(Packet, ClientSide);
  AddErrorLine(ReadErrorLine(File.FileName(), std::string(E.what()) + "/" + ExceptionClassName(E)), ClientSide);
  FProgressInfo.FTotalFileCountDone += 1;
  FProgressInfo.FTotalFileSizeDone += SizeDone;
  File.CloseFile();
}

void TBackupClient::TransferRequestedFiles(const TFileWithChunkIndexesList& Files) {
  TCompactChunkIndexesList requested;
  requested.Append(Files);
  TransferRequestedFiles(requested);
}

void TBackupClient::TransferRequestedFiles(TCompactChunkIndexesList& Files) {
  if (FdKey.empty() && Files.Count() > 0) throw EClientException(kErrEmptyDataKey);
  FProgressInfo.FTotalFileCountDone = 0;
  FProgressInfo.FTotalFileSizeDone = 0;
  FProgressInfo.FTotalFileSize = 0;
  std::vector<TClientFile*> entries;
  entries.reserve(static_cast<size_t>(Files.Count()));
  for (int i = 0; i < Files.Count(); ++i) {
    CheckStopRequest();
    TClientFile* file = FindInventoryFile(Files.FileName(i));
    if (!file) throw EClientException(kErrUnknownRequestedFile);
    for (const int32_t index : Files.ChunkIndexes(i)) {
      const int64_t rest = file->FileSize() - static_cast<int64_t>(index) * kChunkSize;
      if (index >= 0 && rest > 0) FProgressInfo.FTotalFileSize += std::min(rest, kChunkSize);
    }
    entries.push_back(file);
  }
  // Every file is found: only the chunk numbers are still needed.
  Files.ReleasePaths();

  // The jobs outlive the encoder, which is stopped first.
  const int threads = EncoderThreads >= 0 ? EncoderThreads : TChunkEncoder::DefaultThreads();
  std::vector<std::unique_ptr<TChunkEncoder::TJob>> jobs(static_cast<size_t>(TChunkEncoder::JobsFor(threads)));
  std::vector<TChunkEncoder::TJob*> freeJobs;
  for (auto& job : jobs) {
    job = std::make_unique<TChunkEncoder::TJob>();
    freeJobs.push_back(job.get());
  }
  // An entry the answer names twice is read on this thread only: a job may hold it while the
  // second request for it is read.
  std::vector<TClientFile*> twice;
  {
    std::vector<TClientFile*> sorted(entries);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i] == sorted[i - 1] && (twice.empty() || twice.back() != sorted[i])) twice.push_back(sorted[i]);
  }
  TChunkEncoder encoder(FdKey, threads);
  TRequestedTransfer transfer{encoder, freeJobs, {}, {}};
  for (size_t i = 0; i < entries.size(); ++i) {
    transfer.Files.emplace_back();
    const bool alone = twice.empty() || !std::binary_search(twice.begin(), twice.end(), entries[i]);
    ReadRequestedChunks(transfer, i, *entries[i], Files.ChunkIndexes(static_cast<int>(i)), alone);
  }
  while (!transfer.Pending.empty()) SendNextRequested(transfer);
  FlushGroupedPacket();
}

void TBackupClient::ReadRequestedChunk(TClientFile& File, int32_t Index, int64_t FileSize, TMemoryStream& Plain,
                                       bool AtStart) {
  const int64_t offset = static_cast<int64_t>(Index) * kChunkSize;
  if (Index < 0 || Index >= File.Chunks().Count() || offset >= FileSize)
    throw EReadError("Bloc " + std::to_string(Index) + " hors du fichier.");
  const int64_t length = std::min(kChunkSize, FileSize - offset);
  Plain.SetSize(kChunkSize);
  TStream& stream = File.FileStream();
  if (!(AtStart && offset == 0) && stream.Seek(offset, TSeekOrigin::soBeginning) != offset)
    throw EReadError("Position " + std::to_string(offset) + " hors du fichier.");
  const int64_t n = stream.ReadUpTo(Plain.Memory(), length);
  Plain.SetSize(n);
  if (n != length) throw EFileChangedError(kFileChangedText);
}

void TBackupClient::ReadRequestedChunks(TRequestedTransfer& Transfer, size_t FileNo, TClientFile& File,
                                        std::span<const int32_t> ChunkIndexes, bool ByJob) {
  using TAction = TRequestedTransfer::TAction;
  TRequestedTransfer::TFileState& state = Transfer.State(FileNo);
  if (File.HasError()) {
    // Only the analysis gives an entry its error, and it put the file's line in the list.
    state.Failed = true;
    return;
  }
  const int64_t analysedSize = File.FileSize();
  state.WireName = WireName(File);
  state.AnalysedSize = analysedSize;
  state.ChunkCount = ChunkIndexes.size();
  // A file of one chunk, most files of a large tree, is opened, read and closed by its job on
  // a worker, beside the chunk's check and encoding: this thread only hands it over. A chunk
  // outside the analysis takes the path below, which tells why.
  if (ByJob && ChunkIndexes.size() == 1 && File.FileScanned() && ChunkIndexes[0] >= 0 &&
      ChunkIndexes[0] < File.Chunks().Count()) {
    const int32_t index = ChunkIndexes[0];
    while (Transfer.FreeJobs.empty()) SendNextRequested(Transfer);
    TChunkEncoder::TJob* job = Transfer.FreeJobs.back();
    Transfer.FreeJobs.pop_back();
    state.ReadByJob = true;
    ResetChunkPacket(job->Packet);
    job->Packet.SetFilename(state.WireName);
    job->Packet.SetChunkIndex(index);
    job->Packet.SetOriginalMd5(File.Chunks().GetItem(index).FOriginalMd5);
    job->ExpectedMd5 = File.Chunks().GetItem(index).FOriginalMd5;
    job->Load = [&File, index, analysedSize](TChunkEncoder::TJob& Job) {
      struct TCloser {
        TClientFile& F;
        ~TCloser() { F.CloseFile(); }
      } closer{File};
      const bool opened = !File.IsOpen();
      if (!File.OpenFile()) throw EReadError("Ouverture impossible (E" + std::to_string(File.ErrorCode()) + ").");
      if (File.FileSize() != analysedSize) throw EFileChangedError(kFileChangedText);
      ReadRequestedChunk(File, index, analysedSize, Job.Plain, opened);
      Job.Packet.SetOriginalSize(static_cast<int32_t>(Job.Plain.Size()));
    };
    // The start packet is made after the job, from the dates of the job's open.
    Transfer.Pending.push_back({TAction::Start, FileNo, &File});
    Transfer.Encoder.Submit(*job);
    Transfer.Pending.push_back({TAction::Chunk, FileNo, &File, job, 1});
    Transfer.Pending.push_back({TAction::Commit, FileNo, &File});
    return;
  }
  Transfer.Pending.push_back({TAction::Start, FileNo, &File});
  int p = 0;
  for (const int32_t index : ChunkIndexes) {
    ++p;
    // Room for the chunk: the oldest action leaves first.
    while (Transfer.FreeJobs.empty()) SendNextRequested(Transfer);
    // An encoding failure of an earlier chunk already ended this file.
    if (state.Failed) return;
    TChunkEncoder::TJob* job = Transfer.FreeJobs.back();
    try {
      if (!File.FileScanned()) throw EReadError("Fichier non analysé.");
      if (!File.IsOpen()) {
        if (!File.OpenFile()) throw EReadError("Ouverture impossible (E" + std::to_string(File.ErrorCode()) + ").");
        if (File.FileSize() != analysedSize) throw EFileChangedError(kFileChangedText);
      }
      ReadRequestedChunk(File, index, analysedSize, job->Plain);
    } catch (const EClientException&) {
      throw;
    } catch (const std::exception&) {
      Transfer.Pending.push_back({TAction::ReadError, FileNo, &File, nullptr, 0, std::current_exception()});
      state.Failed = true;  // no more chunks, no commit
      File.CloseFile();
      return;
    }
    Transfer.FreeJobs.pop_back();
    job->Load = nullptr;
    ResetChunkPacket(job->Packet);
    job->Packet.SetFilename(state.WireName);
    job->Packet.SetChunkIndex(index);
    job->Packet.SetOriginalSize(static_cast<int32_t>(job->Plain.Size()));
    job->Packet.SetOriginalMd5(File.Chunks().GetItem(index).FOriginalMd5);
    job->ExpectedMd5 = File.Chunks().GetItem(index).FOriginalMd5;
    Transfer.Encoder.Submit(*job);
    Transfer.Pending.push_back({TAction::Chunk, FileNo, &File, job, p});
  }
  File.CloseFile();
  Transfer.Pending.push_back({TAction::Commit, FileNo, &File});
}

void TBackupClient::SendNextRequested(TRequestedTransfer& Transfer) {
  using TAction = TRequestedTransfer::TAction;
  const TAction action = Transfer.Pending.front();
  Transfer.Pending.pop_front();
  // Actions leave in file order: the files before this one are done.
  Transfer.Forget(action.FileNo);
  TRequestedTransfer::TFileState& state = Transfer.State(action.FileNo);
  TClientFile& file = *action.File;
  // The job goes back to the free list whatever happens below.
  struct TRelease {
    TRequestedTransfer& T;
    TChunkEncoder::TJob* Job;
    ~TRelease() {
      if (Job) T.FreeJobs.push_back(Job);
    }
  } release{Transfer, nullptr};
  const auto readError = [&](std::exception_ptr Error) {
    try {
      std::rethrow_exception(Error);
    } catch (const EClientException&) {
      throw;
    } catch (const std::exception& e) {
      SendReadError(file, FChunkPacket, e, state.Sent, false);
    }
    state.Failed = true;
    state.Reported = true;
  };

  switch (action.Kind) {
    case TAction::Start: {
      // The job that reads the file has the entry until it ends (its chunk follows).
      if (state.ReadByJob) Transfer.Encoder.Wait(*Transfer.Pending.front().Job);
      TStartBackupFilePacket start;
      start.SetFilename(state.WireName);
      start.SetRootPathLen(file.RootPathLen());
      // The analysis's size beside its chunk count and digests: a file reopened since at
      // another size takes the read-error path, which leaves it uncommitted.
      start.SetFileSize(state.AnalysedSize);
      start.SetFileDate(file.FileDate());
      start.SetFileLastAccessDate(file.FileLastAccessDate());
      start.SetFileCreationDate(file.FileCreationDate());
      start.SetFileMd5(file.md5());
      start.SetChunkCount(file.Chunks().Count());
      start.SetChunkChangedCount(static_cast<int32_t>(state.ChunkCount));
      start.Setmd5OfChunksOriginalMd5(file.md5OfChunksOriginalMd5());
      if (TMemoryStream* sd = file.SecurityDescriptorIfAny())
        start.SecurityDescriptor().LoadFromStream(*sd);
      Queue(start, false);
      break;
    }
    case TAction::Chunk: {
      release.Job = action.Job;
      Transfer.Encoder.Wait(*action.Job);
      if (state.Reported) break;  // the file already took the read-error path
      if (action.Job->Error) {
        readError(action.Job->Error);
        break;
      }
      TFileChunkDataPacket& chunk = action.Job->Packet;
      Progress(FProgressInfo.FTotalFileSizeDone + state.Sent, kTransferStepText, file.FileName(),
               "Mise à jour du fichier: envoi de " + std::to_string(action.Position) + "/" +
                   std::to_string(state.ChunkCount) + " blocs (" + FormatByteSize(chunk.CompressedSize()) + ")...");
      Queue(chunk, false);
      state.Sent += chunk.OriginalSize();
      CheckStopRequest();
      break;
    }
    case TAction::ReadError:
      if (!state.Reported) readError(action.Error);
      break;
    case TAction::Commit: {
      if (state.Reported) break;
      FProgressInfo.FTotalFileCountDone += 1;
      FProgressInfo.FTotalFileSizeDone += state.Sent;
      FCommittedFiles += 1;
      TCommitFilePacket commit;
      commit.SetFilename(state.WireName);
      Queue(commit, false);
      break;
    }
  }
}

void TBackupClient::TransferAnsweredFiles(const TBaseClientFileList& Files) {
  TCompactClientFileList answered;
  answered.Append(Files);
  TransferAnsweredFiles(answered);
}

void TBackupClient::TransferAnsweredFiles(const TCompactClientFileList& Files) {
  if (FdKey.empty() && Files.Count() > 0) throw EClientException(kErrEmptyDataKey);
  FProgressInfo.FTotalFileCountDone = 0;
  FProgressInfo.FTotalFileSizeDone = 0;
  TClientChunkList serverChunks;
  for (int i = 0; i < Files.Count(); ++i) {
    serverChunks.Clear();
    const std::span<const TClientChunk> chunks = Files.Chunks(i);
    serverChunks.Reserve(chunks.size());
    for (const TClientChunk& chunk : chunks) serverChunks.AddChunk(chunk.FOriginalMd5);
    SendChangedChunks(FindInventoryFile(Files.FileName(i)), serverChunks);
  }
  FlushGroupedPacket();
}

void TBackupClient::SendChangedChunks(TClientFile* File, const TClientChunkList& ServerChunks) {
  if (!File) return;
  // An entry with an error got it, and its line, from the analysis.
  const bool failedBefore = File->HasError();
  if (failedBefore || !File->OpenFile()) {
    if (!failedBefore) {
      AddErrorLine("Le fichier \"" + File->FileName() +
                       "\" demandé par le serveur a généré une erreur à l'ouverture (E" +
                       std::to_string(File->ErrorCode()) + ").",
                   true);
      FLeftOut.Add(ReasonOfFileError(File->ErrorCode()));
    }
    File->CloseFile();
    return;
  }
  const std::string wireName = WireName(*File);
  const int64_t size = File->FileSize();
  {
    TStartBackupFilePacket start;
    start.SetFilename(wireName);
    start.SetRootPathLen(File->RootPathLen());
    start.SetFileSize(size);
    start.SetFileDate(File->FileDate());
    start.SetFileLastAccessDate(File->FileLastAccessDate());
    start.SetFileCreationDate(File->FileCreationDate());
    start.SetChunkCount(-1);
    start.SetChunkChangedCount(1);
    if (TMemoryStream* sd = File->SecurityDescriptorIfAny())
      start.SecurityDescriptor().LoadFromStream(*sd);
    Queue(start, true);
  }
  // A file analysed before the check must still be what the server was told.
  const bool analysed = File->FileScanned();
  const int64_t totalChunks = (size + kChunkSize - 1) / kChunkSize;

  TFileChunkDataPacket& chunk = FChunkPacket;
  TMD5 whole;
  TMD5 md5;
  uint32_t crc = 0;
  TClientChunkList digests;
  digests.Reserve(static_cast<size_t>(totalChunks));
  int32_t sentCount = 0;
  int64_t position = 0;
  int64_t n = 0;
  // Only reading, digests and encoding take the read-error path; what the session raises
  // while a packet is queued ends the transfer.
  const auto readFailed = [&](const std::exception& e) { SendReadError(*File, chunk, e, size, true); };
  try {
    File->FileStream().SetPosition(0);
  } catch (const std::exception& e) {
    readFailed(e);
    return;
  }
  do {
    int32_t k = 0;
    bool unchanged = false;
    try {
      FPlain.SetSize(kChunkSize);
      n = File->FileStream().ReadUpTo(FPlain.Memory(), kChunkSize);
      FPlain.SetSize(n);
      if (n <= 0) break;
      k = digests.Count();
      md5.Reset();
      md5.AddBuffer(FPlain.Memory(), static_cast<uint32_t>(n));
      const TDigest digest = md5.Digest();
      whole.AddBuffer(FPlain.Memory(), static_cast<uint32_t>(n));
      crc = UpdateCRC32(crc, FPlain.Memory(), static_cast<size_t>(n));
      digests.AddChunk(digest);
      position += n;
      if (position > size ||
          (analysed && (k >= File->Chunks().Count() || !SameMD5Digest(digest, File->Chunks().GetItem(k).FOriginalMd5))))
        throw EFileChangedError(kFileChangedText);
      unchanged = k < ServerChunks.Count() && SameMD5Digest(digest, ServerChunks.GetItem(k).FOriginalMd5);
      if (!unchanged) {
        ResetChunkPacket(chunk);
        chunk.SetFilename(wireName);
        chunk.SetChunkIndex(k);
        chunk.SetOriginalSize(static_cast<int32_t>(n));
        chunk.SetOriginalMd5(digest);
        EncodeChunk(chunk);
      }
    } catch (const EClientException&) {
      throw;
    } catch (const std::exception& e) {
      readFailed(e);
      return;
    }
    if (unchanged) {
      Progress(FProgressInfo.FTotalFileSizeDone + position, kClientTransferStepText, File->FileName(),
               "Analyse du fichier: " + FormatByteSize(position) + "/" + FormatByteSize(size) + " - " +
                   std::to_string(position * 100 / size) + "%...");
    } else {
      ++sentCount;
      Progress(FProgressInfo.FTotalFileSizeDone + position, kClientTransferStepText, File->FileName(),
               "Mise à jour du fichier: envoi de " + std::to_string(k + 1) + "/" + std::to_string(totalChunks) +
                   " blocs (" + FormatByteSize(chunk.CompressedSize()) + ")...");
      Queue(chunk, true);
    }
    CheckStopRequest();
  } while (n == kChunkSize);
  if (position != size || (analysed && digests.Count() != File->Chunks().Count())) {
    readFailed(EFileChangedError(kFileChangedText));
    return;
  }
  File->Setmd5(TDigestCRC{whole.Digest(), crc});
  File->Setmd5OfChunksOriginalMd5(DigestOfChunkDigests(digests));
  FProgressInfo.FTotalFileCountDone += 1;
  FProgressInfo.FTotalFileSizeDone += size;
  FCommittedFiles += 1;
  TCommitFilePacketMinimizeClientUL commit;
  commit.SetFilename(wireName);
  commit.SetFileMd5(File->md5());
  commit.Setmd5OfChunksOriginalMd5(File->md5OfChunksOriginalMd5());
  commit.SetChunkCount(digests.Count());
  commit.SetChunkChangedCount(sentCount);
  Queue(commit, true);
  File->CloseFile();
}
