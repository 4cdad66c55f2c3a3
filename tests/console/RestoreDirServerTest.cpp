// The folder restore screen against the reference server on loopback: a backup, then one
// folder restored through the screen's rules and compared byte for byte; a cancel mid-file
// that leaves the old file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "BackupRunSteps.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "Paths.h"
#include "RestoreDirPresenter.h"
#include "RestoreServer.h"
#include "TestAccount.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;
using backuptest::Content;

constexpr const char* kKey = "clé de l'écran";

// Holds the worker after the answer of one chunk until the stop has been requested.
class THoldingClient : public TRestoreClient {
 public:
  int32_t HoldFile = -1;
  std::atomic<bool> Held{false};
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
    auto answer = TRestoreClient::SendPacket(Query);
    if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
      if (chunk->FileIndex() == HoldFile && chunk->ChunkIndex() == 1) {
        Held = true;
        for (int i = 0; i < 3000 && !ProcessStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    return answer;
  }
};

class RestoreDirServerTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
    Files = {{"Documents/lettre.txt", Content(3000, 1)},
             {"Documents/Été/photo", Content(2 * kChunkSize + 9, 2)},
             {"Images/c.png", Content(500, 3)}};
    for (const auto& [name, bytes] : Files) {
      fs::create_directories((Source / name).parent_path());
      backuptest::WriteSource(Source / name, bytes, 1700000000);
    }
    TBackupClient backup;
    SetAccount(backup);
    backup.SetdKey(kKey);
    backup.SetBackupName("poste - jean");
    ASSERT_EQ(backup.StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
    backup.Disconnect();

    ForceDataFolders(DataFolderOf((Dir / "data").string()));
    G.SetUser(ConsoleUserName());
    G.ConnectSettings.KeyData = kKey;
    G.ConnectSettings.PathRestore = Utf8ToAnsi(Dest.string());
    P.MakeClient = [this]() -> std::unique_ptr<TRestoreClient> {
      auto client = Holding ? std::make_unique<THoldingClient>() : std::make_unique<TRestoreClient>();
      SetAccount(*client);
      client->TransferSessions = 1;
      client->ReconnectAttempts = 5;
      client->ReconnectPauseStepMs = 20;
      return client;
    };
  }
  // The session ends while its server still listens.
  void TearDown() override {
    G.HostRestoreClient.reset();
    ServerFixture::TearDown();
  }
  // Opens the screen on the day of the backup and chooses Folder (under the source).
  void ChooseFolder(const std::string& Folder) {
    ASSERT_TRUE(P.EcranInitial());
    const TRestoreBackup& b = G.HostRestoreClient->RestoreInitPacketResponse()->Backups().GetItem(0);
    P.CalendarDateSelected(CalendarDayOf(b.FStartTime));
    ASSERT_EQ(P.BackUPId(), b.FID);
    const TFolderNode* node = nullptr;
    std::function<void(const TFolderNode&)> walk = [&](const TFolderNode& N) {
      if (TRestoreDirPresenter::SelectedFolderPath(N) == (Source / Folder).string() + "/") node = &N;
      for (const auto& c : N.Children) walk(*c);
    };
    for (const auto& root : P.Tree()) walk(*root);
    ASSERT_NE(node, nullptr);
    P.TreeViewArboChange(node);
  }
  fs::path Restored(const std::string& Name) const {
    return RestoreDestinationPath(Dest.string(), Utf8ToAnsi((Source / Name).string()));
  }

  TRestoreServer Restore{Backups};
  std::map<std::string, std::string> Files;
  fs::path Dest = Dir / "restauration";
  TConsoleGlobals G{(Dir / "data").string()};
  TScriptedDialogs Dialogs;
  TRecordingLauncher Launcher;
  TRestoreDirPresenter P{G, Dialogs, Launcher};
  bool Holding = false;
};

TEST_P(RestoreDirServerTest, OneFolderComesBackByteForByte) {
  ChooseFolder("Documents");
  std::vector<int> progress;
  P.OnChanged = [&](const TRestoreDirState& S) {
    if (S.ProgressVisible) progress.push_back(S.Progress);
  };
  Dialogs.AnswerNext(true);  // confirm
  Dialogs.AnswerNext(true);  // see the folder
  P.BtRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(Dialogs.Shown().back().Text, kRestoreDoneAsk);
  EXPECT_EQ(P.LastRun().Outcome, TRestoreOutcome::Completed);
  ASSERT_EQ(Launcher.Launches().size(), 1u);
  EXPECT_EQ(Launcher.Launches()[0].Program, Dest.string());
  EXPECT_TRUE(testsupport::ReadFile(Restored("Documents/lettre.txt")) == Files["Documents/lettre.txt"]);
  EXPECT_TRUE(testsupport::ReadFile(Restored("Documents/Été/photo")) == Files["Documents/Été/photo"]);
  EXPECT_FALSE(fs::exists(Restored("Images/c.png")));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // The session was opened again, with its catalogue, for the next restore.
  ASSERT_NE(G.HostRestoreClient, nullptr);
  EXPECT_NE(G.HostRestoreClient->RestoreInitPacketResponse(), nullptr);
  EXPECT_TRUE(G.HostRestoreClient->Connected());
  EXPECT_FALSE(G.IsBusy || G.RestoreRunning || G.RestoreStopRequested);

  // Only the folder itself; the folder asked to be seen cannot be opened (no file manager's
  // opener on this machine): said, with the reason.
  fs::remove_all(Dest);
  P.chkOnlyFolderChange(true);
  Launcher.Succeed = false;
  Dialogs.AnswerNext(true);
  Dialogs.AnswerNext(true);
  P.BtRestoreClick();
  EXPECT_TRUE(fs::exists(Restored("Documents/lettre.txt")));
  EXPECT_FALSE(fs::exists(Restored("Documents/Été/photo")));
  EXPECT_EQ(Launcher.Launches().size(), 2u);
  EXPECT_EQ(Dialogs.Shown().back(),
            (TShownDialog{TShownDialog::TKind::Error,
                          "Impossible d'ouvrir le dossier \"" + Dest.string() + "\" : " + Launcher.FolderFailure}));
}

