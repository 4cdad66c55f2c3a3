/*
 * Checks how packets are written to and rebuilt from a memory stream, with no connection involved.
 * SaveToStream puts the class name first, as a string behind its four-byte length, and the fields
 * after it. CreateFromStream reads that name back and returns a packet of the registered class
 * with its fields loaded, or null when the name is not registered. LoadFromStream reads the fields
 * alone, so the stream must already stand past the name.
 */
#include "Packet.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "StreamEncoding.h"
#include "TestSupport.h"

using testsupport::ToHex;

namespace {

// A query as the backup classes build them, for the header tests.
class TTestQuery : public TAbstractPacketQuery {
 public:
  TTestQuery() { TTestQuery::Clear(); }
  std::string_view ClassName() const override { return "TTestQuery"; }
};

TEST(PacketTest, QueryHeaderCarriesTheClientErrorText) {
  TTestQuery q;
  TMemoryStream empty;
  q.SaveToStream(empty);
  // 0a000000 is the name's length, 10, low byte first; the last four zero bytes are the length of
  // an empty error text.
  EXPECT_EQ(ToHex(empty.ToString()), "0a000000" + ToHex("TTestQuery") + "00000000");

  q.ClientError().Add("x");
  TMemoryStream one;
  q.SaveToStream(one);
  EXPECT_EQ(ToHex(one.ToString()), "0a000000" + ToHex("TTestQuery") + "01000000" "78");

  // Skips the four length bytes and the ten of "TTestQuery", which LoadFromStream does not read
  // itself.
  one.SetPosition(static_cast<int64_t>(4 + 10));
  TTestQuery back;
  back.LoadFromStream(one);
  ASSERT_EQ(back.ClientError().Count(), 1);
  EXPECT_EQ(back.ClientError().Strings(0), "x");
}

TEST(PacketTest, ResponsesCarryFreshRandomKeys) {
  const std::regex hex32("[0-9a-f]{32}");
  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    TAbstractPacketResponse r;
    EXPECT_TRUE(std::regex_match(r.NextCryptKey(), hex32)) << r.NextCryptKey();
    EXPECT_TRUE(r.ErrorMsg().empty());
    keys.insert(r.NextCryptKey());
  }
  // The set drops duplicates, so 20 entries mean that no key came twice.
  EXPECT_EQ(keys.size(), 20u);
}

TEST(PacketTest, BareResponseRoundTripIgnoringCase) {
  TAbstractPacketResponse r;
  r.SetNextCryptKey("k");
  r.SetErrorMsg("%SupportIsFull%");
  TMemoryStream s;
  r.SaveToStream(s);

  // Saving left the stream at its end; true makes the read start from the beginning.
  auto back = TAbstractPacket::CreateFromStream(s, true);
  ASSERT_NE(back, nullptr);
  auto* resp = dynamic_cast<TAbstractPacketResponse*>(back.get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->NextCryptKey(), "k");
  EXPECT_EQ(resp->ErrorMsg(), "%SupportIsFull%");

  TMemoryStream lower;
  StreamWriteString(lower, "tabstractpacketresponse");
  StreamWriteString(lower, "k2");
  StreamWriteString(lower, "");
  back = TAbstractPacket::CreateFromStream(lower, true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ClassName(), "TAbstractPacketResponse");
}

TEST(PacketTest, UnregisteredNamesGiveNothingAndStopAfterTheName) {
  for (const char* name : {"TAbstractPacket", "TAbstractPacketQuery", "TNoSuchPacket", ""}) {
    TMemoryStream s;
    StreamWriteString(s, name);
    StreamWriteInteger(s, 42);
    EXPECT_EQ(TAbstractPacket::CreateFromStream(s, true), nullptr) << name;
    // Only the name is consumed: "TNoSuchPacket" leaves the position at 4 + 13 = 17, with the
    // integer still unread.
    EXPECT_EQ(s.Position(), static_cast<int64_t>(4 + std::string_view(name).size()));
  }
}

TEST(PacketTest, CreateFromStreamWithoutResetReadsInPlace) {
  TMemoryStream s;
  StreamWriteInteger(s, 12345);  // something before the packet
  TAbstractPacketResponse r;
  r.SetNextCryptKey("abc");
  r.SaveToStream(s);
  // Position 4 is just past the integer; a read from the start would take 12345 for the length of
  // the name.
  s.SetPosition(4);
  auto back = TAbstractPacket::CreateFromStream(s, false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<TAbstractPacketResponse&>(*back).NextCryptKey(), "abc");
  EXPECT_EQ(s.Remaining(), 0);
}

TEST(PacketTest, TruncationAtEveryOffsetFailsCleanly) {
  TAbstractPacketResponse r;
  r.SetErrorMsg("une erreur");
  TMemoryStream full;
  r.SaveToStream(full);
  const std::string bytes = full.ToString();
  // The bound leaves out the complete packet; a cut of 0, the empty stream, must throw too, not
  // return null.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TMemoryStream s(bytes.substr(0, cut));
    EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError) << cut;
  }
}

TEST(PacketTest, RegistryStartsWithTheBareResponse) {
  const auto& list = PacketClassList();
  ASSERT_GE(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0).Name, "TAbstractPacketResponse");
  // Compares addresses: Find returns the list's own entry, not a copy.
  EXPECT_EQ(list.Find("TABSTRACTPACKETRESPONSE"), &list.GetItem(0));
  EXPECT_EQ(list.Find("TAbstractPacket"), nullptr);
}

TEST(PacketTest, SaveToFileWritesTheSerialisedPacket) {
  testsupport::TempDir dir;
  TAbstractPacketResponse r;
  const auto path = (dir / "p.bin").string();
  testsupport::WriteFile(path, std::string(1000, 'z'));  // replaced, not overwritten in place
  r.SaveToFile(path);
  TMemoryStream s;
  r.SaveToStream(s);
  EXPECT_EQ(testsupport::ReadFile(path), s.ToString());
}

}  // namespace
