// The local command pipe: the stand-in for a named pipe on the local computer. A pipe is a
// Unix-domain stream socket named after the pipe's server name inside a folder that root owns
// (the folder's rights keep others from planting a socket there). A client connects, sends a
// request message and waits for exactly one reply on the same connection.
//
// Both ends check their peer with SO_PEERCRED: the server serves root, its own account and
// the members of one allowed group; a client talks only to a server run by root or by its own
// account.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Frame layout (all integers little-endian):
//   "ULPM"                    magic
//   u32 body length           at most kPipeMaxFrame
//   body: u16 id length, id, u16 value count, then per value:
//         u16 name length, name, u32 text length, text
inline constexpr uint32_t kPipeMaxFrame = 256 * 1024;
inline constexpr size_t kPipeMaxValues = 64;
inline constexpr size_t kPipeMaxName = 256;

// The folder of the pipes when nothing else is configured.
inline constexpr const char* kDefaultPipeFolder = "/run/ulvo";

// A malformed frame, a failed socket call, a refused peer.
class EPipeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message: an identifier text and named text values (names compared exactly).
class TPipeMessage {
 public:
  std::string Id;
  // The value of Name, empty when absent.
  std::string Value(std::string_view Name) const;
  bool Has(std::string_view Name) const;
  void Set(std::string_view Name, std::string_view Text);
  const std::vector<std::pair<std::string, std::string>>& Values() const { return FValues; }

 private:
  std::vector<std::pair<std::string, std::string>> FValues;
};

// The frame of a message (raises EPipeError when it would exceed the bounds above).
std::string EncodePipeMessage(const TPipeMessage& Message);
// A frame's body back into a message; raises EPipeError on any inconsistency.
TPipeMessage DecodePipeBody(std::string_view Body);

// The decimal text of a millisecond tick count (since boot, wrapping at 2^32), the form of
// the messages' identifiers.
std::string TickCountText();

// The path of a pipe: Folder + "/" + ServerName.
std::string PipePath(std::string_view Folder, std::string_view ServerName);

// Who is on the other end of a connected socket.
struct TPeerCredentials {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
TPeerCredentials PeerCredentials(int Socket);
// True when the account Uid (primary group Gid) belongs to the group Group.
bool AccountInGroup(uid_t Uid, gid_t Gid, gid_t Group);
// True when the account may read and enter the folder Path by its mode bits (root may).
bool AccountMayReadFolder(uid_t Uid, gid_t Gid, const std::string& Path);

// Who may use a pipe server: root, the server's own account, and the members of AllowedGroup
// when the group exists.
struct TPipeAccess {
  std::string AllowedGroup = "ulvo";
  bool Allows(const TPeerCredentials& Peer) const;
};

// How many lines each account may add to a log per minute: the rest are left out and counted,
// and the count is given back with the account's first line of a later minute.
class TAccountLineRate {
 public:
  // Whether a line of Uid may be written at NowMs (a steady clock in milliseconds) within
  // LinesPerMinute. Dropped is the count of the account's lines left out during its previous
  // minute when this line opens a new one, else 0.
  bool Admit(uid_t Uid, int64_t NowMs, int LinesPerMinute, uint64_t& Dropped);
  // Admit at ClockMs (unset: the monotonic clock), then Write the count of the lines left out,
  // as "N autre(s) " + Unlogged + " pendant la minute précédente", and Line when admitted.
  void Log(uid_t Uid, const std::function<int64_t()>& ClockMs, int LinesPerMinute, const std::string& Unlogged,
           const std::string& Line, const std::function<void(const std::string&)>& Write);

 private:
  struct TWindow {
    int64_t Start = 0;
    int Written = 0;
    uint64_t Dropped = 0;
  };
  std::mutex FLock;
  std::map<uid_t, TWindow> FWindows;
};

inline constexpr int kPipeRefusalLinesPerMinute = 5;

inline constexpr const char* kPipeAccessDenied = "Accès refusé au module VSS.";
inline constexpr const char* kPipeTooManyConnections = "Trop de connexions au module VSS.";

// One client's connection as the server's handlers see it.
struct TPipeConnection {
  uint64_t Id = 0;
  TPeerCredentials Peer;
};

// The server end. Each connection is served by a thread of its own; requests of one
// connection are answered in order.
class TLocalPipeServer {
 public:
  // Fills Reply for Request; an exception becomes a reply whose "Error" holds its message.
  using TRequestHandler = std::function<void(const TPipeConnection&, const TPipeMessage& Request, TPipeMessage& Reply)>;
  using TDisconnectHandler = std::function<void(const TPipeConnection&)>;
  using TErrorHandler = std::function<void(uint32_t Code, const std::string& Text)>;

