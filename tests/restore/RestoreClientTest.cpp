// The restore client end to end: real backups run against the reference server on loopback,
// then TRestoreClient restores them into folders and the tests compare what lands on disk
// with what was backed up, byte for byte and with its modification time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "BeneathFolder.h"
#include "RestoreClientFixture.h"
#include "WinError.h"

extern char** environ;

namespace {

using namespace restoretest;

// A client that can be told to stop right after a given chunk answer arrived, so that a
// cancel falls mid-file at a known place.
class TStoppingClient : public TRestoreClient {
 public:
  int32_t StopFile = -1;
  int32_t StopChunk = -1;
  std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
    auto answer = TRestoreClient::SendPacket(Query);
    if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
      if (chunk->FileIndex() == StopFile && chunk->ChunkIndex() == StopChunk) StopProcess();
    return answer;
  }
};

TEST_P(RestoreClientTest, WholeTreesOneFolderAndAnOlderVersionComeBackAsBackedUp) {
  TwoBackups();
  auto client = NewClient();
  struct Case {
    int32_t Backup;
    std::string Prefix;
    const std::map<std::string, std::string>* Expected;
    int64_t Time;  // of the files the second backup left alone, the first backup's
  };
  const Case cases[] = {{1, "", &First, kFirstTime},
                        {2, "", &Second, kSecondTime},
                        {2, "dossier/", &Second, kSecondTime},
                        {1, "deux blocs", &First, kFirstTime}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Backup) + " " + c.Prefix);
    const fs::path dest = Dir / ("dest" + std::to_string(n++));
    TRestoreFileList files(false);
    Select(*client, c.Backup, Source.string(), c.Prefix, files);
    ASSERT_GT(files.Count(), 0);
    EXPECT_EQ(client->RestoreBackup(c.Backup, files, dest.string(), nullptr), kRestoreNoErrorText);
    EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Completed);
    EXPECT_TRUE(client->TerminateRestoreSent());
    const auto expected = Under(*c.Expected, c.Prefix);
    const auto got = Tree(dest);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_TRUE(got.at(name) == bytes) << name;
      const bool changed = c.Backup == 2 && First.count(name) && First.at(name) == bytes;
      EXPECT_EQ(MTime(Restored(dest, name)), changed || c.Backup == 1 ? kFirstTime : c.Time) << name;
    }
    ExpectNoTemporaryFile(dest);
    // A restore ends its session; the next one needs a new one.
    client = NewClient();
  }
  // One terminate per restore session, none twice.
  client->TerminateRestore();
  client->TerminateRestore();
  Server->Transcript().WaitForCount(TTranscriptKind::Query, 1, 1000);
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TRestoreTerminatePacket"), 5);
}

