// ConnectSession against the reference server on loopback: what crosses the wire, and how
// certificate, container and proxy failures read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "AbstractClient.h"
#include "CertificateContainerWriter.h"
#include "ConnectProxy.h"
#include "ServerLogger.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {

constexpr int kWaitMs = 60000;  // only reached on a real hang
const std::string kResumedID = "0123456789abcdef0123456789abcdef";

TServerConfig ServerConfig(const TTestCertificate& ServerCert) {
  TServerConfig config;
  config.CACertPem = SharedTestPki().CA.CertPem;
  config.CertPem = ServerCert.CertPem;
  config.KeyPem = ServerCert.KeyPem;
  // The server's patience is not what these tests check: however long a loaded machine takes
  // to load the system's trust store, the client's own verdict must reach the handshake. A
  // stopping server does not wait for it.
  config.IoTimeout = kWaitMs;
  return config;
}

// The global logger's file while the object lives.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& Dir) : FLogger(std::make_shared<TnvServerLogger>(Dir.str())) {
    SetGlobalLogger(FLogger);
  }
  ~LogCapture() { SetGlobalLogger(nullptr); }
  std::string Text() const {
    const std::string name = FLogger->LogFileName("");
    return std::filesystem::exists(name) ? testsupport::ReadFile(name) : std::string();
  }

 private:
  std::shared_ptr<TnvServerLogger> FLogger;
};

// An environment variable set while the object lives.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* Name, const std::string& Value) : FName(Name) { setenv(Name, Value.c_str(), 1); }
  ~EnvironmentVariable() { unsetenv(FName); }

 private:
  const char* FName;
};

class SessionConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<TTestServer>(ServerConfig(Pki.Server));
    Port = std::to_string(Server->Start());
    Container = (Dir / "user.nvc").string();
    WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
    Client.SetUsername("user");
    Client.SetServerHostName("127.0.0.1:" + Port);
    Client.SetClientCertFile(Container);
    Client.SetClientCertPass("pw");
    Client.HandshakeTimeout = kWaitMs;  // the client's patience neither
  }

  std::string ConnectError(const std::string& SessionID = "") {
    try {
      Client.ConnectSession(SessionID);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(connected)";
  }

  TTranscript& Transcript() { return Server->Transcript(); }

  const TTestPki& Pki = SharedTestPki();
  TempDir Dir;
  std::unique_ptr<TTestServer> Server;
  std::string Port;
  std::string Container;
  TAbstractClient Client;
};

TEST_F(SessionConnectionTest, ANewSessionSendsTheEightByteGreetingThenTheGreetingLine) {
  ASSERT_EQ(ConnectError(), "(connected)");
  EXPECT_TRUE(Client.Connected());
  EXPECT_EQ(Client.ServerIpPort(), "127.0.0.1:" + Port);
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::GreetingLine, 1, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ClearGreeting), std::vector<std::string>{"nvAgentC"});
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::GreetingLine), std::vector<std::string>{"ozmiBackupHelo"});
  const auto subjects = Transcript().DataOf(TTranscriptKind::TlsEstablished);
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_NE(subjects[0].find("CN=ulvo test client"), std::string::npos) << subjects[0];
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::Error).empty());
}

TEST_F(SessionConnectionTest, AResumedSessionSendsItsIdInBothGreetings) {
  ASSERT_EQ(ConnectError(kResumedID), "(connected)");
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::GreetingLine, 1, kWaitMs));
  const auto greetings = Transcript().DataOf(TTranscriptKind::ClearGreeting);
  ASSERT_EQ(greetings.size(), 1u);
  EXPECT_EQ(greetings[0], "nvAgentR-" + kResumedID);
  EXPECT_EQ(greetings[0].size(), 41u);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::GreetingLine), std::vector<std::string>{"ozmiBackupHelo" + kResumedID});
}

