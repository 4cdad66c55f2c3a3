// The shadow-copy helper service: it serves the command pipe and runs the snapshot work.
// Requests are accepted on the pipe's threads; each accepted command is handed to one
// executing thread, which alone touches the snapshot set, so commands run one at a time in
// the order their requests took the command lock.
//
// A snapshot set belongs to the connection whose "vssInit" opened it: another connection's
// commands on the set are refused, and the set is released when its owner disconnects. The
// stored result is kept per connection, so a client only ever reads the outcome of its own
// commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "LocalPipe.h"
#include "SnapshotProvider.h"
#include "VssPipe.h"
#include "nvVssLib.h"

inline constexpr const char* kVssServiceName = "nvVss";
inline constexpr const char* kVssDisplayName = "Module VSS de l'agent de sauvegarde";

// Messages of the helper's own failures.
inline constexpr const char* kErrNoSnapshotSet = "Aucun jeu de clichés VSS n'est ouvert.";
inline constexpr const char* kErrSetOfAnotherClient = "Le jeu de clichés VSS ouvert appartient à un autre client.";
inline constexpr const char* kErrCommandWait = "Délai d'attente dépassé : une commande VSS est toujours en cours.";
inline constexpr const char* kErrStopping = "Le module VSS s'arrête.";

// Enough for the lines of a backup of many volumes; a flood of requests gets no more.
inline constexpr int kVssLogLinesPerAccountMinute = 60;

struct TVssServiceOptions {
  std::string PipeFolder = kDefaultPipeFolder;
  std::string ServerName = kVssPipeName;
  // The helper's log; empty: none. A relative name is taken in the program's folder.
  std::string LogFile;
  TPipeAccess Access;
  // The provider of the snapshots (none when not given).
  std::shared_ptr<TSnapshotProvider> Provider;
  // How long a request waits for the pending command, and each wait on the provider.
  std::chrono::milliseconds CommandWait{std::chrono::minutes(10)};
  std::chrono::milliseconds ProviderWait{std::chrono::minutes(10)};
  // How long a new pipe connection may stay silent before it is closed.
  int FirstFrameLimitMs = 5000;
  // At start, the snapshots a killed helper of the same pipe left on the volumes below this
  // folder are deleted ("/": every volume; empty: none).
  std::string LeftoverScope;
  // Lines that the requests of an account other than root and the helper's own add to the
  // log per minute; the rest are counted, and the count is logged with the account's next
  // line after the minute.
  int LogLinesPerAccountMinute = kVssLogLinesPerAccountMinute;
  // The clock of that minute (milliseconds; steady), for tests; the pipe's refusals use it too.
  std::function<int64_t()> ClockMs;
};

// Checks a "Volume" value before any provider sees it: a bounded text without control
// characters that is the real path of a folder (no link, no "." or ".." step), which the peer
// may read. Returns it; raises
// EVssError with the reason otherwise.
std::string CheckVolume(const std::string& Volume, const TPeerCredentials& Peer);

// Control characters (and DEL) of a log text written as \xHH.
std::string EscapeLogText(std::string_view Text);

class TnvVssSvc {
 public:
  explicit TnvVssSvc(TVssServiceOptions Options);
  // Stops the service if it runs and releases the open set.
  ~TnvVssSvc();
  TnvVssSvc(const TnvVssSvc&) = delete;
  TnvVssSvc& operator=(const TnvVssSvc&) = delete;

  // Starts the executing thread and makes the pipe listen. Raises EPipeError.
  void ServiceStart();
  // Answers every waiting request with an error, lets the running command end, joins the
  // threads, then releases the open set.
  void ServiceStop();

  // Appends "dd/mm/yyyy hh:nn:ss - " + Text (control characters escaped) and CRLF to the
  // log, in the ANSI code page; a line that cannot be written is lost.
  void WriteLog(const std::string& Text);
  // The same for a line that a request of the account Uid causes, within the account's lines
  // per minute (root and the helper's own account are not counted).
  void WriteLogFor(uid_t Uid, const std::string& Text);

  const TVssServiceOptions& Options() const { return FOptions; }
  const std::string& LogFileName() const { return FLogPath; }
  // Whether a set is open now, and the provider in use.
  bool SetOpen();
  TSnapshotProvider& Provider() { return *FOptions.Provider; }

 private:
  struct TPending {
    std::string Command;  // a pipe command, or empty for the release of a gone owner's set
    std::string Volume;
    uint64_t Conn = 0;
    uid_t Uid = 0;  // the connection's account
    std::string Text() const;
  };

  void IPCExecuteRequest(const TPipeConnection& Conn, const TPipeMessage& Request, TPipeMessage& Reply);
  void IPCDisconnect(const TPipeConnection& Conn);
  void IPCServerError(uint32_t Code, const std::string& Text);
  // Waits (under the lock) until no command is pending; raises on time-out or stop.
  void WaitForNoCommand(std::unique_lock<std::mutex>& Lock);
  void ExecuteLoop();
  // Runs one command on the executing thread; returns the new stored result when there is one.
  std::optional<std::string> Execute(const TPending& Command);
  void ReleaseSet();
  // Stores a command's outcome for a connection (under the command lock).
  void StoreResult(uint64_t Conn, const std::string& Result);

  TVssServiceOptions FOptions;
  std::string FLogPath;
  std::mutex FLogLock;
  TAccountLineRate FLogRate;

  std::mutex FLock;  // the command lock
  std::condition_variable FChanged;
  std::optional<TPending> FCommand;
  std::map<uint64_t, std::string> FCommandResult;  // per live connection
  std::set<uint64_t> FLive;
  uint64_t FSetOwner = 0;  // the connection that owns the open set, 0 when none
  bool FStopping = false;
  bool FRunning = false;

  std::unique_ptr<TnvVssBackup> FnvVssBackup;  // the executing thread's alone while it runs
  std::thread FExecutor;
  std::unique_ptr<TLocalPipeServer> FipcServer;
};
