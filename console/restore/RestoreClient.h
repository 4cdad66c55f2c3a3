// The console's client for restores: opens a restore session, loads the support's catalogue,
// and restores a list of catalogue files as they were at one backup into a folder (or in
// place). Files already at their destination are described to the server by their chunk
// digests so that only the chunks that differ travel.
//
// A file is written to a temporary file beside its destination (chunks the old file already
// holds are copied from it) and renamed over the destination only once its length and whole
// digest match the catalogue; a cancel or a failure leaves an existing file exactly as it was.
// The temporary file has no name where the file system allows it, so a killed restore leaves
// nothing; the named ones an interrupted restore left are removed when a restore next writes
// in their folder.
//
// Every folder below the restore folder is reached relative to its parent without following a
// link (the restore folder itself may be one): a link or a file in place of a folder fails the
// files below it with a line that names it, and nothing outside the folder is read or written.
// The same relative opens lift the limit on the length of a whole path.
//
// A date the backup could not store (0) is left as the system sets it; a time that cannot be
// set is a warning line of the result, the verified content is kept.
//
// The session thread only exchanges packets: decrypting, unpacking, checking and writing
// chunks, copying present chunks and finishing files run on workers, so the next chunk is
// already asked for while the previous one is being written.
//
// A restore made for an account (SetActAsUser) reaches the destination files with that
// account's rights on every thread that touches them: a root console restoring for a user
// writes files that belong to the user, and a link the user planted leads nowhere the user
// could not write.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Client.h"
#include "RestorePackets.h"
#include "UserFolders.h"

class ThreadNV;
class TWorkerPool;
class TClientFile;
class TClientFileList;
struct TRestoreFileJob;
struct TRestoreRun;
struct TRestoreRunFile;

// The texts of the run's outcome.
inline constexpr const char* kRestoreNoErrorText = "Restauration terminée sans erreurs";
inline constexpr const char* kRestoreErrorsText = "Des erreurs se sont produites pendant le processus de restauration :";
inline constexpr const char* kRestoreCancelledText = "Restauration annulée par l'utilisateur.";
// The last progress report of a run that did not restore every file (a stopped one ends with
// kRestoreCancelledText).
inline constexpr const char* kRestoreFailedText = "La restauration a échoué.";
inline constexpr const char* kRestoreUnrequestedFileText = "Erreur interne n°3283289.";
inline constexpr const char* kRestoreNameMismatchUtf8Text = "Les fichiers ne correspondent pas. Erreur interne n°23898493.";
inline constexpr const char* kRestoreNameMismatchAnsiText = "Les fichiers ne correspondent pas. Erreur interne n°23898494.";

// The run's counters, as the progress reports carry them.
struct TRestoreProgressInfo {
  int32_t TotalFileCount = 0;
  int32_t TotalFileIndex = 0;
  int64_t TotalFilesSize = 0;
  int64_t TotalFilesSizeDone = 0;
};

// How a RestoreBackup ended.
enum class TRestoreOutcome {
  Completed,  // every file requested is in place (the server may have left identical ones out)
  Failed,     // at least one file failed; the others are in place
  Cancelled,  // stopped on request; the files not completed are listed
};

// A file failed; RestoreBackup's per-file failure handling catches it.
class ERestoreFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The heap settings of a program that restores, set first thing in main, before it starts
// threads. A restore passes every chunk through buffers of about half a megabyte: they are kept
// in the heap and reused, rather than mapped and unmapped (and faulted in again) for each
// chunk. And the threads allocate from two shared heaps rather than one each: a run's sessions
// and writers then reuse the memory the others freed, instead of each heap keeping its own
// high-water mark (the peak of an eight-session restore is about halved).
void TuneHeapForRestores();

class TRestoreClient : public TnvClient {
 public:
  TRestoreClient();
  // Sends the terminate packet when due (a failure there is not passed on).
  ~TRestoreClient() override;

  // Opens a new restore session and loads the catalogue (names completed). Raises on failure;
  // a failure after the connection closes it and is written to the "Restore" daily log.
  void InitRestore(const std::string& dKey);

  // Restores the files of FileList (catalogue entries, not owned) as they were at backup
  // BackupID into DestDir (UTF-8; empty: in place) and returns the result text. Raises only
  // for failures outside the per-file work (the start exchange, an answer naming a file that
  // was not asked for). Thread: the worker that runs the call, or nullptr.
  std::string RestoreBackup(int32_t BackupID, TRestoreFileList& FileList, const std::string& DestDir,
                            ThreadNV* Thread);

  // The keep-alive check: raises EStopProcessException after a stop request, otherwise sends
  // the keep-alive frame when the session has been idle; never inside an exchange.
  void SendKeepAlive() { CheckKeepAlive(); }
  // Terminate when due, disconnect, fresh session state.
  void ResetRestoreConnection();
  // Sends the terminate packet once per session, when connected and a session is open.
  virtual void TerminateRestore();

  void DirScanProgress(TvlkUtf8DirScan& Sender, const std::string& utf8File) override;

