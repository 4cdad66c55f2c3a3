// A backup client against the reference server on loopback: the start, the check packet of
// the server's mode, the transfer and the terminate packet cross a real session, and what the
// server stored is compared with the sources after decryption with the data key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "BackupRunSteps.h"
#include "BackupServer.h"
#include "CertificateContainerWriter.h"
#include "CodePage.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "SaveClient.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "vlkCrypt.h"

namespace {

using Mode = TBackupMode;

using backuptest::Content;

class BackupServerTest : public backuptest::ServerFixture {
 protected:
  static constexpr const char* kKey = "clé de données";

  void SetUp() override { StartServer(kKey, "source"); }

  // One backup run of the source folder, as the run's steps follow each other.
  void Run() {
    TBackupClient client;
    client.SetUsername("user");
    client.SetPassword("secret");
    client.SetcKey("ckey");
    client.SetSupportID("Support-1");
    client.SetClientCertFile(Container);
    client.SetClientCertPass("pw");
    client.SetServerHostName("127.0.0.1:" + std::to_string(Port));
    // Long: only the faults a test injects may break an exchange, however slow the machine.
    client.ReceiveTimeout = 60000;
    client.SetdKey(kKey);
    client.ConnectSession("");

    TStartBackupPacket start;
    start.SetdKeyHash(HashText(kKey, htSHA512, false));
    auto answer = client.SendPacket(start);
    auto& started = dynamic_cast<TStartBackupPacketResponse&>(*answer);
    started.MoveFileListInstance(client.SrvFileDateListInstance());
    client.SrvFileDateList().SortByFileName();
    client.SetBackupMode(started.BackupMode());

    backuptest::CountAndTransfer(client, Source);

    TTerminateBackupPacket terminate;
    for (const auto& line : client.ErrorList()) terminate.ClientError().Add(line.Text);
    auto end = client.SendPacket(terminate);
    UsedSize = dynamic_cast<TTerminateBackupPacketResponse&>(*end).SupportUsedSize();
    client.Disconnect();
  }
};

TEST_P(BackupServerTest, StoredFilesEqualTheSourcesByteForByte) {
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"vide", 0}, {"bloc", 524288}, {"bloc+1", 524289}, {"un et demi", 1572864}};
  for (size_t i = 0; i < files.size(); ++i)
    Write(files[i].first, Content(files[i].second, static_cast<int>(i)), 1700000000);
  Run();
  EXPECT_EQ(Backups.StartCount(), 1);
  EXPECT_EQ(Backups.LastdKeyHash(), HashText(kKey, htSHA512, false));
  ASSERT_EQ(Store().FileNames().size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = (Source / files[i].first).string();
    EXPECT_TRUE(Store().ReadStoredFile(name) == Content(files[i].second, static_cast<int>(i))) << name;
  }
  EXPECT_EQ(UsedSize, 524288 + 524289 + 1572864);
  // The transfer travelled in grouped packets only.
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TFileChunkDataPacket"), 0);
  EXPECT_GE(std::count(queries.begin(), queries.end(), "TGroupedPacket"), 1);
  const auto grouped = Server->Transcript().DataOf(TTranscriptKind::GroupedQuery);
  EXPECT_EQ(std::count(grouped.begin(), grouped.end(), "TFileChunkDataPacket"), 1 + 2 + 3);
  EXPECT_TRUE(Store().Errors().empty()) << Store().Errors().front();

  // A second run with one chunk changed sends that chunk alone.
  std::string changed = Content(1572864, 3);
  changed[1100000] ^= 0x7F;
  Write("un et demi", changed, 1700000100);
  const int before = Store().ChunksReceived();
  Run();
  EXPECT_EQ(Store().ChunksReceived() - before, 1);
  EXPECT_TRUE(Store().ReadStoredFile((Source / "un et demi").string()) == changed);
}

INSTANTIATE_TEST_SUITE_P(BothModes, BackupServerTest,
                         ::testing::Values(Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload));

}  // namespace