// Each session describes to the server the present files among those it fetches: with one
// session or several, only the chunks that differ travel.
TEST_P(RestoreClientTest, PresentFilesReceiveOnlyTheChunksThatDiffer) {
  TwoBackups();
  for (const int sessions : {1, 3}) {
    SCOPED_TRACE(std::to_string(sessions) + " session(s)");
    const fs::path dest = Dir / ("dest" + std::to_string(sessions));
    // What the destination holds before the restore of backup 2.
    const std::string longer = Second["dossier/sous/trois"] + Content(kChunkSize + 5, 9);
    std::string shorter = Second["deux blocs"].substr(0, kChunkSize + 100);
    const std::map<std::string, std::string> before = {
        {"un bloc", Second["un bloc"]},                // identical
        {"dossier/sous/trois", longer},                // longer: cut
        {"deux blocs", shorter},                       // shorter: extended
        {"nouveau", Content(3000, 11)},                // different
    };
    for (const auto& [name, bytes] : before) {
      fs::create_directories(Restored(dest, name).parent_path());
      testsupport::WriteFile(Restored(dest, name), bytes);
    }
    struct stat identical {};
    ASSERT_EQ(stat(Restored(dest, "un bloc").c_str(), &identical), 0);

    auto client = NewClient();
    SpreadOver(*client, sessions);
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    const int sentBefore = Restore.ChunksSent();
    EXPECT_EQ(client->RestoreBackup(2, files, dest.string(), nullptr), kRestoreNoErrorText);
    const auto got = Tree(dest);
    for (const auto& [name, bytes] : Second) EXPECT_TRUE(got.at(name) == bytes) << name;

    // Chunks sent: "trois" its last (its first two are current; the old third one is a whole
    // chunk, not the 17 bytes of the version, and the rest is cut), "deux blocs" its second,
    // "nouveau" its one, plus the files not present: "zéro" none, "dossier/été.txt" and
    // "autre/petit" one each.
    EXPECT_EQ(Restore.ChunksSent() - sentBefore, 1 + 1 + 1 + 1 + 1);
    struct stat after {};
    ASSERT_EQ(stat(Restored(dest, "un bloc").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, identical.st_ino) << "an identical file is not rewritten";
    EXPECT_EQ(MTime(Restored(dest, "dossier/sous/trois")), kFirstTime);
  }
}

// Scripted faults on one file: that file fails with its message and keeps its old content,
// the other files are restored.
TEST_P(RestoreClientTest, AFaultyAnswerFailsItsFileOnly) {
  TwoBackups();
  struct Case {
    TRestoreFaultKind Kind;
    int32_t Chunk;
    std::string Message;  // the start of the file's failure text
  };
  const Case cases[] = {
      // A flipped byte in the packed data: the unpacker's own message.
      {TRestoreFaultKind::CorruptChunk, 1, "Data corrupted. Cannot decompress."},
      {TRestoreFaultKind::WrongFileName, 0, kRestoreNameMismatchUtf8Text},
      {TRestoreFaultKind::EarlyEnd, 0, "Le fichier restauré n'a pas la taille"},
      {TRestoreFaultKind::PresentBeyondEnd, 2, "Le serveur indique un bloc présent"},
      // Answers that cannot be read: the session is opened again for the files left.
      {TRestoreFaultKind::HugeSize, 1, "Taille de bloc invalide"},
      {TRestoreFaultKind::NegativeSize, 1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path dest = Dir / ("dest" + std::to_string(n++));
    const fs::path victim = Restored(dest, "dossier/sous/trois");
    const std::string old = Content(kChunkSize + 3, 12);
    fs::create_directories(victim.parent_path());
    testsupport::WriteFile(victim, old);
    auto client = NewClient();
    const int32_t index = IndexOf(*client, "dossier/sous/trois");
    Restore.AddFault({c.Kind, index, c.Chunk, 1, c.Kind == TRestoreFaultKind::HugeSize ? int32_t(kChunkSize) + 1 : 0});
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    const std::string result = client->RestoreBackup(2, files, dest.string(), nullptr);
    EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Failed);
    EXPECT_EQ(result.rfind(std::string(kRestoreErrorsText) + "\r\nErreur pendant la restauration du fichier \"trois\": " +
                               c.Message, 0), 0u)
        << result;
    EXPECT_EQ(result.find("\r\n", std::string(kRestoreErrorsText).size() + 2), std::string::npos) << "one line";
    EXPECT_TRUE(testsupport::ReadFile(victim) == old);
    const auto got = Tree(dest);
    for (const auto& [name, bytes] : Second)
      if (name != "dossier/sous/trois") {
        EXPECT_TRUE(got.count(name) && got.at(name) == bytes) << name;
      }
    ExpectNoTemporaryFile(dest);
  }
}

TEST_P(RestoreClientTest, AServerThatNamesAFileNotAskedForOrTwiceEndsTheRestore) {
  TwoBackups();
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "a file asked for, listed twice" : "a file not asked for");
    auto client = NewClient();
    // The extra number: past the catalogue's, or one of the files asked for.
    const int32_t extra = twice ? IndexOf(*client, "dossier/été.txt") : 0;
    ASSERT_GE(extra, 0);
    Restore.AddFault({TRestoreFaultKind::UnrequestedIndex, -1, -1, 1, extra});
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "dossier/", files);
    const fs::path dest = Dir / "dest";
    try {
      client->RestoreBackup(2, files, dest.string(), nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), kRestoreUnrequestedFileText);
    }
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(client->Restoring());
  }
}

TEST_P(RestoreClientTest, ACancelMidFileLeavesTheOldFileAndSendsNoTerminate) {
  TwoBackups();
  const fs::path dest = Dir / "dest";
  const fs::path victim = Restored(dest, "dossier/sous/trois");
  const std::string old = Content(5000, 13);
  fs::create_directories(victim.parent_path());
  testsupport::WriteFile(victim, old);

  auto client = std::make_unique<TStoppingClient>();
  auto* stopping = client.get();
  auto base = NewClient(std::move(client));
  base->TransferSessions = 1;  // the stop comes from this session's own exchange
  stopping->StopFile = IndexOf(*base, "dossier/sous/trois");
  stopping->StopChunk = 1;
  TRestoreFileList files(false);
  Select(*base, 2, Source.string(), "dossier/sous/", files);
  const std::string result = base->RestoreBackup(2, files, dest.string(), nullptr);
  EXPECT_EQ(base->LastOutcome(), TRestoreOutcome::Cancelled);
  EXPECT_EQ(result, std::string(kRestoreCancelledText) + "\r\nFichier non restauré : \"trois\"");
  EXPECT_TRUE(testsupport::ReadFile(victim) == old);
  ExpectNoTemporaryFile(dest);
  EXPECT_FALSE(base->Connected());
  EXPECT_THROW(base->SendKeepAlive(), EStopProcessException);

  ASSERT_TRUE(Server->Transcript().WaitForCount(TTranscriptKind::Cancel, 1, 5000));
  bool cancelSeen = false;
  for (const TTranscriptEntry& e : Server->Transcript().Entries()) {
    if (e.Kind == TTranscriptKind::Cancel) cancelSeen = true;
    if (cancelSeen && e.Kind == TTranscriptKind::Query) ADD_FAILURE() << "query after the cancel: " << e.Data;
  }
  // A new session restores the file whole.
  base = NewClient();
  TRestoreFileList again(false);
  Select(*base, 2, Source.string(), "dossier/sous/", again);
  EXPECT_EQ(base->RestoreBackup(2, again, dest.string(), nullptr), kRestoreNoErrorText);
  EXPECT_TRUE(testsupport::ReadFile(victim) == Second["dossier/sous/trois"]);
}

