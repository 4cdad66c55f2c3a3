// The reference server's first slice: greeting, TLS with client certificates, greeting line,
// the recording core and the transcript.
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "BlockSocket.h"
#include "TestPki.h"
#include "TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

constexpr int kWaitMs = 60000;  // only reached on a real hang

// Config is filled in SetUp, but the server is only built in StartServer. A test that needs
// another setting changes Config between the two, and a change made after StartServer reaches only
// servers built later.
class TestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.CACertPem = Pki.CA.CertPem;
    Config.CertPem = Pki.Server.CertPem;
    Config.KeyPem = Pki.Server.KeyPem;
    Config.IoTimeout = 2000;
  }
  void StartServer() {
    Server = std::make_unique<TTestServer>(Config);
    // Config sets no port here, so clients must use the one that Start returns. Port keeps it as
    // text because Connect takes it in that form.
    Port = std::to_string(Server->Start());
  }
  // A client socket set up with the test CA and, unless told otherwise, the client certificate.
  void Dial(TBlockSocket& Sock, bool WithCertificate = true) {
    // Dial stops at the plain connection. The clear greeting and the TLS handshake are left to the
    // test, so that each can be sent, altered or left out. The certificates are in place before
    // any handshake starts.
    Sock.SslSettings().CACertPem = Pki.CA.CertPem;
    if (WithCertificate) {
      Sock.SslSettings().CertDer = Pki.Client.CertDer;
      Sock.SslSettings().PrivateKeyDer = Pki.Client.KeyDer;
    }
    ASSERT_TRUE(Sock.Connect("127.0.0.1", Port)) << Sock.LastErrorDesc();
  }
  TTranscript& Transcript() { return Server->Transcript(); }

  const TTestPki& Pki = SharedTestPki();
  TServerConfig Config;
  std::unique_ptr<TTestServer> Server;
  std::string Port;
};

TEST_F(TestServerTest, RecordsTheGreetingsAndEveryBlockOfTheSession) {
  StartServer();
  TBlockSocket sock;
  Dial(sock);
  // The first eight bytes travel in the clear. The handshake comes after them, and the greeting
  // line is the first thing sent inside TLS.
  ASSERT_TRUE(sock.SendString("nvAgentC"));
  ASSERT_TRUE(sock.SslDoConnect()) << sock.LastErrorDesc();
  ASSERT_TRUE(sock.SendString("ozmiBackupHelo\r\n"));
  ASSERT_TRUE(sock.SendBlock("first"));
  // The length 3 is given because the literal would otherwise end at its first NUL. A block
  // holding NUL, CR and LF shows that none of them ends or alters a block.
  ASSERT_TRUE(sock.SendBlock(std::string("\0\r\n", 3)));
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Block, 2, kWaitMs));
  // Both blocks are known to be recorded before the client closes. The wait for Closed then makes
  // the list of entries complete before it is compared as a whole.
  sock.CloseSocket();
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 1, kWaitMs));

  std::vector<std::string> kinds;
  for (const auto& e : Transcript().Entries()) {
    EXPECT_EQ(e.Connection, 1);
    kinds.emplace_back(TranscriptKindName(e.Kind));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"Accepted", "ClearGreeting", "TlsEstablished", "GreetingLine", "Block",
                                              "Block", "Closed"}));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Block), (std::vector<std::string>{"first", std::string("\0\r\n", 3)}));
  // rfind with position 0 tests for a prefix. The client's port follows the colon and differs from
  // run to run.
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Accepted)[0].rfind("127.0.0.1:", 0), 0u);
}

TEST_F(TestServerTest, RefusesWhatIsNotAGreeting) {
  StartServer();
  struct Case {
    std::string Clear;
    std::string Error;
  };
  // The first case has exactly eight characters. The second differs from an accepted "nvAgentR-"
  // greeting in its ninth character alone. The third stops after four.
  const Case cases[] = {
      {"GET / HT", "unknown clear greeting"},
      {"nvAgentR+" + std::string(32, 'b'), "unknown clear greeting"},
      {"nvAg", "clear greeting: Connection reset by peer"},
  };
  int connection = 0;
  for (const Case& c : cases) {
    TBlockSocket sock;
    Dial(sock);
    ASSERT_TRUE(sock.SendString(c.Clear));
    // Only "nvAg" (4 < 8) is ended from this side, since the server is still waiting for the rest
    // of it. In the other cases the client stays open, so the Closed entry shows that the server
    // hung up.
    if (c.Clear.size() < 8) sock.CloseSocket();
    ++connection;
    // The transcript covers the server's whole life, so counts add up over the cases: the third
    // one waits for three Closed entries and expects three errors, its own being the last.
    ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, static_cast<size_t>(connection), kWaitMs)) << c.Clear;
    const auto errors = Transcript().DataOf(TTranscriptKind::Error);
    ASSERT_EQ(errors.size(), static_cast<size_t>(connection));
    EXPECT_EQ(errors.back(), c.Error) << c.Clear;
  }
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::TlsEstablished).empty());
}

