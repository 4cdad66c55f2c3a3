// Whole backup runs (StartBackup) against the reference server on loopback, in both backup
// modes: what the server stores equals the sources, a second run sends only what changed, and
// a stop, a server error, a wrong answer or a cut connection end the run as they should.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "BackupRunSteps.h"
#include "BackupServer.h"
#include "CertificateContainerWriter.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "FaultProxy.h"
#include "FileIdentity.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "SecureRandom.h"
#include "SaveClient.h"
#include "TestAccount.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "vlkCrypt.h"

namespace {

using Mode = TBackupMode;
using backuptest::Content;
namespace fs = std::filesystem;

constexpr int64_t kOldTime = 1700000000;
constexpr int64_t kNewTime = 1700000200;

class BackupRunTest : public backuptest::ServerFixture {
 protected:
  static constexpr const char* kKey = "clé de données du test";

  void SetUp() override {
    StartServer(kKey, "source é");
    Backups.SetSupportName("Support du test");
    Backups.SetSupportTotalSize(int64_t(1) << 40);
  }
  void TearDown() override {
    if (Proxy) Proxy->Stop();
    ServerFixture::TearDown();
  }

  // A client set up as a host sets it up, with the test's short timings.
  std::unique_ptr<TBackupClient> NewClient(uint16_t DialPort = 0) {
    auto client = std::make_unique<TBackupClient>();
    SetAccount(*client);
    if (DialPort) client->SetServerHostName("127.0.0.1:" + std::to_string(DialPort));
    client->ReconnectAttempts = 5;
    client->ReconnectPauseSteps = 5;
    client->ReconnectPauseStepMs = 20;
    client->SetdKey(kKey);
    client->SetBackupName("poste - user");
    client->SetCheminLog((Dir / "logs").string() + "/");
    client->SetTypeLog("UI");
    // Every report is delivered: the throttle's clock runs a second per report.
    client->SetClock([this] { return Now += std::chrono::seconds(1); });
    return client;
  }
  std::string SourceText() const { return Utf8ToAnsi(Source.string() + "/<"); }
  TBackupOutcome Run(TBackupClient& Client, const std::string& Text) {
    const TBackupOutcome outcome = Client.StartBackup(Text, "", 1);
    Client.Disconnect();
    return outcome;
  }
  TBackupOutcome Run() {
    auto client = NewClient();
    const TBackupOutcome outcome = Run(*client, SourceText());
    UsedSize = client->SizeUsed();
    return outcome;
  }

  void Write(const std::string& Name, const std::string& Bytes, int64_t MTime) {
    ServerFixture::Write(Name, Bytes, MTime);
    Files[Name] = Bytes;
  }
  // Empty files, exact chunk multiples, a few MiB, nested folders, blanks and accents.
  void WriteTree() {
    Write("vide", "", kOldTime);
    Write("un bloc", Content(kChunkSize, 1), kOldTime);
    Write("deux blocs", Content(2 * kChunkSize, 2), kOldTime);
    Write("ajout", Content(kChunkSize + 1000, 3), kOldTime);
    Write("dossier/à modifier", Content(3 * kChunkSize, 4), kOldTime);
    Write("dossier/tronqué", Content(3 * kChunkSize, 5), kOldTime);
    Write("dossier/sous dossier/été.txt", Content(1000, 6), kOldTime);
    Write("dossier/sous dossier/vide aussi", "", kOldTime);
    Write("dossier/gros fichier", Content(3 * 1024 * 1024 + 123, 7), kOldTime);
  }
  // The store holds exactly the sources, byte for byte.
  void ExpectStoreEqualsSources() {
    std::vector<std::string> expected;
    for (const auto& [name, bytes] : Files) expected.push_back((Source / name).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Store().FileNames(), expected);
    for (const auto& [name, bytes] : Files) {
      const std::string stored = Store().ReadStoredFile((Source / name).string());
      EXPECT_TRUE(stored == bytes) << name << ": " << stored.size() << " bytes stored, " << bytes.size() << " in source";
    }
    EXPECT_TRUE(Store().Errors().empty()) << Store().Errors().front();
  }
  size_t CountOf(TTranscriptKind Kind, const std::string& Data) {
    const auto all = Server->Transcript().DataOf(Kind);
    return static_cast<size_t>(std::count(all.begin(), all.end(), Data));
  }
  // The queries of a class as the server read them.
  std::vector<std::shared_ptr<const TAbstractPacket>> Queries(const std::string& ClassName) {
    std::vector<std::shared_ptr<const TAbstractPacket>> out;
    for (const auto& e : Server->Transcript().Entries())
      if (e.Kind == TTranscriptKind::Query && e.Data == ClassName) out.push_back(e.Packet);
    return out;
  }
  std::string CheckClass() const {
    return GetParam() == Mode::bmMinimizeServerUpload ? "TCheckPacketMinimizeServerUL" : "TCheckPacketMinimizeClientUL";
  }
  std::string CheckError() const {
    return GetParam() == Mode::bmMinimizeServerUpload ? kErrServerCheckAnswer : kErrClientCheckAnswer;
  }

