/*
 * Numbers each connection it accepts, opens one to the target port for it, and runs the pair in a
 * relay thread. Test calls do not touch a relay directly: they leave faults in a shared list, and
 * the relay whose connection number and direction match takes them once it sees activity. It then
 * counts forwarded bytes, limiting its reads so that the fault lands on the exact byte. FLock
 * guards the armed faults, the piece settings and the relay list.
 */
#include "FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kPollMs = 50;
constexpr size_t kReadPiece = 16 * 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sends everything, waiting at most a few seconds for a peer that does not read.
bool SendAll(int Fd, const char* Data, size_t Len, const std::atomic<bool>& Stopping) {
  const int64_t deadline = NowMs() + 5000;
  while (Len > 0) {
    if (Stopping.load() || NowMs() > deadline) return false;
    // Non-blocking, so that a peer that stops reading cannot hold the thread past the deadline or
    // a stop; a full buffer is waited for in short polls below.
    const ssize_t n = send(Fd, Data, Len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      Data += n;
      Len -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd pfd{Fd, POLLOUT, 0};
      poll(&pfd, 1, kPollMs);
    } else {
      return false;
    }
  }
  return true;
}

// Closes with a reset, so that the peer sees the cut at once whatever it was doing.
void Reset(int Fd) {
  if (Fd < 0) return;
  // Linger on with zero time asks the close that the caller makes next to drop unsent data and
  // reset; the descriptor is still open on return.
  const linger hard{1, 0};
  setsockopt(Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  shutdown(Fd, SHUT_RDWR);
}

}  // namespace

// Fd is indexed by TDirection's values: direction d is read from Fd[d] and sent to Fd[1 - d]. Held
// by pointer, so the reference its thread uses stays valid when Stop swaps the list.
struct TFaultProxy::TRelay {
  int Id = 0;
  int Fd[2] = {-1, -1};  // [0] the client side, [1] the server side
  std::thread Thread;
};

TFaultProxy::TFaultProxy(uint16_t TargetPort) : FTargetPort(TargetPort) {}

TFaultProxy::~TFaultProxy() { Stop(); }

uint16_t TFaultProxy::Start() {
  FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  if (FListenFd < 0 || bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(FListenFd, 16) != 0)
    throw std::runtime_error(std::string("fault proxy: ") + strerror(errno));
  socklen_t len = sizeof(addr);
  getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  FStopping.store(false);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return ntohs(addr.sin_port);
}

void TFaultProxy::Stop() {
  FStopping.store(true);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::list<std::unique_ptr<TRelay>> relays;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Taken out under the lock but joined without it: Run takes FLock for its faults and at its
    // end, so joining with it held would deadlock.
    relays.swap(FRelays);
  }
  for (auto& r : relays)
    if (r->Thread.joinable()) r->Thread.join();
  if (FListenFd >= 0) {
    close(FListenFd);
    FListenFd = -1;
  }
}

void TFaultProxy::Arm(TDirection Direction, TTarget Target, TFault Fault) {
  std::lock_guard<std::mutex> lock(FLock);
  // After two accepted connections Current means 2 and Next means 3. Before the first, Current
  // gives 0, a number no connection has.
  Fault.Connection = FAccepted.load() + (Target == TTarget::Next ? 1 : 0);
  Fault.Direction = Direction;
  FArmed.push_back(Fault);
}

void TFaultProxy::CutAfter(TDirection Direction, size_t Bytes, TTarget Target) {
  Arm(Direction, Target, {TFaultKind::Cut, Bytes, 0, 0});
}

void TFaultProxy::StallAfter(TDirection Direction, size_t Bytes, int Ms, TTarget Target) {
  Arm(Direction, Target, {TFaultKind::Stall, Bytes, Ms, 0});
}

void TFaultProxy::FlipAfter(TDirection Direction, size_t Bytes, TTarget Target) {
  Arm(Direction, Target, {TFaultKind::Flip, Bytes, 0, 0});
}

void TFaultProxy::SetPieces(size_t Bytes, int PauseMs) {
  std::lock_guard<std::mutex> lock(FLock);
  // Relays reread both values as they run, so live connections follow the change; 0 bytes means no
  // limit, 0 ms no pause.
  FPieceBytes = Bytes;
  FPauseMs = PauseMs;
}

