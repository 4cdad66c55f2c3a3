// The console's connection test against the reference server on loopback: a pass with the
// support's size, a refused password, a silent server given up at the time-out on a clock the
// test moves, the support id made from the login, and a test right after one given up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "CertificateContainerWriter.h"
#include "ConnectionTest.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "TestAccount.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

class ConnectionTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Core = std::make_shared<TExchangeCore>();
    Core->AddAccount({"user@ex.com", MD5DigestToStr(MD5OfString("secret")), "ckey", "useratexdotcom", "Support Un",
                      5000000000});
    Core->AddAccount({"a@b.c.d", MD5DigestToStr(MD5OfString("pw")), "k2", "aatbdotcdotd", "Support Deux", 7});
    Server = std::make_unique<TTestServer>(LoopbackServerConfig(Pki), Core);
    const uint16_t port = Server->Start();
    Silent = std::make_unique<TTestServer>(LoopbackServerConfig(Pki), std::make_shared<TRecordingCore>());
    SilentPort = Silent->Start();

    const std::string container = (Dir / "user.nvc").string();
    WriteCertificateContainer(container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
    Settings.AdresseIP = "127.0.0.1:" + std::to_string(port);
    Settings.Login = "user@ex.com";
    Settings.Password = "secret";
    Settings.KeyCom = "ckey";
    Settings.KeyData = "data key";
    Settings.Certificat = container;
    Settings.PwdCert = "pw";
    Settings.SupportID = "stored-id-not-used";
    Clock.RealPatience = 20s;  // a live server answers well within it
    Tester = std::make_unique<TConnectionTester>(LogFolder(), Clock);
  }

  std::string LogFolder() const { return (Dir / "logs").string() + "/"; }
  std::string TodaysLog() const {
    const std::string file = DailyLogFileName(LogFolder(), LogTypeConsole, std::chrono::system_clock::now());
    return std::filesystem::exists(file) ? testsupport::ReadFile(file) : "";
  }

  const TTestPki& Pki = SharedTestPki();
  testsupport::TempDir Dir;
  std::shared_ptr<TExchangeCore> Core;
  std::unique_ptr<TTestServer> Server;
  std::unique_ptr<TTestServer> Silent;
  uint16_t SilentPort = 0;
  _CONNECT_SVR Settings;
  TFakeClock Clock;
  // Last, so that the tests it gave up on end before the servers stop.
  std::unique_ptr<TConnectionTester> Tester;
};

TEST_F(ConnectionTestTest, AcceptedSettingsPassWithTheSupportsSize) {
  const TConnectionTestResult r = Tester->RunConnectionTest(Settings);
  EXPECT_TRUE(r.Passed) << r.Message;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Message, "");
  EXPECT_EQ(r.SupportName, "Support Un");
  EXPECT_EQ(r.SupportSize, 5000000000);
  EXPECT_EQ(Clock.Elapsed(), 500ms) << "taken at the first look";
  EXPECT_EQ(TodaysLog(), "");
}

// Root's console testing another account's settings reads them as that account: a
// certificate only root may read fails the test, the account's own passes it.
TEST_F(ConnectionTestTest, AnAccountsTestReadsItsCertificateWithItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's rights need root";
  testsupport::TestAccount other("c");
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  const std::optional<TUserAccount> account = FindUserAccount(other.Name());
  ASSERT_TRUE(account);
  EXPECT_TRUE(Tester->RunConnectionTest(Settings).Passed) << "root reads its own copy";
  const TConnectionTestResult refused = Tester->RunConnectionTest(Settings, account);
  EXPECT_FALSE(refused.Passed);
  EXPECT_FALSE(refused.TimedOut);
  ::chmod(Dir.str().c_str(), 0755);
  ASSERT_EQ(::chown(Settings.Certificat.c_str(), account->Uid, account->Gid), 0);
  const TConnectionTestResult r = Tester->RunConnectionTest(Settings, account);
  EXPECT_TRUE(r.Passed) << r.Message;
}

// A server that refuses the session cannot tell which of the login, the password and the
// communication key is wrong: the message says so, and that the server was reached (its port is
// the right one). A port nobody listens on is not reached.
TEST_F(ConnectionTestTest, RefusedCredentialsAreSaidAsSuchAndTheServerWasReached) {
  const uint16_t closedPort = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);  // bound, never listened on: connections are refused
    return ntohs(a.sin_port);
  }();
  const struct {
    const char* Name;
    std::function<void(_CONNECT_SVR&)> Change;
    bool Reached;
    std::string Message;  // empty: any (the system's own reason)
  } cases[] = {
      {"wrong password", [](_CONNECT_SVR& S) { S.Password = "wrong"; }, true, std::string(kCredentialsRefused)},
      {"unknown login", [](_CONNECT_SVR& S) { S.Login = "nobody@ex.com"; }, true, std::string(kCredentialsRefused)},
      {"wrong key", [](_CONNECT_SVR& S) { S.KeyCom = "other"; }, true, std::string(kCredentialsRefused)},
      {"nobody listening", [&](_CONNECT_SVR& S) { S.AdresseIP = "127.0.0.1:" + std::to_string(closedPort); }, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    _CONNECT_SVR settings = Settings;
    c.Change(settings);
    const TConnectionTestResult r = Tester->RunConnectionTest(settings);
    EXPECT_FALSE(r.Passed);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ServerReached, c.Reached);
    if (c.Message.empty()) {
      EXPECT_NE(r.Message, std::string(kCredentialsRefused));
    } else {
      EXPECT_EQ(r.Message, c.Message);
    }
    EXPECT_EQ(r.SupportSize, 0);
  }
  EXPECT_TRUE(Tester->RunConnectionTest(Settings).ServerReached);
}