TEST_P(RestoreClientTest, ANameThatClimbsOutOfTheFolderIsRefused) {
  TwoBackups();
  auto client = NewClient();
  TRestoreFileList files(false);
  Select(*client, 2, Source.string(), "autre/", files);
  ASSERT_EQ(files.Count(), 1);
  // The file's folder is the source's "autre/": the name climbs out of the source's folder.
  client->RestoreInitPacketResponse()->Files().SetName(files.GetItem(0), "../../../../evade");
  const fs::path dest = Dir / "a" / "b" / "dest";
  const std::string result = client->RestoreBackup(2, files, dest.string(), nullptr);
  EXPECT_EQ(result.rfind(std::string(kRestoreErrorsText) + "\r\nErreur pendant la restauration du fichier \"evade\": ", 0), 0u)
      << result;
  EXPECT_FALSE(fs::exists(Dir / "evade"));
  EXPECT_FALSE(fs::exists(Dir / "a" / "evade"));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_P(RestoreClientTest, AConnectionCutMidRestoreResumesAndEndsByteEqual) {
  TwoBackups();
  auto client = NewClient();
  Restore.AddFault({TRestoreFaultKind::DropConnection, IndexOf(*client, "dossier/sous/trois"), 1});
  Restore.AddFault({TRestoreFaultKind::DropConnection, IndexOf(*client, "deux blocs"), 0});
  TRestoreFileList files(false);
  Select(*client, 2, Source.string(), "", files);
  const fs::path dest = Dir / "dest";
  EXPECT_EQ(client->RestoreBackup(2, files, dest.string(), nullptr), kRestoreNoErrorText);
  EXPECT_EQ(Tree(dest), Second);
  const auto faults = Server->Transcript().DataOf(TTranscriptKind::Fault);
  EXPECT_EQ(std::count(faults.begin(), faults.end(), "DropConnection"), 2);
}

// The same restores with every chunk handled on the session's own thread.
TEST_P(RestoreClientTest, WithoutWritersTheRestoreIsTheSame) {
  TwoBackups();
  auto client = NewClient();
  client->WriterThreads = 0;
  TRestoreFileList files(false);
  Select(*client, 2, Source.string(), "", files);
  const fs::path dest = Dir / "dest";
  EXPECT_EQ(client->RestoreBackup(2, files, dest.string(), nullptr), kRestoreNoErrorText);
  EXPECT_EQ(Tree(dest), Second);
}

// Several sessions fetch side by side, each its share of the files; a fault still fails only
// its file, and every session is ended with its terminate.
TEST_P(RestoreClientTest, SessionsSideBySideShareTheFiles) {
  TwoBackups();
  auto client = NewClient();
  SpreadOver(*client, 3);
  Restore.AddFault({TRestoreFaultKind::CorruptChunk, IndexOf(*client, "deux blocs"), 1});
  TRestoreFileList files(false);
  Select(*client, 2, Source.string(), "", files);
  const fs::path dest = Dir / "dest";
  const std::string result = client->RestoreBackup(2, files, dest.string(), nullptr);
  EXPECT_EQ(result, std::string(kRestoreErrorsText) +
                        "\r\nErreur pendant la restauration du fichier \"deux blocs\": Data corrupted. Cannot decompress.");
  auto expected = Second;
  expected.erase("deux blocs");
  EXPECT_EQ(Tree(dest), expected);
  ExpectNoTemporaryFile(dest);
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TRestoreInitPacket"), 3);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TRestoreStartPacket"), 3);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TRestoreTerminatePacket"), 3);
}

