// The restore worker and the wait loop of the threaded restore screens, against the reference
// server on loopback: the flags the console shares, the cancel, and how a failure ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "BackupRunSteps.h"
#include "DailyLog.h"
#include "Paths.h"
#include "RestoreServer.h"
#include "RestoreWorker.h"

namespace {

namespace fs = std::filesystem;
using backuptest::Content;

// Used for the backup and again in InitRestore, so that the restore opens the catalogue with the
// key that made it.
constexpr const char* kKey = "clé du worker";

// Holds the worker right after the answer of one chunk until the stop has been requested, so
// that the cancel falls mid-file whatever the machine's speed.
class THoldingClient : public TRestoreClient {
 public:
  // File indexes come from the backup's catalogue, so a test sets these two after Open and before
  // Run. At -1 they stand for no chosen chunk.
  int32_t HoldFile = -1;
  int32_t HoldChunk = -1;
  // Set on the worker's thread and read by the message handler on the main thread, hence atomic.
  std::atomic<bool> Held{false};
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
    // The exchange is finished before any hold, so the stop falls between two chunk requests and
    // not in the middle of an answer.
    auto answer = TRestoreClient::SendPacket(Query);
    if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
      if (chunk->FileIndex() == HoldFile && chunk->ChunkIndex() == HoldChunk) {
        Held = true;
        // The worker polls for the stop instead of waiting on a signal. 3000 turns of 10 ms bound
        // the hold to about 30 s, so a stop that never comes makes a failed test and not an
        // endless one.
        for (int i = 0; i < 3000 && !ProcessStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    return answer;
  }
};

class RestoreWorkerTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
    // The middle file spans four chunks, 0 to 3, the last of 5 bytes: a hold after chunk 1 leaves
    // chunks 2 and 3 to fetch, so a cancel there cannot find the file already complete.
    Files = {{"a/un", Content(1000, 1)}, {"a/b/deux", Content(3 * kChunkSize + 5, 2)}, {"c/trois", Content(77, 3)}};
    for (const auto& [name, bytes] : Files) {
      fs::create_directories((Source / name).parent_path());
      backuptest::WriteSource(Source / name, bytes, 1700000000);
    }
    BackUpSource(kKey);
  }

  // Loads the catalogue, selects every file in it and notes the backup's ID. IndexOf and Run both
  // depend on what this leaves behind, so each test calls it first.
  void Open(TRestoreClient& Client) {
    SetAccount(Client);
    // With one session, no other transfer goes on beside the one a test client is holding.
    Client.TransferSessions = 1;
    Client.InitRestore(kKey);
    const TRestoreFileList& all = Client.RestoreInitPacketResponse()->Files();
    for (int i = 0; i < all.Count(); ++i) Selection.Add(all.GetItem(i));
    // SetUp made a single backup, so the first entry is the one to restore.
    BackupID = Client.RestoreInitPacketResponse()->Backups().GetItem(0).FID;
  }
  // Catalogue names are compared in the ANSI code page, so the UTF-8 path is converted first. The
  // result is the file's own index, which need not be its position in the list; -1 means not
  // found.
  int32_t IndexOf(TRestoreClient& Client, const std::string& Name) const {
    const TRestoreFileList& all = Client.RestoreInitPacketResponse()->Files();
    for (int i = 0; i < all.Count(); ++i)
      if (all.GetItem(i).FileName() == Utf8ToAnsi((Source / Name).string())) return all.GetItem(i).FFileIndex;
    return -1;
  }
  fs::path Restored(const std::string& Name) const {
    return RestoreDestinationPath(Dest.string(), Utf8ToAnsi((Source / Name).string()));
  }
  // Gives an empty string when no log exists, so a check that a text is absent also passes without
  // a log, while a check that it is present fails.
  std::string UiLog() const {
    const std::string name = DailyLogFileName(Logs.string() + "/", LogTypeConsole, std::chrono::system_clock::now());
    return fs::exists(name) ? testsupport::ReadFile(name) : "";
  }
  // The run and ConfirmRestoreCancel are handed the fixture's own flags, not separate ones: a
  // cancel confirmed in a handler is thereby seen by the run, and the tests can watch both.
  TRestoreFlags Flags() { return {IsBusy, Running, StopRequested}; }