  // The catalogue of the current session; nullptr before InitRestore.
  TRestoreInitPacketResponse* RestoreInitPacketResponse() const { return FRestoreInitPacketResponse.get(); }
  // Takes a catalogue read elsewhere in place of the session's (the screens' tests use it).
  void AdoptCatalogue(std::unique_ptr<TRestoreInitPacketResponse> Catalogue) {
    FRestoreInitPacketResponse = std::move(Catalogue);
  }
  const std::string& CurrentBackupSet() const { return FCurrentBackupSet; }
  bool Restoring() const { return FRestoring; }
  bool TerminateRestoreSent() const { return FTerminateRestoreSent; }
  bool RestoreSessionStarted() const { return FRestoreSessionStarted; }
  const TRestoreProgressInfo& ProgressInfo() const { return FProgressInfo; }

  // The last run: its outcome, how many files it completed and the destination paths of those
  // it did not (failed, cancelled or not reached).
  TRestoreOutcome LastOutcome() const { return FLastOutcome; }
  size_t CompletedFileCount() const { return FCompletedFileCount; }
  const std::vector<std::string>& IncompleteFiles() const { return FIncompleteFiles; }

  // The account whose rights the runs' file work uses: creating folders, the temporary files,
  // writing, setting times, the renames over the destinations and the removal of failed
  // temporary files. A destination the account may not write fails with the system's reason.
  // None: the process's own rights. A process that is not root keeps its own rights anyway.
  void SetActAsUser(std::optional<TUserAccount> Account) { FActAsUser = std::move(Account); }
  const std::optional<TUserAccount>& ActAsUser() const { return FActAsUser; }

  // The folder of the daily logs ("Restore"); empty: no log.
  void SetCheminLog(std::string Value) { FCheminLog = std::move(Value); }
  // Workers that decrypt, unpack and write chunks: -1 picks from the processors, 0 does
  // everything on the session's thread.
  int WriterThreads = -1;
  // Files are written to an unnamed temporary file (O_TMPFILE) where the file system has them,
  // so that a killed restore leaves nothing behind; false: always a named one.
  bool UseTmpFile = true;
  // Chunks fetched ahead of the writers, at most (bounds the memory of a run).
  int ChunksAhead = 8;
  // How many times a run opens its session again after an answer that could not be read or
  // a connection that could not be resumed.
  int SessionReopenLimit = 3;
  // Sessions that fetch side by side during a run (this one and up to this many minus one
  // more), each with files of its own; fewer when there is little to fetch. -1 picks from the
  // processors: one per processor, 4 to 8 (a session waits on the server most of its time).
  int TransferSessions = -1;
  // A session is added only for this many files and bytes to fetch at least.
  int MinFilesPerSession = 4;
  int64_t MinBytesPerSession = 4 * 524288;

 private:
  friend struct TRestoreFileJob;
  friend struct TRestoreRun;
  // A new session (connect, init). With KeepCatalogue, returns the catalogue with its names
  // completed; without, the catalogue the server sends is not read (nullptr).
  std::unique_ptr<TRestoreInitPacketResponse> OpenRestoreSession(bool KeepCatalogue);
  // A new session of a run under way (another session, or one opened again after a break):
  // its catalogue is not read.
  void OpenDiscardingCatalogue(TRestoreRun& Run);
  // The start packet for these files of the run (with those of them present at their
  // destinations); checks that the answer lists only files asked for.
  std::vector<int32_t> SendStart(const TRestoreRun& Run, const std::vector<int32_t>& Indexes);
  // Fetches one file; returns false when the run must end (cancel).
  bool FetchFile(const TRestoreRunFile& Entry, TRestoreRun& Run, bool& SessionBroken);
  // Fetches the files of Queue in order on this session, opening it again when it breaks;
  // false when the run was cancelled (the cancel frame is then sent).
  bool RunLane(TRestoreRun& Run, std::deque<int32_t> Queue);
  // Another session's lane: opens it, announces its files, fetches them, ends it.
  bool RunHelperLane(TRestoreRun& Run, const std::vector<int32_t>& Group);
  // The files to fetch, shared out among the sessions (the first is this one's).
  std::vector<std::vector<int32_t>> ShareOut(const std::vector<int32_t>& Changed,
                                             const TRestoreRun& Run) const;
  // A session with this one's settings and data key, not connected.
  std::unique_ptr<TRestoreClient> NewHelperSession() const;
  void ReportRun(TRestoreRun& Run, const std::string& CurrentFile, const std::string& Info);
  void Report(const std::string& CurrentFile, const std::string& Info, bool Last = false);
  void LogRestore(const std::string& Text);
  // Sends the cancel frame and records the terminate as sent.
  void CancelSession();

  std::unique_ptr<TRestoreInitPacketResponse> FRestoreInitPacketResponse;
  std::string FCurrentBackupSet;
  std::string FdKey;
  std::string FCheminLog;
  std::optional<TUserAccount> FActAsUser;
  bool FRestoring = false;
  TRestoreProgressInfo FProgressInfo;
  ThreadNV* SafeThread = nullptr;
  bool FTerminateRestoreSent = false;
  bool FRestoreSessionStarted = false;

  std::unique_ptr<TWorkerPool> FPool;
  // The writers' tasks on their way, all files together, oldest first.
  std::deque<std::future<void>> FAhead;
  TRestoreOutcome FLastOutcome = TRestoreOutcome::Completed;
  size_t FCompletedFileCount = 0;
  std::vector<std::string> FIncompleteFiles;
};