  std::unique_ptr<TFaultProxy> Proxy;
  std::map<std::string, std::string> Files;
  std::chrono::steady_clock::time_point Now{std::chrono::hours(1)};
};

int64_t TotalSize(const std::map<std::string, std::string>& Files) {
  int64_t total = 0;
  for (const auto& f : Files) total += static_cast<int64_t>(f.second.size());
  return total;
}

TEST_P(BackupRunTest, AWholeRunStoresTheTreeAndASecondRunSendsOnlyWhatChanged) {
  WriteTree();
  auto first = NewClient();
  std::vector<std::string> infos;
  first->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                           const std::string& Info) { infos.push_back(AnsiToUtf8(Info)); });
  ASSERT_EQ(Run(*first, SourceText()), TBackupOutcome::Completed);
  ExpectStoreEqualsSources();
  EXPECT_EQ(first->SizeUsed(), TotalSize(Files));
  EXPECT_TRUE(first->SupportName().empty()) << "the support's name belongs to the run";
  // The run's reports, in their order.
  const std::vector<std::string> steps = {kConnectingInfo, kStartingInfo, kInventoryInfo, kVssCheckInfo,
                                          GetParam() == Mode::bmMinimizeServerUpload ? kServerCheckInfo
                                                                                     : kClientCheckInfo,
                                          kBackupDoneInfo};
  size_t at = 0;
  for (const std::string& info : infos)
    if (at < steps.size() && info == steps[at]) ++at;
  EXPECT_EQ(at, steps.size()) << "missing report: " << (at < steps.size() ? steps[at] : "");
  // What the start packet said.
  const auto starts = Queries("TStartBackupPacket");
  ASSERT_EQ(starts.size(), 1u);
  const auto& start = dynamic_cast<const TStartBackupPacket&>(*starts[0]);
  EXPECT_EQ(start.BackupName(), "poste - user");
  EXPECT_EQ(start.dKeyHash(), HashText(kKey, htSHA512, false));
  EXPECT_EQ(start.ServerIpPort(), "127.0.0.1:" + std::to_string(Port));
  EXPECT_NE(start.ClientDate(), kNoDateTime);
  EXPECT_FALSE(start.VssBackup());
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TTerminateBackupPacket"), 1u);
  const size_t chunksBefore = CountOf(TTranscriptKind::GroupedQuery, "TFileChunkDataPacket");
  const size_t startsBefore = CountOf(TTranscriptKind::GroupedQuery, "TStartBackupFilePacket");

  // Appended to, one chunk changed in the middle, truncated, and a new file: one chunk each.
  Write("ajout", Files["ajout"] + Content(500, 8), kNewTime);
  std::string changed = Files["dossier/à modifier"];
  changed[kChunkSize + kChunkSize / 2] ^= 0x5A;
  Write("dossier/à modifier", changed, kNewTime);
  Write("dossier/tronqué", Files["dossier/tronqué"].substr(0, kChunkSize + 100), kNewTime);
  Write("dossier/sous dossier/nouveau", Content(5000, 9), kNewTime);
  // The server's list comes unsorted: the client sorts it before looking anything up.
  Backups.SetReverseFileList(true);
  ASSERT_EQ(Run(), TBackupOutcome::Completed);
  ExpectStoreEqualsSources();
  EXPECT_EQ(UsedSize, TotalSize(Files));
  EXPECT_EQ(CountOf(TTranscriptKind::GroupedQuery, "TFileChunkDataPacket") - chunksBefore, 4u);
  EXPECT_EQ(CountOf(TTranscriptKind::GroupedQuery, "TStartBackupFilePacket") - startsBefore, 4u);
}

