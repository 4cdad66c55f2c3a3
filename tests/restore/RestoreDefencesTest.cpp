// What a restore does against what an account, a planted file or a server may put in its way:
// the files root writes over an account's, FIFOs swapped in for present files, huge planted
// files, files named like a restore's temporary files, two restores in one folder, and a
// catalogue whose entries share a number or a name. Each test plays the hostile side, root
// restoring with throwaway accounts where the account matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "FileIdentity.h"
#include "RestoreClientFixture.h"

namespace {

using namespace restoretest;

// The bytes this thread has read so far (read and pread calls, from files and sockets alike):
// what a check of a present file cost, measured without a clock.
int64_t ThreadBytesRead() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

// A progress clock that moves on a second at each reading: every report is delivered.
TProgressReporter::TClock SteppingClock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [now] { return *now += std::chrono::seconds(1); };
}

mode_t ModeOf(const fs::path& Path, uid_t* Uid = nullptr, gid_t* Gid = nullptr) {
  struct stat st {};
  EXPECT_EQ(lstat(Path.c_str(), &st), 0) << Path;
  if (Uid) *Uid = st.st_uid;
  if (Gid) *Gid = st.st_gid;
  return st.st_mode;
}

// The error lines of a result (the lines after its first).
std::vector<std::string> ErrorLines(const std::string& Result) {
  std::vector<std::string> lines;
  for (size_t at = Result.find("\r\n"); at != std::string::npos;) {
    const size_t end = Result.find("\r\n", at + 2);
    lines.push_back(Result.substr(at + 2, end == std::string::npos ? end : end - at - 2));
    at = end;
  }
  return lines;
}

// The same names with the same bytes, a difference told by name (not by dumping the files).
void ExpectSameFiles(const std::map<std::string, std::string>& Got, const std::map<std::string, std::string>& Expected) {
  std::set<std::string> got, expected;
  for (const auto& [name, bytes] : Got) got.insert(name);
  for (const auto& [name, bytes] : Expected) expected.insert(name);
  EXPECT_EQ(got, expected);
  for (const auto& [name, bytes] : Expected)
    if (Got.count(name)) {
      EXPECT_TRUE(Got.at(name) == bytes) << name;
    }
}

class RestoreDefencesTest : public RestoreClientTest {};
class RestoreAsRootTest : public RestoreForAccountTest {};