// A file found nowhere when the restore looked is written without looking again; one that
// appears at its destination meanwhile is still replaced as a file found before would be
// (taking its mode), and anything else there fails the file and stays.
TEST_P(RestoreClientTest, ADestinationThatAppearsDuringTheRestoreIsHandledAsOneFoundBefore) {
  TwoBackups();
  class TPlantingClient : public TRestoreClient {
   public:
    int32_t Victim = -1;
    std::function<void()> Plant;
    std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
      if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
        if (chunk->FileIndex() == Victim && chunk->ChunkIndex() == 0 && Plant) std::exchange(Plant, nullptr)();
      return TRestoreClient::SendPacket(Query);
    }
  };
  struct Case {
    const char* Name;
    bool Folder;  // a folder appears, else a file of mode 0600
  };
  const Case cases[] = {{"a file", false}, {"a folder", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dest = Dir / ("dest" + std::to_string(n++));
    auto client = NewClient(std::make_unique<TPlantingClient>());
    auto& planting = static_cast<TPlantingClient&>(*client);
    planting.Victim = IndexOf(*client, "nouveau");
    const fs::path target = Restored(dest, "nouveau");
    planting.Plant = [&] {
      if (c.Folder) {
        fs::create_directory(target);
      } else {
        testsupport::WriteFile(target, "déjà là");
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
      }
    };
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    const std::string result = client->RestoreBackup(2, files, dest.string(), nullptr);
    EXPECT_FALSE(planting.Plant) << "the file was fetched";
    auto expected = Second;
    if (c.Folder) {
      EXPECT_EQ(result, std::string(kRestoreErrorsText) +
                            "\r\nErreur pendant la restauration du fichier \"nouveau\": La destination \"" +
                            target.string() + "\" n'est pas un fichier.");
      EXPECT_TRUE(fs::is_directory(target));
      expected.erase("nouveau");
    } else {
      EXPECT_EQ(result, kRestoreNoErrorText);
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode of the file that was there";
    }
    EXPECT_EQ(Tree(dest), expected);
    ExpectNoTemporaryFile(dest);
  }
}

// Links and files planted inside the restore folder never lead the restore elsewhere: each
// component below the folder is reached without following a link, so the files below one fail
// with a line that names it, and nothing outside the folder is read or written. The restore
// folder itself may be a link. Run with the kernel's one-call resolution and with the walk.
TEST_P(RestoreClientTest, ALinkInsideTheRestoreFolderLeadsNowhere) {
  TwoBackups();
  const fs::path outside = Dir / "outside";
  struct Case {
    const char* Name;
    std::string Planted;  // the source name whose place gets the plant
    enum { FolderLink, FileInPlaceOfFolder, LinkAsRestoreFolder } Kind;
    std::set<std::string> Failing;
    std::string Message;
  };
  const Case cases[] = {
      {"folder link", "dossier", Case::FolderLink, {"dossier/été.txt", "dossier/sous/trois"}, "est un lien symbolique"},
      {"deep folder link", "dossier/sous", Case::FolderLink, {"dossier/sous/trois"}, "est un lien symbolique"},
      {"file in place of a folder", "autre", Case::FileInPlaceOfFolder, {"autre/petit"}, "n'est pas un dossier"},
      {"restore folder is a link", "", Case::LinkAsRestoreFolder, {}, ""},
  };
  int n = 0;
  for (const bool fast : {true, false}) {
    SetBeneathFastPath(fast);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (fast ? " (one call)" : " (walk)"));
      const fs::path top = Dir / ("dest" + std::to_string(n++));
      fs::path dest = top;
      fs::remove_all(outside);
      fs::create_directories(outside / "sous");
      // What a present-file analysis through the link would read, and a write would replace.
      testsupport::WriteFile(outside / "été.txt", Second["dossier/été.txt"].substr(0, 100));
      testsupport::WriteFile(outside / "trois", "dehors");
      testsupport::WriteFile(outside / "sous" / "trois", "dehors");
      const fs::path plant = c.Planted.empty() ? fs::path() : Restored(dest, c.Planted);
      if (c.Kind == Case::FolderLink) {
        fs::create_directories(plant.parent_path());
        fs::create_directory_symlink(outside, plant);
      } else if (c.Kind == Case::FileInPlaceOfFolder) {
        fs::create_directories(plant.parent_path());
        testsupport::WriteFile(plant, "pas un dossier");
      } else {
        fs::create_directories(outside / "target");
        fs::create_directory_symlink(outside / "target", top);
      }
      auto client = NewClient();
      TRestoreFileList files(false);
      Select(*client, 2, Source.string(), "", files);
      const std::string result = client->RestoreBackup(2, files, dest.string(), nullptr);
      if (c.Failing.empty()) {
        EXPECT_EQ(result, kRestoreNoErrorText);
        EXPECT_EQ(Tree(dest), Second);
        EXPECT_EQ(Tree(outside / "target"), Second) << "the restore folder's own link is followed";
        continue;
      }
      EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Failed);
      for (const std::string& name : c.Failing) {
        const std::string line = "Erreur pendant la restauration du fichier \"" + Restored(dest, name).filename().string() +
                                 "\": \"" + plant.string() + "\" " + c.Message;
        EXPECT_NE(result.find(line), std::string::npos) << name << "\n" << result;
      }
      EXPECT_EQ(client->IncompleteFiles().size(), c.Failing.size()) << result;
      const auto got = Tree(dest);
      for (const auto& [name, bytes] : Second)
        if (!c.Failing.count(name)) {
          EXPECT_TRUE(got.count(name) && got.at(name) == bytes) << name;
        }
      // Nothing outside was written, nothing was left there.
      EXPECT_EQ(testsupport::ReadFile(outside / "trois"), "dehors");
      EXPECT_EQ(testsupport::ReadFile(outside / "sous" / "trois"), "dehors");
      EXPECT_EQ(testsupport::ReadFile(outside / "été.txt"), Second["dossier/été.txt"].substr(0, 100));
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside)) ++entries;
      EXPECT_EQ(entries, 4u);
      EXPECT_TRUE(c.Kind != Case::FolderLink || fs::is_symlink(plant));
      ExpectNoTemporaryFile(top);
    }
  }
  SetBeneathFastPath(true);
}

