// Small messages that would cost their reader gigabytes, played by each peer against the other
// over loopback: a reply of the reference server scripted to carry them, read by the client's
// own exchange, and a query of a client that writes them by hand, read by the server. Each is
// refused as a whole, before its lists are built, and the session goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExchangeFixture.h"
#include "GroupedPacket.h"
#include "LzoPack.h"
#include "PacketExchange.h"
#include "StreamEncoding.h"

namespace {

// 16 M bare line breaks between two folders: 16 MB of text, 66 KB once packed.
std::string SixteenMillionLines() { return "C:\\" + std::string(size_t{1} << 24, '\n') + "D:\\"; }

// 1 M folder lines and their numbers.
void MillionFolders(TStream& S) {
  std::string lines;
  for (int i = 0; i < (1 << 20); ++i) lines += i ? "\r\nC:\\" : "C:\\";
  StreamWriteString(S, lines);
  const std::vector<int32_t> numbers(size_t{1} << 20, 1);
  S.WriteBuffer(numbers.data(), static_cast<int64_t>(numbers.size() * 4));
}

void ResponseHeader(TStream& S, const char* Class) {
  StreamWriteString(S, Class);
  StreamWriteString(S, std::string(32, 'k'));
  StreamWriteString(S, "");
}

// A file list without items whose folder table Table writes, at the stream's position.
template <class TTable>
void ListWithoutItems(TMemoryStream& S, TTable Table) {
  StreamWriteInteger(S, static_cast<int32_t>(S.Position() + 8));
  StreamWriteInteger(S, 0);
  Table(S);
}

std::string StartReply(const std::string& SupportName, const std::function<void(TMemoryStream&)>& Table) {
  TMemoryStream s;
  ResponseHeader(s, "TStartBackupPacketResponse");
  StreamWriteInteger(s, 1);
  StreamWriteString(s, SupportName);
  StreamWriteInteger(s, 0);
  ListWithoutItems(s, Table);
  StreamWriteInteger(s, 0);
  StreamWriteInt64(s, 0);
  return s.ToString();
}

std::string Catalogue(const std::string& Log, bool OneFileMillionFolders) {
  TMemoryStream s;
  ResponseHeader(s, "TRestoreInitPacketResponse");
  StreamWriteInteger(s, 1);
  StreamWriteInteger(s, 1);
  StreamWriteString(s, "b");
  StreamWriteDateTime(s, 1);
  StreamWriteDateTime(s, 2);
  StreamWriteString(s, "u");
  StreamWriteInteger(s, 1);
  StreamWriteString(s, "");
  StreamWriteString(s, Log);
  StreamWriteInteger(s, OneFileMillionFolders ? 1 : 0);
  if (OneFileMillionFolders) {
    StreamWriteString(s, "f");
    for (int32_t v : {1, 1, 0, -1, 0}) StreamWriteInteger(s, v);
    MillionFolders(s);
  } else {
    StreamWriteString(s, "");
  }
  StreamWriteInteger(s, 0);
  return s.ToString();
}

class HostileMessageTest : public ExchangeFixture {
 protected:
  void SetUp() override {
    ExchangeFixture::SetUp();
    Client.ConnectSession("");
  }
};

TEST_F(HostileMessageTest, AReplyWhoseListsWouldCostGigabytesIsRefusedAndTheSessionGoesOn) {
  struct Case {
    const char* Title;
    std::string Packet;
    std::string Error;
  };
  TMemoryStream check;
  ResponseHeader(check, "TCheckPacketMinimizeServerULResponse");
  ListWithoutItems(check, MillionFolders);
  const std::string name = "Texte de 1048576 octets reçu, au plus 65536 attendus.";
  const Case cases[] = {
      {"a start whose folder table holds 16 M line breaks",
       StartReply("s", [](TMemoryStream& S) { StreamWriteString(S, SixteenMillionLines()); }), "Erreur de lecture du flux"},
      {"a check answer of 1 M folders for no file", check.ToString(),
       "Trop de lignes dans une liste reçue (1048576, au plus 0)."},
      {"a catalogue whose backup log holds 16 M line breaks", Catalogue(SixteenMillionLines(), false),
       "Trop de lignes dans une liste reçue (16777217, au plus 2097156)."},
      {"a catalogue of 1 M folders for one file", Catalogue("", true),
       "Trop de lignes dans une liste reçue (1048576, au plus 1)."},
      {"a start whose support name takes 1 MiB",
       StartReply(std::string(1 << 20, 'n'), [](TMemoryStream& S) { StreamWriteString(S, ""); }), name},
  };
  int query = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    Core->AddFault(++query, {TFaultKind::PlainReply, c.Packet + std::string(kSessionIDLength, 's')});
    EXPECT_EQ(FailureOf([&] { Send(); }), c.Error);
  }
  // The session is the one the first reply named, and it goes on.
  Core->AddFault(++query, {TFaultKind::PlainReply, StartReply("s", [](TMemoryStream& S) { StreamWriteString(S, ""); }) +
                                                       std::string(kSessionIDLength, 's')});
  EXPECT_EQ(FailureOf([&] { Send(); }), "(no failure)");
}

