// The grouped packet on its own: its wire form, reading back, peeking, and its registry place.
#include "GroupedPacket.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "BackupPackets.h"
#include "StreamEncoding.h"
#include "WireBuilder.h"

namespace {

TEST(GroupedPacketTest, AGroupReadBackFromItsWireFormRebuildsTheSameQueriesInOrder) {
  TGroupedPacket group;
  TStartBackupFilePacket start;
  start.SetFilename("docs/a.txt");
  start.SetFileSize(1234);
  group.AddPacket(start);
  TFileChunkDataPacket chunk;
  for (int i = 0; i < 2; ++i) {  // one packet refilled and added again, as the engine does
    chunk.SetFilename("docs/a.txt");
    chunk.SetChunkIndex(i);
    chunk.CompressedData().Clear();
    chunk.CompressedData().WriteBuffer(std::string(10 + i, 'x'));
    group.AddPacket(chunk);
  }
  TCommitFilePacket commit;
  commit.SetFilename("docs/a.txt");
  group.AddPacket(commit);
  EXPECT_EQ(group.PendingCount(), 4);

  TMemoryStream wire;
  group.SaveToStream(wire);
  // Header, the count, then each query's own serialised form back to back.
  TMemoryStream expected;
  StreamWriteString(expected, "TGroupedPacket");
  StreamWriteString(expected, "");
  StreamWriteInteger(expected, 4);
  EXPECT_EQ(wire.View().substr(0, expected.View().size()), expected.View());
  EXPECT_EQ(static_cast<int64_t>(wire.View().size() - expected.View().size()), group.PendingSize());

  const auto back = TAbstractPacket::CreateFromStream(wire, true);
  auto& read = dynamic_cast<TGroupedPacket&>(*back);
  ASSERT_EQ(read.PacketCount(), 4);
  EXPECT_EQ(dynamic_cast<TStartBackupFilePacket&>(read.PacketList().GetItem(0)).FileSize(), 1234);
  for (int i = 0; i < 2; ++i) {
    auto& c = dynamic_cast<TFileChunkDataPacket&>(read.PacketList().GetItem(1 + i));
    EXPECT_EQ(c.ChunkIndex(), i);
    EXPECT_EQ(c.CompressedData().ToString(), std::string(10 + i, 'x'));
  }
  EXPECT_EQ(dynamic_cast<TCommitFilePacket&>(read.PacketList().GetItem(3)).Filename(), "docs/a.txt");
  EXPECT_EQ(wire.Position(), wire.Size());
}

TEST(GroupedPacketTest, PeekingTakesThePendingQueriesOutOneByOne) {
  TGroupedPacket group;
  EXPECT_EQ(group.PeekPacket(), nullptr);
  TCommitFilePacket commit;
  commit.SetFilename("one");
  group.AddPacket(commit);
  commit.SetFilename("two");
  group.AddPacket(commit);
  group.PrepareToPeek();
  EXPECT_EQ(group.PendingSize(), 0);
  EXPECT_EQ(group.PendingCount(), 0);
  EXPECT_EQ(group.PacketCount(), 2);
  const auto first = group.PeekPacket();
  EXPECT_EQ(dynamic_cast<TCommitFilePacket&>(*first).Filename(), "one");
  EXPECT_EQ(dynamic_cast<TCommitFilePacket&>(*group.PeekPacket()).Filename(), "two");
  EXPECT_EQ(group.PeekPacket(), nullptr);
}

TEST(GroupedPacketTest, AnUnknownClassInsideEndsTheReadingWithANilEntry) {
  TMemoryStream wire;
  StreamWriteString(wire, "TGroupedPacket");
  StreamWriteString(wire, "");
  StreamWriteInteger(wire, 3);
  TCommitFilePacket commit;
  commit.SaveToStream(wire);
  StreamWriteString(wire, "TNoSuchPacket");
  wire.WriteBuffer(std::string(64, '\xFF'));  // whatever follows cannot be read
  const auto back = TAbstractPacket::CreateFromStream(wire, true);
  const auto& group = dynamic_cast<TGroupedPacket&>(*back);
  ASSERT_EQ(group.PacketCount(), 2);
  EXPECT_EQ(std::next(group.PacketList().begin())->get(), nullptr);

  // A count that the bytes cannot hold fails as a short stream.
  TMemoryStream lying;
  StreamWriteString(lying, "TGroupedPacket");
  StreamWriteString(lying, "");
  StreamWriteInteger(lying, 1000000);
  EXPECT_THROW(TAbstractPacket::CreateFromStream(lying, true), EReadError);
}

TEST(GroupedPacketTest, AGroupInsideAGroupIsRefusedHoweverDeepTheNesting) {
  // Each level is a group header announcing one packet: the next group. Deep enough to
  // overflow the stack if each level were read by recursion.
  for (const int depth : {2, 200000}) {
    TMemoryStream level;
    StreamWriteString(level, "TGroupedPacket");
    StreamWriteString(level, "");
    StreamWriteInteger(level, 1);
    std::string wire;
    wire.reserve(level.View().size() * static_cast<size_t>(depth));
    for (int i = 0; i < depth; ++i) wire += level.View();
    TMemoryStream stream(wire);
    EXPECT_THROW(TAbstractPacket::CreateFromStream(stream, true), EReadError) << depth;
  }
  // A group read after a refused one is read as usual.
  TGroupedPacket group;
  TCommitFilePacket commit;
  commit.SetFilename("a");
  group.AddPacket(commit);
  TMemoryStream wire;
  group.SaveToStream(wire);
  const auto back = TAbstractPacket::CreateFromStream(wire, true);
  ASSERT_NE(dynamic_cast<TGroupedPacket*>(back.get()), nullptr);
  EXPECT_EQ(static_cast<TGroupedPacket&>(*back).PacketCount(), 1);
}

// A group of Count packets after the first of which every packet ends its reading where it
// began: a commit whose file name ends with the bytes of an empty folder table, then a check
// packet whose file list points back at that table. Read as written, the same bytes of the
// check packet would give a new packet Count - 1 times.
std::string LoopingGroup(int32_t Count) {
  TMemoryStream s;
  StreamWriteString(s, "TGroupedPacket");
  StreamWriteString(s, "");  // no client error lines
  StreamWriteInteger(s, Count);
  TCommitFilePacket commit;
  commit.SetFilename(std::string(4, '\0'));  // an empty folder table: no folders
  commit.SaveToStream(s);
  const auto table = static_cast<int32_t>(s.Position() - 4);
  StreamWriteString(s, "TCheckPacketMinimizeServerUL");
  StreamWriteString(s, "");
  StreamWriteInteger(s, table);
  StreamWriteInteger(s, 0);  // no items
  return s.ToString();
}

TEST(GroupedPacketTest, AGroupWhosePacketsCouldNotEachConsumeBytesIsRefusedAtOnce) {
  const std::string wire = LoopingGroup(INT32_MAX);
  TMemoryStream s(wire);
  EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError);
  // Refused on its count, before a single packet was made.
  EXPECT_EQ(s.Position(), 4 + 14 + 4 + 4);

