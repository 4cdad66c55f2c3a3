/*
 * Drives the backup client through its runs and checks the packets it queues, its error lines, the
 * files it leaves out and its progress totals. The fixture's client records the queued packets,
 * and its Answer callback plays the server: it gets the check packet and returns the one naming
 * what is wanted. A run goes from inventory to analysis, check and transfer, so a file altered
 * inside Answer changes after its analysis. In the server-side mode the answer lists chunk
 * indexes; in the client-side mode it lists digests the server holds, and the client works out
 * what differs.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "BackupEngineFixture.h"
#include "CommonUtils.h"
#include "EngineTestFiles.h"

using namespace enginetest;

namespace {

using Mode = TBackupMode;

TEST_F(BackupEngineTest, ServerSideSendsEveryRequestedChunkUnderTheDataKey) {
  // The sizes sit on the edges of the 524288-byte chunk: none for an empty file, two for one byte
  // over a chunk, and three for an exact multiple, with no empty fourth.
  const std::vector<std::pair<std::string, int64_t>> files = {{"a", 0}, {"b", 524289}, {"c", 1572864}};
  for (const auto& [name, size] : files) AddSourceFile(name, Content(size));
  Inventory();
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  client.Answer = AskEveryChunk;
  client.AnalyseCheckAndTransfer();

  auto& check = dynamic_cast<TCheckPacketMinimizeServerUL&>(*client.Check);
  ASSERT_EQ(check.FileList().Count(), 3);
  EXPECT_EQ(check.FileList().GetItem(2).Chunks().Count(), 3);
  EXPECT_EQ(client.ProgressInfo().FTotalFileSize, 524289 + 1572864);
  EXPECT_EQ(client.ProgressInfo().FTotalFileCountDone, 3);
  EXPECT_EQ(client.Flushes, 1);
  // Each file is a start packet, its chunks and a commit, and files do not mix. The empty file
  // still gets its start and commit, with no chunk between them.
  EXPECT_EQ(client.QueuedClasses(),
            (std::vector<std::string>{"TStartBackupFilePacket", "TCommitFilePacket", "TStartBackupFilePacket",
                                      "TFileChunkDataPacket", "TFileChunkDataPacket", "TCommitFilePacket",
                                      "TStartBackupFilePacket", "TFileChunkDataPacket", "TFileChunkDataPacket",
                                      "TFileChunkDataPacket", "TCommitFilePacket"}));
  // Each file rebuilt from its chunks equals its source.
  auto starts = client.QueuedOf<TStartBackupFilePacket>();
  auto chunks = client.QueuedOf<TFileChunkDataPacket>();
  // Runs on across the files, because the chunk packets form one sequence and the count in each
  // start packet tells how many of them belong to that file.
  size_t c = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string source = Content(files[f].second);
    EXPECT_EQ(starts[f]->Filename(), Path(files[f].first));
    EXPECT_EQ(starts[f]->FileSize(), files[f].second);
    EXPECT_EQ(starts[f]->FileMd5().MD5, MD5OfString(source));
    // The root is the folder and the separator after it, hence the one added.
    EXPECT_EQ(starts[f]->RootPathLen(), static_cast<int32_t>(dir.str().size() + 1));
    std::string rebuilt;
    for (int k = 0; k < starts[f]->ChunkChangedCount(); ++k, ++c) {
      EXPECT_EQ(chunks[c]->ChunkIndex(), k);
      EXPECT_EQ(chunks[c]->ReadErrorCode(), 0);
      const std::string plain = DecodeChunk(*chunks[c], kKey);
      // Size and digest describe the bytes before encoding, so they are compared with the decoded
      // text.
      EXPECT_EQ(chunks[c]->OriginalSize(), static_cast<int32_t>(plain.size()));
      EXPECT_EQ(chunks[c]->OriginalMd5(), MD5OfString(plain));
      rebuilt += plain;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(rebuilt == source) << files[f].first;
  }
  EXPECT_TRUE(HasReportWith("Mise à jour du fichier: envoi de 3/3 blocs ("));
  EXPECT_TRUE(HasReportWith(" - 100%)..."));
}

// A 1 MiB file whose server version differs only in its second chunk.
class SecondChunkTest : public BackupEngineTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(SecondChunkTest, OnlyTheSecondChunkTravels) {
  const std::string before = Content(2 * kChunkSize);
  std::string after = before;
  // Alters one byte, at offset 5 of the second chunk. The size and the first chunk stay the same.
  after[kChunkSize + 5] ^= 0x55;
  const std::string path = AddSourceFile("big", after);
  // The date recorded for the server differs from the file's by one, which makes the file known to
  // the server but changed.
  client.SrvFileDateList().AddFile(path, DosDateOfFile(path) - 1);
  Inventory();
  client.SetBackupMode(GetParam());
  if (GetParam() == Mode::bmMinimizeServerUpload) {
    // Here the client has sent its digests and the server decides: it finds chunk 0 equal to its
    // own and asks for index 1.
    client.Answer = [&](TAbstractPacket& Check) {
      auto& check = dynamic_cast<TCheckPacketMinimizeServerUL&>(Check);
      EXPECT_EQ(check.FileList().GetItem(0).Chunks().GetItem(0).FOriginalMd5,
                MD5OfString(before.substr(0, kChunkSize)));
      auto answer = std::make_unique<TCheckPacketMinimizeServerULResponse>();
      auto wanted = std::make_unique<TFileWithChunkIndexes>();
      wanted->SetFileName(path);
      wanted->ChunkIndexList() = {1};
      answer->FileList().Add(std::move(wanted));
      return answer;
    };
  } else {
    // Here the server hands over the digests of its two old chunks, and the client reads the file,
    // compares and sends the one that differs.
    client.Answer = [&](TAbstractPacket& Check) {
      auto& check = dynamic_cast<TCheckPacketMinimizeClientUL&>(Check);
      EXPECT_FALSE(check.FileList().GetItem(0).FileScanned());  // known to the server: not read before
      auto answer = std::make_unique<TCheckPacketMinimizeClientULResponse>();
      auto held = std::make_unique<TBaseClientFile>();
      held->SetFileName(path);
      held->Chunks().AddChunk(MD5OfString(before.substr(0, kChunkSize)));
      held->Chunks().AddChunk(MD5OfString(before.substr(kChunkSize)));
      answer->FileList().Add(std::move(held));
      return answer;
    };
  }
  client.AnalyseCheckAndTransfer();

  const auto chunks = client.QueuedOf<TFileChunkDataPacket>();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->ChunkIndex(), 1);
  EXPECT_EQ(DecodeChunk(*chunks[0], kKey), after.substr(kChunkSize));
  // One start, one chunk and one commit.
  ASSERT_EQ(client.Queued.size(), 3u);
  const auto* start = client.QueuedOf<TStartBackupFilePacket>().at(0);
  if (GetParam() == Mode::bmMinimizeServerUpload) {
    EXPECT_EQ(start->ChunkCount(), 2);
    EXPECT_EQ(start->ChunkChangedCount(), 1);
    EXPECT_EQ(client.QueuedOf<TCommitFilePacket>().size(), 1u);
    // The total is the amount to be sent, one chunk of 524288 bytes, not the 1 MiB of the file.
    EXPECT_EQ(client.ProgressInfo().FTotalFileSize, kChunkSize);
  } else {
    // The file has not been read when its start packet leaves, so the chunk count is given as -1.
    // The commit, which follows the reading, brings the real counts and the digest of the whole
    // file.
    EXPECT_EQ(start->ChunkCount(), -1);
    const auto* commit = client.QueuedOf<TCommitFilePacketMinimizeClientUL>().at(0);
    EXPECT_EQ(commit->ChunkCount(), 2);
    EXPECT_EQ(commit->ChunkChangedCount(), 1);
    EXPECT_EQ(commit->FileMd5().MD5, MD5OfString(after));
    // One chunk of two has been read at this report, which makes 50%.
    EXPECT_TRUE(HasReportWith("Analyse du fichier: " + FormatByteSize(kChunkSize) + "/" +
                              FormatByteSize(2 * kChunkSize) + " - 50%..."));
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SecondChunkTest,
                         ::testing::Values(Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload));

// A file changed after its analysis never travels under the digests the server was given.
struct TChangeCase {
  Mode BackupMode;
  bool Shrink;
};
class FileChangedTest : public BackupEngineTest, public ::testing::WithParamInterface<TChangeCase> {};

// The file is rewritten inside Answer, between its analysis and its transfer. One variant keeps
// the size and flips a bit in the second chunk; the other cuts the file to 100 bytes. Both must
// end in the read-error path, in either mode.
TEST_P(FileChangedTest, TakesTheReadErrorPathWithoutCommit) {
  const std::string path = AddSourceFile("doc", Content(2 * kChunkSize));
  Inventory();
  client.SetBackupMode(GetParam().BackupMode);
  client.Answer = [&](TAbstractPacket&) -> std::unique_ptr<TAbstractPacket> {
    std::string changed = Content(2 * kChunkSize);
    changed[kChunkSize + 1] ^= 1;
    testsupport::WriteFile(path, GetParam().Shrink ? changed.substr(0, 100) : changed);
    if (GetParam().BackupMode == Mode::bmMinimizeServerUpload) {
      auto answer = std::make_unique<TCheckPacketMinimizeServerULResponse>();
      auto wanted = std::make_unique<TFileWithChunkIndexes>();
      wanted->SetFileName(path);
      wanted->ChunkIndexList() = {0, 1};
      answer->FileList().Add(std::move(wanted));
      return answer;
    }
    auto answer = std::make_unique<TCheckPacketMinimizeClientULResponse>();
    // An entry without digests says that the server holds no chunk of the file, so all of it would
    // have to be sent.
    auto wanted = std::make_unique<TBaseClientFile>();
    wanted->SetFileName(path);
    answer->FileList().Add(std::move(wanted));
    return answer;
  };
  client.AnalyseCheckAndTransfer();

  EXPECT_TRUE(client.QueuedOf<TCommitFilePacket>().empty());
  EXPECT_TRUE(client.QueuedOf<TCommitFilePacketMinimizeClientUL>().empty());
  // The error packet comes last and is told by its code -1 and its empty file name. The number of
  // chunks before it is left open: a good first chunk may already have gone when the altered
  // second one is met, while a shortened file can fail at once.
  const auto chunks = client.QueuedOf<TFileChunkDataPacket>();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back()->ReadErrorCode(), -1);
  EXPECT_EQ(chunks.back()->Filename(), "");
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i]->ReadErrorCode(), 0);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(ErrorLines()[0],
            "Une erreur de lecture du fichier \"" + path +
                "\" s'est produite (Le fichier a été modifié pendant la sauvegarde./EFileChangedError).");
  // A file that failed still counts as done, though it is not among the committed ones.
  EXPECT_EQ(client.ProgressInfo().FTotalFileCountDone, 1);
  EXPECT_EQ(client.LeftOut().Of(TLeftOutReason::ChangedFile), 1);
  EXPECT_EQ(client.LeftOut().Total(), 1);
  EXPECT_EQ(client.CommittedFiles(), 0);
  if (GetParam().BackupMode == Mode::bmMinimizeServerUpload) {
    // The start-file packet announces what was analysed, never the size met on reopening.
    const auto starts = client.QueuedOf<TStartBackupFilePacket>();
    ASSERT_EQ(starts.size(), 1u);
    // Also holds for the shortened file: the size and the count come from the analysis, not from
    // the 100 bytes now on disk.
    EXPECT_EQ(starts[0]->FileSize(), 2 * kChunkSize);
    EXPECT_EQ(starts[0]->ChunkCount(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, FileChangedTest,
                         ::testing::Values(TChangeCase{Mode::bmMinimizeServerUpload, false},
                                           TChangeCase{Mode::bmMinimizeServerUpload, true},
                                           TChangeCase{Mode::bmMinimizeClientUpload, false},
                                           TChangeCase{Mode::bmMinimizeClientUpload, true}));

// A stream that fails mid-file during the transfer: chunk 0 goes, then the error packet.
TEST_F(BackupEngineTest, AReadErrorDuringTheTransferIsNeverTakenForTheEndOfTheFile) {
  for (const Mode mode : {Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Both modes share one client, so what the first round left is cleared. The left-out counts
    // are not, which is why they reach 2 after the loop.
    client.Queued.clear();
    client.ErrorList().Clear();
    client.Inventory().Clear();
    // The stream fails at byte 524298, so chunk 0 is whole and chunk 1 breaks off after 10 bytes.
    // The server-side mode opens the file twice, for the analysis and for the transfer, so its
    // failure is set to begin at the second open; the other mode opens it once. The inventory owns
    // the file, and the pointer holds until the next Clear.
    auto* file = static_cast<TFailingFile*>(client.Inventory().Add(std::make_unique<TFailingFile>(
        Content(3 * kChunkSize), kChunkSize + 10, 23, mode == Mode::bmMinimizeServerUpload ? 2 : 1)));
    file->SetFileName("/data/f");
    file->SetFileDateChanged(true);
    if (mode == Mode::bmMinimizeServerUpload) {
      client.AnalyseChangedFiles();
      // The first open reads without failure, so the analysis finds all three chunks.
      ASSERT_EQ(file->Chunks().Count(), 3);
      TFileWithChunkIndexesList wanted;
      auto w = std::make_unique<TFileWithChunkIndexes>();
      w->SetFileName("/data/f");
      w->ChunkIndexList() = {0, 1, 2};
      wanted.Add(std::move(w));
      client.TransferRequestedFiles(wanted);
    } else {
      // An empty list stands for a server that has none of the chunks, so each one read has to be
      // sent.
      client.SendChangedChunks(file, TClientChunkList());
    }
    EXPECT_EQ(client.QueuedClasses(),
              (std::vector<std::string>{"TStartBackupFilePacket", "TFileChunkDataPacket", "TFileChunkDataPacket"}));
    const auto chunks = client.QueuedOf<TFileChunkDataPacket>();
    EXPECT_EQ(chunks[0]->ReadErrorCode(), 0);
    // The code given to the failing stream must arrive unchanged. A short read taken for the end
    // of the file would instead have produced a 10-byte chunk and a commit.
    EXPECT_EQ(chunks[1]->ReadErrorCode(), 23);
    ASSERT_EQ(ErrorLines().size(), 1u);
    EXPECT_EQ(
        ErrorLines()[0],
        "Une erreur de lecture du fichier \"/data/f\" s'est produite (Erreur de lecture simulée/EFReadErrorCode).");
    // The error path has to close the file as well, or each unreadable file would hold a
    // descriptor.
    EXPECT_FALSE(file->IsOpen());
  }
  EXPECT_EQ(client.LeftOut().Of(TLeftOutReason::UnreadableFile), 2);  // once in each mode
  EXPECT_EQ(client.LeftOut().Total(), 2);
}

// The stream fails after 100 bytes from the first open on, so the analysis cannot complete a
// single chunk. The check packet then carries the file with its error code and no digests.
TEST_F(BackupEngineTest, AReadErrorDuringTheAnalysisGoesToTheServerAsTheFileError) {
  auto* file = static_cast<TFailingFile*>(
      client.Inventory().Add(std::make_unique<TFailingFile>(Content(3 * kChunkSize), 100, 23)));
  file->SetFileName("/data/f");
  file->SetFileDateChanged(true);
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  client.Answer = [](TAbstractPacket& Check) {
    const auto& f = dynamic_cast<TCheckPacketMinimizeServerUL&>(Check).FileList().GetItem(0);
    EXPECT_EQ(f.ErrorCode(), 23);
    EXPECT_EQ(f.Chunks().Count(), 0);
    auto answer = std::make_unique<TCheckPacketMinimizeServerULResponse>();
    auto wanted = std::make_unique<TFileWithChunkIndexes>();
    wanted->SetFileName("/data/f");
    // The server asks for a chunk all the same. The client must not send anything for a file whose
    // analysis failed, not even a start packet.
    wanted->ChunkIndexList() = {0};
    answer->FileList().Add(std::move(wanted));
    return answer;
  };
  client.AnalyseCheckAndTransfer();
  EXPECT_TRUE(client.Queued.empty());
  ASSERT_EQ(client.Check->ClassName(), "TCheckPacketMinimizeServerUL");
  // The line travels inside the check packet, and the client's own list is empty afterwards, so it
  // is not sent a second time.
  const auto& lines = dynamic_cast<TAbstractPacketQuery&>(*client.Check).ClientError();
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_NE(lines.Strings(0).find("/EFReadErrorCode)."), std::string::npos);
  EXPECT_TRUE(ErrorLines().empty());  // reported once, with the check packet
  // Left out once, as unreadable, though the server asked for it after the analysis.
  EXPECT_EQ(client.LeftOut().Of(TLeftOutReason::UnreadableFile), 1);
  EXPECT_EQ(client.LeftOut().Total(), 1);
  EXPECT_EQ(client.CommittedFiles(), 0);
}

// Both modes must refuse with the same text. The queue has to be empty too, since a start packet
// alone would already give away the file's name and size.
TEST_F(BackupEngineTest, AnEmptyDataKeyIsRefusedBeforeAnyDataLeaves) {
  AddSourceFile("a", "secret");
  Inventory();
  client.SetdKey("");
  for (const Mode mode : {Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload}) {
    client.SetBackupMode(mode);
    // The first branch is wrapped in std::function so that both branches of the conditional have a
    // common type, to which the lambda converts.
    client.Answer = mode == Mode::bmMinimizeServerUpload
                        ? std::function(AskEveryChunk)
                        : [](TAbstractPacket& Check) -> std::unique_ptr<TAbstractPacket> {
      auto answer = std::make_unique<TCheckPacketMinimizeClientULResponse>();
      answer->FileList().Assign(dynamic_cast<TCheckPacketMinimizeClientUL&>(Check).FileList());
      return answer;
    };
    // Caught by hand to compare the message; ADD_FAILURE covers the case where nothing is raised.
    try {
      client.AnalyseCheckAndTransfer();
      ADD_FAILURE() << "no error";
    } catch (const EClientException& e) {
      EXPECT_STREQ(e.what(), kErrEmptyDataKey);
    }
    EXPECT_TRUE(client.Queued.empty());
  }
}

// With 300 files and 128 descriptors, the run passes only if files are closed as it goes instead
// of being kept open between analysis and transfer.
TEST_F(BackupEngineTest, MoreFilesThanTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) AddSourceFile("f" + std::to_string(i), "content " + std::to_string(i));
  Inventory();
  rlimit low = old;
  // Just the soft limit is lowered. The hard one stays, which allows the old value to be set
  // again.
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  client.Answer = AskEveryChunk;
  // An exception is caught here and noted as a failure, so the line that restores the limit for
  // the tests that follow is still reached.
  EXPECT_NO_THROW(client.AnalyseCheckAndTransfer());
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(client.QueuedOf<TCommitFilePacket>().size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(ErrorLines().empty());
}

// The two modes treat an unknown name differently. A request for its chunks raises and queues
// nothing, while an answer with its digests is skipped and the transfer goes on to its flush. The
// count of 1 shows that the call that raised did not get as far as flushing.
TEST_F(BackupEngineTest, AnswersNamingUnknownFiles) {
  AddSourceFile("a", "x");
  Inventory();
  TFileWithChunkIndexesList wanted;
  auto w = std::make_unique<TFileWithChunkIndexes>();
  w->SetFileName(Path("ghost"));
  w->ChunkIndexList() = {0};
  wanted.Add(std::move(w));
  try {
    client.TransferRequestedFiles(wanted);
    ADD_FAILURE() << "no error";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), kErrUnknownRequestedFile);
  }
  EXPECT_TRUE(client.Queued.empty());

  TBaseClientFileList answered;
  answered.Add(std::make_unique<TBaseClientFile>())->SetFileName(Path("ghost"));
  client.TransferAnsweredFiles(answered);  // skipped
  EXPECT_TRUE(client.Queued.empty());
  EXPECT_EQ(client.Flushes, 1);
}

TEST_F(BackupEngineTest, CheckAnswersOfTheWrongClassEndTheRun) {
  // No source file was added, so the inventory is empty; the check is sent even then, and its
  // answer is still verified.
  Inventory();
  client.Answer = [](TAbstractPacket&) { return std::make_unique<TStartBackupPacketResponse>(); };
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  // The inner handler compares the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      try { client.AnalyseCheckAndTransfer(); } catch (const EClientException& e) {
        EXPECT_STREQ(e.what(), kErrServerCheckAnswer);
        throw;
      },
      EClientException);
  client.SetBackupMode(Mode::bmMinimizeClientUpload);
  EXPECT_THROW(
      try { client.AnalyseCheckAndTransfer(); } catch (const EClientException& e) {
        EXPECT_STREQ(e.what(), kErrClientCheckAnswer);
        throw;
      },
      EClientException);
}

TEST_F(BackupEngineTest, AStopRequestEndsTheTransferAfterTheChunkInFlight) {
  AddSourceFile("a", Content(3 * kChunkSize));
  Inventory();
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  client.Answer = AskEveryChunk;
  // Runs after each packet is queued. The stop is asked for at the first of three chunks: that one
  // stays queued, the next is not sent and the file gets no commit.
  client.OnQueue = [this] {
    if (client.Queued.back()->ClassName() == "TFileChunkDataPacket") client.StopProcess();
  };
  EXPECT_THROW(client.AnalyseCheckAndTransfer(), EStopProcessException);
  EXPECT_EQ(client.QueuedOf<TFileChunkDataPacket>().size(), 1u);
  EXPECT_TRUE(client.QueuedOf<TCommitFilePacket>().empty());
}

// A file without bytes has no chunk to compare, but it must still reach the server as a start and
// a commit with both counts at 0.
TEST_F(BackupEngineTest, AnEmptyFileInTheClientSideMode) {
  const std::string path = AddSourceFile("empty", "");
  Inventory();
  client.SetBackupMode(Mode::bmMinimizeClientUpload);
  client.Answer = [&](TAbstractPacket&) {
    auto answer = std::make_unique<TCheckPacketMinimizeClientULResponse>();
    answer->FileList().Add(std::make_unique<TBaseClientFile>())->SetFileName(path);
    return answer;
  };
  client.AnalyseCheckAndTransfer();
  EXPECT_EQ(client.QueuedClasses(),
            (std::vector<std::string>{"TStartBackupFilePacket", "TCommitFilePacketMinimizeClientUL"}));
  const auto* commit = client.QueuedOf<TCommitFilePacketMinimizeClientUL>().at(0);
  EXPECT_EQ(commit->ChunkCount(), 0);
  EXPECT_EQ(commit->ChunkChangedCount(), 0);
  // This is the MD5 of an empty input.
  EXPECT_EQ(MD5DigestToStr(commit->FileMd5().MD5), "d41d8cd98f00b204e9800998ecf8427e");
  // The analysis report goes with the chunks read, and there are none here.
  EXPECT_FALSE(HasReportWith("Analyse du fichier:"));
}

TEST_F(BackupEngineTest, InventoryFlagsChangedFilesAndDropsExcludedOnes) {
  const std::string same = AddSourceFile("same.txt", "1234");
  const std::string other = AddSourceFile("other.txt", "12");
  AddSourceFile("new.txt", "abc");
  AddSourceFile("skip.tmp", "zzzzzz");
  AddSourceFile("日本.txt", "jp");  // Windows-1252 cannot hold the name
  client.SrvFileDateList().AddFile(same, DosDateOfFile(same));
  // The server's date is one later than the file's. A file counts as changed when the dates
  // differ, not just when its own is newer.
  client.SrvFileDateList().AddFile(other, DosDateOfFile(other) + 1);
  client.Exclusions().Add("*.tmp");
  TBackupSet set(dir.str() + "/", nullptr);
  int64_t size = 0;
  int32_t count = 0;
  client.InventoryBackupSet(set, size, count);
  // Three files of 4, 2 and 3 bytes make 9. The excluded file and the one whose name the code page
  // cannot hold are in neither figure, though the second leaves an error line. The progress totals
  // cover the changed files, 2 + 3 = 5 bytes.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(client.ProgressInfo().FTotalFileCount, 2);
  EXPECT_EQ(client.ProgressInfo().FTotalFileSize, 5);
  client.Inventory().SortByFileName();
  EXPECT_FALSE(client.Inventory().SearchFile(same)->FileDateChanged());
  EXPECT_TRUE(client.Inventory().SearchFile(other)->FileDateChanged());
  EXPECT_TRUE(client.Inventory().SearchFile(Path("new.txt"))->FileDateChanged());
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("日本.txt"), std::string::npos);

  // In the client-side mode only the file the server lacks is read before the check.
  client.SetBackupMode(Mode::bmMinimizeClientUpload);
  client.AnalyseNewFiles();
  EXPECT_FALSE(client.Inventory().SearchFile(other)->FileScanned());
  EXPECT_TRUE(client.Inventory().SearchFile(Path("new.txt"))->FileScanned());
  // Both changed files count as done after this step, although just one of them was read.
  EXPECT_EQ(client.ProgressInfo().FTotalFileCountDone, 2);
}

}  // namespace

namespace {

// Counts UTF-16 units, not the bytes of the UTF-8 text: "/données/" has 10 bytes and 9 units, and
// "/日本/" has 8 bytes and 4 units.
TEST(RootPathLengthTest, CountsUtf16Units) {
  EXPECT_EQ(Utf16Length(""), 0);
  EXPECT_EQ(Utf16Length("/home/u/"), 8);
  EXPECT_EQ(Utf16Length("/données/"), 9);
  EXPECT_EQ(Utf16Length("/日本/"), 4);
  EXPECT_EQ(Utf16Length("/\xF0\x9F\x98\x80/"), 4);  // above the basic plane: a surrogate pair
}

// A network failure while a chunk is queued ends the transfer and leaves its line.
TEST_F(BackupEngineTest, ANetworkFailureWhileQueuingLeavesItsLine) {
  AddSourceFile("a", Content(1000));
  Inventory();
  client.SetBackupMode(Mode::bmMinimizeClientUpload);
  client.Answer = [this](TAbstractPacket&) -> std::unique_ptr<TAbstractPacket> {
    auto answer = std::make_unique<TCheckPacketMinimizeClientULResponse>();
    answer->FileList().Add(std::make_unique<TBaseClientFile>())->SetFileName(Path("a"));
    return answer;
  };
  // The failure strikes as the chunk is queued, after the start packet. Unlike a read error, which
  // costs one file, it leaves AnalyseCheckAndTransfer and ends the run, with its line already in
  // the list.
  client.OnQueue = [this] {
    if (client.Queued.back()->ClassName() == "TFileChunkDataPacket") throw ESockException("No response received.");
  };
  EXPECT_THROW(client.AnalyseCheckAndTransfer(), ESockException);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(ErrorLines()[0], "Une erreur réseau s'est produite sur l'agent: No response received./ESockException.");
}

}  // namespace

namespace {

// The server may ask for a file the analysis did not read (unchanged by its date) or for a
// chunk the analysis did not find: neither is sent under digests nobody computed.
TEST_F(BackupEngineTest, RequestsOutsideTheAnalysisTakeTheReadErrorPath) {
  const std::string same = AddSourceFile("same", Content(1000));
  const std::string small = AddSourceFile("small", Content(1000));
  client.SrvFileDateList().AddFile(same, DosDateOfFile(same));
  Inventory();
  client.AnalyseChangedFiles();
  TFileWithChunkIndexesList wanted;
  // The first file was skipped by the analysis because its date is the server's, so it has no
  // digests. The second has 1000 bytes and so just chunk 0, which makes index 3 a chunk that does
  // not exist.
  for (const auto& [name, index] : {std::pair{same, 0}, std::pair{small, 3}}) {
    auto w = std::make_unique<TFileWithChunkIndexes>();
    w->SetFileName(name);
    w->ChunkIndexList() = {index};
    wanted.Add(std::move(w));
  }
  client.TransferRequestedFiles(wanted);
  // Each request is answered by a start packet and an error packet, with no commit, so the first
  // bad request does not hold up the next one.
  EXPECT_EQ(client.QueuedClasses(), (std::vector<std::string>{"TStartBackupFilePacket", "TFileChunkDataPacket",
                                                              "TStartBackupFilePacket", "TFileChunkDataPacket"}));
  for (auto* chunk : client.QueuedOf<TFileChunkDataPacket>()) EXPECT_EQ(chunk->ReadErrorCode(), -1);
  EXPECT_EQ(ErrorLines().size(), 2u);
  EXPECT_EQ(client.ProgressInfo().FTotalFileCountDone, 2);
}

}  // namespace

namespace {

// Whatever the number of encoding workers, the packets leave in the same order with the same
// content, and a file that changed after its analysis ends alone, between committed files.
// The reference content shifted by Seed, so that files differ.
std::string Seeded(int64_t Size, int Seed) {
  std::string s = Content(Size);
  for (char& c : s) c = static_cast<char>(c + Seed);
  return s;
}

// The parameter is the number of encoder workers. The expectations do not depend on it.
class EncoderThreadsTest : public BackupEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(EncoderThreadsTest, PacketsKeepTheirOrderAndContent) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    // Numbers from 10 to 21 all have two digits, so the order of the names is also the order of
    // creation, which the expected packet list relies on.
    names.push_back("f" + std::to_string(10 + i));
    // The sizes mix empty, small and many-chunk files, so that jobs end at different times. File 0
    // is empty, file 4 has 4000 bytes, and file 7 has three chunks and 7000 bytes, which makes
    // four packets.
    AddSourceFile(names.back(), Seeded((i % 4) * kChunkSize + i * 1000, i));
  }
  Inventory();
  client.EncoderThreads = GetParam();
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  // This is file 5, with 5 % 4 = 1 chunk and 5000 bytes more, the size it is rewritten with below.
  const std::string changedPath = Path("f15");
  client.Answer = [&](TAbstractPacket& Check) {
    testsupport::WriteFile(changedPath, Seeded(kChunkSize + 5000, 99));  // same size, other bytes
    return AskEveryChunk(Check);
  };
  client.AnalyseCheckAndTransfer();

  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const int64_t size = (i % 4) * kChunkSize + i * 1000;
    // Rounds up, and gives 0 for an empty file. For file 5, 529288 bytes make 2 chunks.
    const int chunks = static_cast<int>((size + kChunkSize - 1) / kChunkSize);
    expected.push_back("TStartBackupFilePacket");
    if (i == 5) {
      // All bytes of the file were changed, so its first chunk already fails and the second is not
      // sent.
      expected.push_back("TFileChunkDataPacket");  // the read-error packet, no commit
      continue;
    }
    for (int k = 0; k < chunks; ++k) expected.push_back("TFileChunkDataPacket");
    expected.push_back("TCommitFilePacket");
  }
  EXPECT_EQ(client.QueuedClasses(), expected);
  // Each committed file rebuilt from its chunks, in order, equals its source.
  auto chunks = client.QueuedOf<TFileChunkDataPacket>();
  size_t c = 0;
  for (int i = 0; i < 12; ++i) {
    const int64_t size = (i % 4) * kChunkSize + i * 1000;
    if (i == 5) {
      // Steps over the single error packet, so that the chunks of the next file are read from the
      // right place.
      EXPECT_EQ(chunks[c++]->ReadErrorCode(), -1);
      continue;
    }
    std::string rebuilt;
    for (int k = 0; k * kChunkSize < size; ++k, ++c) {
      EXPECT_EQ(chunks[c]->ChunkIndex(), k);
      rebuilt += DecodeChunk(*chunks[c], kKey);
    }
    EXPECT_TRUE(rebuilt == Seeded(size, i)) << names[static_cast<size_t>(i)];
  }
  // No chunk packet is left that belongs to none of the files.
  EXPECT_EQ(c, chunks.size());
  EXPECT_EQ(client.ProgressInfo().FTotalFileCountDone, 12);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find(changedPath), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Workers, EncoderThreadsTest, ::testing::Values(0, 1, 3));

}  // namespace

namespace {

// Files of one requested chunk are opened, read and closed by the encoder's jobs. What a file
// became after its analysis still decides its fate there, in file order, whatever the number
// of workers: unchanged files are committed, a file with other bytes or another size or gone
// takes the read-error path without a commit, and the counts are those of the session's own
// reading.
struct TOneChunkCase {
  const char* Name;
  int Change;  // 0 unchanged, 1 same size other bytes, 2 shorter, 3 removed
};
// The altered files stand between unchanged ones, so an error packet out of place, or a commit
// lost by a neighbour, would show.
constexpr TOneChunkCase kOneChunkFiles[] = {
    {"a", 0}, {"b", 1}, {"c", 0}, {"d", 2}, {"e", 0}, {"f", 3}, {"g", 0},
};

class OneChunkJobTest : public BackupEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(OneChunkJobTest, ChangesAfterTheAnalysisStillTakeTheReadErrorPath) {
  // Sizes run from 1000 to 2800 bytes in steps of 300, far below one chunk, so each file is a
  // single request.
  for (size_t i = 0; i < std::size(kOneChunkFiles); ++i)
    AddSourceFile(kOneChunkFiles[i].Name, Seeded(1000 + static_cast<int64_t>(i) * 300, static_cast<int>(i)));
  Inventory();
  client.EncoderThreads = GetParam();
  client.SetBackupMode(Mode::bmMinimizeServerUpload);
  client.Answer = [&](TAbstractPacket& Check) {
    for (size_t i = 0; i < std::size(kOneChunkFiles); ++i) {
      const std::string path = Path(kOneChunkFiles[i].Name);
      const int64_t size = 1000 + static_cast<int64_t>(i) * 300;
      // Seed 50 is used by no file, so the bytes differ at an unchanged size. The shortened file
      // keeps its seed and loses its last byte, 1900 to 1899, so what remains is still a true
      // prefix of the analysed content. The removed file cannot be opened again at all.
      switch (kOneChunkFiles[i].Change) {
        case 1: testsupport::WriteFile(path, Seeded(size, 50)); break;
        case 2: testsupport::WriteFile(path, Seeded(size - 1, static_cast<int>(i))); break;
        case 3: std::filesystem::remove(path); break;
        default: break;
      }
    }
    return AskEveryChunk(Check);
  };
  client.AnalyseCheckAndTransfer();

  std::vector<std::string> expected;
  std::vector<std::string> failed;
  for (const auto& f : kOneChunkFiles) {
    expected.push_back("TStartBackupFilePacket");
    // Each file has exactly one chunk packet, holding either its data or its error. The commit is
    // what tells the two apart in this list.
    expected.push_back("TFileChunkDataPacket");
    if (f.Change == 0)
      expected.push_back("TCommitFilePacket");
    else
      failed.push_back(Path(f.Name));
  }
  EXPECT_EQ(client.QueuedClasses(), expected);
  const auto starts = client.QueuedOf<TStartBackupFilePacket>();
  const auto chunks = client.QueuedOf<TFileChunkDataPacket>();
  // Asserted, because the loop below uses the same index for files, starts and chunks.
  ASSERT_EQ(chunks.size(), std::size(kOneChunkFiles));
  for (size_t i = 0; i < std::size(kOneChunkFiles); ++i) {
    SCOPED_TRACE(kOneChunkFiles[i].Name);
    const int64_t size = 1000 + static_cast<int64_t>(i) * 300;
    // The start packet announces the analysis, never what the file became.
    EXPECT_EQ(starts[i]->Filename(), Path(kOneChunkFiles[i].Name));
    EXPECT_EQ(starts[i]->FileSize(), size);
    EXPECT_EQ(starts[i]->FileMd5().MD5, MD5OfString(Seeded(size, static_cast<int>(i))));
    if (kOneChunkFiles[i].Change == 0) {
      EXPECT_EQ(chunks[i]->ReadErrorCode(), 0);
      EXPECT_EQ(chunks[i]->Filename(), Path(kOneChunkFiles[i].Name));
      EXPECT_EQ(chunks[i]->OriginalSize(), static_cast<int32_t>(size));
      EXPECT_TRUE(DecodeChunk(*chunks[i], kKey) == Seeded(size, static_cast<int>(i)));
    } else {
      // Tested for not being 0, since the removed file fails for another reason than the two
      // changed ones.
      EXPECT_NE(chunks[i]->ReadErrorCode(), 0);
      EXPECT_EQ(chunks[i]->Filename(), "");
    }
  }
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), failed.size());
  // The lines must follow the order of the files b, d and f, even when several workers finish in
  // another order.
  for (size_t k = 0; k < failed.size(); ++k) EXPECT_NE(lines[k].find("\"" + failed[k] + "\""), std::string::npos);
  EXPECT_NE(lines[0].find("/EFileChangedError)."), std::string::npos);  // other bytes
  EXPECT_NE(lines[1].find("/EFileChangedError)."), std::string::npos);  // shorter
  // Files b and d are left out as changed and f for another reason, which makes 3 in all. With the
  // 4 committed they add up to the 7 files.
  EXPECT_EQ(client.LeftOut().Of(TLeftOutReason::ChangedFile), 2);
  EXPECT_EQ(client.LeftOut().Total(), 3);
  EXPECT_EQ(client.CommittedFiles(), 4);
  EXPECT_EQ(client.ProgressInfo().FTotalFileCountDone, static_cast<int32_t>(std::size(kOneChunkFiles)));
  // The jobs closed every file they opened.
  for (int i = 0; i < client.Inventory().Count(); ++i) EXPECT_FALSE(client.Inventory().GetItem(i).IsOpen());
}

// An answer that names a file twice sends it twice, in order: the second request waits for
// the job that holds the entry.
TEST_P(OneChunkJobTest, AFileNamedTwiceIsSentTwiceInOrder) {
  AddSourceFile("a", Seeded(3000, 1));
  AddSourceFile("b", Seeded(2000, 2));
  Inventory();
  client.EncoderThreads = GetParam();
  client.AnalyseChangedFiles();
  TFileWithChunkIndexesList wanted;
  for (const char* name : {"a", "b", "a"}) {
    auto w = std::make_unique<TFileWithChunkIndexes>();
    w->SetFileName(Path(name));
    w->ChunkIndexList() = {0};
    wanted.Add(std::move(w));
  }
  client.TransferRequestedFiles(wanted);
  const auto chunks = client.QueuedOf<TFileChunkDataPacket>();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]->Filename(), Path("a"));
  EXPECT_EQ(chunks[1]->Filename(), Path("b"));
  EXPECT_EQ(chunks[2]->Filename(), Path("a"));
  // The second sending of a file must open and read it anew and still give its whole content. Each
  // request also ends in a commit of its own, hence three.
  EXPECT_TRUE(DecodeChunk(*chunks[2], kKey) == Seeded(3000, 1));
  EXPECT_EQ(client.QueuedOf<TCommitFilePacket>().size(), 3u);
  EXPECT_TRUE(ErrorLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, OneChunkJobTest, ::testing::Values(0, 1, 3));

}  // namespace
