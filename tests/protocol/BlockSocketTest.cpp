#include "BlockSocket.h"
#include "LoopbackPair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ConnectProxy.h"
#include "TestServer.h"
#include "TestPki.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

// A plain TCP peer on 127.0.0.1: accepts one connection and lets the test write raw bytes.
class TRawPeer {
 public:
  TRawPeer() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(FListen, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = std::to_string(ntohs(addr.sin_port));
  }
  ~TRawPeer() {
    if (FConn >= 0) close(FConn);
    close(FListen);
  }
  const std::string& Port() const { return FPort; }
  // Accepts the pending connection (waits at most 5 s).
  bool Accept() {
    pollfd pfd{FListen, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    FConn = accept(FListen, nullptr, nullptr);
    return FConn >= 0;
  }
  void Send(std::string_view Bytes) { ASSERT_EQ(send(FConn, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size())); }
  // Everything that arrives until Count bytes are there (at most 60 s, reached only on a hang).
  std::string Receive(size_t Count) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() < Count && std::chrono::steady_clock::now() < end) {
      pollfd pfd{FConn, POLLIN, 0};
      if (poll(&pfd, 1, 100) != 1) continue;
      char buf[4096];
      const ssize_t n = recv(FConn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void CloseConnection() {
    close(FConn);
    FConn = -1;
  }

 private:
  int FListen = -1;
  int FConn = -1;
  std::string FPort;
};

class BlockSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sock.Connect("127.0.0.1", Peer.Port())) << Sock.LastErrorDesc();
    ASSERT_TRUE(Peer.Accept());
  }
  TRawPeer Peer;
  TBlockSocket Sock;
};

int64_t ElapsedMs(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
}

TEST_F(BlockSocketTest, LinesEndAtLfWithOrWithoutCr) {
  Peer.Send("first\r\nsecond\nthird\r\r\n\r\n");
  EXPECT_EQ(Sock.RecvString(1000), "first");
  EXPECT_EQ(Sock.RecvString(1000), "second");
  EXPECT_EQ(Sock.RecvString(1000), "third\r");  // only the CR right before LF goes
  EXPECT_EQ(Sock.RecvString(1000), "");
  EXPECT_EQ(Sock.LastError(), SockErr::None);
}

TEST_F(BlockSocketTest, BlocksCarryALittleEndianLength) {
  ASSERT_TRUE(Sock.SendBlock("hello"));
  ASSERT_TRUE(Sock.SendBlock(""));
  EXPECT_EQ(ToHex(Peer.Receive(13)), "05000000" + ToHex("hello") + "00000000");

  std::string big(70000, 'x');
  big[0] = 'a';
  big.back() = 'z';
  Peer.Send(Hex("70110100") + big + Hex("03000000") + "abc");
  EXPECT_EQ(Sock.RecvBlock(5000), big);
  EXPECT_EQ(Sock.RecvBlock(5000), "abc");
}

TEST_F(BlockSocketTest, ExactReadsTakeWhatALineReadLeft) {
  Peer.Send("OK1\r\nrest");
  EXPECT_EQ(Sock.RecvString(1000), "OK1");
  EXPECT_EQ(Sock.RecvBufferStr(4, 1000), "rest");
}

// A block taken in parts: each read gives what is there (never more than asked), waits only
// while nothing is, and fails as the other reads do.
TEST_F(BlockSocketTest, PartialReadsGiveWhatHasArrived) {
  char buf[64];
  Peer.Send("abcdef");
  size_t got = 0;
  while (got < 6) {
    const size_t n = Sock.RecvSome(buf + got, got == 0 ? 2 : sizeof(buf) - got, 1000);
    ASSERT_GT(n, 0u) << Sock.LastErrorDesc();
    if (got == 0) {
      EXPECT_EQ(n, 2u);
    }
    got += n;
  }
  EXPECT_EQ(std::string(buf, got), "abcdef");

  EXPECT_EQ(Sock.RecvSome(buf, sizeof(buf), 200), 0u);
  EXPECT_EQ(Sock.LastError(), SockErr::WSAETIMEDOUT);
  Peer.Send("x");
  EXPECT_EQ(Sock.RecvSome(buf, sizeof(buf), 1000), 1u);
  EXPECT_EQ(Sock.LastError(), SockErr::None);
  EXPECT_EQ(Sock.RecvSome(buf, 0, 1000), 0u);
  Peer.CloseConnection();
  EXPECT_EQ(Sock.RecvSome(buf, sizeof(buf), 1000), 0u);
  EXPECT_EQ(Sock.LastError(), SockErr::WSAECONNRESET);
}