TEST_F(ConnectionTestTest, TheSupportIdIsMadeFromTheLogin) {
  Settings.Login = "a@b.c.d";
  Settings.Password = "pw";
  Settings.KeyCom = "k2";
  const TConnectionTestResult r = Tester->RunConnectionTest(Settings);
  EXPECT_TRUE(r.Passed) << r.Message;
  EXPECT_EQ(r.SupportName, "Support Deux");
  EXPECT_EQ(r.SupportSize, 7);
}

TEST_F(ConnectionTestTest, TheClientGetsTheCertificateOnlyWhenOneIsSet) {
  TBackupClient client;
  Settings.Certificat = "";
  Settings.PwdCert = "kept in the file";
  Settings.ProxyServer = "proxy";
  Settings.ProxyPort = "3128";
  Settings.UseProxy = false;
  FillTestClient(client, Settings);
  EXPECT_EQ(client.ClientCertFile(), "");
  EXPECT_EQ(client.ClientCertPass(), "");
  EXPECT_EQ(client.SupportID(), "useratexdotcom");
  EXPECT_EQ(client.Username(), "user@ex.com");
  EXPECT_EQ(client.Password(), MD5DigestToStr(MD5OfString("secret")));
  EXPECT_EQ(client.cKey(), "ckey");
  EXPECT_EQ(client.ProxyServer(), "proxy") << "copied whatever UseProxy holds";
  EXPECT_EQ(client.ProxyPort(), "3128");
}

TEST_F(ConnectionTestTest, ASilentServerIsGivenUpAfterFiveAndAHalfSecondsAndTheNextTestIsUnharmed) {
  _CONNECT_SVR silent = Settings;
  silent.AdresseIP = "127.0.0.1:" + std::to_string(SilentPort);
  Clock.RealPatience = 0ms;  // each look sees at once that the test still runs
  const TConnectionTestResult r = Tester->RunConnectionTest(silent);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Message, "Serveur TimeOut! Please contact your support.");
  EXPECT_EQ(Clock.Elapsed(), 5500ms);
  EXPECT_NE(TodaysLog().find(" > Arret du thread\r\n"), std::string::npos) << TodaysLog();

  // The next test starts at once, beside the one still waiting for the silent server.
  Clock.RealPatience = 20s;
  const TConnectionTestResult next = Tester->RunConnectionTest(Settings);
  EXPECT_TRUE(next.Passed) << next.Message;
  EXPECT_EQ(next.SupportSize, 5000000000);
  EXPECT_EQ(Tester->AbandonedRunning(), 1u);
}

// The polling alone, with a routine the test releases at a chosen look.
class ConnectionTestPollingTest : public ::testing::Test {
 protected:
  // Runs a test whose routine ends during look number ReleaseAt.
  TConnectionTestResult RunReleasedAt(int ReleaseAt) {
    auto gate = std::make_shared<TSignal>();
    TFakeClock clock;
    clock.OnWait = [&, gate](std::chrono::milliseconds) {
      if (clock.WaitCount() == ReleaseAt) {
        gate->Set();
        clock.RealPatience = 20s;
      }
    };
    TConnectionTester tester((Dir / "logs").string() + "/", clock);
    tester.Routine = [gate](TBackupClient&, const _CONNECT_SVR&) {
      gate->WaitFor(60s);
      TConnectionTestResult r;
      r.Passed = true;
      r.SupportSize = 42;
      return r;
    };
    TConnectionTestResult r = tester.RunConnectionTest({});
    Elapsed = clock.Elapsed();
    gate->Set();
    return r;
  }

  testsupport::TempDir Dir;
  std::chrono::milliseconds Elapsed{0};
};

TEST_F(ConnectionTestPollingTest, AWorkerEndingDuringTheTenthWaitIsStillTaken) {
  const TConnectionTestResult r = RunReleasedAt(10);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.SupportSize, 42);
  EXPECT_EQ(Elapsed, 5000ms);
}

TEST_F(ConnectionTestPollingTest, AWorkerEndingDuringTheEleventhWaitIsTooLate) {
  const TConnectionTestResult r = RunReleasedAt(11);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.SupportSize, 0) << "the late result is dropped";
  EXPECT_EQ(Elapsed, 5500ms);
}

TEST_F(ConnectionTestPollingTest, ARoutineThatRaisesGivesItsMessage) {
  TFakeClock clock;
  clock.RealPatience = 20s;
  TConnectionTester tester((Dir / "logs").string() + "/", clock);
  tester.Routine = [](TBackupClient&, const _CONNECT_SVR&) -> TConnectionTestResult {
    throw std::runtime_error("boom");
  };
  const TConnectionTestResult r = tester.RunConnectionTest({});
  EXPECT_FALSE(r.Passed);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Message, "boom");
}

}  // namespace
