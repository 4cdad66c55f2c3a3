// ConnectSession against the reference server on loopback: what crosses the wire, and how
// certificate, container and proxy failures read.
#include <gtest/gtest.h>

#include <memory>

#include "AbstractClient.h"
#include "CertificateContainerWriter.h"
#include "ConnectProxy.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {

constexpr int kWaitMs = 5000;
const std::string kResumedID = "0123456789abcdef0123456789abcdef";

TServerConfig ServerConfig(const TTestCertificate& ServerCert) {
  TServerConfig config;
  config.CACertPem = SharedTestPki().CA.CertPem;
  config.CertPem = ServerCert.CertPem;
  config.KeyPem = ServerCert.KeyPem;
  config.IoTimeout = 2000;
  return config;
}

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

TEST_F(SessionConnectionTest, TheServerMustBeCertifiedForTheAddressDialled) {
  const TTestCertificate elsewhere = IssueTestCertificate(Pki.CA, "elsewhere", true, {"backup.example.net"}, {"127.0.0.2"});
  TTestServer other(ServerConfig(elsewhere));
  Client.SetServerHostName("127.0.0.1:" + std::to_string(other.Start()));
  EXPECT_EQ(ConnectError(), "Certificat incorrect");

  // Dialled by a name the certificate holds, the same server is accepted.
  const TTestCertificate named = IssueTestCertificate(Pki.CA, "named", true, {"localhost"}, {});
  TTestServer byName(ServerConfig(named));
  Client.SetServerHostName("localhost:" + std::to_string(byName.Start()));
  EXPECT_EQ(ConnectError(), "(connected)");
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
