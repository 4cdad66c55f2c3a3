// The protocol core seen from a bare socket: the server's half of the session rules (resent
// queries, resume answers), handlers with their per-session state, and refusals.
#include "ProtocolCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackupPackets.h"
#include "GroupedPacket.h"
#include "MD5.h"
#include "PacketExchange.h"
#include "SecureRandom.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "vlkCrypt.h"

namespace {

constexpr int kWaitMs = 60000;  // only reached on a real hang

struct TCount {
  int Value = 0;
};

class ProtocolCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Core = std::make_shared<TExchangeCore>();
    Core->AddAccount({"user", MD5DigestToStr(MD5OfString("secret")), "ckey", "S1"});
    TServerConfig config = LoopbackServerConfig(Pki);
    config.TranscriptFile = (Dir / "transcript.txt").string();
    Server = std::make_unique<TTestServer>(config, Core);
    Port = std::to_string(Server->Start());
  }

  // Opens a connection as the client does: a new session, or the resumption of SessionID.
  void Open(TBlockSocket& Sock, const std::string& SessionID = "") {
    Sock.SslSettings().CACertPem = Pki.CA.CertPem;
    Sock.SslSettings().CertDer = Pki.Client.CertDer;
    Sock.SslSettings().PrivateKeyDer = Pki.Client.KeyDer;
    ASSERT_TRUE(Sock.Connect("127.0.0.1", Port));
    ASSERT_TRUE(Sock.SendString(SessionID.empty() ? "nvAgentC" : "nvAgentR-" + SessionID));
    ASSERT_TRUE(Sock.SslDoConnect()) << Sock.LastErrorDesc();
    ASSERT_TRUE(Sock.SendString("ozmiBackupHelo" + SessionID + "\r\n"));
  }

  static std::string Body(TAbstractPacketQuery& Query, const std::string& Key) {
    TMemoryStream plain;
    Query.SaveToStream(plain);
    return SealMessage(plain, Key);
  }

  // The response of a reply body, and the session id after it.
  static std::unique_ptr<TAbstractPacket> Open(const std::string& Reply, const std::string& Key, std::string& ID) {
    TMemoryStream plain;
    OpenMessage(Reply, Key, plain);
    ID = plain.ToString().substr(static_cast<size_t>(plain.Size()) - 32);
    return TAbstractPacket::CreateFromStream(plain, true);
  }

  std::string Prefix() const { return MD5DigestToStr(MD5OfString("secret")) + "ckey" + "s1"; }

  const TTestPki& Pki = SharedTestPki();
  testsupport::TempDir Dir;
  std::shared_ptr<TExchangeCore> Core;
  std::unique_ptr<TTestServer> Server;
  std::string Port;
};

TEST_F(ProtocolCoreTest, AResentQueryIsAnsweredFromTheStoreAndServedOnce) {
  TBlockSocket sock;
  Open(sock);
  TKeepAlivePacket query;
  ASSERT_TRUE(sock.SendBlock(Body(query, Prefix())));
  std::string id;
  const std::string firstReply = sock.RecvBlock(kWaitMs);
  const auto first = Open(firstReply, Prefix(), id);
  const std::string key = Prefix() + dynamic_cast<TAbstractPacketResponse&>(*first).NextCryptKey();

  const std::string second = Body(query, key);
  ASSERT_TRUE(sock.SendBlock(second));
  const std::string secondReply = sock.RecvBlock(kWaitMs);
  ASSERT_FALSE(secondReply.empty());
  sock.CloseSocket();

  // The client says it failed to send, and sends the same bytes again.
  TBlockSocket resumed;
  Open(resumed, id);
  EXPECT_EQ(resumed.RecvString(kWaitMs), "OK1");
  ASSERT_TRUE(resumed.SendString("ROK0\r\n"));
  ASSERT_TRUE(resumed.SendBlock(second));
  EXPECT_EQ(resumed.RecvBlock(kWaitMs), secondReply);
  EXPECT_EQ(Core->QueryCount(), 2);
  EXPECT_EQ(Server->Transcript().DataOf(TTranscriptKind::Replayed), std::vector<std::string>{"resent query"});

  // After a failed receive, the last reply comes again at once.
  resumed.CloseSocket();
  TBlockSocket again;
  Open(again, id);
  EXPECT_EQ(again.RecvString(kWaitMs), "OK1");
  ASSERT_TRUE(again.SendString("ROK1\r\n"));
  EXPECT_EQ(again.RecvBlock(kWaitMs), secondReply);
}

