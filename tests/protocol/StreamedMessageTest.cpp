// A query packed while it is written, and sealed in place, puts the same bytes on the wire as
// one written whole, then packed, then sealed into a second buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "BackupPackets.h"
#include "CodePage.h"
#include "MD5.h"
#include "PacketExchange.h"
#include "SecureRandom.h"
#include "WireBuilder.h"
#include "vlkCrypt.h"

namespace {

// The old way: the whole plain form, then its packed form.
void PrepareFromPlain(TAbstractPacket& Packet, TPreparedMessage& Message) {
  TMemoryStream plain;
  Packet.SaveToStream(plain);
  PrepareMessage(plain, Message);
}

void PrepareStreamed(TAbstractPacket& Packet, TPreparedMessage& Message) {
  PrepareMessage([&Packet](TStream& Packer) { Packet.SaveToStream(Packer); }, Message);
}

std::unique_ptr<TBaseClientFile> Entry(const std::string& Name, uint32_t Seed) {
  std::mt19937 rng(Seed);
  auto f = std::make_unique<TBaseClientFile>();
  f->SetFileName(Name);
  f->SetRootPathLen(static_cast<int32_t>(rng() % 40));
  f->SetFileSize(static_cast<int64_t>(rng() % 5000000));
  f->SetFileDate(static_cast<int32_t>(rng()));
  f->SetFileScanned(rng() % 2 == 0);
  f->Setmd5({DigestOf(static_cast<uint8_t>(rng())), static_cast<uint32_t>(rng())});
  f->Setmd5OfChunksOriginalMd5(DigestOf(static_cast<uint8_t>(rng())));
  const uint32_t chunks = rng() % 8 == 0 ? 2 + rng() % 9 : 1;  // some files of several chunks
  for (uint32_t c = 0; c < chunks; ++c) f->Chunks().AddChunk(DigestOf(static_cast<uint8_t>(rng())));
  if (rng() % 16 == 0) {
    // A file that could not be read: an error code and no digests.
    f->SetErrorCode(static_cast<int32_t>(1 + rng() % 100));
    f->Chunks().Clear();
  }
  return f;
}

// An inventory of Count files in nested folders, some with names that travel in the code page.
void FillInventory(TBaseClientFileList& list, int Count) {
  static const char* const kFolders[] = {"/home/léa/", "/home/léa/Données/", "/srv/été 2026/", "/srv/a/b/c/",
                                         "/var/œuvres/", "/tmp/x/"};
  for (int i = 0; i < Count; ++i) {
    const std::string folder = kFolders[(i / 7) % 6];
    const std::string name = (i % 5 == 0 ? "café-" : "fichier-") + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".dat");
    list.Add(Entry(folder + name, static_cast<uint32_t>(i)));
  }
}

TEST(StreamedMessageTest, CheckPacketsPackToTheSameFrameAndDigestAsTheirPlainForm) {
  SetAnsiCodePage(TCodePage::Windows1252);
  for (int count : {0, 1, 50, 4000}) {
    SCOPED_TRACE(count);
    TBaseClientFileList inventory;
    FillInventory(inventory, count);

    TCheckPacketMinimizeServerUL server;
    server.FileList().Assign(inventory);
    server.ClientError().Add("Le fichier \"/srv/x\" n'a pas pu être lu.");
    server.ClientError().Add("Accès refusé");
    TCheckPacketMinimizeClientUL client;
    client.FileList().Assign(inventory);
    for (TAbstractPacket* packet : {static_cast<TAbstractPacket*>(&server), static_cast<TAbstractPacket*>(&client)}) {
      SCOPED_TRACE(packet->ClassName());
      TPreparedMessage old, streamed;
      PrepareFromPlain(*packet, old);
      PrepareStreamed(*packet, streamed);
      ASSERT_EQ(streamed.Body.Size(), old.Body.Size());
      EXPECT_TRUE(streamed.Packed() == old.Packed());
      EXPECT_EQ(streamed.Digest, old.Digest);

      // The packed bytes are PackStream's frame of the plain form, and read back as the packet.
      TMemoryStream plain, frame, unpacked;
      packet->SaveToStream(plain);
      PackStream(plain, frame);
      EXPECT_TRUE(streamed.Packed() == frame.View());
      EXPECT_EQ(streamed.Digest, MD5DigestToStr(MD5OfString(frame.View())));
      TMemoryStream packed(streamed.Packed());
      UnpackStream(packed, unpacked);
      EXPECT_TRUE(unpacked.View() == plain.View());
      const auto back = TAbstractPacket::CreateFromStream(unpacked, true);
      ASSERT_NE(back, nullptr);
      auto& list = dynamic_cast<TCheckPacketMinimizeServerUL*>(back.get())
                       ? static_cast<TSerializableFileList&>(dynamic_cast<TCheckPacketMinimizeServerUL&>(*back).FileList())
                       : dynamic_cast<TCheckPacketMinimizeClientUL&>(*back).FileList();
      ASSERT_EQ(list.Count(), count);
      for (int i = 0; i < count; ++i) ASSERT_EQ(list.GetItem(i).FileName(), inventory.GetItem(i).FileName());
    }
  }
}