TEST_F(SessionConnectionTest, ReconnectingClosesTheFormerConnectionAndDisconnectEndsIt) {
  ASSERT_EQ(ConnectError(), "(connected)");
  ASSERT_EQ(ConnectError(kResumedID), "(connected)");
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 1, kWaitMs));
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::GreetingLine, 2, kWaitMs));
  Client.Disconnect();
  EXPECT_FALSE(Client.Connected());
  EXPECT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 2, kWaitMs));
}

TEST_F(SessionConnectionTest, AWrongContainerPasswordStopsBeforeAnyConnection) {
  Client.SetClientCertPass("PW");
  EXPECT_EQ(ConnectError(), "Le mot de passe qui protège le certificat est incorrect.");
  EXPECT_FALSE(Client.Connected());
  Client.SetClientCertFile((Dir / "missing.nvc").string());
  EXPECT_NE(ConnectError().find("Impossible d'ouvrir le fichier"), std::string::npos);
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::Accepted).empty());
}

TEST_F(SessionConnectionTest, AServerOfAnotherCaIsRejected) {
  const TTestCertificate otherCA = MakeTestCA("another CA");
  WriteCertificateContainer(Container, "pw", otherCA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
  EXPECT_EQ(ConnectError(), "Certificat incorrect");
  EXPECT_FALSE(Client.Connected());
  EXPECT_TRUE(Transcript().WaitForCount(TTranscriptKind::TlsFailed, 1, kWaitMs));
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::GreetingLine).empty());
}

TEST_F(SessionConnectionTest, WithoutAContainerTheSystemTrustStoreJudgesTheServer) {
  Client.SetClientCertFile("");
  EXPECT_EQ(ConnectError(), "Certificat incorrect");  // the test CA is nobody's trusted root
  EXPECT_TRUE(Transcript().WaitForCount(TTranscriptKind::ClearGreeting, 1, kWaitMs));
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::GreetingLine).empty());
}