TEST_P(BackupRunTest, AStopDuringTheTransferReturnsStoppedAndSendsTheCancelFrame) {
  WriteTree();
  auto client = NewClient();
  TBackupClient* raw = client.get();
  client->SetOnProgress([raw](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&,
                              const std::string&, const std::string& Info) {
    if (Info.find(Utf8ToAnsi("Mise à jour du fichier")) != std::string::npos) raw->StopProcess();
  });
  EXPECT_EQ(Run(*client, SourceText()), TBackupOutcome::Stopped);
  EXPECT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Cancel, 1, 3000));
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TTerminateBackupPacket"), 0u);
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TClientErrorPacket"), 0u);
  EXPECT_EQ(client->SizeUsed(), 0);
  // The support is left consistent: the next run completes it.
  ASSERT_EQ(Run(), TBackupOutcome::Completed);
  ExpectStoreEqualsSources();
}

// A stop asked before the run, or while its session opens, is not forgotten by the opening:
// the run ends stopped without a start packet. Once its owner clears the request, the same
// client runs again to completion.
TEST_P(BackupRunTest, AStopAskedBeforeOrDuringTheOpeningEndsTheRunStopped) {
  WriteTree();
  auto client = NewClient();
  TBackupClient* raw = client.get();
  for (const bool duringOpening : {false, true}) {
    SCOPED_TRACE(duringOpening ? "during the opening" : "before the run");
    client->SetOnProgress([raw, duringOpening](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&,
                                               const std::string&, const std::string& Info) {
      if (duringOpening && AnsiToUtf8(Info) == kConnectingInfo) raw->StopProcess();
    });
    if (!duringOpening) client->StopProcess();
    EXPECT_EQ(Run(*client, SourceText()), TBackupOutcome::Stopped);
    EXPECT_TRUE(client->ProcessStopped());
    EXPECT_EQ(CountOf(TTranscriptKind::Query, "TStartBackupPacket"), 0u);
    EXPECT_EQ(client->SizeUsed(), 0);
    client->ClearStopRequest();
  }
  client->SetOnProgress(nullptr);
  ASSERT_EQ(Run(*client, SourceText()), TBackupOutcome::Completed);
  ExpectStoreEqualsSources();
}

TEST_P(BackupRunTest, AServerErrorTextEndsTheRunWithItsMessageAndNoErrorPacket) {
  WriteTree();
  Core->AddFault(2, {TFaultKind::ErrorText, "%SupportIsFull%"});  // the check packet
  auto client = NewClient();
  try {
    Run(*client, SourceText());
    FAIL() << "the run should fail";
  } catch (const EServerException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Erreur sur serveur: Le support de sauvegarde est plein. Veuillez augmenter sa taille.");
  }
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TClientErrorPacket"), 0u);
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TTerminateBackupPacket"), 0u);
}

// A server's error text reaches the host with its control characters shown, not live.
TEST_P(BackupRunTest, AServerErrorTextArrivesWithItsControlCharactersEscaped) {
  WriteTree();
  Core->AddFault(2, {TFaultKind::ErrorText, "\x1B[2J\x1B]0;pirate\x07plein\r\nfaux"});
  auto client = NewClient();
  try {
    Run(*client, SourceText());
    FAIL() << "the run should fail";
  } catch (const EServerException& e) {
    EXPECT_EQ(std::string(e.what()), "Erreur sur serveur: \\x1B[2J\\x1B]0;pirate\\x07plein\\r\\nfaux");
  }
}

TEST_P(BackupRunTest, ACheckAnswerOfTheWrongClassIsReportedToTheServer) {
  WriteTree();
  Backups.AnswerWithWrongClass(CheckClass());
  auto client = NewClient();
  try {
    Run(*client, SourceText());
    FAIL() << "the run should fail";
  } catch (const EClientException& e) {
    EXPECT_EQ(std::string(e.what()), CheckError());
  }
  const auto errors = Queries("TClientErrorPacket");
  ASSERT_EQ(errors.size(), 1u);
  const auto& lines = dynamic_cast<const TAbstractPacketQuery&>(*errors[0]).ClientError();
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines.Strings(0), std::string(kClientErrorPrefix) + CheckError());
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TTerminateBackupPacket"), 0u);
}