TEST_F(BlockSocketTest, OversizedBlocksAndLinesFailBeforeAnythingIsRead) {
  Sock.MaxBlockSize = 1000;
  Peer.Send(Hex("e9030000"));  // 1001
  EXPECT_EQ(Sock.RecvBlock(1000), "");
  EXPECT_EQ(Sock.LastError(), SockErr::WSAEMSGSIZE);

  TBlockSocket other;
  other.MaxLineLength = 10;
  TRawPeer peer;
  ASSERT_TRUE(other.Connect("127.0.0.1", peer.Port()));
  ASSERT_TRUE(peer.Accept());
  peer.Send("a line longer than ten bytes\n");
  EXPECT_EQ(other.RecvString(1000), "");
  EXPECT_EQ(other.LastError(), SockErr::WSAEMSGSIZE);
}

TEST_F(BlockSocketTest, ReadsTimeOutAndTheNextOperationResetsTheError) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sock.RecvString(300), "");
  EXPECT_EQ(Sock.LastError(), SockErr::WSAETIMEDOUT);
  EXPECT_EQ(Sock.LastErrorDesc(), "Connection timed out");
  EXPECT_GE(ElapsedMs(start), 299) << "not before the time-out (kept in whole milliseconds)";

  Peer.Send("late\n");
  EXPECT_EQ(Sock.RecvString(1000), "late");
  EXPECT_EQ(Sock.LastError(), SockErr::None);
}

TEST_F(BlockSocketTest, TheTimeOutCountsSilenceNotTheWholeTransfer) {
  // A byte every 50 ms for 1.5 s against a time-out of 1 s: twenty times the silence between
  // two bytes, so that a slow machine does not stretch one gap into a whole time-out.
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
  std::thread dripper([&] {
    Peer.Send(Hex("1e000000"));
    for (char c : text) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Peer.Send(std::string(1, c));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Sock.RecvBlock(1000), text);
  dripper.join();
  EXPECT_GE(ElapsedMs(start), 1500);

  Peer.Send(Hex("06000000") + "abc");  // then silence
  EXPECT_EQ(Sock.RecvBlock(400), "");
  EXPECT_EQ(Sock.LastError(), SockErr::WSAETIMEDOUT);
}

TEST_F(BlockSocketTest, TheStopFlagEndsALongWait) {
  std::atomic<bool> stop{false};
  Sock.SetStopFlag(&stop);
  // Most likely set while the wait is on; set before it, it ends the wait as well. Only the
  // stop gives WSAEINTR: the time-out would give WSAETIMEDOUT, and only after three minutes.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
  });
  EXPECT_EQ(Sock.RecvBlock(180000), "");
  stopper.join();
  EXPECT_EQ(Sock.LastError(), SockErr::WSAEINTR);
}

TEST_F(BlockSocketTest, APeerThatClosesIsAResetNotEmptyData) {
  Peer.Send(Hex("0a000000") + "abc");  // promises 10 bytes, sends 3
  Peer.CloseConnection();
  EXPECT_EQ(Sock.RecvBlock(2000), "");
  EXPECT_EQ(Sock.LastError(), SockErr::WSAECONNRESET);
}

