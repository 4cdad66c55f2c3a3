// The engine's two backup modes against the reference server's store: every packet crosses
// in its wire form, and what the store keeps is decrypted and compared with the sources.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "BackupRunSteps.h"
#include "BackupStore.h"
#include "CodePage.h"
#include "GroupedPacket.h"
#include "SaveClient.h"
#include "TestSupport.h"

namespace {

using Mode = TBackupMode;

using backuptest::Content;

template <class T>
std::unique_ptr<T> RoundTrip(TAbstractPacket& Packet) {
  TMemoryStream s;
  Packet.SaveToStream(s);
  auto p = TAbstractPacket::CreateFromStream(s, true);
  auto* t = dynamic_cast<T*>(p.get());
  if (!t) throw std::runtime_error("unexpected packet " + std::string(p ? p->ClassName() : "?"));
  p.release();
  return std::unique_ptr<T>(t);
}

// A backup client whose session calls reach the store directly.
class TStoreClient : public TBackupClient {
 public:
  explicit TStoreClient(TBackupStore& AStore) : Store(AStore) {}
  TBackupStore& Store;
  int ChunkPackets = 0;
  std::function<void()> AfterCheck;

 protected:
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Packet) override {
    if (Packet.ClassName() == "TGroupedPacket") return std::make_unique<TGroupedPacketsResponse>();
    std::unique_ptr<TAbstractPacketResponse> answer;
    if (Packet.ClassName() == "TCheckPacketMinimizeServerUL")
      answer = Store.AnswerCheck(*RoundTrip<TCheckPacketMinimizeServerUL>(Packet));
    else
      answer = Store.AnswerCheck(*RoundTrip<TCheckPacketMinimizeClientUL>(Packet));
    if (AfterCheck) AfterCheck();
    return RoundTrip<TAbstractPacketResponse>(*answer);
  }
  void QueueGroupedPacket(TAbstractPacketQuery& Packet) override {
    if (Packet.ClassName() == "TFileChunkDataPacket") ++ChunkPackets;
    auto received = RoundTrip<TAbstractPacket>(Packet);
    EXPECT_TRUE(Store.Apply(*received));
  }
};

class BackupStoreTest : public ::testing::TestWithParam<Mode> {
 protected:
  static constexpr const char* kKey = "clé du test";
  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    store.SetDataKey(kKey);
    std::filesystem::create_directories(source / "sub");
  }
  std::string Src(const std::string& Name) const { return (source / Name).string(); }
  void Write(const std::string& Name, const std::string& Bytes, int64_t MTime) {
    backuptest::WriteSource(source / Name, Bytes, MTime);
  }
  // One run: start answer, counting, analysis, check and transfer.
  int Run(std::function<void()> AfterCheck = {}) {
    TStoreClient client(store);
    client.SetdKey(kKey);
    client.SetBackupMode(GetParam());
    client.AfterCheck = std::move(AfterCheck);
    store.FillFileDateList(client.SrvFileDateList());
    backuptest::CountAndTransfer(client, source);
    return client.ChunkPackets;
  }
  void ExpectStoredEqualsSources() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(source)) {
      if (!e.is_regular_file()) continue;
      ASSERT_TRUE(store.HasFile(e.path().string())) << e.path();
      EXPECT_TRUE(store.ReadStoredFile(e.path().string()) == testsupport::ReadFile(e.path())) << e.path();
    }
  }

  testsupport::TempDir dir;
  std::filesystem::path source = dir / "source";
  TBackupStore store{(dir / "support").string()};
};

TEST_P(BackupStoreTest, StoredFilesEqualTheSourcesAcrossRuns) {
  const int64_t t0 = 1700000000;
  Write("empty", "", t0);
  Write("one-chunk", Content(524288), t0);
  Write("sub/just-over", Content(524289), t0);
  Write("one-and-a-half", Content(1572864), t0);
  Write("mebi", Content(1048576), t0);
  EXPECT_EQ(Run(), 1 + 2 + 3 + 2);
  ExpectStoredEqualsSources();
  EXPECT_TRUE(store.Errors().empty()) << store.Errors().front();

  // Nothing changed: nothing travels.
  EXPECT_EQ(Run(), 0);

  // Only the second chunk of the 1 MiB file changes: that chunk alone travels.
  std::string changed = Content(1048576);
  changed[600000] ^= 0x21;
  Write("mebi", changed, t0 + 60);
  EXPECT_EQ(Run(), 1);
  ExpectStoredEqualsSources();
  EXPECT_TRUE(store.Errors().empty()) << store.Errors().front();
}

// A file read before the check and changed before its transfer is not committed. In the
// client-side mode a file the support knows is read only once, while it is sent, so the
// version it sends is consistent whatever happened before.
TEST_P(BackupStoreTest, AFileChangedDuringTheRunIsNotCommittedUnderStaleDigests) {
  const int64_t t0 = 1700000000;
  Write("doc", Content(1048576), t0);
  Run();
  Write("doc", Content(1048576, 1), t0 + 60);
  Write("fresh", Content(1048576, 3), t0 + 60);
  Run([&] {
    Write("doc", Content(1048576, 2), t0 + 120);
    Write("fresh", Content(1048576, 4), t0 + 120);
  });
  EXPECT_FALSE(store.HasFile(Src("fresh")));
  const bool serverSide = GetParam() == Mode::bmMinimizeServerUpload;
  EXPECT_TRUE(store.ReadStoredFile(Src("doc")) == Content(1048576, serverSide ? 0 : 2));
  const auto errors = store.Errors();
  ASSERT_EQ(errors.size(), serverSide ? 2u : 1u);
  for (const auto& e : errors) EXPECT_NE(e.find("erreur de lecture -1"), std::string::npos) << e;
}

TEST_P(BackupStoreTest, ACommitUnderAnotherKeyFailsTheServerCheck) {
  Write("doc", Content(1000), 1700000000);
  store.SetDataKey("une autre clé");
  Run();
  EXPECT_FALSE(store.HasFile(Src("doc")));
  ASSERT_EQ(store.Errors().size(), 1u);
  EXPECT_NE(store.Errors()[0].find("validation refusée"), std::string::npos);
}

// The chunk count of a commit is the client's word: a count of 2^31-1 with no chunk sent is
// refused as a missing chunk, with nothing reserved for the count first.
TEST(BackupStoreCountTest, AHugeChunkCountWithNoChunkIsRefusedAsAMissingChunk) {
  testsupport::TempDir dir;
  TBackupStore store{(dir / "support").string()};
  for (const bool clientCommit : {false, true}) {
    TStartBackupFilePacket start;
    start.SetFilename("/data/huge");
    start.SetFileSize(1);
    start.SetChunkCount(clientCommit ? 0 : INT32_MAX);
    ASSERT_TRUE(store.Apply(start));
    if (clientCommit) {
      TCommitFilePacketMinimizeClientUL commit;
      commit.SetFilename("/data/huge");
      commit.SetChunkCount(INT32_MAX);
      ASSERT_TRUE(store.Apply(commit));
    } else {
      TCommitFilePacket commit;
      commit.SetFilename("/data/huge");
      ASSERT_TRUE(store.Apply(commit));
    }
    EXPECT_FALSE(store.HasFile("/data/huge"));
    const auto errors = store.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "validation refusée (bloc 0 manquant) : /data/huge") << clientCommit;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, BackupStoreTest,
                         ::testing::Values(Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload));

}  // namespace
