// The reference backup server that the tests run on loopback. It listens on 127.0.0.1 only,
// and runs one session handler per connection on its own thread:
//
//   clear greeting ("nvAgentC", or "nvAgentR-" and a 32-character session id)
//   -> TLS (server certificate of the test CA; a client certificate of that CA is required)
//   -> greeting line ("ozmiBackupHelo", followed by the id when resuming)
//   -> the protocol core, which serves everything after the greeting
//
// Everything received is recorded in the transcript. The protocol core is the one shared
// object that sees every connection, so it is where sessions, packets and reconnection live.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BlockSocket.h"
#include "TestPki.h"
#include "Transcript.h"

struct ssl_ctx_st;

struct TServerConfig {
  uint16_t Port = 0;          // 0: any free port
  std::string CACertPem;      // the CA whose client certificates are accepted
  std::string CertPem;        // the server's certificate and key
  std::string KeyPem;
  int IoTimeout = 10000;      // ms, for the greeting, the handshake and the greeting line
  // TLS 1.2 ciphers offered; empty: OpenSSL's defaults plus the session's cipher.
  std::string CipherList;
  bool Tls12Only = false;     // to play a server that has no TLS 1.3
  std::string TranscriptFile; // also write the transcript there when set
  // Connections open at once from one client address, at most; one more is closed as soon as
  // it is accepted (recorded as an Error "connection limit"). 0: no limit.
  int MaxConnectionsPerClient = 0;
};

// A server certified by Pki's CA, accepting its client certificates, with the short
// time-outs the tests use.
TServerConfig LoopbackServerConfig(const TTestPki& Pki);

// What the client said before and at the start of TLS.
struct TGreeting {
  bool Resumed = false;
  std::string SessionID;  // the id of a resumed session, else empty
};

// One accepted connection, handed to the protocol core once the greeting is through.
struct TServerSession {
  int Connection = 0;
  TBlockSocket& Sock;
  TGreeting Greeting;
  TTranscript& Transcript;
  const std::atomic<bool>& Stopping;  // the server is shutting down
  int IoTimeout;
};

class TProtocolCore {
 public:
  virtual ~TProtocolCore() = default;
  // Serves one connection after its greeting line, on the connection's thread, until the
  // client leaves or the server stops. May be called for several connections at once.
  virtual void Serve(TServerSession& Session) = 0;
};

// The core of this first version: records every block the client sends, answers nothing,
// and returns when the client closes or the server stops.
class TRecordingCore : public TProtocolCore {
 public:
  void Serve(TServerSession& Session) override;
};

class TTestServer {
 public:
  explicit TTestServer(TServerConfig Config, std::shared_ptr<TProtocolCore> Core = nullptr);
  ~TTestServer();
  TTestServer(const TTestServer&) = delete;
  TTestServer& operator=(const TTestServer&) = delete;

  // Binds 127.0.0.1 and starts accepting; returns the port. Raises when it cannot.
  uint16_t Start();
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();
  uint16_t Port() const { return FPort; }
  TTranscript& Transcript() { return FTranscript; }

 private:
  struct TConnection {
    std::thread Thread;
    std::atomic<int> Fd{-1};
    std::atomic<bool> Done{false};
    std::string Peer;  // the client's address
  };

  void AcceptLoop();
  void HandleConnection(int Id, TConnection& Conn);
  // Reads and checks the clear greeting; false (recorded) when it is not one.
  bool ReadClearGreeting(int Id, TBlockSocket& Sock, TGreeting& Greeting);
  void ReapFinished();

  TServerConfig FConfig;
  std::shared_ptr<TProtocolCore> FCore;
  TTranscript FTranscript;
  ssl_ctx_st* FCtx = nullptr;
  int FListenFd = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FAcceptThread;
  std::mutex FConnLock;
  std::list<TConnection> FConnections;
  int FNextId = 0;
};
