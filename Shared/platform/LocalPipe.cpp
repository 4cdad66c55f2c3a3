/*
 * Carries request and reply messages over a Unix socket, with a threaded server and a blocking
 * client. A message becomes one length-prefixed frame through EncodePipeMessage, and ReadFrame
 * with DecodePipeBody turns it back. On the server, ListenLoop accepts and starts one Serve thread
 * per connection, which checks the peer, takes a place under the connection limits and then
 * answers requests one after the other. FLock guards the connection map, the counts and the list
 * of ended threads. Start must come before clients can connect, and Stop wakes and joins the
 * threads before it removes the socket.
 */
#include "LocalPipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "WinError.h"

namespace {

// Low byte first: 300 is written as 2C 01. Higher bits are dropped, so EncodePipeMessage checks
// sizes against its limits before it calls this.
void PutU16(std::string& Out, size_t V) {
  Out += static_cast<char>(V & 0xFF);
  Out += static_cast<char>((V >> 8) & 0xFF);
}
void PutU32(std::string& Out, size_t V) {
  for (int i = 0; i < 4; ++i) Out += static_cast<char>((V >> (8 * i)) & 0xFF);
}

// Reads fields in order from a body it does not own, so the body must outlive the reader. A read
// past the end throws EPipeError and leaves the position unchanged.
class TReader {
 public:
  explicit TReader(std::string_view Data) : FData(Data) {}
  uint32_t U(int Bytes) {
    Need(static_cast<size_t>(Bytes));
    uint32_t v = 0;
    // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended over the
    // higher bytes. Bytes may be 4 at most, the width of the result.
    for (int i = 0; i < Bytes; ++i) v |= uint32_t(static_cast<uint8_t>(FData[FPos + static_cast<size_t>(i)])) << (8 * i);
    FPos += static_cast<size_t>(Bytes);
    return v;
  }
  std::string Text(size_t Len) {
    Need(Len);
    std::string s(FData.substr(FPos, Len));
    FPos += Len;
    return s;
  }
  bool AtEnd() const { return FPos == FData.size(); }

