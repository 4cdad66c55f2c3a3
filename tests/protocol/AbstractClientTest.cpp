// The session client's settings and the failures of ConnectSession that need no server.
#include "AbstractClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "CodePage.h"

namespace {

// A port on 127.0.0.1 where nothing listens.
std::string ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

std::string ConnectError(TAbstractClient& Client, const std::string& SessionID = "") {
  try {
    Client.ConnectSession(SessionID);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(connected)";
}

std::string FailureOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(AbstractClientTest, ServerHostNameSplitsAtTheFirstColon) {
  struct Case {
    const char* Value;
    const char* Host;
    const char* Port;
  };
  const Case cases[] = {
      {"backup.example.net:4040", "backup.example.net", "4040"},
      {"backup.example.net", "backup.example.net", "443"},
      {":4040", "", "4040"},
      {"host:1:2", "host", "1:2"},
      {"", "", "443"},
  };
  for (const Case& c : cases) {
    TAbstractClient client;
    client.SetServerHostName("other:1");  // a value without port must bring back 443
    client.SetServerHostName(c.Value);
    EXPECT_EQ(client.ServerHostName(), c.Host) << c.Value;
    EXPECT_EQ(client.ServerPort(), c.Port) << c.Value;
  }
}

TEST(AbstractClientTest, ThePasswordIsKeptAsItsLowerCaseMd5Only) {
  TAbstractClient client;
  client.SetPassword("abc");
  EXPECT_EQ(client.Password(), "900150983cd24fb0d6963f7d28e17f72");
  client.SetPassword("");
  EXPECT_EQ(client.Password(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AbstractClientTest, SecretsAndSupportIDAreKeptInTheCodePage) {
  // The server digests the code page's bytes; the expected digests are md5sum's of them
  // (printf 'caf\xe9' | md5sum), not this program's.
  struct Case {
    const char* Password;
    const char* Md5;
  };
  const Case cases[] = {
      {"café", "961f50f6282239d09e48f812c1ca7276"},
      {"€uro été", "74dd0d2eb3568eb104a088b91fd7c0f7"},
  };
  TAbstractClient client;
  for (const Case& c : cases) {
    client.SetPassword(c.Password);
    EXPECT_EQ(client.Password(), c.Md5) << c.Password;
  }
  client.SetcKey("clé");
  EXPECT_EQ(client.cKey(), "cl\xe9");
  client.SetClientCertPass("mot-de-passe-é");
  EXPECT_EQ(client.ClientCertPass(), "mot-de-passe-\xe9");
  client.SetSupportID("Support-É");
  EXPECT_EQ(client.SupportID(), "Support-\xc9");

  // What the code page cannot hold is refused when it is set, and the former value stays.
  const std::string ja = "日本";
  EXPECT_EQ(FailureOf([&] { client.SetPassword(ja); }),
            "Le mot de passe contient des caractères que la page de code ne peut pas représenter.");
  EXPECT_EQ(client.Password(), "74dd0d2eb3568eb104a088b91fd7c0f7");
  EXPECT_EQ(FailureOf([&] { client.SetcKey("k" + ja); }),
            "La clé de communication contient des caractères que la page de code ne peut pas représenter.");
  EXPECT_EQ(client.cKey(), "cl\xe9");
  EXPECT_EQ(FailureOf([&] { client.SetSupportID(ja); }),
            "L'ID du support contient des caractères que la page de code ne peut pas représenter.");
  EXPECT_EQ(FailureOf([&] { client.SetClientCertPass(ja); }),
            "Le mot de passe du certificat contient des caractères que la page de code ne peut pas représenter.");
  EXPECT_EQ(FailureOf([&] { client.SetPassword("caf\xe9"); }),  // not UTF-8 at all
            "Le mot de passe contient des caractères que la page de code ne peut pas représenter.");

  // Under the UTF-8 code page the bytes are the UTF-8 ones (printf 'caf\xc3\xa9' | md5sum).
  SetAnsiCodePage(TCodePage::Utf8);
  client.SetPassword("café");
  client.SetcKey(ja);
  SetAnsiCodePage(TCodePage::Windows1252);
  EXPECT_EQ(client.Password(), "07117fe4a1ebd544965dc19573183da2");
  EXPECT_EQ(client.cKey(), ja);
}

TEST(AbstractClientTest, ANonAsciiSupportIDIsStillNoValidID) {
  TAbstractClient client;
  client.SetUsername("user");
  client.SetServerHostName("127.0.0.1:" + ClosedPort());
  client.SetSupportID("Support-É");
  EXPECT_EQ(ConnectError(client), "Invalid SupportID.");
}

TEST(AbstractClientTest, ANewClientHasNoSessionAndIsNotConnected) {
  TAbstractClient client;
  EXPECT_EQ(client.SessionID(), std::string(32, 'a'));
  EXPECT_EQ(client.ServerPort(), "443");
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.ProcessStopped());
}

TEST(AbstractClientTest, TheSupportIDIsCheckedAndKeptLowerCaseBeforeAnythingElse) {
  TAbstractClient client;
  client.SetSupportID("Jean Dupont");
  client.SetUsername("user");
  EXPECT_EQ(ConnectError(client), "Invalid SupportID.");
  EXPECT_EQ(client.SupportID(), "jean dupont");

  client.SetSupportID(std::string(129, 'A'));
  EXPECT_EQ(ConnectError(client), "Invalid SupportID.");

  client.SetSupportID("Jean-DUPONT");
  client.SetUsername("");
  EXPECT_EQ(ConnectError(client), "Username not supplied.");
  EXPECT_EQ(client.SupportID(), "jean-dupont");
}

TEST(AbstractClientTest, NoServerListeningFailsWithinTheTimeOutAsUnreachable) {
  TAbstractClient client;
  client.SetUsername("user");
  client.SetSupportID("MixedCase");
  client.SetServerHostName("127.0.0.1:" + ClosedPort());
  // A refusal is final: the attempt must not wait out its time-out, made far longer than any
  // slow machine needs to hear the refusal.
  client.ConnectTimeout = 600000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectError(client),
            "Impossible de joindre le serveur.\r\nVeuillez vérifier votre connexion au réseau (WSASYSNOTREADY)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60000));
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.SupportID(), "mixedcase");  // kept lower-case although the attempt failed
}

TEST(AbstractClientTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);  // the kernel completes the connection; nobody answers
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  TAbstractClient client;
  client.SetUsername("user");
  client.SetServerHostName("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  client.HandshakeTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectError(client),
            "Impossible de joindre le serveur.\r\nVeuillez vérifier votre connexion au réseau (WSASYSNOTREADY)");
  // The time-out ended the handshake, not something else early (the socket keeps its deadline
  // in whole milliseconds), and it was the one set on the client rather than the socket's.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));
  EXPECT_EQ(client.Sock().HandshakeTimeout, 300);
  close(fd);
}

// A stop asked before the session opens ends the opening and holds until the owner clears
// it for a new run; then the client connects (here: fails to) as usual.
TEST(AbstractClientTest, AStopRequestedBeforeConnectingHoldsUntilCleared) {
  TAbstractClient client;
  client.SetUsername("user");
  client.SetServerHostName("127.0.0.1:" + ClosedPort());
  client.StopProcess();
  EXPECT_THROW(client.ConnectSession(""), EStopProcessException);
  EXPECT_TRUE(client.ProcessStopped());
  client.ClearStopRequest();
  EXPECT_FALSE(client.ProcessStopped());
  ConnectError(client);
  EXPECT_FALSE(client.ProcessStopped());
}

TEST(AbstractClientTest, ProxySettingsThatWouldAlterTheRequestAreRefused) {
  struct Case {
    const char* Server;
    const char* Port;
    std::string User;
    const char* Message;
  };
  const Case cases[] = {
      {"proxy\r\nX-Injected: 1", "3128", "", "Adresse du serveur proxy invalide."},
      {"proxy host", "3128", "", "Adresse du serveur proxy invalide."},
      {"127.0.0.1", "0", "", "Port du serveur proxy invalide."},
      {"127.0.0.1", "65536", "", "Port du serveur proxy invalide."},
      {"127.0.0.1", "", "", "Port du serveur proxy invalide."},
      {"127.0.0.1", "3128", "jean\r\nX-Injected: 1", "Utilisateur du serveur proxy invalide."},
      {"127.0.0.1", "3128", "jean\ndupont", "Utilisateur du serveur proxy invalide."},
      {"127.0.0.1", "3128", std::string("jean\0dupont", 11), "Utilisateur du serveur proxy invalide."},
  };
  for (const Case& c : cases) {
    TAbstractClient client;
    client.SetUsername("user");
    client.SetServerHostName("127.0.0.1:" + ClosedPort());
    client.SetProxyServer(c.Server);
    client.SetProxyPort(c.Port);
    client.SetProxyUser(c.User);
    EXPECT_EQ(ConnectError(client), c.Message) << c.Server << " " << c.Port << " " << c.User;
  }
}

TEST(AbstractClientTest, TheTlsLibraryLoadsAndItsFailureTextIsTheStartUpMessage) {
  EXPECT_NO_THROW(LoadTlsLibrary());
  EXPECT_EQ(TlsLibraryLoadErrorText("libssl.so.3", 126, "Le module spécifié est introuvable"),
            "Chargement de la librairie SSL \"libssl.so.3\" impossible.\r\nErreur 126: Le module spécifié est "
            "introuvable.");
}

}  // namespace