// Root backs up an account's program; the account then makes its copy, or a file it plants
// where the restore writes, set-user-id, set-group-id or sticky (its own file: harmless). What
// root restores over it is never more than the account could have made: the account's file,
// with the permissions of the file replaced and none of those bits. Restoring for the account
// (the console's way) gives the account's own file, and root's own file loses the bits too.
TEST_P(RestoreAsRootTest, NoRestoredFileKeepsASetIdOrStickyBit) {
  const std::string program = Content(3000, 41);
  Write("programme", program, kFirstTime);
  BackUpSource(kKey);
  struct Case {
    const char* Name;
    bool InPlace;      // else into a folder of the account's, where the file was planted
    mode_t Planted;    // the mode the account gave the file at the destination
    bool RootsFile;    // the file at the destination is root's, not the account's
    bool ForAccount;   // restored with the account's rights
  };
  const Case cases[] = {
      {"in place, set-user-id", true, 04755, false, false},
      {"in place, set-group-id", true, 02755, false, false},
      {"planted in the restore folder, set-user-id", false, 04755, false, false},
      {"planted, set-group-id and sticky", false, 03755, false, false},
      {"root's own file, set-user-id", true, 04755, true, false},
      {"for the account, planted set-user-id", false, 04755, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dest = c.InPlace ? fs::path() : AccountFolder("dest" + std::to_string(n++));
    const fs::path target = c.InPlace ? Source / "programme" : Restored(dest, "programme");
    fs::create_directories(target.parent_path());
    testsupport::WriteFile(target, "#!/bin/sh\nid\n");  // the account's own version
    if (!c.InPlace) GiveAll(dest);
    const uid_t owner = c.RootsFile ? 0 : User->Uid;
    const gid_t group = c.RootsFile ? 0 : User->Gid;
    ASSERT_EQ(chown(target.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(target.c_str(), c.Planted), 0);

    auto client = c.ForAccount ? AccountClient() : NewClient();
    TRestoreFileList files(false);
    Select(*client, 1, Source.string(), "", files);
    ASSERT_EQ(files.Count(), 1);
    EXPECT_EQ(client->RestoreBackup(1, files, dest.string(), nullptr), kRestoreNoErrorText);
    EXPECT_TRUE(testsupport::ReadFile(target) == program);
    uid_t uid = 99;
    gid_t gid = 99;
    const mode_t mode = ModeOf(target, &uid, &gid);
    EXPECT_EQ(mode & 07777, 0755u) << std::oct << mode;
    EXPECT_EQ(uid, owner);
    EXPECT_EQ(gid, group);
  }
}

// An account swaps the files the restore finds in its folder with FIFOs, without a pause, while
// root restores into that folder (with its own rights, then with the account's). Every open of
// a file there returns at once and keeps only a plain file: each run ends, every file either
// restored or named as not being a file. A run that does not end within the bound is told a
// stop, then its FIFOs are opened to let it go, and the test fails.
TEST_P(RestoreAsRootTest, FifosSwappedInForPresentFilesNeverHoldTheRestore) {
  constexpr int kFiles = 24;
  std::map<std::string, std::string> source;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(10 + i);
    source[name] = Content(2000 + static_cast<size_t>(i), 70 + i);
    Write(name, source[name], kFirstTime);
  }
  BackUpSource(kKey);
  int n = 0;
  for (const bool forAccount : {false, true})
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(forAccount ? "for the account" : "root's rights") + ", round " + std::to_string(round));
      const fs::path dest = AccountFolder("dest" + std::to_string(n++));
      const fs::path folder = Restored(dest, "f10").parent_path();
      fs::create_directories(folder);
      // Present files of the version's size but another content: read, and opened again to be
      // replaced; each with its FIFO beside it.
      for (const auto& [name, bytes] : source) {
        testsupport::WriteFile(folder / name, Content(bytes.size(), 7));
        ASSERT_EQ(mkfifo((folder / (name + ".fifo")).c_str(), 0600), 0);
      }
      GiveAll(dest);

      std::atomic<bool> stopSwapping{false};
      std::thread swapper([&] {
        const TThreadFileIdentity account(User->Uid, User->Gid, {User->Gid});
        const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (long k = 0; k < 100000000 && dir >= 0 && !stopSwapping; ++k) {
          const std::string name = "f" + std::to_string(10 + k % kFiles);
          syscall(SYS_renameat2, dir, name.c_str(), dir, (name + ".fifo").c_str(), RENAME_EXCHANGE);
        }
        if (dir >= 0) close(dir);
      });
      auto client = forAccount ? AccountClient() : NewClient();
      TRestoreFileList files(false);
      Select(*client, 1, Source.string(), "", files);
      std::atomic<bool> ended{false};
      std::string result;
      std::thread restore([&] {
        try {
          result = client->RestoreBackup(1, files, dest.string(), nullptr);
        } catch (const std::exception& e) {
          result = std::string("raised: ") + e.what();
        }
        ended = true;
      });
      for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const bool endedInTime = ended;
      bool stopEnded = false;
      if (!endedInTime) {
        client->StopProcess();
        for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopEnded = ended;
      }
      stopSwapping = true;
      swapper.join();
      // A reader held in the open of a FIFO goes on once a writer opens it, and reads the end
      // of the data once that writer closes it.
      for (int i = 0; i < 600 && !ended; ++i) {
        for (const auto& e : fs::directory_iterator(folder))
          if (fs::is_fifo(e.symlink_status())) {
            const int fd = open(e.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (fd >= 0) close(fd);
          }
      }
      restore.join();
      ASSERT_TRUE(endedInTime) << (stopEnded ? "a FIFO held the restore until it was stopped"
                                             : "a FIFO held the restore, and a stop did not end it");
      EXPECT_NE(client->LastOutcome(), TRestoreOutcome::Cancelled);
      for (const std::string& line : ErrorLines(result))
        EXPECT_NE(line.find("\" n'est pas un fichier."), std::string::npos) << line;
      ExpectNoTemporaryFile(dest);
    }
}

