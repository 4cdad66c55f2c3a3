// The server's opener of query messages against the shared OpenMessage and the rebuilding of
// the packet: the same packet from a sound message, the same failure from a damaged one, with
// "Packet altered" first whenever the digest is wrong. One opener serves every case in turn,
// as one connection does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BackupPackets.h"
#include "BlockSocket.h"
#include "LoopbackPair.h"
#include "GroupedPacket.h"
#include "MD5.h"
#include "PacketExchange.h"
#include "QueryOpener.h"
#include "SecureRandom.h"
#include "StreamEncoding.h"
#include "vlkCrypt.h"

namespace {

constexpr const char* kKey = "clé-du-message";

std::string Serialized(TAbstractPacket& Packet) {
  TMemoryStream s;
  Packet.SaveToStream(s);
  return s.ToString();
}

// A grouped packet of Count chunk packets with incompressible payloads of Size bytes; its
// Outcome once opened goes to Opened.
std::string GroupPlain(int Count, size_t Size, std::string* Opened = nullptr) {
  TGroupedPacket group;
  if (Opened) *Opened = "group";
  for (int i = 0; i < Count; ++i) {
    TFileChunkDataPacket chunk;
    chunk.SetFilename("/f" + std::to_string(i));
    chunk.SetChunkIndex(i);
    std::string payload(Size, '\0');
    RandomBytes(payload.data(), payload.size());
    chunk.CompressedData().WriteBuffer(payload);
    group.AddPacket(chunk);
    if (Opened) *Opened += " " + Serialized(chunk);
  }
  return Serialized(group);
}

std::string Seal(const std::string& Plain) {
  TMemoryStream plain(Plain);
  return SealMessage(plain, kKey);
}

// A body whose packed bytes are Packed as they are (no packing), under Digest.
std::string SealPacked(const std::string& Packed, const std::string& Digest) {
  TMemoryStream packed(Packed), encrypted;
  if (!AesEncryptStream(packed, encrypted, kKey, 0)) throw std::runtime_error("encryption failed");
  return Digest + encrypted.ToString();
}

// What opening a body gives: the packet's serialised form (a group's: its packets'), "nil"
// or the failure's text.
std::string Outcome(const std::function<std::unique_ptr<TAbstractPacket>()>& Open) {
  try {
    auto packet = Open();
    if (!packet) return "nil";
    auto* group = dynamic_cast<TGroupedPacket*>(packet.get());
    if (!group) return "packet " + Serialized(*packet);
    std::string out = "group";
    for (const auto& p : group->PacketList()) out += " " + (p ? Serialized(*p) : std::string("nil"));
    return out;
  } catch (const std::exception& e) {
    return std::string("failure ") + e.what();
  }
}

std::string Reference(const std::string& Body, const std::string& Key) {
  return Outcome([&] {
    TMemoryStream plain;
    OpenMessage(Body, Key, plain);
    return TAbstractPacket::CreateFromStream(plain, true);
  });
}

TEST(QueryOpenerTest, OpensEveryBodyAsOpenMessageAndTheRebuildingDo) {
  std::string bigOpened;
  const std::string big = GroupPlain(5, 90000, &bigOpened);  // several publishing steps of the digest
  const std::string small = GroupPlain(2, 100);
  const std::string garbage = "ceci n'est pas un message compressé, ni rien d'autre";
  TFileChunkDataPacket chunk;
  chunk.CompressedData().WriteBuffer(std::string(500, 'x'));
  const std::string truncated = Serialized(chunk).substr(0, 300);
  TMemoryStream unknown;
  StreamWriteString(unknown, "TPasDeClasse");

  std::string flippedDigest = Seal(big);
  flippedDigest[0] = flippedDigest[0] == 'a' ? 'b' : 'a';
  std::string flippedCipher = Seal(big);
  flippedCipher[flippedCipher.size() / 2] ^= 0x40;
  std::string flippedTail = Seal(small);
  flippedTail.back() ^= 0x01;

  struct TCase {
    const char* Name;
    std::string Body;
    std::string Key = kKey;
    std::string Expected = {};  // when the outcome is known
  };
  const std::vector<TCase> cases = {
      {"big group", Seal(big)},
      {"small group", Seal(small)},
      {"empty body", "", kKey, "failure Packet altered"},
      {"short body", "0123456789", kKey, "failure Packet altered"},
      {"digest only", Seal(small).substr(0, kMessageDigestLength), kKey, "failure Packet altered"},
      {"wrong key", Seal(big), "autre clé", "failure Packet altered"},
      {"digest flipped", flippedDigest, kKey, "failure Packet altered"},
      {"ciphertext flipped", flippedCipher, kKey, "failure Packet altered"},
      {"last byte flipped", flippedTail},
      {"not packed, right digest", SealPacked(garbage, MD5DigestToStr(MD5OfString(garbage)))},
      {"not packed, wrong digest", SealPacked(garbage, MD5DigestToStr(MD5OfString("autre"))), kKey,
       "failure Packet altered"},
      {"truncated packet", Seal(truncated)},
      {"unknown class", Seal(unknown.ToString()), kKey, "nil"},
      {"big group again", Seal(big)},
  };
  TQueryOpener opener;
  for (const TCase& c : cases) {
    const std::string reference = Reference(c.Body, c.Key);
    const std::string got = Outcome([&] { return opener.Open(c.Body, c.Key); });
    EXPECT_TRUE(got == reference) << c.Name << ": " << got.substr(0, 80) << " / " << reference.substr(0, 80);
    if (!c.Expected.empty()) {
      EXPECT_EQ(got, c.Expected) << c.Name;
    }
  }
  // The sound bodies give their packets back, and the damaged ones fail in their own ways.
  EXPECT_TRUE(Outcome([&] { return opener.Open(Seal(big), kKey); }) == bigOpened);
  for (const size_t k : {9u, 11u}) {
    const std::string failure = Reference(cases[k].Body, kKey);
    EXPECT_EQ(failure.rfind("failure ", 0), 0u) << cases[k].Name;
    EXPECT_NE(failure, "failure Packet altered") << cases[k].Name;
  }
}

// Two ends of one loopback connection: Client dialled, Server attached to the accepted end.
struct TSocketPair {
  TBlockSocket Client;
  TBlockSocket Server;
  TSocketPair() { testsupport::ConnectLoopbackPair(Client, Server); }
};

// A block received under a key guess is decrypted while it arrives; what it opens to must not
// depend on that: a wrong guess, damage, a block too small to be opened early or one that was
// never opened change nothing, and a block cut short ends the connection.
TEST(QueryOpenerTest, ABlockOpenedAsItArrivesOpensAsAWholeOneDoes) {
  const std::string big = GroupPlain(5, 90000);
  std::string flippedCipher = Seal(big);
  flippedCipher[flippedCipher.size() / 2] ^= 0x40;
  std::string flippedDigest = Seal(big);
  flippedDigest[0] = flippedDigest[0] == 'a' ? 'b' : 'a';
  struct TCase {
    const char* Name;
    std::string Body;
    std::string Guess = kKey;
    bool Open = true;
  };
  const std::vector<TCase> cases = {
      {"guessed key", Seal(big)},
      {"wrong guess", Seal(big), "autre clé"},
      {"no guess", Seal(big), ""},
      {"ciphertext flipped", flippedCipher},
      {"digest flipped", flippedDigest},
      {"received, never opened", Seal(big), kKey, false},
      {"small block", Seal(GroupPlain(2, 100))},
      {"not a message", std::string(200000, 'z')},
      {"guessed key again", Seal(big)},
  };
  TSocketPair pair;
  TQueryOpener opener;
  for (const TCase& c : cases) {
    std::thread sender([&] { EXPECT_TRUE(pair.Client.SendBlock(c.Body)) << c.Name; });
    std::string body;
    const bool received = opener.Receive(pair.Server, 5000, c.Guess, body);
    sender.join();
    ASSERT_TRUE(received) << c.Name << ": " << pair.Server.LastErrorDesc();
    EXPECT_TRUE(body == c.Body) << c.Name;
    if (!c.Open) continue;
    const std::string got = Outcome([&] { return opener.Open(body, kKey); });
    const std::string reference = Reference(c.Body, kKey);
    EXPECT_TRUE(got == reference) << c.Name << ": " << got.substr(0, 80) << " / " << reference.substr(0, 80);
  }

  // Half a block, then the peer goes: no block, and the opener is still sound.
  const std::string whole = Seal(big);
  std::thread sender([&] {
    EXPECT_TRUE(pair.Client.SendBlockHeader(whole.size()));
    EXPECT_TRUE(pair.Client.SendBlockPart(std::string_view(whole).substr(0, whole.size() / 2)));
    pair.Client.CloseSocket();
  });
  std::string body = "avant";
  EXPECT_FALSE(opener.Receive(pair.Server, 5000, kKey, body));
  sender.join();
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(pair.Server.LastError(), SockErr::WSAECONNRESET);
  EXPECT_TRUE(Outcome([&] { return opener.Open(whole, kKey); }) == Reference(whole, kKey));
}

}  // namespace