TEST_P(RestoreDirServerTest, ACancelMidFileStopsTheRunAndKeepsTheOldFile) {
  Holding = true;
  ChooseFolder("Documents");
  auto* client = static_cast<THoldingClient*>(G.HostRestoreClient.get());
  const TRestoreFileList& all = client->RestoreInitPacketResponse()->Files();
  for (int i = 0; i < all.Count(); ++i)
    if (all.GetItem(i).FileName() == Utf8ToAnsi((Source / "Documents/Été/photo").string()))
      client->HoldFile = all.GetItem(i).FFileIndex;
  const std::string old = Content(700, 9);
  fs::create_directories(Restored("Documents/Été/photo").parent_path());
  testsupport::WriteFile(Restored("Documents/Été/photo"), old);

  int cancels = 0;
  std::string buttonWhileRunning;
  std::vector<int> progress;
  P.OnChanged = [&](const TRestoreDirState& S) {
    if (S.ProgressVisible) progress.push_back(S.Progress);
  };
  P.OnProcessMessages = [&] {
    if (!client->Held || cancels) return;
    ++cancels;
    buttonWhileRunning = P.State().BtRestoreText;
    P.ButtonPriorClick();  // refused while the restore runs
    P.BtRestoreClick();    // the cancel button
  };
  Dialogs.AnswerNext(true);  // confirm the restore
  Dialogs.AnswerNext(true);  // the folder is not empty: go on
  Dialogs.AnswerNext(true);  // confirm the cancel
  P.BtRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(buttonWhileRunning, kBtRestoreCancel);
  EXPECT_EQ(P.LastRun().Outcome, TRestoreOutcome::Cancelled);
  EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TShownDialog::TKind::Inform, kRestoreCancelledText}));
  // The bar stays on what was done: the photo, cut short, is not in place.
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.back(), 100);
  EXPECT_TRUE(testsupport::ReadFile(Restored("Documents/Été/photo")) == old);
  EXPECT_FALSE(G.IsBusy || G.RestoreRunning || G.RestoreStopRequested);
  ASSERT_NE(G.HostRestoreClient, nullptr) << "the back button did nothing during the run";
  EXPECT_NE(G.HostRestoreClient->RestoreInitPacketResponse(), nullptr);
  EXPECT_TRUE(Launcher.Launches().empty());
}

// A console run by root for another user: the restore folder, the folders and the files of the
// restore are that user's.
TEST_P(RestoreDirServerTest, ForAnotherUserTheFilesAreTheUsers) {
  testsupport::TestAccount account("rd");
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const std::optional<TUserAccount> user = FindUserAccount(account.Name());
  ASSERT_TRUE(user.has_value());
  ASSERT_EQ(chmod(Dir.path().c_str(), 0711), 0);  // passed through, not written
  const fs::path home = Dir / "compte";
  fs::create_directory(home);
  ASSERT_EQ(chown(home.c_str(), user->Uid, user->Gid), 0);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  GiveCertificateTo(user->Uid, user->Gid);
  G.SetUser(account.Name());
  Dest = home / "restauration";
  G.ConnectSettings.KeyData = kKey;
  G.ConnectSettings.PathRestore = Utf8ToAnsi(Dest.string());
  ChooseFolder("Documents");
  Dialogs.AnswerNext(true);   // confirm
  Dialogs.AnswerNext(false);  // do not open the folder
  P.BtRestoreClick();
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(P.LastRun().Outcome, TRestoreOutcome::Completed);
  EXPECT_TRUE(testsupport::ReadFile(Restored("Documents/Été/photo")) == Files["Documents/Été/photo"]);
  struct stat st {};
  ASSERT_EQ(lstat(Dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->Uid);
  for (const auto& e : fs::recursive_directory_iterator(Dest)) {
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
    EXPECT_EQ(st.st_uid, user->Uid) << e.path();
    EXPECT_EQ(st.st_gid, user->Gid) << e.path();
  }
}

// Root's console opening another user's restore session reads the certificate that user's
// settings name with that user's rights: a certificate only root may read keeps the session
// closed, the user's own opens it.
TEST_P(RestoreDirServerTest, ForAnotherUserTheCertificateIsReadWithTheUsersRights) {
  testsupport::TestAccount account("rc");
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const std::optional<TUserAccount> user = FindUserAccount(account.Name());
  ASSERT_TRUE(user.has_value());
  ASSERT_EQ(chmod(Dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(fs::path(Container).parent_path().c_str(), 0700), 0);  // root's alone
  G.SetUser(account.Name());
  G.ConnectSettings.KeyData = kKey;
  EXPECT_FALSE(P.EcranInitial());
  EXPECT_EQ(G.HostRestoreClient, nullptr);
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0].Kind, TShownDialog::TKind::Error);
  EXPECT_NE(Dialogs.Shown()[0].Text.find(Container), std::string::npos) << Dialogs.Shown()[0].Text;

  GiveCertificateTo(user->Uid, user->Gid);
  EXPECT_TRUE(P.EcranInitial());
  EXPECT_EQ(Dialogs.Shown().size(), 1u) << Dialogs.Shown().back().Text;
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreDirServerTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