  TLocalPipeServer(std::string Folder, std::string ServerName, TPipeAccess Access, TRequestHandler OnRequest,
                   TDisconnectHandler OnDisconnect = nullptr, TErrorHandler OnError = nullptr);
  ~TLocalPipeServer();
  TLocalPipeServer(const TLocalPipeServer&) = delete;
  TLocalPipeServer& operator=(const TLocalPipeServer&) = delete;

  // Creates the folder when missing (mode 0755) and refuses one that another account owns or
  // that others may write; refuses to start while another server holds the pipe (its lock
  // file, Path() + ".lock", is held for the server's life); replaces a stale socket; listens.
  // Raises EPipeError.
  void Start();
  // Stops listening, closes every connection and joins the threads, then removes the socket
  // if it is still its own. Handlers that are running must return by themselves (the owner
  // wakes them first).
  void Stop();
  bool Listening() const { return FListenFd >= 0; }
  const std::string& Path() const { return FPath; }
  // Connections served at once at most; further ones get an error reply and are closed.
  // Accounts other than root and the server's own may hold MaxPerAccount each, and all
  // together MaxConnections - ReservedConnections, so they can never lock those two out.
  size_t MaxConnections = 64;
  size_t MaxPerAccount = 8;
  size_t ReservedConnections = 8;
  // How long a new connection may take to send its first request before it is closed.
  int FirstFrameLimitMs = 5000;
  // Refused connections logged per account and minute; the rest are counted, and the count
  // is logged with the account's next refusal after the minute. The same holds for the
  // invalid frames of each account other than root and the server's own.
  int RefusalLinesPerMinute = kPipeRefusalLinesPerMinute;
  // The clock of that minute (milliseconds; steady), for tests.
  std::function<int64_t()> ClockMs;

 private:
  struct TConn;
  void ListenLoop();
  void Serve(const std::shared_ptr<TConn>& Conn);
  void ReportError(uint32_t Code, const std::string& Text);
  void ReportRefusal(const TPeerCredentials& Peer, const std::string& Why);
  void ReportBadFrame(const TPeerCredentials& Peer, const std::string& Why);
  bool Privileged(uid_t Uid) const;

  std::string FFolder;
  std::string FPath;
  TPipeAccess FAccess;
  TRequestHandler FOnRequest;
  TDisconnectHandler FOnDisconnect;
  TErrorHandler FOnError;
  int FListenFd = -1;
  int FWakeFd = -1;
  std::atomic<bool> FStopping{false};
  std::thread FListener;
  std::mutex FLock;
  std::map<uint64_t, std::shared_ptr<TConn>> FConns;
  size_t FAdmitted = 0;                 // connections being served
  std::map<uid_t, size_t> FPerAccount;  // of those, per account
  TAccountLineRate FRefusals, FBadFrames;
  int FLockFd = -1;
  dev_t FSocketDev = 0;
  ino_t FSocketIno = 0;
  std::vector<std::thread> FFinished;  // threads of closed connections, joined later
  uint64_t FNextId = 1;
};

// The client end: one connection, one request at a time.
class TLocalPipeClient {
 public:
  TLocalPipeClient(std::string Folder, std::string ServerName);
  ~TLocalPipeClient();
  TLocalPipeClient(const TLocalPipeClient&) = delete;
  TLocalPipeClient& operator=(const TLocalPipeClient&) = delete;

  // Connects, trying again while the pipe is missing or busy, for up to TimeoutMs; checks
  // that the server runs as root or as this process's account. False when not connected.
  bool Connect(int TimeoutMs);
  bool Connected() const { return FFd >= 0; }
  void Disconnect();
  // Sends Request and waits up to TimeoutMs for its reply. False when no reply came (the
  // connection is then closed).
  bool Request(const TPipeMessage& Request, TPipeMessage& Reply, int TimeoutMs);
  // Why the last Connect or Request failed.
  const std::string& LastError() const { return FLastError; }

 private:
  std::string FPath;
  int FFd = -1;
  std::string FLastError;
};