// An account plants a huge sparse file where a 21-byte file is to be restored, or a file of the
// version's size where a larger one is: the check of a present file reads no more than the
// version's chunks, and a stop ends that reading at the next chunk (the run then ends as
// cancelled, in the restore's words). Measured by the bytes this thread read, not by time.
TEST_P(RestoreAsRootTest, APlantedFileCostsNoMoreThanTheVersionToCheck) {
  const std::string small = Content(21, 51), large = Content(16 * kChunkSize, 52);
  Write("petit", small, kFirstTime);
  Write("grand", large, kFirstTime);
  BackUpSource(kKey);
  struct Case {
    const char* Name;
    const char* File;
    int64_t Planted;  // a sparse file of that size; 0: one of the version's size, other bytes
    bool StopAtFirstChunk;
  };
  const Case cases[] = {{"a sparse 4 GiB file where 21 bytes go", "petit", int64_t{4} << 30, false},
                        {"a file of the version's size, stopped at its first chunk", "grand", 0, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dest = AccountFolder("dest" + std::to_string(n++));
    const fs::path target = Restored(dest, c.File);
    fs::create_directories(target.parent_path());
    if (c.Planted > 0) {
      const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, c.Planted), 0);
      close(fd);
    } else {
      testsupport::WriteFile(target, Content(large.size(), 53));
    }
    GiveAll(dest);
    const std::string before = c.Planted > 0 ? std::string() : testsupport::ReadFile(target);

    auto client = NewClient();
    client->SetClock(SteppingClock());
    bool stopped = false;
    client->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                              const std::string& Info) {
      if (c.StopAtFirstChunk && !stopped && Info == Utf8ToAnsi("Analyse du fichier...")) {
        stopped = true;
        client->StopProcess();
      }
    });
    TRestoreFileList files(false);
    Select(*client, 1, Source.string(), c.File, files);
    ASSERT_EQ(files.Count(), 1);
    const int64_t readBefore = ThreadBytesRead();
    std::string result;
    ASSERT_NO_THROW(result = client->RestoreBackup(1, files, dest.string(), nullptr));
    const int64_t read = ThreadBytesRead() - readBefore;
    EXPECT_LT(read, 4 * kChunkSize) << "bytes read by the run's thread";
    if (c.StopAtFirstChunk) {
      EXPECT_TRUE(stopped);
      EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Cancelled);
      EXPECT_EQ(result, kRestoreCancelledText);
      EXPECT_TRUE(testsupport::ReadFile(target) == before);
    } else {
      EXPECT_EQ(result, kRestoreNoErrorText);
      EXPECT_TRUE(testsupport::ReadFile(target) == small);
    }
  }
}

// A backed-up file named like a restore's temporary file (the name as it was, and the name in
// which the code page gives the byte that marks this client's own) is a file like any other:
// it is restored, and a later restore writing in its folder keeps it and says it completed.
TEST_P(RestoreDefencesTest, AFileNamedLikeALeftoverIsKeptByTheNextRestore) {
  const std::map<std::string, std::string> files = {{".ulvo-restore-r4test", Content(300, 61)},
                                                    {".ulvo-restore-abcdef\xC3\xBF", Content(200, 62)},
                                                    {"autre", Content(kChunkSize + 5, 63)}};
  for (const auto& [name, bytes] : files) Write(name, bytes, kFirstTime);
  BackUpSource(kKey);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary files" : "named temporary files");
    const fs::path dest = Dir / (unnamed ? "unnamed" : "named");
    auto client = NewClient();
    client->UseTmpFile = unnamed;
    TRestoreFileList all(false);
    Select(*client, 1, Source.string(), "", all);
    EXPECT_EQ(client->RestoreBackup(1, all, dest.string(), nullptr), kRestoreNoErrorText);
    ExpectSameFiles(Tree(dest), files);
    // The next restore writes "autre" again in that folder.
    testsupport::WriteFile(Restored(dest, "autre"), "changé");
    client = NewClient();
    client->UseTmpFile = unnamed;
    TRestoreFileList one(false);
    Select(*client, 1, Source.string(), "autre", one);
    ASSERT_EQ(one.Count(), 1);
    EXPECT_EQ(client->RestoreBackup(1, one, dest.string(), nullptr), kRestoreNoErrorText);
    ExpectSameFiles(Tree(dest), files);
  }
}