TFaultProxy::TFault TFaultProxy::TakeFault(int Connection, TDirection Direction) {
  std::lock_guard<std::mutex> lock(FLock);
  for (auto it = FArmed.begin(); it != FArmed.end(); ++it) {
    if (it->Connection == Connection && it->Direction == Direction) {
      TFault taken = *it;
      FArmed.erase(it);
      return taken;
    }
  }
  return {};
}

void TFaultProxy::AcceptLoop() {
  while (!FStopping.load()) {
    pollfd pfd{FListenFd, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0) continue;
    const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int id = ++FAccepted;
    if (FRefuse.load()) {
      Reset(fd);
      close(fd);
      continue;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(FTargetPort);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (server >= 0) close(server);
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(FLock);
    TRelay& relay = *FRelays.emplace_back(std::make_unique<TRelay>());
    relay.Id = id;
    relay.Fd[0] = fd;
    relay.Fd[1] = server;
    relay.Thread = std::thread([this, &relay] { Run(relay); });
  }
}

void TFaultProxy::Run(TRelay& Relay) {
  // Per direction: the fault taken for it, the bytes passed since, and a stall's end.
  TFault fault[2];
  size_t passed[2] = {0, 0};
  int64_t stalledUntil[2] = {0, 0};
  char buf[kReadPiece];
  bool open = true;
  while (open && !FStopping.load()) {
    const int64_t now = NowMs();
    pollfd pfd[2];
    // A stalled direction asks for no input events, so its data waits in the socket while the
    // other direction goes on.
    for (int d = 0; d < 2; ++d) pfd[d] = {Relay.Fd[d], static_cast<short>(stalledUntil[d] > now ? 0 : POLLIN), 0};
    if (poll(pfd, 2, kPollMs) <= 0) continue;
    // Taken once data is there: a fault armed before the data was sent is always seen.
    for (int d = 0; d < 2; ++d) {
      TFault f = TakeFault(Relay.Id, static_cast<TDirection>(d));
      if (f.Kind != TFaultKind::None) {
        // A newly taken fault replaces the one held for this direction, and its count starts at
        // zero.
        fault[d] = f;
        passed[d] = 0;
      }
    }
    size_t pieceBytes;
    int pauseMs;
    {
      std::lock_guard<std::mutex> lock(FLock);
      pieceBytes = FPieceBytes;
      pauseMs = FPauseMs;
    }
    for (int d = 0; d < 2 && open; ++d) {
      if (!(pfd[d].revents & (POLLIN | POLLHUP | POLLERR)) || stalledUntil[d] > now) continue;
      TFault& f = fault[d];
      // The cut comes when there is more to read after the count. With Bytes 100 and 300 waiting,
      // the first read is limited to 100 and forwarded; the next pass ends the relay with the
      // other 200 unsent.
      if (f.Kind == TFaultKind::Cut && passed[d] >= f.Bytes) {
        open = false;
        break;
      }
      if (f.Kind == TFaultKind::Stall && passed[d] >= f.Bytes) {
        stalledUntil[d] = NowMs() + f.Ms;
        f = {};
        continue;
      }
      size_t want = sizeof(buf);
      if (pieceBytes > 0) want = std::min(want, pieceBytes);
      // Never read past a fault's point, so that it falls exactly where it was asked.
      if (f.Kind != TFaultKind::None && f.Bytes > passed[d]) want = std::min(want, f.Bytes - passed[d]);
      const ssize_t n = recv(Relay.Fd[d], buf, want, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      // Reads stop at the fault's point, so when the count equals Bytes the first byte of this
      // read is the one to invert: with Bytes 10, the eleventh.
      if (f.Kind == TFaultKind::Flip && passed[d] == f.Bytes) {
        buf[0] = static_cast<char>(~buf[0]);
        f = {};
      }
      if (!SendAll(Relay.Fd[1 - d], buf, static_cast<size_t>(n), FStopping)) {
        open = false;
        break;
      }
      passed[d] += static_cast<size_t>(n);
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  std::lock_guard<std::mutex> lock(FLock);
  // Reached however the loop ended: after an ordinary close by one side, both sockets still go
  // through Reset.
  Reset(Relay.Fd[0]);
  Reset(Relay.Fd[1]);
  close(Relay.Fd[0]);
  close(Relay.Fd[1]);
  Relay.Fd[0] = Relay.Fd[1] = -1;
}
