// What the backup tests of the reference server share: source content, the steps of a run
// between the start answer and the terminate packet, and the server on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BackupServer.h"
#include "CertificateContainerWriter.h"
#include "CodePage.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "SaveClient.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"

namespace backuptest {

inline std::string Content(int64_t Size, int Seed = 0) {
  std::string s(static_cast<size_t>(Size), '\0');
  for (int64_t i = 0; i < Size; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 1000 + Seed) % 251);
  return s;
}

// Writes a source file with a given last-write time (seconds since 1970).
inline void WriteSource(const std::filesystem::path& Path, const std::string& Bytes, int64_t MTime) {
  testsupport::WriteFile(Path, Bytes);
  utimbuf t{MTime, MTime};
  ASSERT_EQ(utime(Path.c_str(), &t), 0);
}

// Counting of the source folder as the run's one set, then analysis, check and transfer.
inline void CountAndTransfer(TBackupClient& Client, const std::filesystem::path& Source) {
  TBackupSet set(Source.string() + "/", nullptr);
  int64_t size = 0;
  int32_t count = 0;
  Client.InventoryBackupSet(set, size, count);
  Client.Inventory().SortByFileName();
  Client.AnalyseCheckAndTransfer();
}

// The reference server with its backup handlers on loopback, in the backup mode of the test's
// parameter, with one account ("user", "secret", "ckey", "support-1") and its client
// certificate container.
class ServerFixture : public ::testing::TestWithParam<TBackupMode> {
 protected:
  // Starts the server checking commits under DataKey; the sources go to Dir / SourceName.
  void StartServer(const std::string& DataKey, const std::string& SourceName) {
    SetAnsiCodePage(TCodePage::Windows1252);
    Core = std::make_shared<TExchangeCore>();
    Core->AddAccount({"user", MD5DigestToStr(MD5OfString("secret")), "ckey", "support-1"});
    Backups.SetBackupMode(GetParam());
    Backups.SetDataKey(DataKey);
    Backups.Install(*Core);
    TServerConfig config = LoopbackServerConfig(Pki);
    Server = std::make_unique<TTestServer>(config, Core);
    Port = Server->Start();
    // In the "certificat" folder of a per-user folder, as the console places it: the run
    // writes its folder-size file into Dir.
    std::filesystem::create_directories(Dir / "certificat");
    Container = (Dir / "certificat" / "user.nvc").string();
    WriteCertificateContainer(Container, "pw", Pki.CA.CertPem, Pki.Client.CertDer, Pki.Client.KeyDer);
    Source = Dir / SourceName;
    std::filesystem::create_directories(Source);
  }
  void TearDown() override { Server->Stop(); }
  // The connection settings of the test's account, with long time-outs: only the faults a
  // test injects may break an exchange, however slow the machine.
  void SetAccount(TAbstractClient& Client) const {
    Client.SetUsername("user");
    Client.SetPassword("secret");
    Client.SetcKey("ckey");
    Client.SetSupportID("Support-1");
    Client.SetClientCertFile(Container);
    Client.SetClientCertPass("pw");
    Client.SetServerHostName("127.0.0.1:" + std::to_string(Port));
    Client.SendTimeout = 60000;
    Client.ReceiveTimeout = 60000;
  }
  // The certificate's folder and file become an account's, as its own copy is (a root console
  // working for the account reads it with the account's rights).
  void GiveCertificateTo(uid_t Uid, gid_t Gid) const {
    const std::filesystem::path folder = std::filesystem::path(Container).parent_path();
    ASSERT_EQ(::chown(folder.c_str(), Uid, Gid), 0);
    ASSERT_EQ(::chown(Container.c_str(), Uid, Gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Container.c_str(), 0600), 0);
  }
  // Writes Name under the source folder, its folders made, with a last-write time.
  void Write(const std::string& Name, const std::string& Bytes, int64_t MTime) const {
    std::filesystem::create_directories((Source / Name).parent_path());
    WriteSource(Source / Name, Bytes, MTime);
  }
  TBackupStore& Store() { return Backups.Support("support-1"); }
  // One backup of the whole source folder under DataKey, which must complete.
  void BackUpSource(const std::string& DataKey) {
    TBackupClient backup;
    SetAccount(backup);
    backup.SetdKey(DataKey);
    backup.SetBackupName("poste - user");
    ASSERT_EQ(backup.StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
    backup.Disconnect();
  }

  const TTestPki& Pki = SharedTestPki();
  testsupport::TempDir Dir;
  std::filesystem::path Source;
  TBackupServer Backups{(Dir / "server").string()};
  std::shared_ptr<TExchangeCore> Core;
  std::unique_ptr<TTestServer> Server;
  uint16_t Port = 0;
  std::string Container;
  int64_t UsedSize = -1;
};

}  // namespace backuptest