  TRestoreServer Restore{Backups};
  std::map<std::string, std::string> Files;
  TRestoreFileList Selection{false};
  int32_t BackupID = -1;
  fs::path Dest = Dir / "dest";
  fs::path Logs = Dir / "logs";
  std::atomic<bool> IsBusy{false}, Running{false}, StopRequested{false};
};

TEST_P(RestoreWorkerTest, ARunReportsOnTheMainThreadAndLeavesTheFlagsSetUntilTheWorkerIsJoined) {
  TRestoreClient client;
  Open(client);
  bool reportsOnMain = true;
  int reports = 0;
  client.SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                           const std::string&) {
    ++reports;
    // Accumulated with &&, so one report from the wrong thread or outside the run is enough to
    // fail the check after the run.
    reportsOnMain = reportsOnMain && IsMainThread() && Running && IsBusy;
  });
  // The trailing slash matters: UiLog builds the log's name from the same folder text.
  TThreadedRestore run(client, Flags(), Logs.string() + "/");
  int passes = 0;
  bool flagsHeld = true;
  run.ProcessMessages = [&] {
    ++passes;
    flagsHeld = flagsHeld && Running && IsBusy && !StopRequested;
  };
  StopRequested = true;  // left over from an earlier run: cleared at the start
  const TRestoreRunEnd end = run.Run(Selection, BackupID, Dest.string());

  EXPECT_FALSE(end.Failed());
  EXPECT_EQ(end.Outcome, TRestoreOutcome::Completed);
  EXPECT_EQ(end.Text, kRestoreNoErrorText);
  EXPECT_FALSE(end.StopRequested);
  EXPECT_GT(passes, 0);
  EXPECT_TRUE(flagsHeld);
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(reportsOnMain);
  EXPECT_FALSE(Running || IsBusy || StopRequested);
  // The client no longer points to a worker thread once the run has returned.
  EXPECT_EQ(client.thread, nullptr);
  for (const auto& [name, bytes] : Files) EXPECT_TRUE(testsupport::ReadFile(Restored(name)) == bytes) << name;
  EXPECT_NE(UiLog().find(Utf8ToAnsi(kRestoreNoErrorText)), std::string::npos);
}

TEST_P(RestoreWorkerTest, ACancelAnsweredNoChangesNothing) {
  TRestoreClient client;
  Open(client);
  TThreadedRestore run(client, Flags(), "");
  int asked = 0;
  run.ProcessMessages = [&] {
    // The handler is called again and again during the wait; the question is put on the first pass
    // only.
    if (asked) return;
    EXPECT_FALSE(ConfirmRestoreCancel(Flags(), [&](const std::string& Text) {
      ++asked;
      EXPECT_EQ(Text, kConfirmRestoreCancel);
      return false;
    }));
    // A refused cancel leaves all three flags as they were, so the restore goes on to its normal
    // end.
    EXPECT_TRUE(Running && IsBusy && !StopRequested);
  };
  const TRestoreRunEnd end = run.Run(Selection, BackupID, Dest.string());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(end.Outcome, TRestoreOutcome::Completed);
  EXPECT_FALSE(end.StopRequested);
  EXPECT_FALSE(client.ProcessStopped());
  // No restore running: nothing is asked.
  EXPECT_FALSE(ConfirmRestoreCancel(Flags(), [](const std::string&) -> bool { throw std::logic_error("asked"); }));
}

