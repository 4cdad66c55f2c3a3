// A TCP relay on 127.0.0.1 that damages the traffic between a client and a server of the tests
// on purpose: it cuts a connection after a number of bytes, stalls one direction for a while,
// flips a byte, delivers in small pieces, or refuses new connections. Faults are armed from
// the test for the latest connection (or the next one) and count the bytes that pass after
// they are armed, so a test can let a session settle and then break exactly the next exchange.
//
// The target is on loopback only; every wait is bounded and Stop ends every relay promptly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TFaultProxy {
 public:
  enum class TDirection { ToServer = 0, ToClient = 1 };
  // Which connection a fault is for: the latest one accepted, or the next one to come.
  enum class TTarget { Current, Next };

  explicit TFaultProxy(uint16_t TargetPort);
  ~TFaultProxy();
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;

  uint16_t Start();  // returns the port to dial
  void Stop();

  // Once Bytes more have passed that way, both sides are reset (the byte count is delivered
  // first, nothing after it).
  void CutAfter(TDirection Direction, size_t Bytes, TTarget Target = TTarget::Current);
  // Once Bytes more have passed that way, that direction stops for Ms.
  void StallAfter(TDirection Direction, size_t Bytes, int Ms, TTarget Target = TTarget::Current);
  // The byte that follows the next Bytes bytes that way is inverted.
  void FlipAfter(TDirection Direction, size_t Bytes, TTarget Target = TTarget::Current);
  // Every later read is forwarded at most Bytes at a time, with a pause of PauseMs after each.
  void SetPieces(size_t Bytes, int PauseMs);
  // New connections are closed as soon as they are accepted.
  void SetRefuseConnections(bool Refuse) { FRefuse.store(Refuse); }

  // Connections accepted so far (refused ones included).
  int Connections() const { return FAccepted.load(); }

 private:
  enum class TFaultKind { None, Cut, Stall, Flip };
  struct TFault {
    TFaultKind Kind = TFaultKind::None;
    size_t Bytes = 0;
    int Ms = 0;
    int Connection = 0;  // the connection it was armed for
    TDirection Direction = TDirection::ToServer;
  };
  struct TRelay;

  void Arm(TDirection Direction, TTarget Target, TFault Fault);
  void AcceptLoop();
  void Run(TRelay& Relay);
  // The armed fault of a direction for that connection, taken (disarmed) by the relay.
  TFault TakeFault(int Connection, TDirection Direction);

  uint16_t FTargetPort;
  int FListenFd = -1;
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FRefuse{false};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::vector<TFault> FArmed;  // not yet taken by their relay
  size_t FPieceBytes = 0;
  int FPauseMs = 0;
  std::list<std::unique_ptr<TRelay>> FRelays;
};
