// Grouped messages sent ahead (GroupedPipelineDepth above 0) against the reference server:
// the groups leave in order and as they would have left at once, a failure surfaces at the
// caller's next grouped call and nothing made after it leaves, reconnection notices reach the
// caller's thread, and what is dropped on a stop never follows the cancel frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "ExchangeFixture.h"

namespace {

class GroupedPipelineTest : public ExchangeFixture {
 protected:
  void SetUp() override {
    ExchangeFixture::SetUp();
    Client.GroupedPipelineDepth = 3;
    Client.SetOnNotification([this](TAbstractClient*, const std::string& Msg) {
      std::lock_guard<std::mutex> lock(NoticeLock);
      Notices.emplace_back(Msg, std::this_thread::get_id());
    });
    Client.ConnectSession("");
    Send();  // query 1
  }

  // Queues chunk queries of 300,000 bytes each: every second one fills a group.
  void QueueChunks(int32_t First, int32_t Count) {
    for (int32_t i = First; i < First + Count; ++i) {
      TFileChunkDataPacket chunk;
      chunk.SetChunkIndex(i);
      chunk.CompressedData().WriteBuffer(std::string(300000, static_cast<char>('a' + i % 26)));
      Client.QueueGroupedPacket(chunk);
    }
  }
  // The size of each grouped query the server served.
  std::vector<int32_t> GroupSizes() {
    std::vector<int32_t> out;
    for (const auto& e : Transcript().Entries()) {
      if (e.Kind == TTranscriptKind::Query) out.push_back(e.Data == "TGroupedPacket" ? 0 : -1);
      if (e.Kind == TTranscriptKind::GroupedQuery) ++out.back();
    }
    std::erase(out, -1);
    return out;
  }
  static std::vector<int32_t> Range(int32_t First, int32_t Count) {
    std::vector<int32_t> out;
    for (int32_t i = First; i < First + Count; ++i) out.push_back(i);
    return out;
  }

  std::mutex NoticeLock;
  std::vector<std::pair<std::string, std::thread::id>> Notices;
};

TEST_F(GroupedPipelineTest, GroupsLeaveInOrderAsTheyWouldHaveLeftAtOnce) {
  QueueChunks(0, 13);
  Client.FlushGroupedPacket();
  EXPECT_EQ(GroupSizes(), (std::vector<int32_t>{2, 2, 2, 2, 2, 2, 1}));
  EXPECT_EQ(ServedChunkIndexes(), Range(0, 13));
  EXPECT_EQ(Client.GroupedPacket().PendingCount(), 0);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Error).size(), 0u);
  // The key chain went on through every message: a plain exchange still works.
  EXPECT_NO_THROW(Send());

  // The same groups with every message sent at once.
  Client.GroupedPipelineDepth = 0;
  QueueChunks(13, 13);
  Client.FlushGroupedPacket();
  EXPECT_EQ(GroupSizes(), (std::vector<int32_t>{2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1}));
  EXPECT_EQ(ServedChunkIndexes(), Range(0, 26));
}

TEST_F(GroupedPipelineTest, AFailureSurfacesAtTheNextGroupedCallAndNothingMadeAfterItLeaves) {
  Core->AddFault(3, {TFaultKind::ErrorText, "%SupportIsFull%"});  // the second group
  std::string failure;
  int32_t queued = 0;
  try {
    for (; queued < 40; queued += 2) QueueChunks(queued, 2);
    Client.FlushGroupedPacket();
  } catch (const EServerException& e) {
    failure = e.what();
  }
  ASSERT_NE(failure, "");
  EXPECT_NE(failure.find("plein"), std::string::npos) << failure;
  EXPECT_LT(queued, 40) << "the failure surfaced while groups were still being queued";
  // Served: the first two groups; the one that failed still reached the server.
  EXPECT_EQ(GroupSizes(), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(Core->QueryCount(), 3);
  // The session goes on under the key of the last answer without an error text.
  EXPECT_NO_THROW(Send());
  EXPECT_EQ(Core->QueryCount(), 4);
}

TEST_F(GroupedPipelineTest, AReconnectionWhileSendingAheadIsResumedAndAnnouncedOnTheCallersThread) {
  Core->AddFault(4, {TFaultKind::CloseBeforeReply});
  QueueChunks(0, 12);
  Client.FlushGroupedPacket();
  EXPECT_EQ(ServedChunkIndexes(), Range(0, 12)) << "every chunk served once, in order";
  std::lock_guard<std::mutex> lock(NoticeLock);
  ASSERT_FALSE(Notices.empty());
  EXPECT_EQ(Notices.back().first, "Connexion avec le serveur rétablie.");
  for (const auto& [text, thread] : Notices) EXPECT_EQ(thread, std::this_thread::get_id()) << text;
}

TEST_F(GroupedPipelineTest, WhatIsDroppedOnAStopNeverFollowsTheCancelFrame) {
  // The server keeps the first group's reply until the cancel frame is on its way: the stop
  // meets that exchange in progress and the two other groups still waiting.
  Core->AddFault(2, {TFaultKind::Hold});
  QueueChunks(0, 6);  // three groups on their way
  ASSERT_TRUE(Core->WaitUntilHeld(kWaitMs));
  Client.StopProcess();
  Client.DiscardMessagesAhead();
  Client.SendCancel();
  Core->ReleaseHeld();
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Cancel, 1, kWaitMs));
  // Once the server has seen the connection end, everything the client sent on it is in the
  // transcript: nothing left unread could still arrive after the cancel frame.
  int connection = 0;
  for (const auto& e : Transcript().Entries())
    if (e.Kind == TTranscriptKind::Cancel) connection = e.Connection;
  Client.Disconnect();
  ASSERT_TRUE(Transcript().WaitFor(
      [connection](const std::vector<TTranscriptEntry>& Entries) {
        return std::any_of(Entries.begin(), Entries.end(), [connection](const TTranscriptEntry& e) {
          return e.Connection == connection && e.Kind == TTranscriptKind::Closed;
        });
      },
      kWaitMs));
  EXPECT_EQ(GroupSizes(), std::vector<int32_t>{2}) << "only the group held by the server was served";
  bool cancelSeen = false;
  for (const auto& e : Transcript().Entries()) {
    if (e.Kind == TTranscriptKind::Cancel) cancelSeen = true;
    if (cancelSeen) {
      EXPECT_NE(e.Kind, TTranscriptKind::Query) << "a query after the cancel frame";
    }
  }
  // A new session, prepared by its owner, starts clean.
  Client.ResetSession();
  Client.ClearStopRequest();
  Client.ConnectSession("");
  EXPECT_NO_THROW(Send());
  QueueChunks(10, 2);
  Client.FlushGroupedPacket();
  EXPECT_EQ(ServedChunkIndexes(), (std::vector<int32_t>{0, 1, 10, 11}));
}

}  // namespace