TEST_F(BlockSocketTest, SendingToAClosedPeerFailsWithoutSigpipe) {
  Peer.CloseConnection();
  const std::string chunk(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !Sock.SendString(chunk);  // SIGPIPE would end the test program
  EXPECT_TRUE(failed);
  EXPECT_EQ(Sock.LastError(), SockErr::WSAECONNRESET);
}

// ---- Blocks on the wire ------------------------------------------------------------------

// A block of Size bytes that differ from one place to the next.
std::string Pattern(size_t Size, char Seed) {
  std::string out(Size, '\0');
  for (size_t i = 0; i < Size; ++i) out[i] = static_cast<char>(Seed + i * 7 + i / 251);
  return out;
}

std::string LengthWord(uint32_t N) {
  return {static_cast<char>(N), static_cast<char>(N >> 8), static_cast<char>(N >> 16), static_cast<char>(N >> 24)};
}

// A loopback connection between two block sockets, in clear or inside TLS (the server end
// presents the test PKI's server certificate), for what one end's sends give the other.
class TBlockSocketPair {
 public:
  explicit TBlockSocketPair(bool Tls) {
    testsupport::ConnectLoopbackPair(Client, Server);
    if (Tls) StartTls();
  }
  // The client end's Send run beside the server end's read of Count bytes (large blocks
  // need the reader while they are written); what the server end got.
  std::string Exchange(size_t Count, const std::function<void()>& Send) {
    std::thread sender(Send);
    std::string got = Server.RecvBufferStr(Count, 10000);
    sender.join();
    return got;
  }

  TBlockSocket Client;
  TBlockSocket Server;

 private:
  void StartTls() {
    const TTestPki& pki = SharedTestPki();
    FCtx.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_TRUE(FCtx);
    const auto memory = [](const std::string& Pem) {
      return std::unique_ptr<BIO, void (*)(BIO*)>(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())), BIO_free_all);
    };
    const auto certBio = memory(pki.Server.CertPem);
    const auto keyBio = memory(pki.Server.KeyPem);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr),
                                                       EVP_PKEY_free);
    ASSERT_TRUE(cert && key);
    ASSERT_EQ(SSL_CTX_use_certificate(FCtx.get(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(FCtx.get(), key.get()), 1);
    Client.SslSettings().CACertPem = pki.CA.CertPem;
    bool accepted = false;
    std::thread server([&] { accepted = Server.SslAccept(FCtx.get()); });
    const bool connected = Client.SslDoConnect();
    server.join();
    ASSERT_TRUE(connected) << Client.LastErrorDesc();
    ASSERT_TRUE(accepted) << Server.LastErrorDesc();
  }

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> FCtx{nullptr, SSL_CTX_free};
};

// A block's header goes out with its first part: the same bytes as a header and a part sent
// one after the other, in one write when the part is small, and for any size.
TEST(BlockSocketSendTest, ABlockGivesTheSameBytesAndASmallOneGoesInOneWrite) {
  constexpr size_t kJoinLimit = 64 * 1024;
  struct TCase {
    const char* Name;
    size_t Size;
    uint64_t Writes;
  };
  const TCase cases[] = {
      {"empty", 0, 1},           {"one byte", 1, 1},
      {"small", 300, 1},         {"at the join limit", kJoinLimit, 1},
      {"one over the limit", kJoinLimit + 1, 2}, {"large", 700000, 2},
  };
  for (const bool tls : {false, true}) {
    TBlockSocketPair pair(tls);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (tls ? " (TLS)" : " (clear)"));
      const std::string body = Pattern(c.Size, static_cast<char>(c.Size));
      const uint64_t before = pair.Client.WritesBegun();
      bool sent = false;
      const std::string got = pair.Exchange(4 + c.Size, [&] { sent = pair.Client.SendBlock(body); });
      EXPECT_TRUE(sent) << pair.Client.LastErrorDesc();
      EXPECT_TRUE(got == LengthWord(static_cast<uint32_t>(c.Size)) + body) << got.size();
      EXPECT_EQ(pair.Client.WritesBegun() - before, c.Writes);
    }

    // A header and several parts, an empty one among them: the header joins the first part
    // only, and every byte arrives in order.
    const std::vector<std::string> parts = {Pattern(10, 'a'), "", Pattern(kJoinLimit + 5, 'b'), Pattern(3, 'c')};
    std::string whole;
    for (const std::string& part : parts) whole += part;
    for (const bool emptyFirst : {false, true}) {
      SCOPED_TRACE(std::string(emptyFirst ? "empty first part" : "parts") + (tls ? " (TLS)" : " (clear)"));
      const uint64_t before = pair.Client.WritesBegun();
      const std::string got = pair.Exchange(4 + whole.size(), [&] {
        EXPECT_TRUE(pair.Client.SendBlockHeader(whole.size()));
        if (emptyFirst) {
          EXPECT_TRUE(pair.Client.SendBlockPart(""));
        }
        for (const std::string& part : parts) EXPECT_TRUE(pair.Client.SendBlockPart(part));
      });
      EXPECT_TRUE(got == LengthWord(static_cast<uint32_t>(whole.size())) + whole) << got.size();
      // Header and first part (the header alone when that part is empty), then each part
      // that is not empty.
      EXPECT_EQ(pair.Client.WritesBegun() - before, emptyFirst ? 4u : 3u);
    }
    // The block after them starts on its own header.
    const std::string got = pair.Exchange(7, [&] { EXPECT_TRUE(pair.Client.SendBlock("end")); });
    EXPECT_EQ(ToHex(got), "03000000" + ToHex("end"));
  }
}