TEST_P(RestoreWorkerTest, ACancelConfirmedMidFileStopsTheClientOnceAndKeepsTheOldFile) {
  THoldingClient client;
  Open(client);
  client.HoldFile = IndexOf(client, "a/b/deux");
  client.HoldChunk = 1;
  // Content that differs from the backup's in size and bytes, so that a partial overwrite by the
  // cancelled restore would show.
  const std::string old = Content(4000, 9);
  fs::create_directories(Restored("a/b/deux").parent_path());
  testsupport::WriteFile(Restored("a/b/deux"), old);

  TThreadedRestore run(client, Flags(), Logs.string() + "/");
  int confirmations = 0;
  bool flagsHeldAfterCancel = true;
  run.ProcessMessages = [&] {
    if (confirmations) {
      // Cancelled, but the worker still runs: the console stays busy.
      flagsHeldAfterCancel = flagsHeldAfterCancel && Running && IsBusy && StopRequested;
      return;
    }
    // Nothing is cancelled until the worker has received chunk 1 and is waiting in SendPacket.
    if (!client.Held) return;
    // A failed ASSERT leaves only this lambda, not the test; confirmations then stays 0 and the
    // count after the run fails as well.
    ASSERT_TRUE(ConfirmRestoreCancel(Flags(), [](const std::string&) { return true; }));
    ++confirmations;
  };
  const TRestoreRunEnd end = run.Run(Selection, BackupID, Dest.string());

  EXPECT_EQ(confirmations, 1);
  EXPECT_TRUE(flagsHeldAfterCancel);
  EXPECT_TRUE(end.StopRequested);
  EXPECT_EQ(end.Outcome, TRestoreOutcome::Cancelled);
  EXPECT_FALSE(end.Failed());
  // Only the beginning is compared, since a cancel in mid-transfer may add details after the
  // message.
  EXPECT_EQ(end.Text.rfind(kRestoreCancelledText, 0), 0u) << end.Text;
  EXPECT_TRUE(testsupport::ReadFile(Restored("a/b/deux")) == old);
  EXPECT_FALSE(Running || IsBusy || StopRequested);
  // The server notes the cancel on its own side, possibly after Run has returned, hence a wait of
  // up to 5 s.
  EXPECT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Cancel, 1, 5000));
  EXPECT_NE(UiLog().find(Utf8ToAnsi(kRestoreCancelledText)), std::string::npos);
}

TEST_P(RestoreWorkerTest, AFailureBeforeTheTransferEndsTheWaitAndIsLoggedAsAFailure) {
  TRestoreClient client;
  Open(client);
  // The server answers with a file index nobody asked for, which the client must refuse before any
  // file is transferred.
  Restore.AddFault({TRestoreFaultKind::UnrequestedIndex, -1, -1, 1, 0});
  TThreadedRestore run(client, Flags(), Logs.string() + "/");
  const TRestoreRunEnd end = run.Run(Selection, BackupID, Dest.string());
  // Raised tells a run ended by an exception from one that went to its end with file errors, where
  // it stays false.
  EXPECT_TRUE(end.Raised);
  EXPECT_TRUE(end.Failed());
  EXPECT_EQ(end.Outcome, TRestoreOutcome::Failed);
  EXPECT_EQ(end.Text, kRestoreUnrequestedFileText);
  EXPECT_FALSE(Running || IsBusy || StopRequested);
  const std::string log = UiLog();
  EXPECT_NE(log.find(Utf8ToAnsi(std::string(kRestoreFailedLogText) + kRestoreUnrequestedFileText)), std::string::npos);
  EXPECT_EQ(log.find(Utf8ToAnsi(kRestoreNoErrorText)), std::string::npos);
}

TEST_P(RestoreWorkerTest, AFileThatFailsMakesAFailedRun) {
  TRestoreClient client;
  Open(client);
  // Only the first chunk of one file is damaged, so the run can go on and the other files still
  // arrive.
  Restore.AddFault({TRestoreFaultKind::CorruptChunk, IndexOf(client, "a/un"), 0, 1, 0});
  TThreadedRestore run(client, Flags(), "");
  const TRestoreRunEnd end = run.Run(Selection, BackupID, Dest.string());
  EXPECT_FALSE(end.Raised);
  EXPECT_TRUE(end.Failed());
  EXPECT_EQ(end.Text.rfind(kRestoreErrorsText, 0), 0u) << end.Text;
  EXPECT_TRUE(testsupport::ReadFile(Restored("c/trois")) == Files["c/trois"]);
}

