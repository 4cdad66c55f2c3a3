// The session's smaller services against the reference server: grouped queries and their
// flush threshold, keep-alive and cancel frames (from another thread too), the connection test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ExchangeFixture.h"

namespace {

using namespace std::chrono;

// Adds one helper to the shared exchange fixture. The tests drive Client, then check the result
// through Core's query count and the transcript of what crossed the connection.
class SessionServicesTest : public ExchangeFixture {
 protected:
  // A chunk query whose serialised form takes exactly Size bytes.
  static std::unique_ptr<TFileChunkDataPacket> ChunkOfSize(int64_t Size, int32_t Index) {
    auto chunk = std::make_unique<TFileChunkDataPacket>();
    chunk->SetChunkIndex(Index);
    // The first pass measures the packet with its index set but no data. The rest of Size is then
    // filled with letters, so Size must not be smaller than the bare form: the difference is cast
    // to size_t and a negative one would become huge.
    TMemoryStream bare;
    chunk->SaveToStream(bare);
    chunk->CompressedData().WriteBuffer(std::string(static_cast<size_t>(Size - bare.Size()), 'c'));
    // Serialising again proves that the data adds exactly its own length and that no header grew
    // with it.
    TMemoryStream check;
    chunk->SaveToStream(check);
    EXPECT_EQ(check.Size(), Size);
    return chunk;
  }
};

TEST_F(SessionServicesTest, TheGroupIsSentOnceItsPendingBytesReachTheThreshold) {
  Client.ConnectSession("");
  // This exchange is query 1, so the counts below start from there.
  Send();
  const auto first = ChunkOfSize(1000, 1);
  // 1000 + 510999 gives 511999 pending bytes, one short of the 512000 that triggers a flush.
  const auto second = ChunkOfSize(511999 - 1000, 2);
  Client.QueueGroupedPacket(*first);
  Client.QueueGroupedPacket(*second);
  EXPECT_EQ(Client.GroupedPacket().PendingSize(), 511999);
  EXPECT_EQ(Core->QueryCount(), 1) << "nothing sent below the threshold";

  // Drops chunks 1 and 2 unsent, which is why index 2 is missing from the served list below.
  Client.GroupedPacket().Clear();
  // 1000 + 511000 is exactly 512000: reaching the threshold is enough, it need not be passed.
  const auto last = ChunkOfSize(512000 - 1000, 3);
  Client.QueueGroupedPacket(*first);
  Client.QueueGroupedPacket(*last);
  // One more query for two chunks: they travel together and are served in queue order.
  EXPECT_EQ(Core->QueryCount(), 2);
  EXPECT_EQ(Client.GroupedPacket().PendingSize(), 0);
  EXPECT_EQ(ServedChunkIndexes(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Reply).back(), "TGroupedPacketsResponse");
}

TEST_F(SessionServicesTest, AFailedFlushKeepsTheQueriesQueuedAndAnEmptyGroupIsSentToo) {
  Client.ConnectSession("");
  Send();
  const auto chunk = ChunkOfSize(100, 7);
  Client.QueueGroupedPacket(*chunk);
  // The fault is set for query 2, the first flush, since Send() was query 1.
  Core->AddFault(2, {TFaultKind::StatusWord, "SupportOpened"});
  EXPECT_EQ(FailureOf([&] { Client.FlushGroupedPacket(); }), "Le support de sauvegarde est en cours d'utilisation.");
  EXPECT_EQ(Client.GroupedPacket().PendingCount(), 1);
  // Nothing is queued again here; the retry sends what the failed flush kept, and chunk 7 is
  // served once.
  Client.FlushGroupedPacket();
  EXPECT_EQ(Client.GroupedPacket().PendingCount(), 0);
  EXPECT_EQ(ServedChunkIndexes(), std::vector<int32_t>{7});
  Client.FlushGroupedPacket();
  // Send, failed flush, retry and empty flush make four queries.
  EXPECT_EQ(Core->QueryCount(), 4);
  const auto last = Transcript().Entries();
  // Walks back from the end to the latest query, which must be a group with no packets in it.
  for (auto it = last.rbegin(); it != last.rend(); ++it)
    if (it->Kind == TTranscriptKind::Query) {
      EXPECT_EQ(dynamic_cast<const TGroupedPacket&>(*it->Packet).PacketCount(), 0);
      break;
    }
}

TEST_F(SessionServicesTest, AGroupHoldingAnythingButFileTransfersIsRefusedWhole) {
  Client.ConnectSession("");
  Send();
  const auto chunk = ChunkOfSize(100, 1);
  TKeepAlivePacket stray;
  // The valid chunk goes in first, so a server that handled the group piece by piece would have
  // served it before meeting the stray packet.
  Client.QueueGroupedPacket(*chunk);
  Client.QueueGroupedPacket(stray);
  EXPECT_THROW(Client.FlushGroupedPacket(), EServerException);
  EXPECT_TRUE(ServedChunkIndexes().empty()) << "no part of it was served";
}

TEST_F(SessionServicesTest, KeepAliveFramesGoOutAfterSilenceOnly) {
  // The silence is measured on a clock moved by hand.
  std::atomic<steady_clock::time_point> now{steady_clock::now()};
  const auto pass = [&](milliseconds Ms) { now.store(now.load() + Ms); };
  Client.KeepAliveClock = [&] { return now.load(); };
  Client.KeepAliveInterval = 300;
  Client.CheckKeepAlive();  // not connected: nothing to keep alive
  Client.ConnectSession("");
  Send();
  Client.CheckKeepAlive();
  // The comparison is strict: after 300 ms nothing is sent, after 301 ms a frame is.
  pass(milliseconds(300));
  Client.CheckKeepAlive();  // the interval itself is not silence enough yet
  pass(milliseconds(1));
  Client.CheckKeepAlive();
  Client.CheckKeepAlive();  // the frame itself counts as traffic
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::KeepAlive, 1, kWaitMs));
  // 400 ms is past the interval, so only the exchange that follows can keep the next check silent.
  pass(milliseconds(400));
  Send();  // an exchange counts as traffic
  Client.CheckKeepAlive();
  // The server reads the connection in order: once this exchange is answered, every frame
  // sent before it is in the transcript.
  Send();
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::KeepAlive).size(), 1u);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Error).size(), 0u);
}