// A path longer than the system's limit for a whole path restores: every component is opened
// relative to its folder, so only each name's length counts.
TEST_P(RestoreClientTest, APathLongerThanTheSystemLimitRestores) {
  // A source path just under the limit, restored into a folder whose name takes it over.
  std::string rel;
  const std::string part(200, 'p');
  while (Source.string().size() + rel.size() + part.size() + 20 < PATH_MAX - 100) rel += part + "/";
  rel += "fichier.txt";
  const std::string bytes = Content(kChunkSize + 333, 21);
  Write(rel, bytes, kFirstTime);
  BackUpSource(kKey);
  const fs::path dest = Dir / std::string(250, 'd');
  const std::string target = Restored(dest, rel).string();
  ASSERT_GT(target.size(), static_cast<size_t>(PATH_MAX));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second finds the file present and keeps it
    auto client = NewClient();
    TRestoreFileList files(false);
    Select(*client, 1, Source.string(), "", files);
    ASSERT_EQ(files.Count(), 1);
    const int sentBefore = Restore.ChunksSent();
    EXPECT_EQ(client->RestoreBackup(1, files, dest.string(), nullptr), kRestoreNoErrorText);
    EXPECT_EQ(Restore.ChunksSent() - sentBefore, round == 0 ? 2 : 0);
  }
  // Read back the way it was written, one folder at a time.
  const std::string below = target.substr(dest.string().size() + 1);
  int fd = open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t start = 0;
  for (size_t slash = below.find('/'); slash != std::string::npos; slash = below.find('/', start)) {
    const int next = openat(fd, below.substr(start, slash - start).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << below.substr(0, slash);
    fd = next;
    start = slash + 1;
  }
  const int file = openat(fd, below.substr(start).c_str(), O_RDONLY | O_CLOEXEC);
  close(fd);
  ASSERT_GE(file, 0);
  std::string got(bytes.size() + 1, '\0');
  const ssize_t n = pread(file, got.data(), got.size(), 0);
  struct stat st {};
  fstat(file, &st);
  close(file);
  ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
  got.resize(static_cast<size_t>(n));
  EXPECT_TRUE(got == bytes);
  EXPECT_EQ(st.st_mtime, kFirstTime);
}