// A header still waiting when the connection is closed never reaches the next connection, and
// a header with no connection fails at once, as any send does.
TEST(BlockSocketSendTest, AWaitingHeaderDiesWithItsConnection) {
  TRawPeer peer;
  TBlockSocket sock;
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.Port()));
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(sock.SendBlockHeader(5));
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.Port()));  // the peer is still listening
  peer.CloseConnection();
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(sock.SendString("line\n"));
  EXPECT_EQ(peer.Receive(5), "line\n");

  sock.CloseSocket();
  EXPECT_FALSE(sock.SendBlockHeader(1));
  EXPECT_EQ(sock.LastError(), SockErr::WSAENOTCONN);
  EXPECT_FALSE(sock.SendBlockHeader(uint64_t{UINT32_MAX} + 1));
  EXPECT_EQ(sock.LastError(), SockErr::WSAEMSGSIZE);
}

// A peer that went away: the header is accepted, and the failure shows at the part.
TEST_F(BlockSocketTest, SendingABlockToAClosedPeerFailsAtThePart) {
  Peer.CloseConnection();
  const std::string chunk(1000, 'x');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    ASSERT_TRUE(Sock.SendBlockHeader(chunk.size())) << i;
    failed = !Sock.SendBlockPart(chunk);
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(Sock.LastError(), SockErr::WSAECONNRESET);
}

TEST(BlockSocketConnectTest, RefusedPortsBadPortsAndUnknownHosts) {
  int port;
  {
    TRawPeer closed;  // a port that was just free and is closed again
    port = std::stoi(closed.Port());
  }
  TBlockSocket sock;
  EXPECT_FALSE(sock.Connect("127.0.0.1", std::to_string(port)));
  EXPECT_EQ(sock.LastError(), SockErr::WSAECONNREFUSED);
  EXPECT_FALSE(sock.Connected());

  for (const char* bad : {"0", "65536", "", "44x", "-1"}) {
    EXPECT_FALSE(sock.Connect("127.0.0.1", bad)) << bad;
    EXPECT_EQ(sock.LastError(), SockErr::WSAEINVAL) << bad;
  }
  EXPECT_FALSE(sock.Connect("", "443"));
  EXPECT_EQ(sock.LastError(), SockErr::WSAHOST_NOT_FOUND);

  // Without a connection there is nothing to send on, and no handshake.
  EXPECT_FALSE(sock.SendString("x"));
  EXPECT_EQ(sock.LastError(), SockErr::WSAENOTCONN);
  EXPECT_FALSE(sock.SslDoConnect());
  EXPECT_EQ(sock.LastError(), SockErr::WSASYSNOTREADY);
}

TEST(BlockSocketConnectTest, TheRemoteAddressIsTheNumericPeer) {
  TRawPeer peer;
  TBlockSocket sock;
  ASSERT_TRUE(sock.Connect("localhost", peer.Port()));
  const std::string ip = sock.GetRemoteSinIP();
  EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  EXPECT_EQ(std::to_string(sock.GetRemoteSinPort()), peer.Port());
  sock.CloseSocket();
  EXPECT_EQ(sock.GetRemoteSinIP(), "");
  EXPECT_EQ(sock.GetRemoteSinPort(), 0);
}

