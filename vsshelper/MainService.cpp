#include "MainService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "CodePage.h"
#include "Paths.h"

std::string CheckVolume(const std::string& Volume, const TPeerCredentials& Peer) {
  if (Volume.empty()) throw EVssError("Aucun volume n'est donné.");
  if (Volume.size() > kVssMaxVolume) throw EVssError("Le nom du volume est trop long.");
  for (unsigned char c : Volume)
    if (c < 0x20 || c == 0x7F) throw EVssError("Le nom du volume contient des caractères de contrôle.");
  // A folder named by its one real path: the snapshot is read back under that same name.
  char real[PATH_MAX];
  if (!IsAbsolutePath(Volume) || !::realpath(Volume.c_str(), real) || Volume != real)
    throw EVssError("\"" + Volume + "\" n'est pas le chemin réel d'un dossier.");
  if (!AccountMayReadFolder(Peer.Uid, Peer.Gid, Volume))
    throw EVssError("Le volume \"" + Volume + "\" n'est pas lisible par ce client.");
  return Volume;
}

std::string EscapeLogText(std::string_view Text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (unsigned char c : Text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TnvVssSvc::TPending::Text() const {
  if (Command == kVssCmdCreateSnapshot) return std::string(kVssCmdCreateSnapshot) + ":" + Volume;
  return Command.empty() ? std::string("(libération du jeu d'un client déconnecté)") : Command;
}

TnvVssSvc::TnvVssSvc(TVssServiceOptions Options) : FOptions(std::move(Options)) {
  if (!FOptions.Provider) FOptions.Provider = std::make_shared<TNoSnapshotProvider>();
  if (!FOptions.LogFile.empty())
    FLogPath = IsAbsolutePath(FOptions.LogFile) ? FOptions.LogFile : ProgramFolder() + FOptions.LogFile;
}

TnvVssSvc::~TnvVssSvc() {
  ServiceStop();
  ReleaseSet();
}

void TnvVssSvc::WriteLog(const std::string& Text) {
  if (FLogPath.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d - ", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  const std::string line = Utf8ToAnsi(stamp + EscapeLogText(Text)) + "\r\n";
  std::lock_guard<std::mutex> l(FLogLock);
  const int fd = ::open(FLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void TnvVssSvc::WriteLogFor(uid_t Uid, const std::string& Text) {
  if (Uid == 0 || Uid == ::geteuid()) {
    WriteLog(Text);
    return;
  }
  // An account may send requests as fast as it likes: the log takes a bounded share of them.
  FLogRate.Log(Uid, FOptions.ClockMs, FOptions.LogLinesPerAccountMinute,
               "ligne(s) des requêtes de l'uid " + std::to_string(Uid) + " non journalisée(s)", Text,
               [this](const std::string& Line) { WriteLog(Line); });
}

bool TnvVssSvc::SetOpen() {
  std::lock_guard<std::mutex> l(FLock);
  return FSetOwner != 0;
}

void TnvVssSvc::ServiceStart() {
  if (FRunning) return;
  WriteLog("Démarrage du module VSS (fournisseur de clichés : " + FOptions.Provider->Name() + ")");
  {
    std::lock_guard<std::mutex> l(FLock);
    FStopping = false;
  }
  FipcServer = std::make_unique<TLocalPipeServer>(
      FOptions.PipeFolder, FOptions.ServerName, FOptions.Access,
      [this](const TPipeConnection& C, const TPipeMessage& Rq, TPipeMessage& Rp) { IPCExecuteRequest(C, Rq, Rp); },
      [this](const TPipeConnection& C) { IPCDisconnect(C); },
      [this](uint32_t Code, const std::string& Text) { IPCServerError(Code, Text); });
  FipcServer->FirstFrameLimitMs = FOptions.FirstFrameLimitMs;
  FipcServer->ClockMs = FOptions.ClockMs;
  try {
    FipcServer->Start();
    // The pipe is ours now, so no other helper of this pipe is alive: what such a helper left
    // is no one's.
    // No command runs before that: requests accepted meanwhile wait for the executing thread.
    FOptions.Provider->ClaimLeftovers(FipcServer->Path(), FOptions.LeftoverScope,
                                      [this](const std::string& Line) { WriteLog(Line); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> l(FLock);
      FStopping = true;
    }
    FChanged.notify_all();
    FipcServer.reset();
    throw;
  }
  FExecutor = std::thread([this] { ExecuteLoop(); });
  FRunning = true;
}

void TnvVssSvc::ServiceStop() {
  if (!FRunning) return;
  {
    std::lock_guard<std::mutex> l(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  if (FExecutor.joinable()) FExecutor.join();
  FipcServer->Stop();
  FipcServer.reset();
  ReleaseSet();
  FRunning = false;
  WriteLog("Arrêt du module VSS");
}

void TnvVssSvc::ReleaseSet() {
  if (!FnvVssBackup) return;
  FnvVssBackup.reset();
  std::lock_guard<std::mutex> l(FLock);
  FSetOwner = 0;
}

void TnvVssSvc::WaitForNoCommand(std::unique_lock<std::mutex>& Lock) {
  const auto deadline = std::chrono::steady_clock::now() + FOptions.CommandWait;
  while (FCommand && !FStopping)
    if (FChanged.wait_until(Lock, deadline) == std::cv_status::timeout && FCommand && !FStopping)
      throw EVssError(kErrCommandWait);
  if (FStopping) throw EVssError(kErrStopping);
}

void TnvVssSvc::IPCExecuteRequest(const TPipeConnection& Conn, const TPipeMessage& Request, TPipeMessage& Reply) {
  std::string accepted;
  try {
    const std::string command = Request.Value(kVssValueCommand);
    // The volume is checked before the lock: it reads the file system.
    std::string volume;
    if (command == kVssCmdCreateSnapshot) volume = CheckVolume(Request.Value(kVssValueVolume), Conn.Peer);
    {
      std::unique_lock<std::mutex> l(FLock);
      FLive.insert(Conn.Id);
      WaitForNoCommand(l);
      const bool setCommand = command == kVssCmdInit || command == kVssCmdCreateSnapshot ||
                              command == kVssCmdDoSnapshotSet || command == kVssCmdFree;
      if (setCommand) {
        if (FSetOwner != 0 && FSetOwner != Conn.Id) throw EVssError(kErrSetOfAnotherClient);
        FCommand = TPending{command, volume, Conn.Id, Conn.Peer.Uid};
        accepted = FCommand->Text();
      } else if (command == kVssCmdGetResult) {
        auto it = FCommandResult.find(Conn.Id);
        Reply.Set(kVssValueResult, it == FCommandResult.end() ? std::string() : it->second);
        if (it != FCommandResult.end()) FCommandResult.erase(it);
      }
    }
    WriteLogFor(Conn.Peer.Uid, "Execute IPC message: " + accepted);
    FChanged.notify_all();
  } catch (const std::exception& e) {
    WriteLogFor(Conn.Peer.Uid, std::string("IPC Execute Error: ") + e.what());
    Reply.Set(kVssValueError, e.what());
  }
}

void TnvVssSvc::IPCDisconnect(const TPipeConnection& Conn) {
  std::unique_lock<std::mutex> l(FLock);
  FLive.erase(Conn.Id);
  FCommandResult.erase(Conn.Id);
  if (FSetOwner != Conn.Id || FStopping) return;
  // The set of a client that went away is released by the executing thread, in turn.
  try {
    WaitForNoCommand(l);
  } catch (const std::exception& e) {
    l.unlock();
    WriteLogFor(Conn.Peer.Uid, std::string("Error: ") + e.what());
    return;
  }
  if (FSetOwner != Conn.Id) return;
  FCommand = TPending{std::string(), std::string(), Conn.Id, Conn.Peer.Uid};
  l.unlock();
  FChanged.notify_all();
}

void TnvVssSvc::IPCServerError(uint32_t Code, const std::string& Text) {
  if (Code != 0) WriteLog("Erreur IPC: " + std::to_string(Code) + " " + Text);
}

void TnvVssSvc::StoreResult(uint64_t Conn, const std::string& Result) {
  // The first failure stays until the client reads it: a later outcome (a set made without the
  // volume that failed, or an empty one) would hide why the set is not what was asked.
  std::string& stored = FCommandResult[Conn];
  if (stored.rfind(kVssResultErrorPrefix, 0) == 0) return;
  stored = Result;
}

void TnvVssSvc::ExecuteLoop() {
  for (;;) {
    TPending command;
    {
      std::unique_lock<std::mutex> l(FLock);
      FChanged.wait(l, [&] { return FCommand.has_value() || FStopping; });
      if (FStopping) {
        FCommand.reset();
        FChanged.notify_all();
        return;
      }
      command = *FCommand;
    }
    WriteLogFor(command.Uid, "Execute message: " + command.Text());
    try {
      const std::optional<std::string> result = Execute(command);
      {
        std::lock_guard<std::mutex> l(FLock);
        // The result is stored before the command stops being pending, in one hold of the
        // lock, so a waiting "vssGetResult" sees it.
        if (result && FLive.count(command.Conn)) StoreResult(command.Conn, *result);
        FCommand.reset();
      }
      WriteLogFor(command.Uid, "Execute message: " + command.Text() + " done");
    } catch (const std::exception& e) {
      {
        std::lock_guard<std::mutex> l(FLock);
        if (FLive.count(command.Conn)) StoreResult(command.Conn, std::string(kVssResultErrorPrefix) + e.what());
        FCommand.reset();
      }
      WriteLogFor(command.Uid, std::string("Error: ") + e.what());
    }
    FChanged.notify_all();
  }
}

std::optional<std::string> TnvVssSvc::Execute(const TPending& Command) {
  if (Command.Command.empty()) {
    bool owned;
    {
      std::lock_guard<std::mutex> l(FLock);
      owned = FSetOwner == Command.Conn;
    }
    if (owned) ReleaseSet();
    return std::nullopt;
  }
  if (Command.Command == kVssCmdInit) {
    ReleaseSet();
    FnvVssBackup = std::make_unique<TnvVssBackup>(*FOptions.Provider, FOptions.ProviderWait);
    bool live;
    {
      std::lock_guard<std::mutex> l(FLock);
      live = FLive.count(Command.Conn) != 0;
      if (live) FSetOwner = Command.Conn;
    }
    // A client gone while its set was being opened never frees it: it is released at once.
    if (!live) FnvVssBackup.reset();
    return std::nullopt;
  }
  if (Command.Command == kVssCmdFree) {
    ReleaseSet();
    return std::nullopt;
  }
  if (!FnvVssBackup) throw EVssError(kErrNoSnapshotSet);
  if (Command.Command == kVssCmdCreateSnapshot) {
    FnvVssBackup->CreateSnapshot(Command.Volume);
    return std::nullopt;
  }
  // vssDoSnapshotSet
  FnvVssBackup->DoSnapshotSet();
  // One line per volume in the order added, then one per nested volume that the snapshots of
  // those hold empty, with the folder of its own snapshot.
  std::string result, nested;
  std::set<std::string> seen;
  for (const auto& item : FnvVssBackup->SnapshotList()) {
    result += item->Volume + "=" + item->ShadowPath + "\r\n";
    for (const auto& [path, shadow] : item->SnapProp.Nested)
      if (seen.insert(path).second) nested += path + "=" + shadow + "\r\n";
  }
  result += nested;
  WriteLogFor(Command.Uid, "vssDoSnapshotSet result: " + result);
  return result;
}