// The client check that refers to the inventory (dates zeroed when they are not compared)
// packs as it is written to the frame of a zeroed copy's plain form.
TEST(StreamedMessageTest, AReferringClientCheckPacksItsZeroedDatesAsACopyWould) {
  SetAnsiCodePage(TCodePage::Windows1252);
  TBaseClientFileList inventory;
  FillInventory(inventory, 60);
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero);
    TCheckPacketMinimizeClientUL copy;
    copy.FileList().Assign(inventory);
    if (zero)
      for (int i = 0; i < copy.FileList().Count(); ++i) copy.FileList().GetItem(i).SetFileDate(0);
    TCheckPacketMinimizeClientUL referring;
    referring.ReferTo(inventory, zero);
    TPreparedMessage old, streamed;
    PrepareFromPlain(copy, old);
    PrepareStreamed(referring, streamed);
    EXPECT_TRUE(streamed.Packed() == old.Packed());
    EXPECT_EQ(streamed.Digest, old.Digest);
  }
}

TEST(StreamedMessageTest, ANameOutsideTheCodePageIsRefusedBeforeAnythingIsPacked) {
  SetAnsiCodePage(TCodePage::Windows1252);
  TBaseClientFileList inventory;
  FillInventory(inventory, 20);
  inventory.Add(Entry("/srv/日本/a", 1));
  TCheckPacketMinimizeServerUL server;
  server.FileList().Assign(inventory);
  TPreparedMessage message;
  try {
    PrepareStreamed(server, message);
    FAIL() << "packed";
  } catch (const EFileNameError& e) {
    EXPECT_EQ(e.FileName(), "/srv/日本/a");
  }
}

class SealedInPlaceTest : public testing::Test {
 protected:
  void TearDown() override { SetRandomSourceForTesting({}); }
  // Every draw of the random source gives the same bytes, so that two sealings compare.
  static void FixRandom() {
    SetRandomSourceForTesting([](void* Buffer, size_t Count) {
      auto* p = static_cast<uint8_t*>(Buffer);
      for (size_t i = 0; i < Count; ++i) p[i] = static_cast<uint8_t>(0xA5 ^ i);
    });
  }
};

TEST_F(SealedInPlaceTest, TheBodyIsTheDigestThenTheCipherStreamOfThePackedBytes) {
  FixRandom();
  const std::string key = "cle-du-message";
  for (size_t size : {size_t{1}, size_t{100}, size_t{70000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    // Half text, half random: packed to more than one piece of the sending.
    std::mt19937 rng(static_cast<uint32_t>(size));
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = i < size / 2 ? static_cast<char>('a' + i % 23) : static_cast<char>(rng());
    TMemoryStream plain(bytes);

    // The way it was: the packed frame encrypted into a second buffer after the digest.
    TMemoryStream frame;
    PackStream(plain, frame);
    const std::string digest = MD5DigestToStr(MD5OfStream(frame));
    TMemoryStream expected;
    expected.WriteBuffer(digest);
    frame.SetPosition(0);
    ASSERT_TRUE(AesEncryptStream(frame, expected, key, frame.Size()));

    TPreparedMessage message;
    PrepareMessage(plain, message);
    std::string parts;
    int count = 0;
    SealPreparedMessage(message, key, [&](std::string_view Part) {
      parts += Part;
      ++count;
    });
    EXPECT_TRUE(message.Sealed);
    EXPECT_TRUE(message.Body.View() == expected.View());
    EXPECT_TRUE(parts == expected.View());
    EXPECT_EQ(count, static_cast<int>((frame.Size() + 65535) / 65536));
    EXPECT_TRUE(SealMessage(plain, key) == expected.View());
    EXPECT_THROW(SealPreparedMessage(message, key), std::logic_error);  // never twice

    TMemoryStream opened;
    OpenMessage(message.Body.View(), key, opened);
    EXPECT_TRUE(opened.View() == bytes);
  }
}

}  // namespace