  // Counted three times, which its bytes could hold: still refused, for the file list.
  TMemoryStream thrice(LoopingGroup(3));
  EXPECT_THROW(TAbstractPacket::CreateFromStream(thrice, true), EReadError);
}

// A group holds what its sender queued before it flushed (half a megabyte and one query):
// empty queries that pack to almost nothing, millions of them in a megabyte, are refused
// before a single packet object is made, and so is a group of real transfer queries past the
// bound; one just under it is read.
TEST(GroupedPacketTest, AGroupLargerThanASenderQueuesIsRefusedBeforeItsPacketsAreBuilt) {
  const auto group = [](int32_t Count, const std::string& Packets) {
    return TWire().Str("TGroupedPacket").Str("").I32(Count).str() + Packets;
  };
  TKeepAlivePacket keepAlive;
  TMemoryStream one;
  keepAlive.SaveToStream(one);
  const size_t keepAlives = static_cast<size_t>(kMaxGroupedPacketBytes) / one.View().size() + 1;
  std::string empties;
  for (size_t i = 0; i < keepAlives; ++i) empties += one.View();
  TCommitFilePacket commit;
  commit.SetFilename(std::string(1000, 'c'));
  TMemoryStream commitBytes;
  commit.SaveToStream(commitBytes);
  const size_t commitSize = commitBytes.View().size();
  const auto commits = [&](size_t N) {
    std::string out;
    for (size_t i = 0; i < N; ++i) out += commitBytes.View();
    return out;
  };
  const size_t fits = static_cast<size_t>(kMaxGroupedPacketBytes) / commitSize;
  struct Case {
    const char* Title;
    std::string Bytes;
    int Packets;  // -1: refused
  };
  const Case cases[] = {
      {"keep-alive queries past the bound", group(static_cast<int32_t>(keepAlives), empties), -1},
      {"commits one past the bound", group(static_cast<int32_t>(fits + 1), commits(fits + 1)), -1},
      {"commits within the bound", group(static_cast<int32_t>(fits), commits(fits)), static_cast<int>(fits)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    TMemoryStream s(c.Bytes);
    if (c.Packets < 0) {
      EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError);
      EXPECT_EQ(s.Position(), 4 + 14 + 4 + 4) << "refused on its size, before any packet";
    } else {
      auto back = TAbstractPacket::CreateFromStream(s, true);
      EXPECT_EQ(dynamic_cast<TGroupedPacket&>(*back).PacketCount(), c.Packets);
    }
  }
}

