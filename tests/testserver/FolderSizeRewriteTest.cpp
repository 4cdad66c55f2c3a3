// The folder-size file a whole backup run rewrites after its count, against the reference
// server on loopback: the lines of the run's sets alone, beside the certificate's folder, and
// a file that cannot be written logged without ending the run.
#include <gtest/gtest.h>

#include <filesystem>

#include "BackupRunSteps.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "SaveClient.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using backuptest::Content;

// Runs the backup client against a loopback server and reads back the folder-size file it leaves.
// SetUp starts the server under the key that NewClient also gives its clients, and Run backs up a
// list of sources ended by "<" and disconnects before the test looks at the disk. SizeFile names
// the path the client uses when a test sets no other. The tests cover a normal rewrite over old
// lines, a path that cannot be opened, and a path set or emptied by the caller.
class FolderSizeRewriteTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override { StartServer("clé", "source é"); }

  std::unique_ptr<TBackupClient> NewClient() {
    auto client = std::make_unique<TBackupClient>();
    SetAccount(*client);
    client->SetdKey("clé");
    client->SetBackupName("poste - user");
    client->SetCheminLog((Dir / "logs").string() + "/");
    client->SetTypeLog("UI");
    return client;
  }
  // StartBackup takes its sources in the ANSI code page while the tests write UTF-8, hence the
  // conversion. The outcome is kept first so that the client can disconnect before the caller
  // checks it.
  TBackupOutcome Run(TBackupClient& Client, const std::string& Utf8Sources) {
    const TBackupOutcome outcome = Client.StartBackup(Utf8ToAnsi(Utf8Sources), "", 1);
    Client.Disconnect();
    return outcome;
  }
  std::string SizeFile() const { return (Dir / "dirSize.txt").string(); }
};

TEST_P(FolderSizeRewriteTest, TheRunWritesTheLinesOfItsOwnSetsAlone) {
  backuptest::WriteSource(Source / "a", Content(1000, 1), 1700000000);
  fs::create_directories(Source / "dossier");
  backuptest::WriteSource(Source / "dossier/b.tmp", Content(50, 2), 1700000000);  // excluded
  backuptest::WriteSource(Source / "dossier/c", Content(20, 3), 1700000000);
  const fs::path file = Dir / "seul fichier";
  backuptest::WriteSource(file, Content(7, 4), 1700000000);
  const fs::path empty = Dir / "vide";
  fs::create_directories(empty);
  // Lines of sources that are not sets of this run: a removed source, a missing one.
  testsupport::WriteFile(SizeFile(), "\xEF\xBB\xBF/retiré>5>1>1:1:2024:00:00:00\r\n" + (Dir / "absent").string() +
                                         ">5>1>1:1:2024:00:00:00\r\n");
  auto client = NewClient();
  // No path has been set on this client, so its default must be the very file seeded above;
  // otherwise the stale lines would never be met and their absence would prove nothing.
  ASSERT_EQ(client->FolderSizeFile(), SizeFile());
  // Taken before the run, so a right stamp lies 0 to 3599 seconds after it. A stamp in a local
  // time one hour ahead would give 3600 or more, one behind UTC a negative number.
  const TSystemTime before = NowUtcSystemTime();
  ASSERT_EQ(Run(*client, Source.string() + "<" + (Dir / "absent").string() + "<" + file.string() + "<" +
                             empty.string() + "<@Exclude *.tmp<"),
            TBackupOutcome::Completed);

  const std::string text = testsupport::ReadFile(SizeFile());
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(text.ends_with("\r\n"));
  const std::vector<std::string> lines = LoadFolderSizeFile(SizeFile());
  // Five entries besides the exclusion rule are in play, two seeded and three real, and the
  // missing source must yield none. The assertion also guards the lines[i] below.
  ASSERT_EQ(lines.size(), 3u) << text;
  const struct {
    std::string Path;
    // The source folder counts "a" and "dossier/c", 1000 + 20 = 1020 bytes in 2 files, without the
    // 50 bytes of the excluded b.tmp. A single file is a set of its own, and an empty folder still
    // gets a line with zeros.
    int64_t Size, Count;
  } expected[] = {{Source.string(), 1020, 2}, {file.string(), 7, 1}, {empty.string(), 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    TFolderSizeLine line;
    ASSERT_EQ(ParseFolderSizeLine(lines[i], line), TFolderSizeLineForm::WellFormed) << lines[i];
    EXPECT_EQ(line.Path, expected[i].Path);
    EXPECT_EQ(line.Size, expected[i].Size) << line.Path;
    EXPECT_EQ(line.Count, expected[i].Count) << line.Path;
    TSystemTime stamp;
    ASSERT_TRUE(TryStampToSystemTime(line.Stamp, stamp)) << line.Stamp;
    const auto seconds = SecondsBetweenSystemTimes(stamp, before);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GE(*seconds, 0) << "stamped in UTC at the count";
    EXPECT_LT(*seconds, 3600);
  }
}

TEST_P(FolderSizeRewriteTest, AFileThatCannotBeWrittenIsLoggedAndTheRunGoesOn) {
  backuptest::WriteSource(Source / "a", Content(1000, 1), 1700000000);
  // Opening a directory for writing fails whatever the user's rights, so the case also holds when
  // the tests run as root.
  fs::create_directories(SizeFile());  // a folder where the file should be
  auto client = NewClient();
  ASSERT_EQ(Run(*client, Source.string() + "<"), TBackupOutcome::Completed);
  EXPECT_EQ(Store().FileNames(), std::vector<std::string>{(Source / "a").string()});
  EXPECT_TRUE(fs::is_directory(SizeFile()));
  std::string logs;
  // All the log files are joined, so the check does not depend on how they are named.
  for (const auto& e : fs::directory_iterator(Dir / "logs")) logs += testsupport::ReadFile(e.path());
  EXPECT_NE(logs.find(Utf8ToAnsi("Le fichier des tailles des dossiers n'a pas pu être écrit")), std::string::npos)
      << logs;
}

// A path set by the caller replaces the default and does not add to it; an empty one means that no
// file is written, and the run still completes.
TEST_P(FolderSizeRewriteTest, AHostMayNameTheFileOrNone) {
  backuptest::WriteSource(Source / "a", Content(10, 1), 1700000000);
  auto client = NewClient();
  const std::string named = (Dir / "ailleurs.txt").string();
  client->SetFolderSizeFile(named);
  ASSERT_EQ(Run(*client, Source.string() + "<"), TBackupOutcome::Completed);
  EXPECT_EQ(LoadFolderSizeFile(named).size(), 1u);
  EXPECT_FALSE(fs::exists(SizeFile()));

  auto none = NewClient();
  none->SetFolderSizeFile("");
  ASSERT_EQ(Run(*none, Source.string() + "<"), TBackupOutcome::Completed);
  EXPECT_FALSE(fs::exists(SizeFile()));
}

INSTANTIATE_TEST_SUITE_P(BothModes, FolderSizeRewriteTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload));

}  // namespace