TEST_F(ProtocolCoreTest, AnUnknownSessionIsNotResumed) {
  TBlockSocket sock;
  Open(sock, std::string(32, 'b'));
  EXPECT_EQ(sock.RecvString(kWaitMs), "SessionNotFound");
  sock.RecvBlock(kWaitMs);
  EXPECT_NE(sock.LastError(), SockErr::None) << "closed by the server";
}

TEST_F(ProtocolCoreTest, HandlersKeepTheirStatePerSession) {
  Core->SetHandler("TTerminateBackupPacket", [](TRequest& Request) {
    auto response = std::make_unique<TTerminateBackupPacketResponse>();
    response->SetErrorMsg(std::to_string(++Request.Session.Data<TCount>().Value));
    return response;
  });
  const auto exchange = [&](TBlockSocket& Sock) {
    TTerminateBackupPacket query;
    EXPECT_TRUE(Sock.SendBlock(Body(query, Prefix())));
    std::string id;
    const auto reply = Open(Sock.RecvBlock(kWaitMs), Prefix(), id);
    return dynamic_cast<TAbstractPacketResponse&>(*reply).ErrorMsg();
  };
  TBlockSocket a, b;
  Open(a);
  Open(b);
  // An answer with an error text keeps the key, so the same key serves every query here.
  EXPECT_EQ(exchange(a), "1");
  EXPECT_EQ(exchange(a), "2");
  EXPECT_EQ(exchange(b), "1");
  EXPECT_EQ(Server->Transcript().DataOf(TTranscriptKind::Reply).back(), "TTerminateBackupPacketResponse");
}

TEST_F(ProtocolCoreTest, RefusalsOfTheServer) {
  TBlockSocket sock;
  Open(sock);
  // Nobody's key.
  TKeepAlivePacket query;
  ASSERT_TRUE(sock.SendBlock(Body(query, "not a key")));
  EXPECT_EQ(sock.RecvBlock(kWaitMs), "WrongPassword");
  // A class the server does not know at all, then one it knows but does not serve.
  TMemoryStream unknown;
  unknown.WriteBuffer(std::string("\x05\0\0\0TNope\0\0\0\0", 13));
  ASSERT_TRUE(sock.SendBlock(SealMessage(unknown, Prefix())));
  EXPECT_EQ(sock.RecvBlock(kWaitMs), "UnknownError");
  TClientErrorPacket unserved;
  ASSERT_TRUE(sock.SendBlock(Body(unserved, Prefix())));
  std::string id;
  const auto reply = Open(sock.RecvBlock(kWaitMs), Prefix(), id);
  EXPECT_FALSE(dynamic_cast<TAbstractPacketResponse&>(*reply).ErrorMsg().empty());
  // The raw frames are recorded, not answered.
  ASSERT_TRUE(sock.SendBlock("KeepAlive"));
  ASSERT_TRUE(sock.SendBlock("CancelProcess"));
  ASSERT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Cancel, 1, kWaitMs));
  EXPECT_EQ(Server->Transcript().DataOf(TTranscriptKind::KeepAlive).size(), 1u);
}

TEST_F(ProtocolCoreTest, TheTranscriptFileHidesKeyTexts) {
  TBlockSocket sock;
  Open(sock);
  TKeepAlivePacket query;
  ASSERT_TRUE(sock.SendBlock(Body(query, Prefix())));
  ASSERT_FALSE(sock.RecvBlock(kWaitMs).empty());
  ASSERT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Reply, 1, kWaitMs));
  const std::string file = testsupport::ReadFile(Dir / "transcript.txt");
  EXPECT_NE(file.find("KeyText \"(hidden)\""), std::string::npos) << file;
  EXPECT_EQ(file.find("ckey"), std::string::npos) << file;
  EXPECT_EQ(Server->Transcript().DataOf(TTranscriptKind::KeyText), std::vector<std::string>{Prefix()});
}