 private:
  void Need(size_t Len) const {
    // FPos never passes the end, so this subtraction cannot wrap, whereas FPos + Len could with a
    // huge length.
    if (Len > FData.size() - FPos) throw EPipeError("Message du canal tronqué.");
  }
  std::string_view FData;
  size_t FPos = 0;
};

// To be called straight after the failing call, before another one changes errno.
std::string ErrnoText(const char* What) { return std::string(What) + " : " + ErrnoMessage(errno); }

sockaddr_un AddressOf(const std::string& Path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes.
  if (Path.size() >= sizeof(a.sun_path)) throw EPipeError("Chemin du canal trop long : " + Path);
  std::memcpy(a.sun_path, Path.c_str(), Path.size() + 1);
  return a;
}

bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the process.
    const ssize_t n = ::send(Fd, Data.data(), Data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly Len bytes; with a deadline (DeadlineMs >= 0) polls before each read. False on
// end of stream, error or time-out.
bool ReadExact(int Fd, char* Buf, size_t Len, int64_t DeadlineMs) {
  while (Len > 0) {
    // The deadline is a point on the monotonic clock, not a time per read, so a peer that sends a
    // byte now and then does not extend it.
    if (DeadlineMs >= 0) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const int64_t now = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
      // Checked before the subtraction below, because poll takes a negative time-out as no limit
      // at all.
      if (now >= DeadlineMs) return false;
      pollfd p{Fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(DeadlineMs - now));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    const ssize_t n = ::recv(Fd, Buf, Len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream: the peer closed before all Len bytes came.
    if (n <= 0) return false;
    Buf += n;
    Len -= static_cast<size_t>(n);
  }
  return true;
}

int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closed also covers a read error and a time-out, and comes without an error text; Bad is a frame
// that arrived but cannot be accepted.
enum class TFrameRead { Ok, Closed, Bad };

// One frame; a frame whose header lies about its size is Bad (the connection is then dropped:
// its stream can no longer be trusted).
TFrameRead ReadFrame(int Fd, TPipeMessage& Message, int64_t DeadlineMs, std::string* Error) {
  // Four bytes of "ULPM", then the length of the body in four bytes, low byte first.
  char header[8];
  if (!ReadExact(Fd, header, sizeof header, DeadlineMs)) return TFrameRead::Closed;
  if (std::memcmp(header, "ULPM", 4) != 0) {
    if (Error) *Error = "En-tête de message du canal invalide.";
    return TFrameRead::Bad;
  }
  const uint32_t len = TReader(std::string_view(header + 4, 4)).U(4);
  // Checked before the body is allocated, so a header cannot ask for more memory than the limit.
  if (len > kPipeMaxFrame) {
    if (Error) *Error = "Message du canal trop long.";
    return TFrameRead::Bad;
  }
  std::string body(len, '\0');
  if (!ReadExact(Fd, body.data(), len, DeadlineMs)) return TFrameRead::Closed;
  try {
    // Message changes only when the whole body has decoded; a failure leaves it as the caller
    // passed it.
    Message = DecodePipeBody(body);
  } catch (const EPipeError& e) {
    if (Error) *Error = e.what();
    return TFrameRead::Bad;
  }
  return TFrameRead::Ok;
}

}  // namespace

// ---- Messages -------------------------------------------------------------------------------

std::string TPipeMessage::Value(std::string_view Name) const {
  // A missing name and an empty value both give an empty string; Has tells them apart.
  for (const auto& [n, v] : FValues)
    if (n == Name) return v;
  return {};
}

bool TPipeMessage::Has(std::string_view Name) const {
  for (const auto& [n, v] : FValues)
    if (n == Name) return true;
  return false;
}

// Replacing in place keeps each name unique, which DecodePipeBody requires, and keeps the order of
// the values.
void TPipeMessage::Set(std::string_view Name, std::string_view Text) {
  for (auto& [n, v] : FValues)
    if (n == Name) {
      v = Text;
      return;
    }
  FValues.emplace_back(Name, Text);
}

// The body is the id length (16 bits), the id, the value count (16 bits), then for each value the
// name length (16 bits), the name, the text length (32 bits) and the text. With id "A" and one
// value N = "xy" that is 2+1+2+2+1+4+2 = 14 bytes, and 22 with the header. Throws EPipeError when
// a limit is passed.
std::string EncodePipeMessage(const TPipeMessage& Message) {
  if (Message.Id.size() > kPipeMaxName) throw EPipeError("Identifiant de message trop long.");
  if (Message.Values().size() > kPipeMaxValues) throw EPipeError("Trop de valeurs dans le message.");
  std::string body;
  PutU16(body, Message.Id.size());
  body += Message.Id;
  PutU16(body, Message.Values().size());
  for (const auto& [n, v] : Message.Values()) {
    if (n.size() > kPipeMaxName) throw EPipeError("Nom de valeur trop long.");
    // Checked per value as well as in total, so that the length written below is never cut to its
    // low 32 bits.
    if (v.size() > kPipeMaxFrame) throw EPipeError("Message du canal trop long.");
    PutU16(body, n.size());
    body += n;
    PutU32(body, v.size());
    body += v;
  }
  if (body.size() > kPipeMaxFrame) throw EPipeError("Message du canal trop long.");
  std::string frame = "ULPM";
  PutU32(frame, body.size());
  return frame + body;
}

// Reads the fields in the order EncodePipeMessage writes them. Text checks each length against the
// bytes that remain, so a false length throws before anything is copied.
TPipeMessage DecodePipeBody(std::string_view Body) {
  TReader r(Body);
  TPipeMessage m;
  const uint32_t idLen = r.U(2);
  if (idLen > kPipeMaxName) throw EPipeError("Identifiant de message trop long.");
  m.Id = r.Text(idLen);
  const uint32_t count = r.U(2);
  if (count > kPipeMaxValues) throw EPipeError("Trop de valeurs dans le message.");
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t nameLen = r.U(2);
    if (nameLen > kPipeMaxName) throw EPipeError("Nom de valeur trop long.");
    std::string name = r.Text(nameLen);
    const uint32_t textLen = r.U(4);
    std::string text = r.Text(textLen);
    // Set would silently replace the first value, so a repeated name is refused here.
    if (m.Has(name)) throw EPipeError("Valeur en double dans le message : " + name);
    m.Set(name, text);
  }
  if (!r.AtEnd()) throw EPipeError("Octets en trop dans le message du canal.");
  return m;
}

// The cast wraps the count to 0 after 2^32 ms, about 49.7 days. Two calls in the same millisecond
// give the same text, so it does not identify a message.
std::string TickCountText() { return std::to_string(static_cast<uint32_t>(MonotonicMs())); }

std::string PipePath(std::string_view Folder, std::string_view ServerName) {
  std::string p(Folder);
  // "/run/x" and "/run/x/" give the same path.
  if (p.empty() || p.back() != '/') p += '/';
  return p + std::string(ServerName);
}

// ---- Peers ----------------------------------------------------------------------------------

TPeerCredentials PeerCredentials(int Socket) {
  ucred c{};
  socklen_t len = sizeof c;
  // The kernel supplies these ids, so they do not rest on anything the peer sends.
  if (::getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) throw EPipeError(ErrnoText("SO_PEERCRED"));
  return {c.pid, c.uid, c.gid};
}

// Compares the primary group first, which needs no lookup, then the groups the account database
// lists for the user. A failed lookup counts as not being a member.
bool AccountInGroup(uid_t Uid, gid_t Gid, gid_t Group) {
  if (Gid == Group) return true;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(Uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 64 slots are too few, getgrouplist puts the size needed in count: 100 groups give a
  // second call with 100 slots.
  if (::getgrouplist(pw.pw_name, Gid, groups.data(), &count) < 0) {
    if (count <= 0 || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, Gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == Group) return true;
  return false;
}

// Judges by the mode bits alone, and by one class only, as the kernel does: owner, else group,
// else others. With mode 0750 a group member gets 5 and passes, while another account gets 0 and
// fails. An owner whose own bits lack access fails even if others have it.
bool AccountMayReadFolder(uid_t Uid, gid_t Gid, const std::string& Path) {
  struct stat st{};
  if (::stat(Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (Uid == 0) return true;
  mode_t bits;
  if (st.st_uid == Uid)
    bits = (st.st_mode >> 6) & 7;
  else if (AccountInGroup(Uid, Gid, st.st_gid))
    bits = (st.st_mode >> 3) & 7;
  else
    bits = st.st_mode & 7;
  // 4 is the right to list the folder and 1 the right to enter it; both are needed.
  return (bits & 5) == 5;
}

// Root and the server's own account always pass. Others need AllowedGroup, and an empty or unknown
// group admits none of them.
bool TPipeAccess::Allows(const TPeerCredentials& Peer) const {
  if (Peer.Uid == 0 || Peer.Uid == ::geteuid()) return true;
  if (AllowedGroup.empty()) return false;
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(AllowedGroup.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  return AccountInGroup(Peer.Uid, Peer.Gid, gr.gr_gid);
}

// ---- Server ---------------------------------------------------------------------------------

struct TLocalPipeServer::TConn {
  // Held through shared_ptr by both FConns and the serving thread, so it stays alive until the
  // thread has finished with it.
  TPipeConnection Info;
  int Fd = -1;
  std::thread Thread;
};

// FPath is built from FFolder because Folder has been moved from by then. This needs FFolder
// declared before FPath in the class, as members are initialised in declaration order.
TLocalPipeServer::TLocalPipeServer(std::string Folder, std::string ServerName, TPipeAccess Access,
                                   TRequestHandler OnRequest, TDisconnectHandler OnDisconnect, TErrorHandler OnError)
    : FFolder(std::move(Folder)),
      FPath(PipePath(FFolder, ServerName)),
      FAccess(std::move(Access)),
      FOnRequest(std::move(OnRequest)),
      FOnDisconnect(std::move(OnDisconnect)),
      FOnError(std::move(OnError)) {}

TLocalPipeServer::~TLocalPipeServer() { Stop(); }

void TLocalPipeServer::ReportError(uint32_t Code, const std::string& Text) {
  if (FOnError) FOnError(Code, Text);
}

// Checks the folder, takes the lock, clears an old socket, binds, and only then starts the
// listener. Does nothing when already started, and throws EPipeError on failure.
void TLocalPipeServer::Start() {
  if (FListenFd >= 0) return;
  // The folder is what keeps others from putting their own socket in the pipe's place.
  if (::mkdir(FFolder.c_str(), 0755) != 0 && errno != EEXIST) throw EPipeError(ErrnoText(("mkdir " + FFolder).c_str()));
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test.
  // This also checks a folder that mkdir found already there.
  if (::lstat(FFolder.c_str(), &st) != 0) throw EPipeError(ErrnoText(("lstat " + FFolder).c_str()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw EPipeError("Le dossier du canal \"" + FFolder +
                     "\" doit être un dossier du compte du service, que les autres comptes ne peuvent pas modifier.");
  const sockaddr_un addr = AddressOf(FPath);
  // One server per pipe: a second one would take the socket of the first, which would go on
  // running unreachable.
  const std::string lockPath = FPath + ".lock";
  // The kernel drops the lock when the descriptor closes, even after a crash, so a lock file left
  // behind does not block the next start. Stop keeps the file.
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) throw EPipeError(ErrnoText(("open " + lockPath).c_str()));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK)
      throw EPipeError("Un autre serveur est déjà à l'écoute sur le canal \"" + FPath + "\" : il n'est pas remplacé.");
    errno = err;
    throw EPipeError(ErrnoText(("flock " + lockPath).c_str()));
  }
  // Gives back what Start holds so far and throws, so no line after a call to it runs. The caller
  // builds Text first, while errno is still that of the failure.
  auto fail = [&](const std::string& Text, int Fd) {
    if (Fd >= 0) ::close(Fd);
    ::close(lockFd);
    throw EPipeError(Text);
  };
  // Looked at only once the lock is held, so that the socket of a running server is not taken for
  // an old one.
  struct stat old{};
  if (::lstat(FPath.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) fail("\"" + FPath + "\" existe et n'est pas un canal.", -1);
    ::unlink(FPath.c_str());  // left by a server that ended without removing it
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(ErrnoText("socket"), -1);
  struct stat bound{};
  // Mode 0666 lets any account connect; Serve decides whom to answer. The mode is set before
  // listen, so no client gets in earlier. The lstat notes which socket this is, for Stop to
  // recognise.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(FPath.c_str(), 0666) != 0 ||
      ::lstat(FPath.c_str(), &bound) != 0 || ::listen(fd, 64) != 0)
    fail(ErrnoText(("bind " + FPath).c_str()), fd);
  FWakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (FWakeFd < 0) fail(ErrnoText("eventfd"), fd);
  FLockFd = lockFd;
  FSocketDev = bound.st_dev;
  FSocketIno = bound.st_ino;
  // Cleared before the thread starts, since ListenLoop ends as soon as it sees the flag. The
  // thread also reads FListenFd and FWakeFd, so they are set first.
  FStopping = false;
  FListenFd = fd;
  FListener = std::thread([this] { ListenLoop(); });
}

// Ends the listener first, so that no connection is added while the others are being closed. Does
// nothing when not started, so the destructor may call it after an explicit Stop.
void TLocalPipeServer::Stop() {
  if (FListenFd < 0) return;
  // Set before the wake-up is written, because the woken listener looks at the flag.
  FStopping = true;
  const uint64_t one = 1;
  (void)!::write(FWakeFd, &one, sizeof one);
  if (FListener.joinable()) FListener.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(FLock);
    // shutdown makes a thread blocked in recv see the end of the stream; the descriptor itself is
    // closed by Serve.
    for (auto& [id, c] : FConns) ::shutdown(c->Fd, SHUT_RDWR);
  }
  // Each connection thread removes itself from the map as it ends.
  for (;;) {
    std::shared_ptr<TConn> c;
    {
      std::lock_guard<std::mutex> l(FLock);
      // Serve adds its thread to FFinished and leaves FConns under one hold of the lock. Emptying
      // the list and testing the map together therefore misses no thread.
      for (auto& t : FFinished) threads.push_back(std::move(t));
      FFinished.clear();
      if (FConns.empty()) break;
      c = FConns.begin()->second;
    }
    // Joining outside the lock: the thread takes it to leave the map.
    if (c->Thread.joinable() && c->Thread.get_id() != std::this_thread::get_id()) {
      std::thread t;
      {
        std::lock_guard<std::mutex> l(FLock);
        t = std::move(c->Thread);
      }
      if (t.joinable()) t.join();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  ::close(FListenFd);
  ::close(FWakeFd);
  FListenFd = -1;
  FWakeFd = -1;
  // Only its own socket: the path may be another server's by now.
  struct stat st{};
  // The lock file is still held here, so no new server can bind the path between this test and the
  // unlink.
  if (::lstat(FPath.c_str(), &st) == 0 && st.st_dev == FSocketDev && st.st_ino == FSocketIno) ::unlink(FPath.c_str());
  ::close(FLockFd);
  FLockFd = -1;
}

void TLocalPipeServer::ListenLoop() {
  while (!FStopping) {
    // The second descriptor lets Stop end a wait that has no time limit. It is never read, so it
    // stays readable once written.
    pollfd p[2] = {{FListenFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ReportError(static_cast<uint32_t>(errno), ErrnoText("poll"));
      return;
    }
    if (FStopping) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN) ReportError(static_cast<uint32_t>(errno), ErrnoText("accept"));
      continue;
    }
    auto conn = std::make_shared<TConn>();
    conn->Fd = fd;
    std::vector<std::thread> finished;
    // Held until the thread is stored in conn: Serve needs the same lock to move that handle at
    // its end, so even a very short connection finds it in place.
    std::lock_guard<std::mutex> l(FLock);
    // These threads have already released FLock for the last time, so joining them below while
    // holding it cannot deadlock.
    finished.swap(FFinished);
    conn->Info.Id = FNextId++;
    FConns[conn->Info.Id] = conn;
    conn->Thread = std::thread([this, conn] { Serve(conn); });
    // Threads of connections that ended are joined here, so they never pile up.
    for (auto& t : finished)
      if (t.joinable()) t.join();
  }
}

// Picks who may use the reserved places and whose bad frames are logged without a bound.
bool TLocalPipeServer::Privileged(uid_t Uid) const { return Uid == 0 || Uid == ::geteuid(); }

void TLocalPipeServer::ReportRefusal(const TPeerCredentials& Peer, const std::string& Why) {
  // Any account may knock as often as it likes: the log takes a few lines per account and
  // minute, and then the count of the others.
  const std::string uid = std::to_string(Peer.Uid);
  FRefusals.Log(Peer.Uid, ClockMs, RefusalLinesPerMinute, "connexion(s) refusée(s) (uid " + uid + ") non journalisée(s)",
                "connexion refusée (uid " + uid + ", pid " + std::to_string(Peer.Pid) + ") : " + Why,
                [this](const std::string& Line) { ReportError(5, Line); });
}

void TLocalPipeServer::ReportBadFrame(const TPeerCredentials& Peer, const std::string& Why) {
  if (Privileged(Peer.Uid)) {
    ReportError(87, Why);
    return;
  }
  // A served account may send garbage as often as it connects: bounded as refusals are.
  FBadFrames.Log(Peer.Uid, ClockMs, RefusalLinesPerMinute,
                 "message(s) invalide(s) (uid " + std::to_string(Peer.Uid) + ") non journalisé(s)", Why,
                 [this](const std::string& Line) { ReportError(87, Line); });
}

// Counts lines per account in windows of a minute, each opened by the first line after the last
// one ran out. With a limit of 3, five calls at 0 s admit three and drop two; a call at 61 s is
// admitted and returns 2 in Dropped.
bool TAccountLineRate::Admit(uid_t Uid, int64_t NowMs, int LinesPerMinute, uint64_t& Dropped) {
  std::lock_guard<std::mutex> l(FLock);
  TWindow& w = FWindows[Uid];
  Dropped = 0;
  if (w.Written == 0 || NowMs - w.Start >= 60000) {
    Dropped = w.Dropped;
    w = TWindow{NowMs, 0, 0};
  }
  if (w.Written < LinesPerMinute) {
    ++w.Written;
    return true;
  }
  ++w.Dropped;
  return false;
}

// Writes the count of dropped lines before the line that opened the new window. Admit has released
// its lock by then, so a slow Write does not hold up other threads. Without ClockMs the monotonic
// clock is used.
void TAccountLineRate::Log(uid_t Uid, const std::function<int64_t()>& ClockMs, int LinesPerMinute,
                           const std::string& Unlogged, const std::string& Line,
                           const std::function<void(const std::string&)>& Write) {
  uint64_t dropped = 0;
  const bool admitted = Admit(Uid, ClockMs ? ClockMs() : MonotonicMs(), LinesPerMinute, dropped);
  if (dropped > 0) Write(std::to_string(dropped) + " autre(s) " + Unlogged + " pendant la minute précédente");
  if (admitted) Write(Line);
}

// Runs on the connection's own thread from the peer check to the final clean-up. Each failure ends
// in a refusal, an Error reply or a closed connection, and the places taken are given back at the
// end.
void TLocalPipeServer::Serve(const std::shared_ptr<TConn>& Conn) {
  bool served = false;
  bool admitted = false;
  std::string refusal;
  try {
    Conn->Info.Peer = PeerCredentials(Conn->Fd);
    if (!FAccess.Allows(Conn->Info.Peer))
      refusal = kPipeAccessDenied;
    else {
      const uid_t uid = Conn->Info.Peer.Uid;
      // Test and count share one hold of the lock, so two connections cannot both take the last
      // place.
      std::lock_guard<std::mutex> l(FLock);
      // With a maximum of 10 and 2 reserved, ordinary accounts are refused once 8 connections are
      // admitted, which leaves 2 places for privileged ones. The limit per account does not apply
      // to privileged accounts.
      const bool full = Privileged(uid) ? FAdmitted >= MaxConnections
                                        : FPerAccount[uid] >= MaxPerAccount ||
                                              FAdmitted + ReservedConnections >= MaxConnections;
      if (full) {
        refusal = kPipeTooManyConnections;
      } else {
        admitted = true;
        ++FAdmitted;
        ++FPerAccount[uid];
      }
    }
  } catch (const std::exception& e) {
    // Credentials that cannot be read count as a refusal, so an unknown peer is never served.
    refusal = e.what();
  }
  if (!refusal.empty()) {
    // Logged before the refused client learns why (in the reply to whatever it sends), so
    // the log already holds the refusal when the client sees it.
    ReportRefusal(Conn->Info.Peer, refusal);
    TPipeMessage reply;
    reply.Id = TickCountText();
    reply.Set("Error", refusal);
    (void)WriteAll(Conn->Fd, EncodePipeMessage(reply));
  } else {
    served = true;
    // A client that connects and says nothing holds a place: it has a few seconds to speak.
    int64_t deadline = MonotonicMs() + FirstFrameLimitMs;
    while (!FStopping) {
      TPipeMessage request;
      std::string error;
      const TFrameRead r = ReadFrame(Conn->Fd, request, deadline, &error);
      // Only the first frame is timed; after it a client may stay idle between requests.
      deadline = -1;
      if (r == TFrameRead::Closed) break;
      TPipeMessage reply;
      if (r == TFrameRead::Bad) {
        reply.Id = TickCountText();
        reply.Set("Error", error);
        (void)WriteAll(Conn->Fd, EncodePipeMessage(reply));
        ReportBadFrame(Conn->Info.Peer, error);
        break;
      }
      try {
        FOnRequest(Conn->Info, request, reply);
      } catch (const std::exception& e) {
        // A failing handler costs the client an Error value, not the connection. Values it had
        // already set stay in the reply.
        reply.Set("Error", e.what());
      }
      // Set after the handler, so an Id written there is replaced.
      reply.Id = TickCountText();
      std::string frame;
      try {
        frame = EncodePipeMessage(reply);
      } catch (const EPipeError& e) {
        // The reply broke a limit, so the client gets a short one that says why and is not left
        // waiting.
        TPipeMessage small;
        small.Id = reply.Id;
        small.Set("Error", e.what());
        frame = EncodePipeMessage(small);
      }
      if (!WriteAll(Conn->Fd, frame)) break;
    }
  }
  // Refused peers never reached FOnRequest, so they get no disconnect call either.
  if (served && FOnDisconnect) {
    try {
      FOnDisconnect(Conn->Info);
    } catch (const std::exception& e) {
      ReportError(31, e.what());
    }
  }
  ::close(Conn->Fd);
  std::lock_guard<std::mutex> l(FLock);
  if (admitted) {
    --FAdmitted;
    // Erasing at zero drops accounts that have no connection left.
    if (--FPerAccount[Conn->Info.Peer.Uid] == 0) FPerAccount.erase(Conn->Info.Peer.Uid);
  }
  // A thread cannot join itself, so it leaves its handle to ListenLoop or Stop. The handle is not
  // joinable when Stop has already taken it to join.
  if (Conn->Thread.joinable()) FFinished.push_back(std::move(Conn->Thread));
  FConns.erase(Conn->Info.Id);
}

// ---- Client ---------------------------------------------------------------------------------

TLocalPipeClient::TLocalPipeClient(std::string Folder, std::string ServerName)
    : FPath(PipePath(Folder, ServerName)) {}

TLocalPipeClient::~TLocalPipeClient() { Disconnect(); }

void TLocalPipeClient::Disconnect() {
  // Setting -1 makes a second call harmless.
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

// Drops an existing connection, then tries at least once, even with a TimeoutMs of 0, and again
// about every 50 ms until the deadline.
bool TLocalPipeClient::Connect(int TimeoutMs) {
  Disconnect();
  FLastError.clear();
  sockaddr_un addr{};
  try {
    addr = AddressOf(FPath);
  } catch (const EPipeError& e) {
    FLastError = e.what();
    return false;
  }
  const int64_t deadline = MonotonicMs() + TimeoutMs;
  for (;;) {
    // Each try needs a new socket, as one whose connect failed cannot be relied on for another.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      FLastError = ErrnoText("socket");
      return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      try {
        const TPeerCredentials peer = PeerCredentials(fd);
        // The client checks the server too: a socket at this path could belong to another account,
        // which would then receive the requests.
        if (peer.Uid != 0 && peer.Uid != ::geteuid()) {
          FLastError = "Le canal \"" + FPath + "\" est servi par un compte non autorisé (uid " +
                       std::to_string(peer.Uid) + ").";
          ::close(fd);
          return false;
        }
      } catch (const EPipeError& e) {
        FLastError = e.what();
        ::close(fd);
        return false;
      }
      FFd = fd;
      return true;
    }
    // Kept for the test below, since building the text and closing the socket may change errno.
    const int err = errno;
    FLastError = ErrnoText(("connect " + FPath).c_str());
    ::close(fd);
    // A pipe not yet created, or whose listener is busy, may come within the time limit.
    if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) || MonotonicMs() >= deadline)
      return false;
    ::usleep(50 * 1000);
  }
}

// Sends one request and waits for one reply. True means that a reply came, not that the request
// succeeded: a refusal or a handler's failure arrives as an Error value.
bool TLocalPipeClient::Request(const TPipeMessage& Request, TPipeMessage& Reply, int TimeoutMs) {
  FLastError.clear();
  if (FFd < 0) {
    FLastError = "Canal non connecté.";
    return false;
  }
  std::string frame;
  try {
    frame = EncodePipeMessage(Request);
  } catch (const EPipeError& e) {
    FLastError = e.what();
    return false;
  }
  if (!WriteAll(FFd, frame)) {
    // A refused connection may have been answered and closed before the request went out.
    if (ReadFrame(FFd, Reply, MonotonicMs() + 1000, &FLastError) == TFrameRead::Ok) return true;
    FLastError = ErrnoText("send");
    Disconnect();
    return false;
  }
  const TFrameRead r = ReadFrame(FFd, Reply, MonotonicMs() + TimeoutMs, &FLastError);
  // Replies are matched to requests by order alone. After a time-out the connection must go, or a
  // late reply would be taken for the answer to the next request.
  if (r != TFrameRead::Ok) {
    if (FLastError.empty()) FLastError = "Aucune réponse du canal.";
    Disconnect();
    return false;
  }
  return true;
}
