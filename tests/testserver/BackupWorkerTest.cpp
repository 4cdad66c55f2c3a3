// The backup worker (ThreadSaveBackup) against the reference server on loopback: the run goes
// on the worker, its progress reaches the main thread, and the outcome the host reads after
// the thread's end tells a completed, a stopped and a failed run apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "BackupRunSteps.h"
#include "CodePage.h"
#include "SaveClient.h"

namespace {

using namespace std::chrono_literals;
using Outcome = ThreadSaveBackup::TOutcome;
constexpr const char* kKey = "clé du travailleur";

class BackupWorkerTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    StartServer(kKey, "source");
    backuptest::WriteSource(Source / "a.txt", backuptest::Content(3000, 1), 1700000000);
    backuptest::WriteSource(Source / "b.bin", backuptest::Content(2 * kChunkSize + 5, 2), 1700000000);
    SetAccount(Client);
    Client.SetdKey(kKey);
    Client.SetBackupName("poste - user");
    Client.SetCheminLog((Dir / "logs").string() + "/");
    Client.SetTypeLog("UI");
    Client.SetClock([this] { return Now += std::chrono::seconds(1); });  // every report delivered
    Client.SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&,
                                const std::string&, const std::string& Info) {
      Threads.push_back(std::this_thread::get_id());
      if (StopAt && Info.find(Utf8ToAnsi("Mise à jour du fichier")) != std::string::npos) Client.StopProcess();
    });
  }

  // Runs the worker as the console does: started suspended, given to the client as its
  // progress thread, then waited for while the main thread takes its reports.
  Outcome RunWorker(ThreadSaveBackup& Worker) {
    Worker.SourcePath = Utf8ToAnsi(Source.string() + "/<");
    Worker.JobID = 1;
    Client.thread = &Worker;
    Worker.Start();
    for (int i = 0; i < 8000 && !Worker.isTerminated(); ++i) CheckSynchronize(15ms);
    EXPECT_TRUE(Worker.isTerminated());
    Worker.WaitFor();
    Client.thread = nullptr;
    Client.Disconnect();
    return Worker.Outcome();
  }

  TBackupClient Client;
  std::chrono::steady_clock::time_point Now{};
  std::vector<std::thread::id> Threads;
  bool StopAt = false;
};

TEST_P(BackupWorkerTest, ACompletedRunLeavesNoErrorAndItsReportsReachTheMainThread) {
  ThreadSaveBackup worker(true, [this] { return &Client; });
  EXPECT_EQ(std::string(worker.getException().what()), "No error");
  EXPECT_EQ(worker.Outcome(), Outcome::Running);
  ASSERT_EQ(RunWorker(worker), Outcome::Completed);
  EXPECT_EQ(std::string(worker.getException().what()), "No error");
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TTerminateBackupPacket"), 1);
  EXPECT_GT(Client.SizeUsed(), 0);
  ASSERT_FALSE(Threads.empty());
  for (const auto& id : Threads) EXPECT_EQ(id, std::this_thread::get_id()) << "a report off the main thread";
}

TEST_P(BackupWorkerTest, AStoppedRunLeavesNoErrorButIsNoCompletion) {
  StopAt = true;
  ThreadSaveBackup worker(true, [this] { return &Client; });
  EXPECT_EQ(RunWorker(worker), Outcome::Stopped);
  EXPECT_EQ(std::string(worker.getException().what()), "No error");
  EXPECT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Cancel, 1, 3000));
}

TEST_P(BackupWorkerTest, AFailedRunKeepsTheFailuresMessage) {
  Backups.AnswerWithWrongClass("TStartBackupPacket");
  ThreadSaveBackup worker(true, [this] { return &Client; });
  EXPECT_EQ(RunWorker(worker), Outcome::Failed);
  EXPECT_EQ(std::string(worker.getException().what()), "Invalid class typecast");
}

TEST_P(BackupWorkerTest, AWorkerStartedAtCreationIsWaitedForWhenFreed) {
  {
    // No progress thread: the reports stay on the worker, and nobody polls for its end.
    ThreadSaveBackup worker(false, [this] { return &Client; });
  }
  // Freeing it waited for the whole run (an empty source text backs nothing up).
  EXPECT_FALSE(Threads.empty());
  EXPECT_EQ(Server->Transcript().DataOf(TTranscriptKind::Query).empty(), false);
}

INSTANTIATE_TEST_SUITE_P(BothModes, BackupWorkerTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload),
                         [](const auto& Info) {
                           return Info.param == TBackupMode::bmMinimizeServerUpload ? std::string("ServerSide")
                                                                                   : std::string("ClientSide");
                         });

TEST(BackupWorker, WithoutAHostClientTheRunFailsWithAMessage) {
  ThreadSaveBackup worker(true, [] { return static_cast<TBackupClient*>(nullptr); });
  worker.Start();
  worker.WaitFor();
  EXPECT_TRUE(worker.isTerminated());
  EXPECT_EQ(worker.Outcome(), Outcome::Failed);
  EXPECT_NE(std::string(worker.getException().what()), "No error");
}

}  // namespace