// The stop's keep-alive check raises on a session already stopped: the wait still stops and
// joins the worker.
TEST_P(RestoreWorkerTest, AFailingKeepAliveDuringTheStopIsCaught) {
  THoldingClient client;
  Open(client);
  client.HoldFile = IndexOf(client, "a/b/deux");
  client.HoldChunk = 0;
  TThreadedRestore run(client, Flags(), "");
  run.ProcessMessages = [&] {
    // Waits for the hold, then acts once: StopRequested, set at the end of this handler, blocks
    // later passes.
    if (!client.Held || StopRequested) return;
    // Stopping the client first is what makes the keep-alive throw. StopRequested is then set
    // directly, without ConfirmRestoreCancel, so the wait loop carries out its stop on a session
    // already stopped.
    client.StopProcess();
    EXPECT_THROW(client.SendKeepAlive(), EStopProcessException);
    StopRequested = true;
  };
  // Declared outside the macro, whose statement has a scope of its own, so that the result can be
  // checked afterwards.
  TRestoreRunEnd end;
  EXPECT_NO_THROW(end = run.Run(Selection, BackupID, Dest.string()));
  EXPECT_TRUE(end.StopRequested);
  EXPECT_EQ(end.Outcome, TRestoreOutcome::Cancelled);
  EXPECT_FALSE(Running || IsBusy || StopRequested);
}

// A failure of the screen's own message handling stops the run; the worker is joined and the
// flags cleared before the failure goes on.
TEST_P(RestoreWorkerTest, AFailureInTheMessagePumpStillJoinsTheWorker) {
  THoldingClient client;
  Open(client);
  client.HoldFile = IndexOf(client, "a/b/deux");
  client.HoldChunk = 0;
  TThreadedRestore run(client, Flags(), "");
  run.ProcessMessages = [&] {
    // Thrown while the worker sits in its hold, so Run has to stop the client before it can join
    // the thread.
    if (client.Held) throw std::runtime_error("fenêtre");
  };
  EXPECT_THROW(run.Run(Selection, BackupID, Dest.string()), std::runtime_error);
  EXPECT_FALSE(Running || IsBusy || StopRequested);
  EXPECT_FALSE(client.Restoring());
}

// A cancel confirmed while the worker still analyses the destination takes effect at the start
// exchange: the run ends as cancelled, not as failed, and nothing is restored.
class TStartHoldingClient : public TRestoreClient {
 public:
  std::atomic<bool> Held{false};
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
    // Unlike THoldingClient, this one waits before sending: the stop is already in force when the
    // start query goes out.
    if (dynamic_cast<TRestoreStartPacket*>(&Query)) {
      Held = true;
      for (int i = 0; i < 3000 && !ProcessStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TRestoreClient::SendPacket(Query);
  }
};

TEST_P(RestoreWorkerTest, ACancelBeforeTheTransferEndsTheRunAsCancelled) {
  TStartHoldingClient client;
  Open(client);
  TThreadedRestore run(client, Flags(), Logs.string() + "/");
  run.ProcessMessages = [&] {
    // The StopRequested test keeps later passes from confirming a second time.
    if (client.Held && !StopRequested) ConfirmRestoreCancel(Flags(), [](const std::string&) { return true; });
  };
  const TRestoreRunEnd end = run.Run(Selection, BackupID, Dest.string());
  EXPECT_TRUE(end.StopRequested);
  EXPECT_FALSE(end.Failed());
  EXPECT_EQ(end.Outcome, TRestoreOutcome::Cancelled);
  EXPECT_EQ(end.Text, kRestoreCancelledText);
  // The start never went through, so not even the first small file may exist at the destination.
  EXPECT_FALSE(fs::exists(Restored("a/un")));
  EXPECT_EQ(UiLog().find(Utf8ToAnsi(kRestoreFailedLogText)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreWorkerTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