// A date the backup could not store (an access time after 2107 is stored as 0) is left as the
// system sets it, and a stored date that cannot be set is a warning: in both cases the
// verified content is in place with the times that could be set.
TEST_P(RestoreClientTest, ADateThatCannotBeSetKeepsTheVerifiedFile) {
  const std::string bytes = Content(kChunkSize + 10, 31);
  Write("ancien", bytes, kFirstTime);
  Write("autre", "autre contenu", kFirstTime);
  for (const char* name : {"ancien", "autre"}) {
    // Accessed in 2200, past what a DOS date holds (and later than now, so that reading the
    // file leaves the access time alone).
    const timespec times[2] = {{7258118400, 0}, {kFirstTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Source / name).c_str(), times, 0), 0);
  }
  BackUpSource(kKey);
  struct Case {
    const char* Name;
    int32_t LastWrite;  // 0: as the backup stored it
    bool Warned;
  };
  // 0x7FFF0000 is a DOS date with month 15: no time at all.
  const Case cases[] = {{"access date not stored", 0, false}, {"invalid date", 0x7FFF0000, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dest = Dir / ("dest" + std::to_string(n++));
    auto client = NewClient();
    TRestoreFileList files(false);
    Select(*client, 1, Source.string(), "", files);
    ASSERT_EQ(files.Count(), 2);
    for (int i = 0; i < files.Count(); ++i) {
      auto& version = const_cast<TRestoreFileVersion&>(*files.GetItem(i).VersionInBackup(1));
      ASSERT_EQ(version.FFileLastAccessDate, 0) << "the backup stores no date after 2107";
      if (c.LastWrite && files.GetItem(i).FileName().find("ancien") != std::string::npos)
        version.FFileDate = c.LastWrite;
    }
    const int64_t before = time(nullptr);
    const std::string result = client->RestoreBackup(1, files, dest.string(), nullptr);
    EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Completed);
    std::string expected = kRestoreNoErrorText;
    if (c.Warned)
      expected += "\r\nAvertissement pour le fichier \"ancien\": Définition des dates et heures du fichier \"" +
                  Restored(dest, "ancien").string() + "\" impossible.";
    EXPECT_EQ(result, expected);
    EXPECT_EQ(client->CompletedFileCount(), 2u);
    EXPECT_TRUE(testsupport::ReadFile(Restored(dest, "ancien")) == bytes);
    struct stat st {};
    ASSERT_EQ(stat(Restored(dest, "ancien").c_str(), &st), 0);
    EXPECT_GE(st.st_atime, before - 5) << "left as the system set it";
    if (!c.Warned) {
      EXPECT_EQ(st.st_mtime, kFirstTime);
    }
    EXPECT_EQ(MTime(Restored(dest, "autre")), kFirstTime);
    ExpectNoTemporaryFile(dest);
  }
}

// A restore killed mid-file leaves nothing when its temporary files have no name; with named
// ones, the next restore into the folder removes those it meets (plain files of the account,
// named as only a restore names them, that no one holds locked any more), so the folder ends
// up holding exactly the restored files.
TEST_P(RestoreClientTest, AKilledRestoreLeavesNothingAfterTheNextOne) {
  TwoBackups();
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary files" : "named temporary files");
    const fs::path dest = Dir / (unnamed ? "unnamed" : "named");
    const int32_t victim = [&] {
      auto client = NewClient();
      return IndexOf(*client, "dossier/sous/trois");
    }();
    // The restore runs in a fresh run of this program (a fork of a process whose server
    // threads may hold locks could hang), killed there right after the victim's second chunk.
    const std::string spec = std::to_string(Port) + "\n" + Container + "\n" + dest.string() + "\n" +
                             Source.string() + "\n" + std::to_string(victim) + "\n" + (unnamed ? "1" : "0");
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=KilledRestoreChild.*"};
    std::vector<std::string> env = {"ULVO_KILLED_RESTORE=" + spec};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("ULVO_KILLED_RESTORE=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1200 && ended == 0; ++i) {  // two minutes at most
      ended = waitpid(child, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the restore of the child did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const fs::path folder = Restored(dest, "dossier/sous/trois").parent_path();
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(".ulvo-restore-", 0) == 0) ++left;
    EXPECT_EQ(left, unnamed ? 0u : 1u);
    // Things of the same pattern that are not the account's plain files stay.
    std::set<std::string> kept;
    fs::create_directory(folder / ".ulvo-restore-dossie\xFF");
    fs::create_symlink("trois", folder / ".ulvo-restore-lien00\xFF");
    if (geteuid() == 0) {
      testsupport::WriteFile(folder / ".ulvo-restore-autre0\xFF", "d'un autre compte");
      ASSERT_EQ(chown((folder / ".ulvo-restore-autre0\xFF").c_str(), 54321, 54321), 0);
      kept.insert("dossier/sous/.ulvo-restore-autre0\xFF");
    }

    auto client = NewClient();
    client->UseTmpFile = unnamed;
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    EXPECT_EQ(client->RestoreBackup(2, files, dest.string(), nullptr), kRestoreNoErrorText);
    std::set<std::string> expected = kept;
    for (const auto& [name, bytes] : Second) expected.insert(name);
    std::set<std::string> got;
    for (const auto& [name, bytes] : Tree(dest)) got.insert(name);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Tree(dest).at("dossier/sous/trois"), Second["dossier/sous/trois"]);
    EXPECT_TRUE(fs::is_directory(folder / ".ulvo-restore-dossie\xFF"));
    EXPECT_TRUE(fs::is_symlink(folder / ".ulvo-restore-lien00\xFF"));
  }
}