TEST_F(TestServerTest, AClientWithoutACertificateOfTheCaIsRefused) {
  StartServer();
  TBlockSocket sock;
  Dial(sock, false);
  ASSERT_TRUE(sock.SendString("nvAgentC"));
  sock.SslDoConnect();  // under TLS 1.3 the client may finish before the server refuses
  // The result is ignored here as well: whether this send succeeds depends on how soon the refusal
  // arrives. The transcript decides the test.
  sock.SendString("ozmiBackupHelo\r\n");
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 1, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::TlsFailed).size(), 1u);
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::GreetingLine).empty());

  // The second client does present a certificate, but one issued by a CA that the server was not
  // given. It still holds the right CA for checking the server, so what differs is its own
  // identity.
  const TTestCertificate strangerCA = MakeTestCA("stranger CA");
  const TTestCertificate stranger = IssueTestCertificate(strangerCA, "stranger", false);
  TBlockSocket other;
  other.SslSettings().CACertPem = Pki.CA.CertPem;
  other.SslSettings().CertDer = stranger.CertDer;
  other.SslSettings().PrivateKeyDer = stranger.KeyDer;
  ASSERT_TRUE(other.Connect("127.0.0.1", Port));
  ASSERT_TRUE(other.SendString("nvAgentC"));
  other.SslDoConnect();
  other.SendString("ozmiBackupHelo\r\n");
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 2, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::TlsFailed).size(), 2u);
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::GreetingLine).empty());
}

TEST_F(TestServerTest, TheGreetingLineMustMatchTheClearGreeting) {
  StartServer();
  TBlockSocket sock;
  Dial(sock);
  // This clear greeting carries a 32-character id, which the greeting line inside TLS has to
  // repeat. The handshake itself succeeds, so the refusal comes from comparing the two.
  ASSERT_TRUE(sock.SendString("nvAgentR-" + std::string(32, 'c')));
  ASSERT_TRUE(sock.SslDoConnect()) << sock.LastErrorDesc();
  ASSERT_TRUE(sock.SendString("ozmiBackupHelo\r\n"));  // the id is missing
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 1, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Error), std::vector<std::string>{"unexpected greeting line"});
}

TEST_F(TestServerTest, TheTranscriptFileHasOneEscapedLinePerEntry) {
  TempDir dir;
  // The path has to be set before StartServer, which hands Config to the server.
  Config.TranscriptFile = (dir / "transcript.txt").string();
  StartServer();
  TBlockSocket sock;
  Dial(sock);
  ASSERT_TRUE(sock.SendString("nvAgentR-" + std::string(32, 'd')));
  ASSERT_TRUE(sock.SslDoConnect()) << sock.LastErrorDesc();
  ASSERT_TRUE(sock.SendString("ozmiBackupHelo" + std::string(32, 'd') + "\r\n"));
  // Five bytes: a letter, a quote, a backslash, 0x01 and 0xff. The last two have no printable
  // form.
  ASSERT_TRUE(sock.SendBlock(std::string("a\"\\\x01\xff", 5)));
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Block, 1, kWaitMs));
  // The client is still connected, so it is Stop that ends the session and brings about the Closed
  // line looked for below.
  Server->Stop();

  const std::string text = ReadFile(dir / "transcript.txt");
  EXPECT_NE(text.find("1 ClearGreeting \"nvAgentR-" + std::string(32, 'd') + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 GreetingLine \"ozmiBackupHelo" + std::string(32, 'd') + "\"\n"), std::string::npos) << text;
  // In the file the block reads "a\"\\\x01\xff": the quote and the backslash each gain a
  // backslash, and the other two bytes become \x with two lower-case hex digits.
  EXPECT_NE(text.find("1 Block \"a\\\"\\\\\\x01\\xff\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 Closed \"\"\n"), std::string::npos) << text;
}

TEST_F(TestServerTest, StoppingEndsIdleConnectionsPromptly) {
  // Far longer than the bound below: only a stop that interrupts the waits meets it.
  Config.IoTimeout = 600000;
  StartServer();
  TBlockSocket idle, established;
  Dial(idle);  // says nothing at all
  Dial(established);
  ASSERT_TRUE(established.SendString("nvAgentC"));
  ASSERT_TRUE(established.SslDoConnect());
  ASSERT_TRUE(established.SendString("ozmiBackupHelo\r\n"));
  // This wait makes sure that the second connection is past its handshake, so Stop meets one
  // connection waiting for a clear greeting and one waiting for a block.
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::GreetingLine, 1, kWaitMs));
  const auto start = std::chrono::steady_clock::now();
  Server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // There is no wait before this count: both connections must have been recorded as closed by the
  // time Stop returns.
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Closed).size(), 2u);
}

TEST_F(TestServerTest, ListensOnTheGivenPortOfLoopbackOnly) {
  StartServer();
  // The first server still holds this port, so the second must fail in Start, with an exception
  // that names the address and port.
  Config.Port = static_cast<uint16_t>(std::stoi(Port));
  TTestServer second(Config);
  try {
    second.Start();
    FAIL() << "two servers on one port";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + Port), std::string::npos) << e.what();
  }
}

}  // namespace
