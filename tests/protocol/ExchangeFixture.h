// A client and the reference server with its protocol core on loopback. The pause between
// reconnection attempts is shortened so that reconnections take fractions of a second; the
// time-outs are long, so that only the fault a test injects ever ends a wait, however slow
// the machine: a test of a time-out sets that one short itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AbstractClient.h"
#include "BackupPackets.h"
#include "CertificateContainerWriter.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"

class ExchangeFixture : public ::testing::Test {
 protected:
  // Only reached on a real hang.
  static constexpr int kWaitMs = 60000;
  static constexpr const char* kSupport = "support-1";

  void SetUp() override {
    Core = std::make_shared<TExchangeCore>();
    Core->AddAccount({"user", MD5DigestToStr(MD5OfString("secret")), "ckey", kSupport});
    TServerConfig config = LoopbackServerConfig(Pki);
    config.IoTimeout = kWaitMs;  // the server's patience with the greetings and a resume
    Server = std::make_unique<TTestServer>(config, Core);
    ServerPort = Server->Start();
    const std::string container = (Dir / "user.nvc").string();
    WriteCertificateContainer(container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
    Client.SetUsername("user");
    Client.SetPassword("secret");
    Client.SetcKey("ckey");
    Client.SetSupportID("Support-1");
    Client.SetClientCertFile(container);
    Client.SetClientCertPass("pw");
    Dial(ServerPort);
    Client.ConnectTimeout = kWaitMs;
    Client.HandshakeTimeout = kWaitMs;
    Client.SendTimeout = kWaitMs;
    Client.ReceiveTimeout = kWaitMs;
    Client.ReconnectAttempts = 3;
    Client.ReconnectPauseSteps = 5;
    Client.ReconnectPauseStepMs = 20;
    Client.ReconnectAnswerTimeout = kWaitMs;
  }

  void Dial(uint16_t Port) { Client.SetServerHostName("127.0.0.1:" + std::to_string(Port)); }

  std::unique_ptr<TAbstractPacketResponse> Send() {
    TKeepAlivePacket query;
    return Client.SendPacket(query);
  }

  // The message of what Action raises, or "(no failure)".
  static std::string FailureOf(const std::function<void()>& Action) {
    try {
      Action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  // The chunk indexes of the grouped chunk queries the server served, in order.
  std::vector<int32_t> ServedChunkIndexes() {
    std::vector<int32_t> out;
    for (const auto& e : Transcript().Entries())
      if (e.Kind == TTranscriptKind::GroupedQuery)
        out.push_back(dynamic_cast<const TFileChunkDataPacket&>(*e.Packet).ChunkIndex());
    return out;
  }

  std::string KeyPrefix() const { return MD5DigestToStr(MD5OfString("secret")) + "ckey" + kSupport; }
  TTranscript& Transcript() { return Server->Transcript(); }

  const TTestPki& Pki = SharedTestPki();
  testsupport::TempDir Dir;
  std::shared_ptr<TExchangeCore> Core;
  std::unique_ptr<TTestServer> Server;
  uint16_t ServerPort = 0;
  TAbstractClient Client;
};