// A server (or a firewall) that takes one connection per client: the sessions that cannot
// open hand their files back, and the main session restores them all.
TEST_P(RestoreClientTest, SessionsThatCannotConnectHandTheirFilesBack) {
  TwoBackups();
  Server->Stop();
  TServerConfig config = LoopbackServerConfig(Pki);
  config.MaxConnectionsPerClient = 1;
  Server = std::make_unique<TTestServer>(config, Core);
  Port = Server->Start();
  auto client = NewClient();
  SpreadOver(*client, 3);
  TRestoreFileList files(false);
  Select(*client, 2, Source.string(), "", files);
  const fs::path dest = Dir / "dest";
  EXPECT_EQ(client->RestoreBackup(2, files, dest.string(), nullptr), kRestoreNoErrorText);
  EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Completed);
  EXPECT_EQ(Tree(dest), Second);
  ExpectNoTemporaryFile(dest);
  const auto errors = Server->Transcript().DataOf(TTranscriptKind::Error);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "connection limit"), 2) << "both other sessions were refused";
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TRestoreInitPacket"), 1);
}

// A stop while every session waits for a delayed answer reaches them all at once: the run ends
// long before the 30 s the server holds each answer back.
TEST_P(RestoreClientTest, ACancelReachesEverySessionAtOnce) {
  TwoBackups();
  auto client = NewClient();
  SpreadOver(*client, 3);
  TRestoreFault delay;
  delay.Kind = TRestoreFaultKind::Delay;
  delay.ChunkIndex = 0;
  delay.Count = -1;
  delay.DelayMs = 30000;
  Restore.AddFault(delay);
  TRestoreFileList files(false);
  Select(*client, 2, Source.string(), "", files);
  const fs::path dest = Dir / "dest";
  // The stop comes once each of the three sessions has a chunk query waiting (25 s at most).
  std::thread stopper([&] {
    for (int i = 0; i < 1000; ++i) {
      const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
      if (std::count(queries.begin(), queries.end(), "TRestoreGetFileChunkPacket") >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    client->StopProcess();
  });
  const auto started = std::chrono::steady_clock::now();
  client->RestoreBackup(2, files, dest.string(), nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Cancelled);
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "TRestoreGetFileChunkPacket"), 3);
  EXPECT_LT(took, std::chrono::seconds(20)) << "a session waited for its delayed answer";
}

// Not a test of its own: the restore that AKilledRestoreLeavesNothingAfterTheNextOne runs in a
// fresh process, which kills itself right after the victim's second chunk came.
TEST(KilledRestoreChild, RestoresUntilKilled) {
  const char* spec = std::getenv("ULVO_KILLED_RESTORE");
  if (!spec) GTEST_SKIP() << "run only by AKilledRestoreLeavesNothingAfterTheNextOne";
  alarm(60);
  std::vector<std::string> f;
  std::istringstream in(spec);
  for (std::string line; std::getline(in, line);) f.push_back(line);
  ASSERT_EQ(f.size(), 6u);
  SetAnsiCodePage(TCodePage::Windows1252);
  class TKilledClient : public TRestoreClient {
   public:
    int32_t Victim = -1;
    std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
      auto answer = TRestoreClient::SendPacket(Query);
      if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
        if (chunk->FileIndex() == Victim && chunk->ChunkIndex() == 1) kill(getpid(), SIGKILL);
      return answer;
    }
  } client;
  client.Victim = std::stoi(f[4]);
  client.UseTmpFile = f[5] == "1";
  client.TransferSessions = 1;
  client.WriterThreads = 0;
  client.SetUsername("user");
  client.SetPassword("secret");
  client.SetcKey("ckey");
  client.SetSupportID("Support-1");
  client.SetClientCertFile(f[1]);
  client.SetClientCertPass("pw");
  client.SetServerHostName("127.0.0.1:" + f[0]);
  client.InitRestore(kKey);
  TRestoreFileList files(false);
  const std::string start = Utf8ToAnsi(f[3] + "/");
  TRestoreFileList& all = client.RestoreInitPacketResponse()->Files();
  for (int i = 0; i < all.Count(); ++i)
    if (all.GetItem(i).VersionInBackup(2) && all.GetItem(i).FileName().rfind(start, 0) == 0) files.Add(all.GetItem(i));
  client.RestoreBackup(2, files, f[2], nullptr);
  ADD_FAILURE() << "the restore was not killed";
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreClientTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

