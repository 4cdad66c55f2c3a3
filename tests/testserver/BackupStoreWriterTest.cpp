// The store applies the transfer packets on its writer thread: whatever reads it right after
// a burst of packets sees all of them, failures keep their texts and their order, the packets
// handed over shared are left as they came, and neither a session that ends nor the store's
// own end loses queued work.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "BackupStore.h"
#include "ChunkEncoder.h"
#include "CodePage.h"
#include "MD5.h"
#include "TestSupport.h"

namespace {

constexpr const char* kKey = "clé du test";

std::string Bytes(size_t Size, int Seed) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>((i * 13 + i / 4099 + static_cast<size_t>(Seed) * 31) % 253);
  return s;
}

// The start, chunk and commit packets of one file cut in chunks of ChunkSize bytes, with
// payloads encrypted under kKey.
struct TFilePackets {
  std::string Content;
  std::shared_ptr<TStartBackupFilePacket> Start = std::make_shared<TStartBackupFilePacket>();
  std::vector<std::shared_ptr<TFileChunkDataPacket>> Chunks;
  std::shared_ptr<TCommitFilePacket> Commit = std::make_shared<TCommitFilePacket>();

  TFilePackets(const std::string& Name, std::string Bytes, size_t ChunkSize) : Content(std::move(Bytes)) {
    TMD5 digests;
    for (size_t at = 0, k = 0; at < Content.size(); at += ChunkSize, ++k) {
      const std::string plain = Content.substr(at, ChunkSize);
      auto chunk = std::make_shared<TFileChunkDataPacket>();
      chunk->SetFilename(Name);
      chunk->SetChunkIndex(static_cast<int32_t>(k));
      chunk->SetOriginalSize(static_cast<int32_t>(plain.size()));
      chunk->SetOriginalMd5(MD5OfString(plain));
      TMemoryStream source(plain), packed;
      EncodeChunkPayload(kKey, source, packed, *chunk);
      digests.Add(std::string_view(MD5DigestToStr(chunk->OriginalMd5())));
      digests.Add(std::string_view("\r\n"));
      Chunks.push_back(chunk);
    }
    Start->SetFilename(Name);
    Start->SetFileSize(static_cast<int64_t>(Content.size()));
    Start->SetFileDate(1234);
    Start->SetFileMd5({MD5OfString(Content), UpdateCRC32(0, Content.data(), Content.size())});
    Start->Setmd5OfChunksOriginalMd5(digests.Digest());
    Start->SetChunkCount(static_cast<int32_t>(Chunks.size()));
    Commit->SetFilename(Name);
  }

  // Every packet, shared, as the server hands them over.
  void ApplyTo(TBackupStore& Store, TBackupStore::TTransfer& Transfer) const {
    EXPECT_TRUE(Store.Apply(std::shared_ptr<TAbstractPacket>(Start), Transfer));
    for (const auto& chunk : Chunks) EXPECT_TRUE(Store.Apply(std::shared_ptr<TAbstractPacket>(chunk), Transfer));
    EXPECT_TRUE(Store.Apply(std::shared_ptr<TAbstractPacket>(Commit), Transfer));
  }
};

// The bytes of every chunk's payload, as the store should have written them one after the other.
uintmax_t PayloadBytes(const std::vector<const TFilePackets*>& Files) {
  uintmax_t n = 0;
  for (const TFilePackets* f : Files)
    for (const auto& c : f->Chunks) n += static_cast<uintmax_t>(c->CompressedData().Size());
  return n;
}

// What the store wrote, whatever it holds.
uintmax_t PackBytes(const std::filesystem::path& Folder) { return std::filesystem::file_size(Folder / TBackupStore::kPackName); }

class BackupStoreWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAnsiCodePage(TCodePage::Windows1252); }
  testsupport::TempDir dir;
};