// A large query under the session's key is opened while it arrives: the packets are the ones
// sent, however the block comes in, and a damaged one fails as any other would.
TEST_F(ProtocolCoreTest, LargeQueriesOpenedWhileTheyArriveAreTheOnesSent) {
  TBlockSocket sock;
  Open(sock);
  TKeepAlivePacket hello;
  ASSERT_TRUE(sock.SendBlock(Body(hello, Prefix())));
  std::string id;
  auto answer = Open(sock.RecvBlock(kWaitMs), Prefix(), id);
  std::string key = Prefix() + dynamic_cast<TAbstractPacketResponse&>(*answer).NextCryptKey();

  std::vector<std::string> payloads;
  // A group of three incompressible chunks (the block stays large), sealed under Key.
  const auto group = [&](const std::string& Key) {
    TGroupedPacket g;
    for (int i = 0; i < 3; ++i) {
      TFileChunkDataPacket chunk;
      chunk.SetChunkIndex(static_cast<int32_t>(payloads.size()));
      std::string payload(200000, '\0');
      RandomBytes(payload.data(), payload.size());
      chunk.CompressedData().WriteBuffer(payload);
      payloads.push_back(payload);
      g.AddPacket(chunk);
    }
    return Body(g, Key);
  };
  const auto exchange = [&](const std::string& Block, bool InParts) {
    if (!InParts) {
      EXPECT_TRUE(sock.SendBlock(Block));
    } else {
      // The client's way: the length, then parts with pauses between them.
      EXPECT_TRUE(sock.SendBlockHeader(Block.size()));
      for (size_t at = 0; at < Block.size(); at += 150000) {
        EXPECT_TRUE(sock.SendBlockPart(std::string_view(Block).substr(at, 150000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return sock.RecvBlock(kWaitMs);
  };
  const auto accepted = [&](const std::string& Reply) {
    std::string replyID;
    auto response = Open(Reply, key, replyID);
    ASSERT_EQ(response->ClassName(), "TGroupedPacketsResponse");
    key = Prefix() + dynamic_cast<TAbstractPacketResponse&>(*response).NextCryptKey();
  };

  for (const bool inParts : {false, true}) accepted(exchange(group(key), inParts));
  // Damaged: the digest, the key, the packing.
  const std::string sound = group(key);
  std::string altered = sound;
  altered[3] = altered[3] == 'a' ? 'b' : 'a';
  EXPECT_EQ(exchange(altered, true), "PacketCorrupted");
  EXPECT_EQ(exchange(group(Prefix()), false), "PacketCorrupted");  // the session's first key
  payloads.resize(9);
  std::string unpacked(300000, '\0');
  RandomBytes(unpacked.data(), unpacked.size());
  TMemoryStream packed(unpacked), encrypted;
  ASSERT_TRUE(AesEncryptStream(packed, encrypted, key, 0));
  EXPECT_EQ(exchange(MD5DigestToStr(MD5OfString(unpacked)) + encrypted.ToString(), true), "PacketCorrupted");
  // The session's key is still the one of the last answer.
  accepted(exchange(sound, true));

  const auto errors = Server->Transcript().DataOf(TTranscriptKind::Error);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "query: Packet altered");
  EXPECT_EQ(errors[1], "query: Packet altered");
  EXPECT_NE(errors[2], "query: Packet altered");
  std::vector<std::string> received;
  for (const auto& e : Server->Transcript().Entries())
    if (e.Kind == TTranscriptKind::GroupedQuery)
      received.push_back(const_cast<TFileChunkDataPacket&>(dynamic_cast<const TFileChunkDataPacket&>(*e.Packet))
                             .CompressedData()
                             .ToString());
  ASSERT_EQ(received.size(), 9u);
  for (size_t i = 0; i < received.size(); ++i) EXPECT_TRUE(received[i] == payloads[i]) << i;

  // A block cut short ends its connection, and nothing else.
  const std::string block = group(key);
  ASSERT_TRUE(sock.SendBlockHeader(block.size()));
  ASSERT_TRUE(sock.SendBlockPart(std::string_view(block).substr(0, block.size() / 2)));
  sock.CloseSocket();
  EXPECT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Closed, 1, kWaitMs));
  EXPECT_EQ(Core->QueryCount(), 7);
}

}  // namespace
