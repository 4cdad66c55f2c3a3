/*
 * Runs a TLS server on loopback: one thread accepts connections, and each connection within the
 * limit gets a thread that takes it through clear greeting, handshake and greeting line to the
 * protocol core. Start makes the TLS context and the listening socket before the thread that uses
 * them; Stop joins the threads before it releases both. The connection list is shared under
 * FConnLock. A handler leaves its own entry in the list and only marks it Done; the accept loop or
 * Stop then joins the thread and drops the entry.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "AbstractClient.h"

namespace {

constexpr int kAcceptPollMs = 100;

// Takes the oldest error in this thread's OpenSSL queue and clears the rest, so that a later
// failure cannot report a leftover one. The caller throws the result.
std::runtime_error SslFailure(const std::string& What) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  return std::runtime_error(What + ": " + text);
}

// The server's TLS context: its certificate, and client certificates of the CA required.
SSL_CTX* MakeServerContext(const TServerConfig& Config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw SslFailure("SSL_CTX_new");
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owned(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (Config.Tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // This list governs TLS 1.2 only; the TLS 1.3 suites are set apart from it and stay at OpenSSL's
  // defaults.
  const std::string ciphers =
      Config.CipherList.empty() ? "DEFAULT:" + std::string(kSessionCipherList) : Config.CipherList;
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) throw SslFailure("cipher list");

  std::unique_ptr<BIO, void (*)(BIO*)> certBio(BIO_new_mem_buf(Config.CertPem.data(), static_cast<int>(Config.CertPem.size())),
                                               BIO_free_all);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) throw SslFailure("server certificate");
  std::unique_ptr<BIO, void (*)(BIO*)> keyBio(BIO_new_mem_buf(Config.KeyPem.data(), static_cast<int>(Config.KeyPem.size())),
                                              BIO_free_all);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr),
                                                     EVP_PKEY_free);
  // The certificate is set first because OpenSSL then refuses a key that does not belong to it.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw SslFailure("server key");

  std::unique_ptr<BIO, void (*)(BIO*)> caBio(BIO_new_mem_buf(Config.CACertPem.data(), static_cast<int>(Config.CACertPem.size())),
                                             BIO_free_all);
  std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) != 1) throw SslFailure("CA certificate");
  SSL_CTX_add_client_CA(ctx, ca.get());
  // Without the second flag a client that presents no certificate would still pass the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return owned.release();
}

}  // namespace

void TRecordingCore::Serve(TServerSession& Session) {
  // The session's own time-out bounds each wait; the loop ends when the client closes,
  // the server stops, or nothing arrives for that long.
  while (!Session.Stopping.load()) {
    std::string block = Session.Sock.RecvBlock(Session.IoTimeout);
    if (Session.Sock.LastError() != SockErr::None) return;
    Session.Transcript.Add(Session.Connection, TTranscriptKind::Block, std::move(block));
  }
}

TTestServer::TTestServer(TServerConfig Config, std::shared_ptr<TProtocolCore> Core)
    : FConfig(std::move(Config)), FCore(Core ? std::move(Core) : std::make_shared<TRecordingCore>()) {}

// The threads use the members, so they must be joined before these go; destroying a joinable
// std::thread would also end the process.
TTestServer::~TTestServer() { Stop(); }

uint16_t TTestServer::Start() {
  if (FListenFd >= 0) return FPort;
  FCtx = MakeServerContext(FConfig);
  if (!FConfig.TranscriptFile.empty()) FTranscript.SetFile(FConfig.TranscriptFile);

  FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  const int one = 1;
  setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, always
  addr.sin_port = htons(FConfig.Port);
  if (bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(FListenFd, 16) != 0) {
    const std::string why = strerror(errno);
    close(FListenFd);
    FListenFd = -1;
    throw std::runtime_error("Impossible d'écouter sur 127.0.0.1:" + std::to_string(FConfig.Port) + ": " + why);
  }
  socklen_t len = sizeof(addr);
  getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  FPort = ntohs(addr.sin_port);
  // An earlier Stop leaves the flag set, and the accept loop would then end at once.
  FStopping.store(false);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return FPort;
}

void TTestServer::Stop() {
  FStopping.store(true);
  // Once this thread is gone no connection can be added, so the list below is complete.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  {
    // A handler clears Fd and closes its socket under this lock, so shutdown cannot hit a
    // descriptor number that was closed and given to something else.
    std::lock_guard<std::mutex> lock(FConnLock);
    // Wake every handler at once; each also sees FStopping within its wake slice.
    for (auto& c : FConnections) {
      const int fd = c.Fd.load();
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  // splice moves the list nodes, not the connections, so the references the handlers hold stay
  // valid. The joins run without the lock because a handler takes it before it ends; holding it
  // here would deadlock.
  std::list<TConnection> all;
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    all.splice(all.end(), FConnections);
  }
  for (auto& c : all)
    if (c.Thread.joinable()) c.Thread.join();
  if (FListenFd >= 0) {
    close(FListenFd);
    FListenFd = -1;
  }
  if (FCtx) {
    SSL_CTX_free(FCtx);
    FCtx = nullptr;
  }
}

void TTestServer::ReapFinished() {
  std::lock_guard<std::mutex> lock(FConnLock);
  for (auto it = FConnections.begin(); it != FConnections.end();) {
    if (it->Done.load()) {
      // Joining under the lock cannot deadlock here: Done is set after the handler's last use of
      // the lock.
      it->Thread.join();
      it = FConnections.erase(it);
    } else {
      ++it;
    }
  }
}

void TTestServer::AcceptLoop() {
  while (!FStopping.load()) {
    pollfd pfd{FListenFd, POLLIN, 0};
    // Polling with a time-out lets the loop see FStopping within about 100 ms when no client
    // comes. Finished connections are reaped only on such idle turns.
    if (poll(&pfd, 1, kAcceptPollMs) <= 0) {
      ReapFinished();
      continue;
    }
    const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Replies go out as a length and a body: without this the body would wait for the
    // client's delayed acknowledgement of the length.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string peer;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
      peer = text;
    }
    std::lock_guard<std::mutex> lock(FConnLock);
    if (FConfig.MaxConnectionsPerClient > 0) {
      int open = 0;
      // Connections that are done may still await reaping, so they do not count. With a limit of 2
      // and two open from this address, open is 2 and the third is closed.
      for (const TConnection& c : FConnections) open += !c.Done.load() && c.Peer == peer ? 1 : 0;
      if (open >= FConfig.MaxConnectionsPerClient) {
        FTranscript.Add(++FNextId, TTranscriptKind::Error, "connection limit");
        close(fd);
        continue;
      }
    }
    // List elements keep their address while others are added or erased, so the thread may hold a
    // reference to its own. Fd must be set before the thread starts, as the thread reads it.
    TConnection& conn = FConnections.emplace_back();
    conn.Fd.store(fd);
    conn.Peer = peer;
    const int id = ++FNextId;
    conn.Thread = std::thread([this, id, &conn] { HandleConnection(id, conn); });
  }
}

// Reads exactly the greeting, as the next bytes belong to the TLS handshake: 8 bytes tell the two
// forms apart, and "nvAgentR" calls for 33 more, the dash and the 32-character id, 41 in all.
bool TTestServer::ReadClearGreeting(int Id, TBlockSocket& Sock, TGreeting& Greeting) {
  // Both greetings start with the same 8 bytes but for the last letter.
  std::string greeting = Sock.RecvBufferStr(kNewSessionGreeting.size(), FConfig.IoTimeout);
  if (Sock.LastError() == SockErr::None && greeting.compare(0, kResumeSessionGreeting.size() - 1,
                                                            kResumeSessionGreeting.substr(0, kResumeSessionGreeting.size() - 1)) == 0) {
    const std::string rest = Sock.RecvBufferStr(1 + kSessionIDLength, FConfig.IoTimeout);
    greeting += rest;
  }
  if (Sock.LastError() != SockErr::None) {
    FTranscript.Add(Id, TTranscriptKind::Error, "clear greeting: " + Sock.LastErrorDesc());
    return false;
  }
  FTranscript.Add(Id, TTranscriptKind::ClearGreeting, greeting);
  if (greeting == kNewSessionGreeting) return true;
  if (greeting.size() == kResumeSessionGreeting.size() + kSessionIDLength &&
      greeting.compare(0, kResumeSessionGreeting.size(), kResumeSessionGreeting) == 0) {
    Greeting.Resumed = true;
    Greeting.SessionID = greeting.substr(kResumeSessionGreeting.size());
    return true;
  }
  FTranscript.Add(Id, TTranscriptKind::Error, "unknown clear greeting");
  return false;
}

void TTestServer::HandleConnection(int Id, TConnection& Conn) {
  TBlockSocket sock;
  sock.SetStopFlag(&FStopping);
  sock.HandshakeTimeout = FConfig.IoTimeout;
  sock.Attach(Conn.Fd.load());
  FTranscript.Add(Id, TTranscriptKind::Accepted, sock.GetRemoteSinIP() + ":" + std::to_string(sock.GetRemoteSinPort()));

  TGreeting greeting;
  if (ReadClearGreeting(Id, sock, greeting)) {
    if (!sock.SslAccept(FCtx)) {
      FTranscript.Add(Id, TTranscriptKind::TlsFailed, sock.LastErrorDesc());
    } else {
      FTranscript.Add(Id, TTranscriptKind::TlsEstablished, sock.SslPeerSubject());
      const std::string line = sock.RecvString(FConfig.IoTimeout);
      if (sock.LastError() != SockErr::None) {
        FTranscript.Add(Id, TTranscriptKind::Error, "greeting line: " + sock.LastErrorDesc());
      } else {
        FTranscript.Add(Id, TTranscriptKind::GreetingLine, line);
        // The line must repeat, inside TLS, the id given in clear; for a new session the id is
        // empty and the bare line is expected.
        if (line != std::string(kGreetingLine) + greeting.SessionID) {
          FTranscript.Add(Id, TTranscriptKind::Error, "unexpected greeting line");
        } else {
          TServerSession session{Id, sock, greeting, FTranscript, FStopping, FConfig.IoTimeout};
          // Whatever a connection meets ends that connection only.
          try {
            // An exception leaving the thread's function would terminate the process.
            FCore->Serve(session);
          } catch (const std::exception& e) {
            FTranscript.Add(Id, TTranscriptKind::Error, std::string("session ended: ") + e.what());
          }
        }
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    Conn.Fd.store(-1);
    sock.CloseSocket();
  }
  FTranscript.Add(Id, TTranscriptKind::Closed);
  // Must come last: from here the accept loop may join the thread and erase Conn.
  Conn.Done.store(true);
}

// Port keeps its default 0, so servers of tests running side by side do not clash.
TServerConfig LoopbackServerConfig(const TTestPki& Pki) {
  TServerConfig config;
  config.CACertPem = Pki.CA.CertPem;
  config.CertPem = Pki.Server.CertPem;
  config.KeyPem = Pki.Server.KeyPem;
  config.IoTimeout = 3000;
  return config;
}