TEST_P(BackupRunTest, AnErrorPacketThatCannotBeSentJoinsBothMessages) {
  WriteTree();
  Backups.AnswerWithWrongClass(CheckClass());
  Core->AddFault(3, {TFaultKind::ErrorText, "plus de place"});  // the error packet
  auto client = NewClient();
  try {
    Run(*client, SourceText());
    FAIL() << "the run should fail";
  } catch (const EClientException& e) {
    EXPECT_EQ(std::string(e.what()), CheckError() + "\r\n" + kClientErrorSendFailed + "\r\n" +
                                         "Erreur sur serveur: plus de place");
  }
}

TEST_P(BackupRunTest, AStartAnswerOfTheWrongClassFailsWithoutAnErrorPacket) {
  WriteTree();
  Backups.AnswerWithWrongClass("TStartBackupPacket");
  auto client = NewClient();
  EXPECT_THROW(Run(*client, SourceText()), EInvalidCast);
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TClientErrorPacket"), 0u);
}

TEST_P(BackupRunTest, ACutMidUploadIsResumedAndTheFilesStillArriveWhole) {
  WriteTree();
  // Random bytes do not pack: 4 MiB of them cross the wire as they are.
  std::string noise(4 * 1024 * 1024, '\0');
  RandomBytes(noise.data(), noise.size());
  Write("dossier/bruit", noise, kOldTime);
  Proxy = std::make_unique<TFaultProxy>(Port);
  const uint16_t proxyPort = Proxy->Start();
  // Well into the upload: the first two megabytes travel, then the cut.
  Proxy->CutAfter(TFaultProxy::TDirection::ToServer, 2 * 1024 * 1024, TFaultProxy::TTarget::Next);
  auto client = NewClient(proxyPort);
  ASSERT_EQ(Run(*client, SourceText()), TBackupOutcome::Completed);
  EXPECT_GE(Proxy->Connections(), 2);
  EXPECT_FALSE(Server->Transcript().DataOf(TTranscriptKind::ResumeConfirm).empty());
  ExpectStoreEqualsSources();
}

TEST_P(BackupRunTest, KeepAliveFramesFromTheServerDoNotDisturbTheRun) {
  WriteTree();
  Core->AddFault(2, {TFaultKind::KeepAlives, "", 3, 30});
  ASSERT_EQ(Run(), TBackupOutcome::Completed);
  ExpectStoreEqualsSources();
}

TEST_P(BackupRunTest, AnEmptySourceTextStillStartsChecksAndTerminates) {
  auto client = NewClient();
  ASSERT_EQ(Run(*client, ""), TBackupOutcome::Completed);
  const auto checks = Queries(CheckClass());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TTerminateBackupPacket"), 1u);
  EXPECT_EQ(client->SizeUsed(), 0);
}

TEST_P(BackupRunTest, AMissingSourceIsReportedAndTheOthersAreBackedUp) {
  Write("présent", Content(2000, 1), kOldTime);
  const std::string missing = (Dir / "absent").string();
  auto client = NewClient();
  ASSERT_EQ(Run(*client, Utf8ToAnsi(missing + "<" + Source.string() + "/<")), TBackupOutcome::Completed);
  EXPECT_EQ(Store().FileNames(), std::vector<std::string>{(Source / "présent").string()});
  const auto checks = Queries(CheckClass());
  ASSERT_EQ(checks.size(), 1u);
  const auto& lines = dynamic_cast<const TAbstractPacketQuery&>(*checks[0]).ClientError();
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines.Strings(0), "Le fichier ou répertoire \"" + missing + "\" est introuvable.");
  EXPECT_EQ(client->LeftOut().Summary(), "1 source introuvable");
}