// Whichever thread writes a file (a writer, another session's thread, the session's own), the
// files and folders the restore makes belong to the account, present files are still used,
// and the times are set.
TEST_P(RestoreForAccountTest, TheRestoredFilesAndFoldersAreTheAccounts) {
  TwoBackups();
  struct Case {
    const char* Name;
    int Writers;
    int Sessions;
  };
  const Case cases[] = {{"writers", -1, 1}, {"sessions", -1, 3}, {"session thread", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dest = AccountFolder(c.Name);
    // The account's own older copy: its first chunk is taken from it.
    fs::create_directories(Restored(dest, "deux blocs").parent_path());
    testsupport::WriteFile(Restored(dest, "deux blocs"), Second["deux blocs"].substr(0, kChunkSize + 100));
    fs::create_directories(Restored(dest, "autre/petit").parent_path());
    GiveAll(dest);
    // A file of root's in the account's folder that the account cannot read: replaced whole,
    // as the account itself could do.
    testsupport::WriteFile(Restored(dest, "autre/petit"), Second["autre/petit"]);
    ASSERT_EQ(chmod(Restored(dest, "autre/petit").c_str(), 0600), 0);
    auto client = AccountClient();
    client->WriterThreads = c.Writers;
    SpreadOver(*client, c.Sessions);
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    const int sentBefore = Restore.ChunksSent();
    EXPECT_EQ(client->RestoreBackup(2, files, dest.string(), nullptr), kRestoreNoErrorText);
    EXPECT_EQ(Tree(dest), Second);
    // Every chunk but the one "deux blocs" already held.
    EXPECT_EQ(Restore.ChunksSent() - sentBefore, 1 + 1 + 1 + 3 + 1 + 1);
    EXPECT_EQ(MTime(Restored(dest, "dossier/sous/trois")), kFirstTime);
    EXPECT_EQ(MTime(Restored(dest, "nouveau")), kSecondTime);
    ExpectAllTheAccounts(dest);
    ExpectNoTemporaryFile(dest);
  }
}

// Where the account may not write, its files fail and nothing is written there: a destination
// under a folder of root's (the system's reason), and a link the account planted in its own
// folder towards one, which is not followed at all (the line names it).
TEST_P(RestoreForAccountTest, WhereTheAccountMayNotWriteItsFilesFail) {
  TwoBackups();
  const fs::path rootOnly = Top / "root";
  fs::create_directory(rootOnly);
  ASSERT_EQ(chmod(rootOnly.c_str(), 0755), 0);
  std::set<std::string> all;
  for (const auto& [name, bytes] : Second) all.insert(name);
  struct Case {
    const char* Name;
    fs::path Dest;
    bool PlantLink;  // "dossier" in the destination leads to root's folder
    std::set<std::string> Failing;
    std::string Reason;  // in every line
  };
  const Case cases[] = {{"root's folder", rootOnly / "dest", false, all, ErrnoMessage(EACCES)},
                        {"planted link", Top / "mine", true, {"dossier/été.txt", "dossier/sous/trois"},
                         "dossier\" est un lien symbolique"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.PlantLink) {
      AccountFolder("mine");
      fs::create_directories(Restored(c.Dest, "dossier").parent_path());
      fs::create_directory_symlink(rootOnly, Restored(c.Dest, "dossier"));
      GiveAll(c.Dest);
    }
    auto client = AccountClient();
    SpreadOver(*client, 2);
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    const std::string result = client->RestoreBackup(2, files, c.Dest.string(), nullptr);
    EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Failed);
    EXPECT_EQ(result.rfind(kRestoreErrorsText, 0), 0u) << result;
    // One line per failed file, each with its reason.
    size_t lines = 0;
    for (size_t at = result.find("\r\n"); at != std::string::npos; at = result.find("\r\n", at + 2)) {
      ++lines;
      const size_t end = result.find("\r\n", at + 2);
      EXPECT_NE(result.substr(at, end == std::string::npos ? end : end - at).find(c.Reason), std::string::npos)
          << result;
    }
    EXPECT_EQ(lines, c.Failing.size()) << result;
    EXPECT_EQ(client->IncompleteFiles().size(), c.Failing.size());
    for (const std::string& name : c.Failing) {
      const std::string line = "Erreur pendant la restauration du fichier \"" + Restored(c.Dest, name).filename().string() + "\": ";
      EXPECT_NE(result.find(line), std::string::npos) << name << "\n" << result;
    }
    const auto got = Tree(c.Dest);
    for (const auto& [name, bytes] : Second)
      if (!c.Failing.count(name)) {
        EXPECT_TRUE(got.count(name) && got.at(name) == bytes) << name;
      }
    EXPECT_TRUE(fs::is_empty(rootOnly)) << "nothing lands in root's folder";
    if (c.PlantLink) {
      EXPECT_TRUE(fs::is_symlink(Restored(c.Dest, "dossier")));
      ExpectAllTheAccounts(c.Dest);
      ExpectNoTemporaryFile(c.Dest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreForAccountTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
