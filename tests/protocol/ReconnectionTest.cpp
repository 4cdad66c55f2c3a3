// Reconnection through the fault-injecting proxy: a connection cut while the query travels or
// while the answer does is resumed within the same session; the server's answer decides
// whether a repeated response makes the client send again; a session the server no longer
// knows, a failure before the first response and attempts that run out end the exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ExchangeFixture.h"
#include "FaultProxy.h"
#include "SecureRandom.h"
#include "ServerLogger.h"

namespace {

using namespace std::chrono;
using TDir = TFaultProxy::TDirection;

// One of the three sizes (least, first, largest) of a TCP buffer setting, 4 MB when unknown.
size_t SystemBufferLimit(const char* File, int Index) {
  std::ifstream in(File);
  size_t sizes[3] = {0, 0, 0};
  if (!(in >> sizes[0] >> sizes[1] >> sizes[2]) || sizes[Index] == 0) return 4u * 1024 * 1024;
  return sizes[Index];
}

class ReconnectionTest : public ExchangeFixture {
 protected:
  void SetUp() override {
    ExchangeFixture::SetUp();
    Proxy = std::make_unique<TFaultProxy>(ServerPort);
    Dial(Proxy->Start());
    Client.SetOnNotification([this](TAbstractClient*, const std::string& Msg) {
      std::lock_guard<std::mutex> lock(NoticeLock);
      Notices.push_back(Msg);
    });
    Client.ConnectSession("");
    First = Send();
  }
  void TearDown() override { Proxy->Stop(); }

  std::vector<std::string> NoticesSeen() {
    std::lock_guard<std::mutex> lock(NoticeLock);
    return Notices;
  }
  size_t Count(TTranscriptKind Kind) { return Transcript().DataOf(Kind).size(); }

  std::unique_ptr<TFaultProxy> Proxy;
  std::unique_ptr<TAbstractPacketResponse> First;
  std::mutex NoticeLock;
  std::vector<std::string> Notices;
};

TEST_F(ReconnectionTest, ACutWhileSendingResumesTheSessionAndSendsTheQueryAgain) {
  // A query larger than all the sockets on its way could ever take in, so the cut meets the
  // client mid-send however late the proxy gets to it: the client's send buffer may grow to
  // the system's largest, the proxy's receive window stays at its first size (it reads no
  // further than the cut).
  Core->SetHandler("TFileChunkDataPacket", [](TRequest&) { return std::make_unique<TFileChunkDataPacketResponse>(); });
  TFileChunkDataPacket chunk;
  const size_t buffered = SystemBufferLimit("/proc/sys/net/ipv4/tcp_wmem", 2) + SystemBufferLimit("/proc/sys/net/ipv4/tcp_rmem", 1);
  std::string data(buffered + 1024 * 1024, '\0');
  RandomBytes(data.data(), data.size());
  chunk.CompressedData().WriteBuffer(data);
  Proxy->CutAfter(TDir::ToServer, 64 * 1024);
  const auto reply = Client.SendPacket(chunk);
  EXPECT_EQ(reply->ClassName(), "TFileChunkDataPacketResponse");
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeConfirm), std::vector<std::string>{"ROK0"});
  EXPECT_EQ(Core->QueryCount(), 2);
  EXPECT_EQ(Client.NextCryptKey(), reply->NextCryptKey());
  const auto notices = NoticesSeen();
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices.front(), "Tentative de reconnexion (0/3)...");
  EXPECT_EQ(notices.back(), "Connexion avec le serveur rétablie.");
  // The session goes on with the key of that reply.
  EXPECT_NO_THROW(Send());
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::KeyText).back(), KeyPrefix() + reply->NextCryptKey());
}

TEST_F(ReconnectionTest, ACutWhileReceivingResumesAndTheServerSendsItsReplyAgain) {
  Proxy->CutAfter(TDir::ToClient, 10);
  const auto reply = Send();
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeConfirm), std::vector<std::string>{"ROK1"});
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Replayed), std::vector<std::string>{"resume"});
  EXPECT_EQ(Core->QueryCount(), 2) << "the query was served once";
  EXPECT_EQ(Client.NextCryptKey(), reply->NextCryptKey());
  EXPECT_EQ(Proxy->Connections(), 2);
  // The greeting of the resumed connection named the session.
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ClearGreeting).back(), "nvAgentR-" + Client.SessionID());
}

TEST_F(ReconnectionTest, AnAnswerOfOkAloneResumesToo) {
  Core->SetResumeAnswer("OK");
  Proxy->CutAfter(TDir::ToClient, 10);
  EXPECT_NO_THROW(Send());
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeAnswer), std::vector<std::string>{"OK"});
}

