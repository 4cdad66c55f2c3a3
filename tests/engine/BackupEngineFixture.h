// A backup client whose session calls are recorded instead of sent, and the helpers the
// engine tests read its packets with.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackupPackets.h"
#include "CodePage.h"
#include "DateUtils.h"
#include "GroupedPacket.h"
#include "LzoPack.h"
#include "SaveClient.h"
#include "TestSupport.h"
#include "vlkCrypt.h"

namespace enginetest {

// The packet as the receiver rebuilds it from its wire bytes.
inline std::unique_ptr<TAbstractPacket> RoundTrip(TAbstractPacket& Packet) {
  TMemoryStream s;
  Packet.SaveToStream(s);
  return TAbstractPacket::CreateFromStream(s, true);
}

class TRecordingClient : public TBackupClient {
 public:
  std::vector<std::unique_ptr<TAbstractPacket>> Queued;
  int Flushes = 0;
  std::unique_ptr<TAbstractPacket> Check;  // the check packet as the server read it
  std::function<std::unique_ptr<TAbstractPacket>(TAbstractPacket& Check)> Answer;
  std::function<void()> OnQueue;

  template <class T>
  std::vector<T*> QueuedOf() const {
    std::vector<T*> out;
    for (const auto& p : Queued)
      if (auto* t = dynamic_cast<T*>(p.get())) out.push_back(t);
    return out;
  }
  std::vector<std::string> QueuedClasses() const {
    std::vector<std::string> out;
    for (const auto& p : Queued) out.emplace_back(p->ClassName());
    return out;
  }

 protected:
  // The check packet gets the test's answer; a grouped packet (the flush) is counted.
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Packet) override {
    if (Packet.ClassName() == "TGroupedPacket") {
      ++Flushes;
      return std::make_unique<TGroupedPacketsResponse>();
    }
    Check = RoundTrip(Packet);
    auto answer = Answer(*Check);
    auto* response = dynamic_cast<TAbstractPacketResponse*>(answer.get());
    if (!response) throw std::logic_error("the test's answer is no response");
    answer.release();
    return std::unique_ptr<TAbstractPacketResponse>(response);
  }
  void QueueGroupedPacket(TAbstractPacketQuery& Packet) override {
    Queued.push_back(RoundTrip(Packet));
    if (OnQueue) OnQueue();
  }
};

// The plain bytes of a chunk packet's payload.
inline std::string DecodeChunk(TFileChunkDataPacket& Chunk, const std::string& Key) {
  TMemoryStream& payload = Chunk.CompressedData();
  EXPECT_EQ(payload.Size(), Chunk.CompressedSize());
  EXPECT_EQ(MD5OfStream(payload), Chunk.CompressedMd5());
  payload.SetPosition(0);
  TMemoryStream packed, plain;
  EXPECT_TRUE(AesDecryptStream(payload, packed, Key, payload.Size()));
  UnpackStream(packed, plain);
  return plain.ToString();
}

inline int32_t DosDateOfFile(const std::string& Path) {
  struct stat st {};
  EXPECT_EQ(stat(Path.c_str(), &st), 0);
  int32_t dos = 0;
  UnixTimeToDosDateTime(st.st_mtime, dos);
  return dos;
}

class BackupEngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "clé de données du test";

  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    client.SetdKey(kKey);
    client.SetClock([this] { return now += std::chrono::seconds(1); });
    client.SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t, int64_t Done, const std::string& Set,
                                const std::string& File, const std::string& Info) {
      reports.push_back({Done, Set, File, Info});
    });
  }

  std::string Path(const std::string& Name) const { return (dir / Name).string(); }
  std::string AddSourceFile(const std::string& Name, const std::string& Bytes) {
    testsupport::WriteFile(dir / Name, Bytes);
    return Path(Name);
  }
  // Counts the test folder as the run's one backup set; the inventory is then sorted.
  void Inventory() {
    TBackupSet set(dir.str() + "/", nullptr);
    int64_t size = 0;
    int32_t count = 0;
    client.InventoryBackupSet(set, size, count);
    client.Inventory().SortByFileName();
  }
  // Reports reach the host in the ANSI code page.
  bool HasReportWith(const std::string& Utf8Text) const {
    const std::string text = Utf8ToAnsi(Utf8Text);
    for (const auto& r : reports)
      if (r.Info.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& l : client.ErrorList()) out.push_back(l.Text);
    return out;
  }

  struct TReport {
    int64_t Done;
    std::string Set, File, Info;
  };
  testsupport::TempDir dir;
  TRecordingClient client;
  std::vector<TReport> reports;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// The answer of a server that wants every chunk of every file read without error.
inline std::unique_ptr<TAbstractPacket> AskEveryChunk(TAbstractPacket& Check) {
  auto& check = dynamic_cast<TCheckPacketMinimizeServerUL&>(Check);
  auto answer = std::make_unique<TCheckPacketMinimizeServerULResponse>();
  for (int i = 0; i < check.FileList().Count(); ++i) {
    const TBaseClientFile& f = check.FileList().GetItem(i);
    if (!f.FileScanned() || f.HasError()) continue;
    auto wanted = std::make_unique<TFileWithChunkIndexes>();
    wanted->SetFileName(f.FileName());
    for (int k = 0; k < f.Chunks().Count(); ++k) wanted->ChunkIndexList().push_back(k);
    answer->FileList().Add(std::move(wanted));
  }
  return answer;
}

}  // namespace enginetest
