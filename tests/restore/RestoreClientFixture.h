// The fixtures of the restore client's tests: a reference server on loopback that keeps every
// backup, the backups the tests restore, and a throwaway account for the restores root makes
// with an account's rights or into an account's folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "BackupRunSteps.h"
#include "Paths.h"
#include "RestoreClient.h"
#include "RestoreServer.h"
#include "TestAccount.h"
#include "UserFolders.h"

namespace restoretest {

namespace fs = std::filesystem;
using backuptest::Content;

inline constexpr int64_t kFirstTime = 1700000000;
inline constexpr int64_t kSecondTime = 1700000400;
inline constexpr const char* kKey = "clé de données du test";

// Files shared out among this many sessions, however few and small they are.
inline void SpreadOver(TRestoreClient& Client, int Sessions) {
  Client.TransferSessions = Sessions;
  Client.MinFilesPerSession = 1;
  Client.MinBytesPerSession = 0;
}

class RestoreClientTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
  }

  void Settle(TAbstractClient& Client) {
    SetAccount(Client);
    Client.ReconnectAttempts = 5;
    Client.ReconnectPauseSteps = 5;
    Client.ReconnectPauseStepMs = 20;
  }

  // Two backups of a generated tree; the second changes a chunk of "deux blocs", deletes
  // "vide", adds "nouveau" and rewrites "dossier/été.txt" shorter.
  void TwoBackups() {
    First = {{"un bloc", Content(kChunkSize, 1)},
             {"deux blocs", Content(2 * kChunkSize, 2)},
             {"vide", ""},
             {"zéro", ""},
             {"dossier/été.txt", Content(1000, 3)},
             {"dossier/sous/trois", Content(2 * kChunkSize + 17, 4)},
             {"autre/petit", Content(77, 6)}};
    for (const auto& [name, bytes] : First) Write(name, bytes, kFirstTime);
    BackUpSource(kKey);
    Second = First;
    Second["deux blocs"][kChunkSize + 10] ^= 0x33;
    Write("deux blocs", Second["deux blocs"], kSecondTime);
    fs::remove(Source / "vide");
    Second.erase("vide");
    Second["nouveau"] = Content(3000, 5);
    Write("nouveau", Second["nouveau"], kSecondTime);
    Second["dossier/été.txt"] = Content(600, 7);
    Write("dossier/été.txt", Second["dossier/été.txt"], kSecondTime);
    BackUpSource(kKey);
    ASSERT_EQ(Store().BackupCount(), 2);
  }

  std::unique_ptr<TRestoreClient> NewClient(std::unique_ptr<TRestoreClient> Client = nullptr) {
    if (!Client) Client = std::make_unique<TRestoreClient>();
    Settle(*Client);
    Client->SetCheminLog((Dir / "logs").string() + "/");
    Client->InitRestore(kKey);
    return Client;
  }
  // The catalogue files of backup BackupID whose source name (relative to the source folder)
  // starts with Prefix.
  static void Select(TRestoreClient& Client, int32_t BackupID, const std::string& SourceDir, const std::string& Prefix,
                     TRestoreFileList& Out) {
    const std::string start = Utf8ToAnsi(SourceDir + "/" + Prefix);
    TRestoreFileList& files = Client.RestoreInitPacketResponse()->Files();
    for (int i = 0; i < files.Count(); ++i)
      if (files.GetItem(i).VersionInBackup(BackupID) && files.GetItem(i).FileName().rfind(start, 0) == 0)
        Out.Add(files.GetItem(i));
  }
  int32_t IndexOf(TRestoreClient& Client, const std::string& Name) {
    TRestoreFileList& files = Client.RestoreInitPacketResponse()->Files();
    for (int i = 0; i < files.Count(); ++i)
      if (files.GetItem(i).FileName() == Utf8ToAnsi((Source / Name).string())) return files.GetItem(i).FFileIndex;
    return -1;
  }
  // Where a source file lands in a restore folder.
  fs::path Restored(const fs::path& Folder, const std::string& Name) const {
    return RestoreDestinationPath(Folder.string(), Utf8ToAnsi((Source / Name).string()));
  }
  // Every regular file under Folder, relative to the restored source folder, with its bytes.
  std::map<std::string, std::string> Tree(const fs::path& Folder) const {
    std::map<std::string, std::string> out;
    const fs::path base = Restored(Folder, "x").parent_path();
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.is_regular_file()) out[fs::relative(e.path(), base).string()] = testsupport::ReadFile(e.path());
    return out;
  }
  static int64_t MTime(const fs::path& Path) {
    struct stat st {};
    EXPECT_EQ(stat(Path.c_str(), &st), 0) << Path;
    return st.st_mtime;
  }
  // No temporary file of the restore is left anywhere under Folder.
  static void ExpectNoTemporaryFile(const fs::path& Folder) {
    for (const auto& e : fs::recursive_directory_iterator(Folder))
      EXPECT_EQ(e.path().filename().string().rfind(".ulvo-restore-", 0), std::string::npos) << e.path();
  }
  static std::map<std::string, std::string> Under(const std::map<std::string, std::string>& Files,
                                                  const std::string& Prefix) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : Files)
      if (name.rfind(Prefix, 0) == 0) out[name] = bytes;
    return out;
  }

  TRestoreServer Restore{Backups};
  std::map<std::string, std::string> First, Second;
};

// What a root process restores for an account: a folder of its own that root made for it,
// where only the account may write (root could anyway); the folders above it can only be
// passed through.
class RestoreForAccountTest : public RestoreClientTest {
 protected:
  void SetUp() override {
    RestoreClientTest::SetUp();  // the server first: the fixture's end stops it
    if (!Account.Made()) GTEST_SKIP() << Account.SkipReason();
    User = FindUserAccount(Account.Name());
    ASSERT_TRUE(User.has_value());
    ASSERT_EQ(chmod(Top.path().c_str(), 0711), 0);
  }
  fs::path AccountFolder(const std::string& Name) {
    const fs::path folder = Top / Name;
    fs::create_directory(folder);
    EXPECT_EQ(chown(folder.c_str(), User->Uid, User->Gid), 0);
    EXPECT_EQ(chmod(folder.c_str(), 0700), 0);
    return folder;
  }
  // Everything under Folder becomes the account's, as if it had made it (links included).
  void GiveAll(const fs::path& Folder) {
    for (const auto& e : fs::recursive_directory_iterator(Folder))
      EXPECT_EQ(lchown(e.path().c_str(), User->Uid, User->Gid), 0) << e.path();
  }
  // Every entry under Folder belongs to the account.
  void ExpectAllTheAccounts(const fs::path& Folder) {
    for (const auto& e : fs::recursive_directory_iterator(Folder)) {
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
      EXPECT_EQ(st.st_uid, User->Uid) << e.path();
      EXPECT_EQ(st.st_gid, User->Gid) << e.path();
    }
  }
  std::unique_ptr<TRestoreClient> AccountClient() {
    auto client = NewClient();
    client->SetActAsUser(*User);
    return client;
  }

  testsupport::TestAccount Account{"ra"};
  std::optional<TUserAccount> User;
  testsupport::TempDir Top;
};

}  // namespace restoretest
