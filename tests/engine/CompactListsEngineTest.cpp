// A backup of a tree sends the same packets whether the server's answer reaches the engine as
// items or as the bytes it is read from (held compactly), and the check packets hold what a
// copy of the inventory held.
#include <gtest/gtest.h>

#include "BackupEngineFixture.h"
#include "EngineTestFiles.h"

using namespace enginetest;

namespace {

using Mode = TBackupMode;

// A recording client that also keeps the check packet's own bytes.
class TBytesClient : public TRecordingClient {
 public:
  std::string CheckBytes;

 protected:
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Packet) override {
    if (Packet.ClassName() != "TGroupedPacket") {
      TMemoryStream s;
      Packet.SaveToStream(s);
      CheckBytes = s.ToString();
    }
    return TRecordingClient::SendPacket(Packet);
  }
};

std::string BytesOf(TAbstractPacket& Packet) {
  TMemoryStream s;
  Packet.SaveToStream(s);
  return s.ToString();
}

// What one queued packet says. Chunks are encrypted under a fresh salt each time: their
// fields and their plain bytes stand for them.
std::string Signature(TAbstractPacket& Packet, const std::string& Key) {
  // The first run's reads may move a file's last-access date before the second run.
  if (auto* start = dynamic_cast<TStartBackupFilePacket*>(&Packet)) start->SetFileLastAccessDate(0);
  auto* chunk = dynamic_cast<TFileChunkDataPacket*>(&Packet);
  if (!chunk) return BytesOf(Packet);
  return "chunk " + chunk->Filename() + " " + std::to_string(chunk->ChunkIndex()) + " " +
         std::to_string(chunk->OriginalSize()) + " " + MD5DigestToStr(chunk->OriginalMd5()) + " " +
         std::to_string(chunk->ReadErrorCode()) + " " + DecodeChunk(*chunk, Key);
}

struct TRunResult {
  std::string Check;
  std::vector<std::string> Queued;
};

class CompactListsEngineTest : public ::testing::TestWithParam<std::tuple<Mode, bool>> {
 protected:
  static constexpr const char* kKey = "clé de données du test";

  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    Write("a.txt", Content(100));
    Write("sous/b é.txt", Content(kChunkSize + 10));
    Write("sous/c", Content(3));
    Write("sous/d/e", Content(0));
    Write("z", Content(2 * kChunkSize));
  }
  void Write(const std::string& Name, const std::string& Bytes) {
    std::filesystem::create_directories((dir / Name).parent_path());
    testsupport::WriteFile(dir / Name, Bytes);
  }

  // One run of the analysis, check and transfer; the answer is given as the test built it, or
  // as the engine reads it from its bytes.
  TRunResult Run(bool AnswerFromBytes) {
    const auto [mode, ignoreDates] = GetParam();
    TBytesClient client;
    client.SetdKey(kKey);
    client.SetBackupMode(mode);
    client.SetIgnoreModificationFileDateCheck(ignoreDates);
    // The server holds a.txt as it is, sous/c at another date.
    client.SrvFileDateList().AddFile(dir.str() + "/a.txt", DosDateOfFile(dir.str() + "/a.txt"));
    client.SrvFileDateList().AddFile(dir.str() + "/sous/c", DosDateOfFile(dir.str() + "/sous/c") + 1);
    client.SrvFileDateList().AddFile(dir.str() + "/gone", 5);
    TBackupSet set(dir.str() + "/", nullptr);
    int64_t size = 0;
    int32_t count = 0;
    client.InventoryBackupSet(set, size, count);
    client.Inventory().SortByFileName();

    // The check as the engine wrote it before this change: the inventory itself in the
    // server-side mode, a copy of it (dates zeroed when they are not checked) in the other.
    std::string expected;
    const auto expectedCheck = [&] {
      if (mode == Mode::bmMinimizeServerUpload) {
        TCheckPacketMinimizeServerUL check;
        check.FileList().Assign(client.Inventory());
        return BytesOf(check);
      }
      TCheckPacketMinimizeClientUL check;
      check.FileList().Assign(client.Inventory());
      if (ignoreDates)
        for (int i = 0; i < check.FileList().Count(); ++i) check.FileList().GetItem(i).SetFileDate(0);
      return BytesOf(check);
    };
    client.Answer = [&](TAbstractPacket& Check) -> std::unique_ptr<TAbstractPacket> {
      expected = expectedCheck();
      std::unique_ptr<TAbstractPacket> answer;
      if (mode == Mode::bmMinimizeServerUpload) {
        // Every chunk of every changed file, the last file first.
        auto& list = dynamic_cast<TCheckPacketMinimizeServerUL&>(Check).FileList();
        auto wanted = std::make_unique<TCheckPacketMinimizeServerULResponse>();
        for (int i = list.Count() - 1; i >= 0; --i) {
          auto w = std::make_unique<TFileWithChunkIndexes>();
          w->SetFileName(list.GetItem(i).FileName());
          for (int k = 0; k < list.GetItem(i).Chunks().Count(); ++k) w->ChunkIndexList().push_back(k);
          wanted->FileList().Add(std::move(w));
        }
        answer = std::move(wanted);
      } else {
        auto held = std::make_unique<TCheckPacketMinimizeClientULResponse>();
        held->FileList().Assign(dynamic_cast<TCheckPacketMinimizeClientUL&>(Check).FileList());
        answer = std::move(held);
      }
      return AnswerFromBytes ? RoundTrip(*answer) : std::move(answer);
    };
    client.AnalyseCheckAndTransfer();

    EXPECT_EQ(client.CheckBytes, expected);

    TRunResult result{client.CheckBytes, {}};
    for (const auto& p : client.Queued) result.Queued.push_back(Signature(*p, kKey));
    return result;
  }

  testsupport::TempDir dir;
};

TEST_P(CompactListsEngineTest, TheTreeTravelsAsItDidWhateverFormTheAnswerTakes) {
  const TRunResult items = Run(false);
  const TRunResult bytes = Run(true);
  EXPECT_EQ(bytes.Check, items.Check);
  EXPECT_EQ(bytes.Queued, items.Queued);
  // Something travelled: chunks of files the server lacks or holds otherwise.
  size_t chunks = 0;
  for (const std::string& s : items.Queued) chunks += s.rfind("chunk ", 0) == 0;
  EXPECT_GE(chunks, 2u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CompactListsEngineTest,
                         ::testing::Combine(::testing::Values(Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload),
                                            ::testing::Bool()));

}  // namespace
