// A small HTTP proxy for the tests: it answers CONNECT requests on 127.0.0.1 with a chosen
// status, records each request's head, and for a 2xx answer relays the bytes both ways to
// the target, which must be on 127.0.0.1 too (any other target is refused with 403).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TConnectProxy {
 public:
  // Status sent back to every CONNECT, with its reason text ("200 Connection established").
  explicit TConnectProxy(std::string StatusLine = "200 Connection established");
  ~TConnectProxy();
  TConnectProxy(const TConnectProxy&) = delete;
  TConnectProxy& operator=(const TConnectProxy&) = delete;

  uint16_t Start();  // returns the port
  void Stop();

  // The head of each request received (request line and headers, CR LF kept).
  std::vector<std::string> Requests() const;
  bool WaitForRequests(size_t Count, int TimeoutMs) const;

 private:
  void AcceptLoop();
  void Serve(int ClientFd);
  void Relay(int A, int B);

  std::string FStatusLine;
  int FListenFd = -1;
  std::atomic<bool> FStopping{false};
  std::thread FAcceptThread;
  std::list<std::thread> FWorkers;
  mutable std::mutex FLock;
  std::vector<std::string> FRequests;
};
