/*
 * Checks what a client tells its host while files are being counted, and how a stop request ends
 * the count. The directory scanner calls back for each file it finds, the callback passes it to
 * DirScanProgress, and the client decides whether a report reaches the host. Reports are limited
 * in time, so the fixture supplies its own clock. A stop leaves as an exception that crosses the
 * callback and ScanDir up to the test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "BackupSet.h"
#include "Client.h"
#include "EngineErrors.h"
#include "CodePage.h"
#include "TestSupport.h"
#include "vlkDirScanW.h"

using namespace std::chrono_literals;

namespace {

// One report as the host received it; the second number and the first 64-bit one are dropped by
// the recording callback.
struct TSeen {
  TnvClient* Sender;
  int32_t Count;
  int64_t Done;
  std::string Set, File, Info;
};

class ClientProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    // The clock reads a member that no test moves, so all reports of a test fall at the same
    // instant and the time limit lets just the first scan report through.
    client.SetClock([this] { return now; });
    client.SetOnProgress([this](TnvClient* Sender, int32_t c, int32_t, int64_t, int64_t d, const std::string& set,
                                const std::string& file, const std::string& info) {
      seen.push_back({Sender, c, d, set, file, info});
    });
  }
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  TnvClient client;
  std::vector<TSeen> seen;
};

TEST_F(ClientProgressTest, SessionNotificationsBecomeReports) {
  // The client's own handler is plugged back into it, so a notification comes out through the
  // progress callback. It carries no figures, hence -1 for the count and the bytes done.
  client.SetOnNotification(client.NotificationHandler());
  client.NotifyProgress(&client, "Tentative de reconnexion au serveur...");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Sender, &client);
  EXPECT_EQ(seen[0].Count, -1);
  EXPECT_EQ(seen[0].Done, -1);
  EXPECT_EQ(seen[0].Info, "Tentative de reconnexion au serveur...");
  EXPECT_EQ(seen[0].File, "");
}

TEST_F(ClientProgressTest, CountingReportsTheDisplayPathOfSnapshotFiles) {
  testsupport::TempDir tmp;
  // The literal is split after \xA9 because the following "e" is a hexadecimal digit and would be
  // taken into the escape.
  const std::string data = tmp.str() + "/Donn\xC3\xA9""es";
  std::filesystem::create_directories(data);
  // The set receives its path in the ANSI code page, while the folder on disk is named in UTF-8:
  // the accented letter is C3 A9 there and E9 in Windows-1252.
  TBackupSet set(Utf8ToAnsi(data), nullptr);
  // The set is read through a "snapshot" that is a plain copy of its mount point's tree.
  const std::string mount = tmp.path().parent_path().string();
  const std::string snapRoot = tmp.str() + "/snap";
  set.SetVssShadow(snapRoot, mount);
  const std::string inSnapshot = set.MapToShadowPath();
  std::filesystem::create_directories(inSnapshot + "/sub");
  testsupport::WriteFile(inSnapshot + "/sub/a.txt", "a");
  testsupport::WriteFile(inSnapshot + "/b.txt", "b");

  TvlkUtf8DirScan scan;
  // The attached set is what lets the client turn a snapshot path back into the one the user
  // knows; the next test shows the path left as found without it.
  scan.SetObject1(&set);
  scan.SetOnProgress([this](TvlkUtf8DirScan& Sender, const std::string& File) { client.DirScanProgress(Sender, File); });
  scan.ScanDir(set.ScanPath(), true);
  ASSERT_EQ(scan.FileList().Count(), 2);
  // Both files are reported within one throttle interval: only the first reaches the host.
  ASSERT_EQ(seen.size(), 1u);
  // Directory order is not fixed, so the expected path is built from whichever file came first:
  // its snapshot prefix is cut off and the data folder put in front, "/b.txt" giving data +
  // "/b.txt".
  const std::string first = scan.FileList().GetItem(0).FFileName;
  EXPECT_EQ(seen[0].File, Utf8ToAnsi(data + first.substr(inSnapshot.size())));
  EXPECT_EQ(seen[0].Info, "Comptage des fichiers \xE0 sauvegarder...");
  EXPECT_EQ(seen[0].Count, 0);
}

TEST_F(ClientProgressTest, ScanWithoutAttachedSetReportsThePathAsFound) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "x.txt", "x");
  TvlkUtf8DirScan scan;
  scan.SetOnProgress([this](TvlkUtf8DirScan& Sender, const std::string& File) { client.DirScanProgress(Sender, File); });
  scan.ScanDir(tmp.str(), true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].File, tmp.str() + "/x.txt");
}

TEST(ClientScanTest, AStopRequestEndsTheCountingScan) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "a", "x");
  TnvClient client;
  int reports = 0;
  client.SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                           const std::string&) { ++reports; });
  TvlkUtf8DirScan scan;
  scan.SetOnProgress([&](TvlkUtf8DirScan& Sender, const std::string& File) { client.DirScanProgress(Sender, File); });
  scan.ScanDir(tmp.str(), true);  // not connected, not stopped: the report goes through
  EXPECT_EQ(reports, 1);
  client.StopProcess();
  try {
    scan.ScanDir(tmp.str(), true);
    // Reached only if the scan returns normally; an exception of another type would pass the catch
    // below and fail the test too.
    ADD_FAILURE() << "the scan went on after the stop request";
  } catch (const EStopProcessException& e) {
    EXPECT_STREQ(e.what(), "Arrêt de la sauvegarde demandé par l'utilisateur.");
  }
  EXPECT_EQ(reports, 1);
}

// A client whose keep-alive check sees a stop request after the first file.
class TStoppingClient : public TnvClient {
 public:
  int Checks = 0;

 protected:
  void CheckSessionKeepAlive() override {
    // The first call makes Checks 1 and passes; the second makes it 2 and throws.
    if (++Checks > 1) throw std::runtime_error("Arrêt de la sauvegarde demandé par l'utilisateur.");
  }
};

TEST(ClientScanTest, TheKeepAliveCheckRunsForEveryFileAndCanEndTheScan) {
  testsupport::TempDir tmp;
  for (const char* name : {"a", "b", "c"}) testsupport::WriteFile(tmp / name, "x");
  TStoppingClient client;
  int reports = 0;
  client.SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                           const std::string&) { ++reports; });
  TvlkUtf8DirScan scan;
  scan.SetOnProgress([&](TvlkUtf8DirScan& Sender, const std::string& File) { client.DirScanProgress(Sender, File); });
  EXPECT_THROW(scan.ScanDir(tmp.str(), true), std::runtime_error);
  // Three files exist, so a count of 2 shows that the third was never visited.
  EXPECT_EQ(client.Checks, 2);
  EXPECT_EQ(reports, 1);  // the stop comes before the second file's report
}

}  // namespace