TEST_F(BackupStoreWriterTest, EveryReaderSeesTheWholeBurstBeforeIt) {
  TBackupStore store((dir / "support").string());
  store.SetDataKey(kKey);
  // Far more payload bytes than the writer's queue holds, and one payload bigger than all of
  // it: the burst waits for room and never for ever.
  std::vector<TFilePackets> files;
  for (int i = 0; i < 24; ++i)
    files.emplace_back("/data/f" + std::to_string(i), Bytes(150000 + static_cast<size_t>(i) * 1000, i), 65536);
  files.emplace_back("/data/large", Bytes(TBackupStore::kMaxQueuedBytes + 300000, 99), TBackupStore::kMaxQueuedBytes + 100000);
  TBackupStore::TTransfer transfer;
  int chunks = 0;
  int64_t bytes = 0;
  for (const auto& f : files) {
    f.ApplyTo(store, transfer);
    chunks += static_cast<int>(f.Chunks.size());
    bytes += static_cast<int64_t>(f.Content.size());
  }
  EXPECT_EQ(store.ChunksReceived(), chunks);
  EXPECT_EQ(store.UsedSize(), bytes);
  EXPECT_EQ(store.FileNames().size(), files.size());
  EXPECT_TRUE(store.Errors().empty()) << store.Errors().front();
  TFileDateList dates;
  store.FillFileDateList(dates);
  EXPECT_EQ(dates.Count(), static_cast<int>(files.size()));
  for (const auto& f : files) {
    const std::string name = f.Start->Filename();
    EXPECT_EQ(store.StoredDate(name), 1234) << name;
    EXPECT_TRUE(store.ReadStoredFile(name) == f.Content) << name;
  }
  std::vector<const TFilePackets*> sent;
  for (const auto& f : files) sent.push_back(&f);
  EXPECT_EQ(PackBytes(dir / "support"), PayloadBytes(sent));
}

TEST_F(BackupStoreWriterTest, FailuresKeepTheirTextsAndTheirOrder) {
  TBackupStore store((dir / "support").string());
  store.SetDataKey(kKey);
  TBackupStore::TTransfer transfer;
  const auto apply = [&](const std::shared_ptr<TAbstractPacket>& Packet) { EXPECT_TRUE(store.Apply(Packet, transfer)); };

  // A payload altered on the way drops the transfer: what follows of the file is refused.
  TFilePackets altered("/a", Bytes(200000, 1), 65536);
  auto digest = altered.Chunks[1]->CompressedMd5();
  digest[0] ^= 1;
  altered.Chunks[1]->SetCompressedMd5(digest);
  altered.ApplyTo(store, transfer);
  // A file left without its commit, then one whose chunk could not be read.
  TFilePackets abandoned("/b", Bytes(1000, 2), 65536);
  apply(abandoned.Start);
  apply(abandoned.Chunks[0]);
  TFilePackets unreadable("/c", Bytes(1000, 3), 65536);
  apply(unreadable.Start);
  unreadable.Chunks[0]->SetReadErrorCode(5);
  apply(unreadable.Chunks[0]);
  apply(unreadable.Commit);
  // A sound file in between, and one whose announced chunk digests are wrong.
  TFilePackets sound("/d", Bytes(70000, 4), 65536);
  sound.ApplyTo(store, transfer);
  TFilePackets wrongDigests("/e", Bytes(1000, 5), 65536);
  wrongDigests.Start->Setmd5OfChunksOriginalMd5(MD5OfString("autre chose"));
  wrongDigests.ApplyTo(store, transfer);
  TStringList clientLines;
  clientLines.Add("fin");
  store.RecordClientErrors(clientLines);

  const std::vector<std::string> expected = {
      "bloc altéré : /a",
      "bloc hors transfert : /a",
      "bloc hors transfert : /a",
      "validation hors transfert : /a",
      "transfert abandonné sans validation : /b",
      "erreur de lecture 5 : /c",
      "validation hors transfert : /c",
      "validation refusée (empreinte des blocs) : /e",
      "client: fin",
  };
  EXPECT_EQ(store.Errors(), expected);
  EXPECT_EQ(store.FileNames(), std::vector<std::string>{"/d"});
  EXPECT_TRUE(store.ReadStoredFile("/d") == sound.Content);
  EXPECT_EQ(store.ChunksReceived(), 1 + 1 + 2 + 1);  // /a's first, /b's, /d's two, /e's
}