// Two restores writing in one folder with named temporary files (file systems without unnamed
// ones): the second's clean-up leaves the first's temporary file alone, since it is locked
// while in use, and both end with their files in place.
TEST_P(RestoreDefencesTest, ARestoreLeavesTheTemporaryFileOfAnotherAtWorkAlone) {
  TwoBackups();
  class THeldClient : public TRestoreClient {
   public:
    int32_t HoldFile = -1;
    std::atomic<bool> Held{false}, Release{false};
    std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query) override {
      auto answer = TRestoreClient::SendPacket(Query);
      if (auto* chunk = dynamic_cast<TRestoreGetFileChunkPacket*>(&Query))
        if (chunk->FileIndex() == HoldFile && chunk->ChunkIndex() == 0) {
          Held = true;
          for (int i = 0; i < 6000 && !Release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      return answer;
    }
  };
  const fs::path dest = Dir / "dest";
  auto first = NewClient(std::make_unique<THeldClient>());
  auto& held = static_cast<THeldClient&>(*first);
  held.HoldFile = IndexOf(*first, "deux blocs");
  first->UseTmpFile = false;
  first->TransferSessions = 1;
  TRestoreFileList firstFiles(false);
  Select(*first, 2, Source.string(), "deux blocs", firstFiles);
  std::string firstResult;
  std::thread running([&] { firstResult = first->RestoreBackup(2, firstFiles, dest.string(), nullptr); });
  for (int i = 0; i < 6000 && !held.Held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held.Held.load()) << "the first restore never reached its file";
  const fs::path folder = Restored(dest, "deux blocs").parent_path();
  size_t temporary = 0;
  for (const auto& e : fs::directory_iterator(folder))
    temporary += e.path().filename().string().rfind(".ulvo-restore-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(temporary, 1u) << "the first restore's file at work";

  auto second = NewClient();
  second->UseTmpFile = false;
  TRestoreFileList secondFiles(false);
  Select(*second, 2, Source.string(), "un bloc", secondFiles);
  EXPECT_EQ(second->RestoreBackup(2, secondFiles, dest.string(), nullptr), kRestoreNoErrorText);
  held.Release = true;
  running.join();
  EXPECT_EQ(firstResult, kRestoreNoErrorText);
  ExpectSameFiles(Tree(dest), {{"deux blocs", Second["deux blocs"]}, {"un bloc", Second["un bloc"]}});
  ExpectNoTemporaryFile(dest);
}

// A catalogue (a server) whose entries share a file number, or whose entries have one full
// name: the server's answer for that number could be either file's, and one content would
// silently replace the other. Each such entry is refused and named with its reason; the
// other files are restored. The same entry listed twice is still one file.
TEST_P(RestoreDefencesTest, CatalogueEntriesThatShareANumberOrANameAreEachNamed) {
  TwoBackups();
  const auto entry = [this](TRestoreClient& Client, const std::string& Name) -> TRestoreFile& {
    TRestoreFileList& all = Client.RestoreInitPacketResponse()->Files();
    for (int i = 0; i < all.Count(); ++i)
      if (all.GetItem(i).FileName() == Utf8ToAnsi((Source / Name).string()) && all.GetItem(i).VersionInBackup(2))
        return all.GetItem(i);
    throw std::runtime_error("no entry " + Name);
  };
  struct Case {
    const char* Name;
    std::function<void(TRestoreClient&, TRestoreFileList&)> Spoil;
    std::vector<std::string> Refused;  // the destinations' last components, once per entry, sorted
    std::set<std::string> Missing;     // files of the backup that are not restored
    std::string Reason;
  };
  const Case cases[] = {
      {"two entries, one number",
       [&](TRestoreClient& C, TRestoreFileList&) {
         entry(C, "autre/petit").FFileIndex = entry(C, "nouveau").FFileIndex;
       },
       {"nouveau", "petit"},
       {"autre/petit", "nouveau"},
       "le catalogue du serveur donne le même numéro"},
      {"two entries, one name",
       [&](TRestoreClient& C, TRestoreFileList&) {
         C.RestoreInitPacketResponse()->Files().SetName(entry(C, "zéro"), "nouveau");
       },
       {"nouveau", "nouveau"},
       {"nouveau", "zéro"},
       "le catalogue du serveur contient plusieurs fichiers de ce nom"},
      {"one entry listed twice", [&](TRestoreClient& C, TRestoreFileList& Files) { Files.Add(entry(C, "nouveau")); },
       {}, {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dest = Dir / ("dest" + std::to_string(n++));
    auto client = NewClient();
    TRestoreFileList files(false);
    Select(*client, 2, Source.string(), "", files);
    c.Spoil(*client, files);
    const std::string result = client->RestoreBackup(2, files, dest.string(), nullptr);
    auto expected = Second;
    for (const std::string& name : c.Missing) expected.erase(name);
    ExpectSameFiles(Tree(dest), expected);
    if (c.Refused.empty()) {
      EXPECT_EQ(result, kRestoreNoErrorText);
      continue;
    }
    EXPECT_EQ(client->LastOutcome(), TRestoreOutcome::Failed);
    EXPECT_EQ(result.rfind(kRestoreErrorsText, 0), 0u) << result;
    std::vector<std::string> named;
    for (const std::string& line : ErrorLines(result)) {
      const std::string start = "Erreur pendant la restauration du fichier \"";
      ASSERT_EQ(line.rfind(start, 0), 0u) << line;
      named.push_back(line.substr(start.size(), line.find('"', start.size()) - start.size()));
      EXPECT_NE(line.find(c.Reason), std::string::npos) << line;
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, c.Refused) << result;
  }
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreDefencesTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));
INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreAsRootTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