// A root host acting for an account: the run reads every file with the account's rights, on
// its own thread and on the workers that read ahead (the analysis) and along (the transfer):
// a file the account may read only once the analysis is over, or no longer by the transfer,
// is not sent.
// A file or folder the account may not read stays out of the backup and is counted, as in the
// account's own run; the run's log stays the host's file.
TEST_P(BackupRunTest, AnActingUserReadsEveryFileWithItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's rights need root";
  testsupport::TestAccount account("b");
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const TActingUser user = *account.User();
  ::chmod(Dir.str().c_str(), 0755);  // the account reaches its source and its certificate
  ASSERT_EQ(::chown(Container.c_str(), user.Uid, user.Gid), 0);
  Write("lisible.txt", Content(3000, 1), kOldTime);
  Write("plusieurs blocs", Content(3 * kChunkSize + 5, 2), kOldTime);
  Write("perdu en route", Content(1500, 4), kOldTime);
  for (const auto& e : fs::recursive_directory_iterator(Source)) ASSERT_EQ(::lchown(e.path().c_str(), user.Uid, user.Gid), 0);
  ASSERT_EQ(::lchown(Source.c_str(), user.Uid, user.Gid), 0);
  ::chmod(Source.c_str(), 0700);
  // Root's, in the account's folder: listed, never readable by the account; the second one
  // becomes the account's after the analysis.
  Write("secret-root", Content(2000, 3), kOldTime);
  Write("rendu après coup", Content(2500, 6), kOldTime);
  for (const char* name : {"secret-root", "rendu après coup"}) ::chmod((Source / name).c_str(), 0600);
  // A source of the selection that only root may list.
  const fs::path vault = Dir / "coffre";
  fs::create_directories(vault);
  backuptest::WriteSource(vault / "dedans.txt", Content(500, 5), kOldTime);
  ::chmod(vault.c_str(), 0700);

  auto client = NewClient();
  client->SetActingUser(user);
  client->AnalysisThreads = 2;
  client->EncoderThreads = 2;
  bool taken = false;
  // Read by the analysis as the account, then root's before the transfer opens it again.
  client->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                            const std::string& Info) {
    const std::string info = AnsiToUtf8(Info);
    if (taken || (info != kServerCheckInfo && info != kClientCheckInfo)) return;
    taken = true;
    TProcessFileIdentity own;  // the report comes on the run's thread, which acts as the account
    const fs::path lost = Source / "perdu en route";
    EXPECT_EQ(::lchown(lost.c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(lost.c_str(), 0600), 0);
    EXPECT_EQ(::lchown((Source / "rendu après coup").c_str(), user.Uid, user.Gid), 0);
  });
  ASSERT_EQ(Run(*client, Utf8ToAnsi(vault.string() + "/<" + Source.string() + "/<")), TBackupOutcome::Completed);
  ASSERT_TRUE(taken);

  EXPECT_EQ(Store().FileNames(),
            (std::vector<std::string>{(Source / "lisible.txt").string(), (Source / "plusieurs blocs").string()}));
  EXPECT_TRUE(Store().ReadStoredFile((Source / "plusieurs blocs").string()) == Files["plusieurs blocs"]);
  EXPECT_EQ(client->LeftOut().Of(TLeftOutReason::UnreadableFolder), 1) << client->LeftOut().Summary();
  EXPECT_EQ(client->LeftOut().Total(), 4) << client->LeftOut().Summary();
  const std::vector<std::string>& lines = client->RunErrorLines();
  const auto names = [&](const std::string& Name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(Name) != std::string::npos; });
  };
  EXPECT_TRUE(names("secret-root"));
  EXPECT_TRUE(names("perdu en route"));
  EXPECT_TRUE(names("rendu après coup"));
  EXPECT_TRUE(names(vault.string()));
  // The log lines were written as the host, in the host's folder.
  struct stat st {};
  const std::string log = DailyLogFileName((Dir / "logs").string() + "/", "UI", std::chrono::system_clock::now());
  ASSERT_EQ(::stat(log.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_P(BackupRunTest, AServerThatKeepsEveryBackupCanGiveBackAnEarlierOne) {
  Backups.SetKeepAllBackups(true);
  Write("journal", Content(kChunkSize + 10, 1), kOldTime);
  ASSERT_EQ(Run(), TBackupOutcome::Completed);
  const std::string firstVersion = Files["journal"];
  Write("journal", Content(kChunkSize + 99, 2), kNewTime);
  ASSERT_EQ(Run(), TBackupOutcome::Completed);
  ASSERT_EQ(Store().BackupCount(), 2);
  const std::string name = (Source / "journal").string();
  EXPECT_TRUE(Store().ReadStoredFile(name, 0) == firstVersion);
  EXPECT_TRUE(Store().ReadStoredFile(name, 1) == Files["journal"]);
  EXPECT_LE(Store().BackupTime(0), Store().BackupTime(1));
}

// A mask the matcher cannot read ends the run before anything is sent, naming the mask: a
// dropped exclusion would back up what the user excluded, with nobody told.
TEST_P(BackupRunTest, AMalformedExclusionMaskEndsTheRunNamingTheMask) {
  WriteTree();
  auto client = NewClient();
  try {
    Run(*client, SourceText() + "@Exclude *.[ab<");
    FAIL() << "the run should fail";
  } catch (const EMaskException& e) {
    EXPECT_NE(std::string(e.what()).find("\"*.[ab\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(CountOf(TTranscriptKind::Query, "TStartBackupPacket"), 0u);
  EXPECT_TRUE(Store().FileNames().empty());
}

// Counting reports carry no counters, for the second set as for the first.
TEST_P(BackupRunTest, CountingReportsCarryNoCounters) {
  Write("a/un", Content(3000, 1), kOldTime);
  Write("b/deux", Content(4000, 2), kOldTime);
  auto client = NewClient();
  int countingReports = 0;
  client->SetOnProgress([&](TnvClient*, int32_t Count, int32_t Done, int64_t Size, int64_t SizeDone,
                            const std::string& Set, const std::string&, const std::string&) {
    if (Set.rfind(Utf8ToAnsi(CountingFilesText), 0) != 0) return;
    ++countingReports;
    EXPECT_EQ(Count, 0);
    EXPECT_EQ(Done, 0);
    EXPECT_EQ(Size, 0);
    EXPECT_EQ(SizeDone, 0);
  });
  ASSERT_EQ(Run(*client, Utf8ToAnsi((Source / "a").string() + "/<" + (Source / "b").string() + "/<")),
            TBackupOutcome::Completed);
  EXPECT_EQ(countingReports, 2);
}

// What a completed run left out is counted by reason, and each has its error line.
TEST_P(BackupRunTest, FilesLeftOutAreCountedWithTheirReasons) {
  Write("gardé", Content(2000, 1), kOldTime);
  Write("nom \xCE\xA9", Content(100, 2), kOldTime);  // no Windows-1252 form
  Write("tôt/x1", Content(300, 3), kOldTime);
  Write("tôt/x2", Content(300, 4), kOldTime);
  fs::create_directory_symlink("..", Source / "boucle");
  auto client = NewClient();
  // The scan lists a folder before it reports its files: the one of the two not reported
  // first is gone when the analysis opens it.
  std::string vanished;
  client->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&,
                            const std::string& File, const std::string&) {
    const std::string file = AnsiToUtf8(File);
    if (!vanished.empty() || file.find("/tôt/x") == std::string::npos) return;
    vanished = (Source / (file.back() == '1' ? "tôt/x2" : "tôt/x1")).string();
    fs::remove(vanished);
  });
  ASSERT_EQ(Run(*client, SourceText()), TBackupOutcome::Completed);
  ASSERT_FALSE(vanished.empty());
  const TLeftOut& left = client->LeftOut();
  EXPECT_EQ(left.Of(TLeftOutReason::NameNotInCodePage), 1);
  EXPECT_EQ(left.Of(TLeftOutReason::RefusedFolder), 1);
  EXPECT_EQ(left.Of(TLeftOutReason::VanishedFile), 1);
  EXPECT_EQ(left.Total(), 3);
  EXPECT_EQ(client->CommittedFiles(), 2);
  EXPECT_EQ(left.Summary(),
            "1 fichier dont le nom ne peut pas être écrit dans la page de code, 1 fichier disparu pendant la "
            "sauvegarde, 1 répertoire non parcouru (lien vers un répertoire parent ou déjà lu, système de fichiers "
            "virtuel ou limite de chemins)");
  const std::vector<std::string>& lines = client->RunErrorLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& name : {(Source / "nom \xCE\xA9").string(), vanished, (Source / "boucle").string()})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find("\"" + name + "\"") != std::string::npos; }),
              1)
        << name;
}

INSTANTIATE_TEST_SUITE_P(BothModes, BackupRunTest,
                         ::testing::Values(Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload),
                         [](const auto& Info) {
                           return Info.param == Mode::bmMinimizeServerUpload ? std::string("ServerSide")
                                                                             : std::string("ClientSide");
                         });

}  // namespace