TEST(BlockSocketTextTest, HeaderTokensAndPorts) {
  EXPECT_TRUE(IsSafeHeaderToken("proxy.example"));
  EXPECT_TRUE(IsSafeHeaderToken("user@domain"));
  for (const char* bad : {"", "a b", "a\r\nX-Injected: 1", "a\n", "a\tb", "a\x7f"}) EXPECT_FALSE(IsSafeHeaderToken(bad)) << bad;
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("08080"), 8080);
  for (const char* bad : {"0", "65536", "", "123456", "12a", " 80", "+80"}) EXPECT_EQ(ParsePort(bad), 0) << bad;
}

TEST(BlockSocketTunnelTest, OnlyA2xxAnswerOpensTheTunnel) {
  struct Case {
    const char* Status;
    bool Opens;
  };
  const Case cases[] = {
      {"200 Connection established", true}, {"204 No Content", true}, {"299 Whatever", true},
      {"302 Found", false}, {"407 Proxy Authentication Required", false}, {"2", false}, {"500 Error", false},
  };
  for (const Case& c : cases) {
    TRawPeer target;
    TConnectProxy proxy(c.Status);
    TBlockSocket sock;
    sock.Tunnel().Host = "127.0.0.1";
    sock.Tunnel().Port = std::to_string(proxy.Start());
    EXPECT_EQ(sock.Connect("127.0.0.1", target.Port()), c.Opens) << c.Status;
    if (c.Opens) {
      ASSERT_TRUE(target.Accept());
      ASSERT_TRUE(sock.SendString("through"));
      EXPECT_EQ(target.Receive(7), "through");
    } else {
      EXPECT_EQ(sock.LastError(), SockErr::TunnelRefused) << c.Status;
      EXPECT_EQ(sock.LastErrorDesc(), std::string("Proxy refused the tunnel: HTTP/1.0 ") + c.Status);
      EXPECT_FALSE(sock.Connected());
    }
  }
}

TEST(BlockSocketTunnelTest, ATargetThatWouldAlterTheRequestIsNotSent) {
  TConnectProxy proxy;
  TBlockSocket sock;
  sock.Tunnel().Host = "127.0.0.1";
  sock.Tunnel().Port = std::to_string(proxy.Start());
  EXPECT_FALSE(sock.Connect("127.0.0.1\r\nX-Injected: 1\r\n", "443"));
  EXPECT_EQ(sock.LastError(), SockErr::WSAEINVAL);
  sock.Tunnel().User = "a\nb";
  EXPECT_FALSE(sock.Connect("127.0.0.1", "443"));
  EXPECT_EQ(sock.LastError(), SockErr::WSAEINVAL);
  proxy.Stop();
  EXPECT_TRUE(proxy.Requests().empty());  // the proxy was not even dialled
}

// A TLS peer that drops the connection: the sends that follow fail, without SIGPIPE.
TEST(BlockSocketTlsTest, SendingInsideTlsToAClosedPeerFailsWithoutSigpipe) {
  const TTestPki& pki = SharedTestPki();
  TServerConfig config;
  config.CACertPem = pki.CA.CertPem;
  config.CertPem = pki.Server.CertPem;
  config.KeyPem = pki.Server.KeyPem;
  config.IoTimeout = 500;  // the recording core gives up soon after the greeting
  TTestServer server(config);
  const uint16_t port = server.Start();

  TBlockSocket sock;
  sock.SslSettings().CACertPem = pki.CA.CertPem;
  sock.SslSettings().CertDer = pki.Client.CertDer;
  sock.SslSettings().PrivateKeyDer = pki.Client.KeyDer;
  ASSERT_TRUE(sock.Connect("127.0.0.1", std::to_string(port)));
  ASSERT_TRUE(sock.SendString("nvAgentC"));
  ASSERT_TRUE(sock.SslDoConnect()) << sock.LastErrorDesc();
  ASSERT_TRUE(sock.SendString("ozmiBackupHelo\r\n"));
  ASSERT_TRUE(server.Transcript().WaitForCount(TTranscriptKind::Closed, 1, 5000));

  const std::string chunk(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !sock.SendString(chunk);
  EXPECT_TRUE(failed);
  EXPECT_NE(sock.LastError(), SockErr::None);
}

}  // namespace