TEST_F(ReconnectionTest, ARepeatedResponseIsDroppedAndOk1MakesTheClientSendAgain) {
  // The query stalls in the proxy for good, so the server never serves it on that connection:
  // after the reconnection it sends its last reply, the previous one. Only that first wait is
  // short; once the reconnection starts, a slow reply must not look like another failure.
  Client.ReceiveTimeout = 500;
  Client.SetOnNotification([this](TAbstractClient* Sender, const std::string&) { Sender->ReceiveTimeout = kWaitMs; });
  Proxy->StallAfter(TDir::ToServer, 0, 600000);
  const auto reply = Send();
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeConfirm), std::vector<std::string>{"ROK1"});
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Replayed), std::vector<std::string>{"resume"});
  EXPECT_EQ(Core->QueryCount(), 2);
  EXPECT_NE(reply->NextCryptKey(), First->NextCryptKey());
  EXPECT_EQ(Client.NextCryptKey(), reply->NextCryptKey());
}

TEST_F(ReconnectionTest, AServerThatClosesBeforeOrAfterItsReplyIsResumed) {
  Core->AddFault(2, {TFaultKind::CloseBeforeReply});
  const auto second = Send();
  EXPECT_EQ(Core->QueryCount(), 2);
  EXPECT_EQ(Client.NextCryptKey(), second->NextCryptKey());

  // Closed after the reply: the next query meets the closed connection, whichever way.
  Core->AddFault(3, {TFaultKind::CloseAfterReply});
  const auto third = Send();
  const auto fourth = Send();
  EXPECT_EQ(Core->QueryCount(), 4);
  EXPECT_EQ(Client.NextCryptKey(), fourth->NextCryptKey());
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeConfirm).size(), 2u);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::KeyText).back(), KeyPrefix() + third->NextCryptKey());
}

TEST_F(ReconnectionTest, ASessionTheServerNoLongerKnowsEndsTheExchange) {
  Core->ForgetSessions();
  Proxy->CutAfter(TDir::ToClient, 0);
  EXPECT_EQ(FailureOf([&] { Send(); }), "\r\nLa session de sauvegarde a été fermée par le serveur.");
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeAnswer), std::vector<std::string>{"SessionNotFound"});
}

TEST_F(ReconnectionTest, AttemptsThatRunOutGiveUpWithTheSocketError) {
  Proxy->SetRefuseConnections(true);
  Proxy->CutAfter(TDir::ToClient, 0);
  std::atomic<int> pauseSteps{0};
  Client.ReconnectPauseStep = [&](milliseconds) { ++pauseSteps; };
  try {
    Send();
    FAIL() << "no failure";
  } catch (const ESockException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Serveur déconnecté (", 0), 0u) << text;
    EXPECT_NE(text.find("). Les tentatives de reconnexion n'ont pas abouti."), std::string::npos) << text;
  }
  // Nothing is waited but the pause after each failed attempt.
  EXPECT_LE(pauseSteps.load(), 3 * Client.ReconnectPauseSteps);
  EXPECT_EQ(Proxy->Connections(), 1 + 3);
  EXPECT_EQ(NoticesSeen(), (std::vector<std::string>{"Tentative de reconnexion (0/3)...", "Tentative de reconnexion (1/3)...",
                                                     "Tentative de reconnexion (2/3)...", "Tentative de reconnexion (3/3)..."}));
}

TEST_F(ReconnectionTest, AConnectionThatBreaksAfterEveryResumeEndsTheExchangeOnceTheAttemptsRunOut) {
  // Every sending of the query is dropped by the server, on every resumed connection: each
  // resume succeeds, and the exchange would go on for ever if the count restarted there.
  // The query and its resend after each of the three resumes: four sendings.
  for (int query = 2; query <= 5; ++query) Core->AddFault(query, {TFaultKind::DropQuery});
  std::atomic<int> pauseSteps{0};
  Client.ReconnectPauseStep = [&](milliseconds) { ++pauseSteps; };
  try {
    Send();
    FAIL() << "no failure";
  } catch (const ESockException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Serveur déconnecté (", 0), 0u) << text;
    EXPECT_NE(text.find("). Les tentatives de reconnexion n'ont pas abouti."), std::string::npos) << text;
  }
  EXPECT_EQ(Proxy->Connections(), 1 + 3);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeConfirm).size(), 3u);
  // The pause between attempts holds across the resumes: two pauses between three attempts.
  EXPECT_EQ(pauseSteps.load(), 2 * Client.ReconnectPauseSteps);
  EXPECT_EQ(NoticesSeen(), (std::vector<std::string>{
                               "Tentative de reconnexion (0/3)...", "Connexion avec le serveur rétablie.",
                               "Tentative de reconnexion (1/3)...", "Connexion avec le serveur rétablie.",
                               "Tentative de reconnexion (2/3)...", "Connexion avec le serveur rétablie.",
                               "Tentative de reconnexion (3/3)..."}));

  // The next exchange counts afresh: it resumes the session and goes through.
  EXPECT_NO_THROW(Send());
  EXPECT_EQ(Core->QueryCount(), 6);
}