TEST_F(SessionConnectionTest, WithAContainerItsCaAloneVouchesForTheServerWhateverItsName) {
  LogCapture log(Dir);
  // Deployed servers are reached by names their certificates do not hold.
  const TTestCertificate elsewhere = IssueTestCertificate(Pki.CA, "elsewhere", true, {"backup.example.net"}, {"127.0.0.2"});
  TTestServer other(ServerConfig(elsewhere));
  const std::string otherPort = std::to_string(other.Start());
  Client.SetServerHostName("127.0.0.1:" + otherPort);
  EXPECT_EQ(ConnectError(), "(connected)");
  Client.SetServerHostName("localhost:" + otherPort);
  EXPECT_EQ(ConnectError(), "(connected)");

  // An expired certificate of that CA is refused, and the log says why.
  TTestServer expired(ServerConfig(IssueExpiredTestCertificate(Pki.CA, "expired", {"127.0.0.1"})));
  Client.SetServerHostName("127.0.0.1:" + std::to_string(expired.Start()));
  EXPECT_EQ(ConnectError(), "Certificat incorrect");
  EXPECT_NE(log.Text().find("Server certificate of 127.0.0.1 rejected: expired ("), std::string::npos) << log.Text();

  // The system's trust store does not count: a server of a well-known CA would be refused
  // too. The test CA stands for it through SSL_CERT_FILE, which OpenSSL's store reads.
  const std::string systemCA = (Dir / "system-ca.pem").string();
  testsupport::WriteFile(systemCA, Pki.CA.CertPem);
  const TTestCertificate otherCA = MakeTestCA("a private CA");
  WriteCertificateContainer(Container, "pw", otherCA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
  EnvironmentVariable trustStore("SSL_CERT_FILE", systemCA);
  Client.SetServerHostName("127.0.0.1:" + Port);
  EXPECT_EQ(ConnectError(), "Certificat incorrect");
  EXPECT_NE(log.Text().find("rejected: unknown CA ("), std::string::npos) << log.Text();
}

TEST_F(SessionConnectionTest, WithoutAContainerTheTrustStoreAndTheNameDialledJudgeTheServer) {
  LogCapture log(Dir);
  const std::string systemCA = (Dir / "system-ca.pem").string();
  testsupport::WriteFile(systemCA, Pki.CA.CertPem);
  EnvironmentVariable trustStore("SSL_CERT_FILE", systemCA);
  Client.SetClientCertFile("");

  const TTestCertificate elsewhere = IssueTestCertificate(Pki.CA, "elsewhere", true, {"backup.example.net"}, {"127.0.0.2"});
  TTestServer other(ServerConfig(elsewhere));
  Client.SetServerHostName("127.0.0.1:" + std::to_string(other.Start()));
  EXPECT_EQ(ConnectError(), "Certificat incorrect");
  EXPECT_NE(log.Text().find("Server certificate of 127.0.0.1 rejected: name mismatch ("), std::string::npos)
      << log.Text();

  // Dialled by a name the certificate holds, the certificate passes (the server then wants a
  // client certificate, which is another matter).
  const TTestCertificate named = IssueTestCertificate(Pki.CA, "named", true, {"localhost"}, {});
  TTestServer byName(ServerConfig(named));
  Client.SetServerHostName("localhost:" + std::to_string(byName.Start()));
  const size_t before = log.Text().size();
  EXPECT_NE(ConnectError(), "Certificat incorrect");
  EXPECT_EQ(log.Text().find("rejected", before), std::string::npos) << log.Text();
}

TEST_F(SessionConnectionTest, AContainerPasswordOutsideAsciiOpensAContainerMadeForItsCodePageBytes) {
  // The container and its encrypted key were made for the Windows-1252 bytes of the password.
  const std::string ansi = "mot-de-passe-\xe9";
  WriteCertificateContainer(Container, ansi, Pki.CA.CertPem, Pki.Client.CertDer, EncryptedKeyDer(Pki.Client, ansi));
  Client.SetClientCertPass("mot-de-passe-é");
  EXPECT_EQ(ConnectError(), "(connected)");
}

TEST_F(SessionConnectionTest, OtherSocketFailuresNameTheErrorAndItsCodeLast) {
  WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, Pki.Server.KeyDer);
  const std::string error = ConnectError();
  EXPECT_EQ(error.rfind("SSL Connection error: Private key unreadable: ", 0), 0u) << error;  // the key of another certificate
  const std::string tail = " (10022";
  ASSERT_GE(error.size(), tail.size());
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << "nothing after the code";
}

TEST_F(SessionConnectionTest, AServerOfTheTestServersRsaPkiServesAClientLimitedToTls12AndAes256Sha) {
  // The server offers only what such a client knows: RSA key exchange needs an RSA key.
  const auto serve = [&](const TTestPki& Made) {
    TServerConfig config = ServerConfig(Made.Server);
    config.CACertPem = Made.CA.CertPem;
    config.CipherList = "AES256-SHA";
    config.Tls12Only = true;
    auto server = std::make_unique<TTestServer>(config);
    Client.SetServerHostName("127.0.0.1:" + std::to_string(server->Start()));
    WriteCertificateContainer(Container, "pw", Made.CA.CertPem, Made.Client.CertDer, Made.Client.KeyDer);
    return server;
  };
  const TTestPki rsa = MakeTestPki(TTestKeyType::Rsa);
  const auto rsaServer = serve(rsa);
  EXPECT_EQ(ConnectError(), "(connected)");
  ASSERT_TRUE(rsaServer->Transcript().WaitForCount(TTranscriptKind::GreetingLine, 1, kWaitMs));

  const TTestPki ecdsa = MakeTestPki(TTestKeyType::Ecdsa);
  const auto ecdsaServer = serve(ecdsa);
  EXPECT_NE(ConnectError(), "(connected)");
}

TEST_F(SessionConnectionTest, AServerThatOnlySpeaksAes256ShaOverTls12IsReached) {
  const TTestCertificate rsa = IssueTestCertificate(Pki.CA, "rsa server", true, {}, {"127.0.0.1"}, true);
  TServerConfig config = ServerConfig(rsa);
  config.CipherList = "AES256-SHA";
  config.Tls12Only = true;
  TTestServer old(config);
  Client.SetServerHostName("127.0.0.1:" + std::to_string(old.Start()));
  EXPECT_EQ(ConnectError(), "(connected)");
  EXPECT_TRUE(old.Transcript().WaitForCount(TTranscriptKind::GreetingLine, 1, kWaitMs));
}