// The packets that carry a file list are those whose bytes depend on where they are written
// (the list's folder table position): none of them goes into a group, or comes out of one.
TEST(GroupedPacketTest, PacketsCarryingAFileListNeverTravelInAGroup) {
  int carrying = 0;
  for (int i = 0; i < PacketClassList().Count(); ++i) {
    const auto packet = PacketClassList().GetItem(i).Create();
    TMemoryStream atStart, shifted;
    packet->SaveToStream(atStart);
    StreamWriteByte(shifted, 0);
    packet->SaveToStream(shifted);
    const bool positionDependent = shifted.View().substr(1) != atStart.View();
    const std::string name(packet->ClassName());
    EXPECT_EQ(packet->CarriesFileList(), positionDependent) << name;
    if (!packet->CarriesFileList()) continue;
    ++carrying;

    TGroupedPacket group;
    EXPECT_THROW(group.AddPacket(*packet), std::logic_error) << name;
    EXPECT_EQ(group.PendingCount(), 0) << name;
    TMemoryStream wire;
    StreamWriteString(wire, "TGroupedPacket");
    StreamWriteString(wire, "");
    StreamWriteInteger(wire, 1);
    packet->SaveToStream(wire);
    EXPECT_THROW(TAbstractPacket::CreateFromStream(wire, true), EReadError) << name;
  }
  EXPECT_EQ(carrying, 6);  // the start answer, the four check packets and the restore start
}

TEST(GroupedPacketTest, TheGroupAndItsResponseHoldPositionsSixAndSeven) {
  EXPECT_EQ(PacketClassList().GetItem(5).Name, "TGroupedPacket");
  EXPECT_EQ(PacketClassList().GetItem(6).Name, "TGroupedPacketsResponse");
  EXPECT_EQ(PacketClassList().GetItem(7).Name, "TCheckPacketMinimizeServerUL");
  TGroupedPacket group;
  TCommitFilePacket commit;
  group.AddPacket(commit);
  group.ClientError().Add("line");
  group.Clear();
  EXPECT_EQ(group.PendingSize(), 0);
  EXPECT_EQ(group.ClientError().Count(), 0);
}

}  // namespace