// A reply whose frame states more plain bytes than a message may hold: a 1 MB body that
// would unpack to 256 MiB and one byte more is refused before anything is decoded.
TEST_F(HostileMessageTest, AReplyFramePastTheMessageLimitIsRefused) {
  const uint64_t L = kLzoMaxUnpackedLength + 1;
  // The block: its long header, "abcd", then the last byte repeated to L (a middle match at
  // distance 1 whose length extends over zero bytes worth 255 each).
  const uint64_t w0 = (L & 0x7FFF) | 0x8000, w1 = L >> 15;
  std::string block{static_cast<char>(w0), static_cast<char>(w0 >> 8), static_cast<char>(w1), static_cast<char>(w1 >> 8)};
  block += "\x01" "abcd" "\x20";
  uint64_t rest = L - 4 - 33;
  for (; rest > 255; rest -= 255) block += '\0';
  block += static_cast<char>(rest);
  block += std::string(2, '\0');
  std::string frame(8, '\0');
  const uint32_t blockCheck = Checksum32(block.data(), block.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(4 + i)] = static_cast<char>(blockCheck >> (8 * i));
  frame += block;
  TPreparedMessage message;
  message.Body.SetSize(static_cast<int64_t>(kSealedHeaderSize));
  message.Body.Seek(0, TSeekOrigin::soEnd);
  message.Body.WriteBuffer(frame);
  message.Digest = MD5DigestToStr(MD5OfString(frame));
  SealPreparedMessage(message, KeyPrefix());
  Core->AddFault(1, {TFaultKind::RawBody, message.Body.ToString()});
  EXPECT_EQ(FailureOf([&] { Send(); }), kLzoTooLarge);
}

// Queries written by hand, each read by the server, which answers "PacketCorrupted" and says
// why in its transcript; the connection and the session go on.
TEST_F(HostileMessageTest, AQueryWhoseListsWouldCostGigabytesIsRefusedByTheServer) {
  const auto query = [](const char* Class, const std::string& ClientError, const std::function<void(TMemoryStream&)>& Rest) {
    TMemoryStream s;
    StreamWriteString(s, Class);
    StreamWriteString(s, ClientError);
    if (Rest) Rest(s);
    return s.ToString();
  };
  const auto start = [](TMemoryStream& S) {
    for (int i = 0; i < 2; ++i) StreamWriteString(S, "");
    StreamWriteInteger(S, 0);
    StreamWriteInteger(S, 1);
    for (int i = 0; i < 3; ++i) StreamWriteString(S, "");
    StreamWriteByte(S, 0);
  };
  const auto noList = [](TMemoryStream& S) {
    StreamWriteInteger(S, static_cast<int32_t>(S.Position() + 8));
    StreamWriteInteger(S, 0);
    StreamWriteString(S, "");
  };
  TKeepAlivePacket keepAlive;
  TMemoryStream one;
  keepAlive.SaveToStream(one);
  std::string keepAlives;
  const size_t count = static_cast<size_t>(kMaxGroupedPacketBytes) / one.View().size() + 1;
  for (size_t i = 0; i < count; ++i) keepAlives += one.View();
  struct Case {
    const char* Title;
    std::string Plain;
    std::string Why;  // in the server's transcript
  };
  const Case cases[] = {
      {"a start whose error lines are 16 M line breaks", query("TStartBackupPacket", SixteenMillionLines(), start),
       "query: Trop de lignes dans une liste reçue (16777217, au plus 2097156)."},
      {"a check whose error lines are 16 M line breaks",
       query("TCheckPacketMinimizeServerUL", SixteenMillionLines(), noList),
       "query: Trop de lignes dans une liste reçue (16777217, au plus 2097156)."},
      {"a check of 1 M folders for no file",
       query("TCheckPacketMinimizeServerUL", "", [](TMemoryStream& S) { ListWithoutItems(S, MillionFolders); }),
       "query: Trop de lignes dans une liste reçue (1048576, au plus 0)."},
      {"a group of keep-alive queries past what a sender queues",
       query("TGroupedPacket", "",
             [&](TMemoryStream& S) {
               StreamWriteInteger(S, static_cast<int32_t>(count));
               S.WriteBuffer(keepAlives);
             }),
       "query: Paquet groupé de " + std::to_string(keepAlives.size()) + " octets, au plus 4194304 attendus."},
  };
  // A sound query first: the session is open when the hostile ones come.
  ASSERT_EQ(FailureOf([&] { Send(); }), "(no failure)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    TMemoryStream plain(c.Plain), reply;
    bool reconnected = false;
    EXPECT_EQ(FailureOf([&] { Client.ExchangePacket(plain, reply, reconnected); }), "Le packet a été altéré.");
    EXPECT_FALSE(reconnected);
    const std::vector<std::string> errors = Transcript().DataOf(TTranscriptKind::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.Why);
  }
  EXPECT_EQ(FailureOf([&] { Send(); }), "(no failure)");
}

}  // namespace