TEST_F(SessionConnectionTest, AnEncryptedKeyOpensWithTheContainerPasswordOnly) {
  WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, EncryptedKeyDer(Pki.Client, "pw"));
  EXPECT_EQ(ConnectError(), "(connected)");

  WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, EncryptedKeyDer(Pki.Client, "other"));
  EXPECT_EQ(ConnectError(), "Décodage de la clé privé impossible.\r\nVeuillez vérifier le mot de passe de la clé");

  WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, "\x30\x03\x02\x01");
  EXPECT_EQ(ConnectError(), "Décodage de la clé privé impossible.\r\nVeuillez vérifier le mot de passe de la clé");
}

TEST_F(SessionConnectionTest, TheProxyTunnelCarriesTheSessionWithBasicAuthorisation) {
  TConnectProxy proxy;
  Client.SetProxyServer("127.0.0.1");
  Client.SetProxyPort(std::to_string(proxy.Start()));
  Client.SetProxyUser("jean");
  Client.SetProxyPass("p@ss:w");
  ASSERT_EQ(ConnectError(), "(connected)");
  ASSERT_TRUE(proxy.WaitForRequests(1, kWaitMs));
  EXPECT_EQ(proxy.Requests()[0], "CONNECT 127.0.0.1:" + Port +
                                     " HTTP/1.0\r\nProxy-Authorization: Basic amVhbjpwQHNzOnc=\r\n\r\n");
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::GreetingLine, 1, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ClearGreeting), std::vector<std::string>{"nvAgentC"});

  // Without a user there is no authorisation header.
  Client.SetProxyUser("");
  ASSERT_EQ(ConnectError(), "(connected)");
  ASSERT_TRUE(proxy.WaitForRequests(2, kWaitMs));
  EXPECT_EQ(proxy.Requests()[1], "CONNECT 127.0.0.1:" + Port + " HTTP/1.0\r\n\r\n");

  // A connection without a proxy no longer goes through the former tunnel.
  Client.SetProxyServer("");
  ASSERT_EQ(ConnectError(), "(connected)");
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::GreetingLine, 3, kWaitMs));
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(SessionConnectionTest, AProxyUserWithABlankIsSentEncoded) {
  TConnectProxy proxy;
  Client.SetProxyServer("127.0.0.1");
  Client.SetProxyPort(std::to_string(proxy.Start()));
  Client.SetProxyUser("Jean Dupont");
  Client.SetProxyPass("pw");
  ASSERT_EQ(ConnectError(), "(connected)");
  ASSERT_TRUE(proxy.WaitForRequests(1, kWaitMs));
  // printf 'Jean Dupont:pw' | base64
  EXPECT_EQ(proxy.Requests()[0], "CONNECT 127.0.0.1:" + Port +
                                     " HTTP/1.0\r\nProxy-Authorization: Basic SmVhbiBEdXBvbnQ6cHc=\r\n\r\n");
}

TEST_F(SessionConnectionTest, AProxyThatRefusesTheTunnelLeavesTheServerUnreachable) {
  TConnectProxy proxy("407 Proxy Authentication Required");
  Client.SetProxyServer("127.0.0.1");
  Client.SetProxyPort(std::to_string(proxy.Start()));
  Client.SetProxyUser("jean");
  Client.SetProxyPass("wrong");
  EXPECT_EQ(ConnectError(),
            "Impossible de joindre le serveur.\r\nVeuillez vérifier votre connexion au réseau (WSASYSNOTREADY)");
  EXPECT_FALSE(Client.Connected());
  ASSERT_TRUE(proxy.WaitForRequests(1, kWaitMs));
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::Accepted).empty());
}

}  // namespace
