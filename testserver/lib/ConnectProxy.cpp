/*
 * Runs an accept thread on a loopback port chosen by the system and gives each connection its own
 * worker thread. A worker reads the request head, records it, answers with the configured status
 * and, if that is a 2xx and the target could be reached, copies bytes both ways until one side
 * ends. The waits for incoming data are cut into short polls so that the shared stop flag is soon
 * noticed.
 */
#include "ConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kPollMs = 100;
constexpr size_t kMaxHead = 16 * 1024;
constexpr int kHeadTimeoutMs = 5000;

bool SendAll(int Fd, const char* Data, size_t Len) {
  while (Len > 0) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process.
    const ssize_t n = send(Fd, Data, Len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    Data += n;
    Len -= static_cast<size_t>(n);
  }
  return true;
}

// Connects to a target on 127.0.0.1 only; -1 for any other target.
int ConnectLoopback(const std::string& Target) {
  const size_t colon = Target.rfind(':');
  if (colon == std::string::npos || Target.substr(0, colon) != "127.0.0.1") return -1;
  const int port = atoi(Target.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TConnectProxy::TConnectProxy(std::string StatusLine) : FStatusLine(std::move(StatusLine)) {}

TConnectProxy::~TConnectProxy() { Stop(); }

uint16_t TConnectProxy::Start() {
  FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (FListenFd < 0 || bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(FListenFd, 8) != 0)
    throw std::runtime_error(std::string("proxy: ") + strerror(errno));
  // bind was given port 0, so the port the system picked has to be read back.
  socklen_t len = sizeof(addr);
  getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return ntohs(addr.sin_port);
}

void TConnectProxy::Stop() {
  FStopping.store(true);
  // The accept thread goes first: it alone adds to FWorkers, so after this join the list can be
  // walked without a lock.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  for (auto& t : FWorkers)
    if (t.joinable()) t.join();
  FWorkers.clear();
  if (FListenFd >= 0) {
    close(FListenFd);
    FListenFd = -1;
  }
}

std::vector<std::string> TConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRequests;
}

bool TConnectProxy::WaitForRequests(size_t Count, int TimeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (Requests().size() >= Count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Requests().size() >= Count;
}

void TConnectProxy::AcceptLoop() {
  while (!FStopping.load()) {
    pollfd pfd{FListenFd, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0) continue;
    const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) FWorkers.emplace_back([this, fd] { Serve(fd); });
  }
}

void TConnectProxy::Serve(int ClientFd) {
  // The head ends at the first empty line; read it byte by byte so nothing after it is taken.
  std::string head;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
  while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos && !FStopping.load() &&
         std::chrono::steady_clock::now() < end) {
    pollfd pfd{ClientFd, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0) continue;
    char c;
    if (recv(ClientFd, &c, 1, 0) != 1) break;
    head += c;
  }
  {
    // Recorded before the answer is sent, so a client that has its answer will find its request
    // listed; a head cut short by the limits is listed too.
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.push_back(head);
  }
  std::string target;
  if (head.compare(0, 8, "CONNECT ") == 0) target = head.substr(8, head.find(' ', 8) - 8);
  int serverFd = -1;
  std::string status = FStatusLine;
  if (!status.empty() && status[0] == '2') {
    serverFd = ConnectLoopback(target);
    if (serverFd < 0) status = "403 Forbidden";
  }
  const std::string answer = "HTTP/1.0 " + status + "\r\nProxy-Agent: ulvo-test\r\n\r\n";
  if (SendAll(ClientFd, answer.data(), answer.size()) && serverFd >= 0) Relay(ClientFd, serverFd);
  if (serverFd >= 0) close(serverFd);
  close(ClientFd);
}

void TConnectProxy::Relay(int A, int B) {
  char buf[16 * 1024];
  while (!FStopping.load()) {
    pollfd pfd[2] = {{A, POLLIN, 0}, {B, POLLIN, 0}};
    if (poll(pfd, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error are let through so that recv reports the end, which stops both
      // directions.
      if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(pfd[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || !SendAll(i == 0 ? B : A, buf, static_cast<size_t>(n))) return;
    }
  }
}