TEST_F(BackupStoreWriterTest, ChunksMayComeInAnyOrderAndAgainButNotBeyondTheEnd) {
  TBackupStore store((dir / "support").string());
  store.SetDataKey(kKey);
  TBackupStore::TTransfer transfer;
  const auto apply = [&](const std::shared_ptr<TAbstractPacket>& Packet) { EXPECT_TRUE(store.Apply(Packet, transfer)); };

  // Out of order, and one chunk sent twice: the file is whole all the same.
  TFilePackets shuffled("/m", Bytes(4 * 1000 + 10, 30), 1000);
  ASSERT_EQ(shuffled.Chunks.size(), 5u);
  apply(shuffled.Start);
  for (const size_t k : {3, 0, 4, 1, 2, 1}) apply(shuffled.Chunks[k]);
  apply(shuffled.Commit);
  // A chunk numbered past the announced count refuses the commit.
  TFilePackets extra("/n", Bytes(2000, 31), 1000);
  TFilePackets longer("/n", Bytes(3000, 31), 1000);
  apply(extra.Start);
  apply(longer.Chunks[2]);
  for (const auto& chunk : extra.Chunks) apply(chunk);
  apply(extra.Commit);

  EXPECT_EQ(store.Errors(), std::vector<std::string>{"validation refusée (blocs au-delà de la fin) : /n"});
  EXPECT_EQ(store.FileNames(), std::vector<std::string>{"/m"});
  EXPECT_TRUE(store.ReadStoredFile("/m") == shuffled.Content);
  EXPECT_EQ(store.ChunksReceived(), 6 + 3);
}

TEST_F(BackupStoreWriterTest, PacketsAreLeftAsTheyCame) {
  TBackupStore store((dir / "support").string());
  TFilePackets file("/f", Bytes(300000, 6), 100000);
  std::vector<std::string> payloads;
  for (const auto& c : file.Chunks) payloads.push_back(c->CompressedData().ToString());
  TBackupStore::TTransfer transfer;
  file.ApplyTo(store, transfer);
  // Through a reference (the packet may go right after): the store keeps its own copy.
  TFilePackets copied("/g", Bytes(300000, 7), 100000);
  {
    TBackupStore::TTransfer other;
    EXPECT_TRUE(store.Apply(*copied.Start, other));
    for (const auto& c : copied.Chunks) {
      // As received: rebuilt from the wire form, and gone once applied.
      TMemoryStream wire;
      c->SaveToStream(wire);
      EXPECT_TRUE(store.Apply(*TAbstractPacket::CreateFromStream(wire, true), other));
    }
    EXPECT_TRUE(store.Apply(*copied.Commit, other));
  }
  EXPECT_TRUE(store.Errors().empty()) << store.Errors().front();
  for (size_t k = 0; k < file.Chunks.size(); ++k) EXPECT_TRUE(file.Chunks[k]->CompressedData().ToString() == payloads[k]);
  store.SetDataKey(kKey);
  EXPECT_TRUE(store.ReadStoredFile("/f") == file.Content);
  EXPECT_TRUE(store.ReadStoredFile("/g") == copied.Content);
}

TEST_F(BackupStoreWriterTest, QueuedWorkOutlivesTheSessionAndIsDoneBeforeTheStoreEnds) {
  const auto folder = dir / "support";
  std::vector<TFilePackets> files;
  for (int i = 0; i < 6; ++i) files.emplace_back("/s" + std::to_string(i), Bytes(250000, 10 + i), 65536);
  uintmax_t payloadBytes = 0;
  {
    TBackupStore store(folder.string());
    store.SetDataKey(kKey);
    // Two sessions at once, each gone as soon as its packets are queued.
    std::vector<std::thread> sessions;
    for (int s = 0; s < 2; ++s)
      sessions.emplace_back([&, s] {
        auto transfer = std::make_unique<TBackupStore::TTransfer>();
        for (size_t i = static_cast<size_t>(s); i < files.size(); i += 2) files[i].ApplyTo(store, *transfer);
      });
    for (auto& t : sessions) t.join();
    std::vector<const TFilePackets*> sent;
    for (const auto& f : files) sent.push_back(&f);
    payloadBytes += PayloadBytes(sent);
    // A third burst, then the store goes at once.
    TFilePackets last("/t", Bytes(400000, 20), 65536);
    TBackupStore::TTransfer transfer;
    last.ApplyTo(store, transfer);
    payloadBytes += PayloadBytes({&last});
    EXPECT_EQ(store.FileNames().size(), files.size() + 1);
    EXPECT_TRUE(store.Errors().empty()) << store.Errors().front();
    TFilePackets trailing("/u", Bytes(300000, 21), 65536);
    trailing.ApplyTo(store, transfer);
    payloadBytes += PayloadBytes({&trailing});
  }
  EXPECT_EQ(PackBytes(folder), payloadBytes);
}

}  // namespace