TEST_F(ReconnectionTest, TheNotificationHandlerMaySendTheCancelFrame) {
  // The handler is the user's window: it may cancel the operation while the session is being
  // resumed. The connection must not be held meanwhile.
  std::vector<std::thread> senders;
  std::vector<bool> sentInTime;
  Client.SetOnNotification([&](TAbstractClient* Sender, const std::string&) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> sent = done->get_future();
    senders.emplace_back([Sender, done] {
      Sender->SendCancel();
      done->set_value();
    });
    // Not sent by then: the handler would wait for the connection for ever.
    sentInTime.push_back(sent.wait_for(milliseconds(kWaitMs)) == std::future_status::ready);
  });
  Proxy->CutAfter(TDir::ToClient, 10);
  EXPECT_NO_THROW(Send());
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(sentInTime.size(), 2u);  // the attempt's notice and the resumed one
  EXPECT_TRUE(sentInTime[0]);
  EXPECT_TRUE(sentInTime[1]);
  // The frame sent once the session was resumed reached the server between two blocks.
  EXPECT_TRUE(Transcript().WaitForCount(TTranscriptKind::Cancel, 1, kWaitMs));
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::Error).empty());
}

TEST_F(ReconnectionTest, AStopDuringTheReconnectionIsNotLost) {
  Client.ReconnectAttempts = 100;
  Client.ReconnectPauseSteps = 50;
  std::atomic<int> stepsAfterStop{0};
  Client.ReconnectPauseStep = [&](milliseconds) {
    if (Client.ProcessStopped()) ++stepsAfterStop;
  };
  Proxy->SetRefuseConnections(true);
  Client.SetOnNotification([this](TAbstractClient* Sender, const std::string& Msg) {
    if (Msg == "Tentative de reconnexion (1/100)...") Sender->StopProcess();
  });
  Proxy->CutAfter(TDir::ToClient, 0);
  EXPECT_THROW(Send(), EStopProcessException);
  // The pause ends at the step under way when the stop came, not after its fifty steps.
  EXPECT_LE(stepsAfterStop.load(), 1);
  EXPECT_EQ(Proxy->Connections(), 2) << "no attempt after the stop";
  EXPECT_TRUE(Client.ProcessStopped());
}

TEST_F(ReconnectionTest, AStopRequestedWhileAnAttemptConnectsEndsTheExchange) {
  // Nothing comes back on the resumed connection (the server's bytes stall in the proxy for
  // good); the stop arrives once the server has the attempt's greeting, while the attempt
  // waits. Only the stop can end that wait: the time-outs are far off.
  Proxy->StallAfter(TDir::ToClient, 0, 600000, TFaultProxy::TTarget::Next);
  Proxy->CutAfter(TDir::ToClient, 0);
  std::thread stopper([&] {
    Transcript().WaitForCount(TTranscriptKind::ClearGreeting, 2, kWaitMs);
    Client.StopProcess();
  });
  EXPECT_THROW(Send(), EStopProcessException);
  stopper.join();
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ClearGreeting).size(), 2u);
  EXPECT_EQ(Proxy->Connections(), 2) << "no attempt after the stop";
}

TEST_F(ReconnectionTest, AByteFlippedOnTheWireBreaksTheConnectionAndTheSessionResumes) {
  Proxy->FlipAfter(TDir::ToClient, 20);
  const auto reply = Send();
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::ResumeConfirm), std::vector<std::string>{"ROK1"});
  EXPECT_EQ(Client.NextCryptKey(), reply->NextCryptKey());
}

TEST_F(ReconnectionTest, TheInstalledLoggerHearsTheReconnectionAndEchoesKeepAliveFrames) {
  const auto logger = std::make_shared<TnvServerConsoleLogger>(Dir.str());
  SetGlobalLogger(logger);
  Proxy->CutAfter(TDir::ToClient, 10);
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Send());
  const std::string echoed = testing::internal::GetCapturedStdout();
  // Each keep-alive frame shows as one ":" without a line break.
  Core->AddFault(3, {TFaultKind::KeepAlives, "", 2, 0});
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Send());
  const std::string dots = testing::internal::GetCapturedStdout();
  SetGlobalLogger(nullptr);

  const std::string log = testsupport::ReadFile(logger->LogFileName(""));
  for (const char* line : {"Tentative de reconnexion (0/3)...", "Connexion avec le serveur rétablie.",
                           "Reconnection occured on SendPacket: Send TKeepAlivePacket Received TAbstractPacketResponse"})
    EXPECT_NE(echoed.find(line), std::string::npos) << line;
  EXPECT_NE(log.find("Reconnection occured on SendPacket"), std::string::npos) << log;
  EXPECT_EQ(dots, "::");
}

TEST_F(ReconnectionTest, RepliesDeliveredInSmallPiecesStillRead) {
  Proxy->SetPieces(7, 1);
  EXPECT_NO_THROW(Send());
  EXPECT_EQ(Proxy->Connections(), 1);
}

}  // namespace