TEST_F(SessionServicesTest, AStopRequestShowsAtTheNextKeepAliveCheckEvenUnconnected) {
  Client.StopProcess();
  EXPECT_EQ(FailureOf([&] { Client.CheckKeepAlive(); }), "Arrêt de la sauvegarde demandé par l'utilisateur.");
  // The first throw does not use up the request; later checks throw as well.
  EXPECT_THROW(Client.CheckKeepAlive(), EStopProcessException);
}

TEST_F(SessionServicesTest, KeepAliveFramesFromAnotherThreadNeverFallInsideAnExchange) {
  // With a zero interval, a frame is due as soon as the clock has moved at all since the last
  // traffic.
  Client.KeepAliveInterval = 0;
  Client.ConnectSession("");
  Send();
  // The other thread keeps trying while the exchanges run; each exchange waits for one more
  // frame before the next starts, so frames fall between every two exchanges whatever the
  // machine's load.
  std::atomic<bool> done{false};
  std::thread ui([&] {
    // The deadline ends the thread's loop even if done is not set.
    const auto until = steady_clock::now() + seconds(60);
    while (!done.load() && steady_clock::now() < until) {
      Client.CheckKeepAlive();
      std::this_thread::sleep_for(microseconds(200));
    }
  });
  bool framesSeen = true;
  for (int i = 0; i < 20; ++i) {
    const auto chunk = ChunkOfSize(20000, i);
    Client.QueueGroupedPacket(*chunk);
    Client.FlushGroupedPacket();
    const size_t frames = Transcript().DataOf(TTranscriptKind::KeepAlive).size();
    // The outcome is kept in a flag because a fatal assertion would return while ui is still
    // joinable, and destroying it would then terminate the program. After one failed wait the &&
    // skips the others, so timeouts do not add up.
    framesSeen = framesSeen && Transcript().WaitForCount(TTranscriptKind::KeepAlive, frames + 1, kWaitMs);
  }
  done.store(true);
  ui.join();
  EXPECT_TRUE(framesSeen);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Status).size(), 0u);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Error).size(), 0u);
  EXPECT_EQ(ServedChunkIndexes().size(), 20u);
  // Each of the 20 rounds waited for one frame more than it had counted, hence at least 20.
  EXPECT_GE(Transcript().DataOf(TTranscriptKind::KeepAlive).size(), 20u);
}

TEST_F(SessionServicesTest, TheCancelFrameReachesTheServerAndNeverFails) {
  Client.SendCancel();  // no connection: ignored
  Client.ConnectSession("");
  Send();
  Client.SendCancel();
  EXPECT_TRUE(Transcript().WaitForCount(TTranscriptKind::Cancel, 1, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Block).back(), "CancelProcess");
}

TEST_F(SessionServicesTest, TheConnectionTestReportsTheSupport) {
  // The size does not fit in 32 bits, so a truncation on the way would show in the result.
  Core->AddAccount({"other", MD5DigestToStr(MD5OfString("pw2")), "k2", "support-2", "Support Deux", 5000000000});
  Client.SetUsername("other");
  Client.SetPassword("pw2");
  Client.SetcKey("k2");
  // The account holds the identifier in lower case; the match must not depend on case.
  Client.SetSupportID("SUPPORT-2");
  std::string text;
  int64_t size = -1;
  EXPECT_TRUE(Client.TestParams(text, size));
  EXPECT_EQ(text, "Support Deux");
  EXPECT_EQ(size, 5000000000);
  std::shared_ptr<const TAbstractPacket> sent;
  // Each query overwrites the one before, leaving the last. The shared pointer keeps its packet
  // alive after the loop.
  for (const auto& e : Transcript().Entries())
    if (e.Kind == TTranscriptKind::Query) sent = e.Packet;
  const auto& start = dynamic_cast<const TStartBackupPacket&>(*sent);
  EXPECT_EQ(start.sbpType(), TStartBackupPacketType::sbptTestParams);
  EXPECT_NE(start.ClientDate(), kNoDateTime);
  EXPECT_EQ(start.ClientDate(), static_cast<int64_t>(start.ClientDate())) << "a date without time";
}

TEST_F(SessionServicesTest, TheConnectionTestReturnsItsFailuresAsText) {
  std::string text;
  int64_t size = 0;
  // The two bad settings are caught before any connection is opened, as the empty Accepted list
  // confirms.
  Client.SetUsername("");
  EXPECT_FALSE(Client.TestParams(text, size));
  EXPECT_EQ(text, "Nom d'utilisateur non fourni.");
  Client.SetUsername("user");
  Client.SetSupportID("bad id");
  EXPECT_FALSE(Client.TestParams(text, size));
  EXPECT_EQ(text, "ID du support invalide.");
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::Accepted).empty()) << "no connection for bad settings";
  Client.SetSupportID(kSupport);
  // With valid settings the refusal comes from the exchange itself, yet it is still returned as
  // text and false, not thrown.
  Client.SetPassword("wrong");
  EXPECT_FALSE(Client.TestParams(text, size));
  EXPECT_EQ(text, "Clé de communication ou mot de passe incorrect.");
}

}  // namespace
