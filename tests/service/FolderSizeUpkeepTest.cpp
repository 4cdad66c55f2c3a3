// The service's upkeep of the folder-size files, pass by pass on a clock the test moves: the
// first counts, the recount of stale lines only, lines that follow the selection, a folder
// that vanishes and comes back, a folder its user may not read, and the worker's start and stop.
#include "FolderSizeUpkeep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <thread>

#include "FolderSizeFile.h"
#include "TestAccount.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestAccount;
using testsupport::WriteFile;

class FolderSizeUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FDir.str().c_str(), 0755);  // test accounts must reach their folders
    FData = DataFolderOf(FDir.str());
    ForceDataFolders(FData);
    FUsers = UsersFolderOf(FData);
    FSrc = FDir / "src";
    fs::create_directories(FSrc);
    Upkeep.Clock = [this] { return Now; };
  }
  // The per-user folder of an account, with its selection (one entry a line).
  std::string UserWithSelection(const std::string& Name, const std::vector<std::string>& Entries) {
    const TUserAccount user = ForceUserFolder(FUsers, Name);
    const std::string folder = UserFolderOf(FUsers, Name);
    SetSelection(folder, user, Entries);
    return folder;
  }
  void SetSelection(const std::string& Folder, const TUserAccount& User, const std::vector<std::string>& Entries) {
    std::string text;
    for (const auto& e : Entries) text += e + "\r\n";
    WriteOwned(Folder + "directoryBackup.dir", text, User);
  }
  static void WriteOwned(const std::string& File, std::string_view Bytes, const TUserAccount& User) {
    WriteFile(File, Bytes);
    ASSERT_EQ(::chown(File.c_str(), User.Uid, User.Gid), 0);
  }
  std::string Source(const std::string& Name) const { return (FSrc / Name).string(); }
  void SourceFile(const std::string& Name, size_t Size) {
    fs::create_directories((FSrc / Name).parent_path());
    WriteFile(FSrc / Name, std::string(Size, 'x'));
  }
  static std::vector<std::string> Lines(const std::string& Folder) {
    return LoadFolderSizeFile(Folder + "dirSize.txt");
  }
  static ino_t FileId(const std::string& Folder) {
    struct stat st {};
    return ::stat((Folder + "dirSize.txt").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string StampNow() const { return SystemTimeToStamp(ToSystemTime(Now, true)); }
  void Ticks(int Count) {
    for (int i = 0; i < Count; ++i) Upkeep.Tick();
  }
  bool LogHas(std::string_view Text) const {
    for (const auto& l : Log)
      if (l.find(Text) != std::string::npos) return true;
    return false;
  }

  TempDir FDir;
  std::string FData, FUsers;
  fs::path FSrc;
  std::vector<std::string> Log;
  std::chrono::system_clock::time_point Now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 12h;
  TFolderSizeUpkeep Upkeep{DataFolderOf(FDir.str()), [this](std::string_view Line) { Log.emplace_back(Line); }};
  TUserAccount Me = *CurrentUserAccount();
};

TEST_F(FolderSizeUpkeepTest, ANewFileIsCountedAtOnceWithTheUsersMasks) {
  SourceFile("docs/a.txt", 100);
  SourceFile("docs/b.tmp", 50);               // excluded by its name
  SourceFile("docs/sub/c.txt", 7);
  SourceFile("docs/cache/big", 1000);         // in an excluded folder, never entered
  SourceFile("docs/Spooler", 3);              // a dependency names no file to leave out
  SourceFile("docs/.hidden", 2);
  SourceFile("one file", 11);
  fs::create_directories(FSrc / "cloud");
  const std::string folder = UserWithSelection(
      Me.Name, {Source("docs"), "@Exclude *.tmp", "@Exclude */cache", "@Service Spooler", "@" + Source("cloud"),
                Source("one file"), Source("none")});
  Upkeep.Tick();
  EXPECT_EQ(ReadFile(folder + "dirSize.txt").substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(Lines(folder), (std::vector<std::string>{
                               Source("docs") + ">112>4>" + StampNow(),
                               Source("cloud") + ">0>0>" + StampNow(),
                               Source("one file") + ">11>1>" + StampNow(),
                               Source("none") + ">-2>0>" + StampNow(),
                           }));
  EXPECT_TRUE(LogHas("Dossier " + Source("docs") + " nombre de fichiers actuellement : 4"));

  // Through a whole cycle of checks nothing changes: a file source is no missing folder.
  const std::vector<std::string> counted = Lines(folder);
  Now += 10s;
  Ticks(8);
  ASSERT_EQ(Upkeep.SizeCheckCycle(), 0);
  EXPECT_EQ(Lines(folder), counted);
}

// A link from one selected folder into another is counted with the folder it leads to, as
// the backup reads it there, whichever entry comes first.
TEST_F(FolderSizeUpkeepTest, ALinkIntoAnotherSelectedFolderCountsThere) {
  SourceFile("a/fa", 10);
  SourceFile("b/sub/fb", 100);
  fs::create_directory_symlink(FSrc / "b" / "sub", FSrc / "a" / "lien");
  const std::string folder = UserWithSelection(Me.Name, {Source("a"), Source("b")});
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), (std::vector<std::string>{Source("a") + ">10>1>" + StampNow(),
                                                     Source("b") + ">100>1>" + StampNow()}));
}

TEST_F(FolderSizeUpkeepTest, ATreeThatChangesIsCountedAgainOnlyOnceItsLineIsStale) {
  SourceFile("docs/a", 100);
  const std::string folder = UserWithSelection(Me.Name, {Source("docs")});
  Upkeep.Tick();
  const std::string first = Source("docs") + ">100>1>" + StampNow();
  ASSERT_EQ(Lines(folder), std::vector<std::string>{first});
  const ino_t written = FileId(folder);

  SourceFile("docs/b", 20);
  SourceFile("docs/deeper/c", 3);
  const auto counted = Now;
  Now = counted + 90000s;
  Ticks(9);  // the eighth-pass check included: nothing vanished
  EXPECT_EQ(Lines(folder), std::vector<std::string>{first});
  EXPECT_EQ(FileId(folder), written) << "a pass that changes nothing does not write the file";

  Now = counted + 90001s;
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), std::vector<std::string>{Source("docs") + ">123>3>" + StampNow()});
}

TEST_F(FolderSizeUpkeepTest, LinesFollowTheSelection) {
  SourceFile("a/f", 10);
  SourceFile("a2/f", 20);
  SourceFile("b/f", 30);
  const TUserAccount me = ForceUserFolder(FUsers, Me.Name);
  const std::string folder = UserWithSelection(Me.Name, {Source("a2")});
  Upkeep.Tick();
  const std::string a2 = Source("a2") + ">20>1>" + StampNow();
  ASSERT_EQ(Lines(folder), std::vector<std::string>{a2});

  // A new entry gets its line and its count in the same pass, even beside a line that
  // begins with its path; a line the console asked to count again is counted.
  Now += 60s;
  SetSelection(folder, me, {Source("a2"), Source("a"), Source("b")});
  WriteOwned(folder + "dirSize.txt", "\xEF\xBB\xBF" + a2 + "\r\n" + Source("b") + ">-1>1>0:0:2000:00:00:00\r\n", me);
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), (std::vector<std::string>{a2, Source("b") + ">30>1>" + StampNow(),
                                                     Source("a") + ">10>1>" + StampNow()}));

  // A removed entry loses its line; a name differing only in case is another folder.
  SetSelection(folder, me, {Source("B"), Source("a")});
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), (std::vector<std::string>{Source("a") + ">10>1>" + StampNow(),
                                                     Source("B") + ">-2>0>" + StampNow()}));
}

TEST_F(FolderSizeUpkeepTest, AVanishedFolderIsFlaggedAtTheEighthPassAndCountedAgainWhenItComesBack) {
  SourceFile("docs/a", 100);
  const std::string folder = UserWithSelection(Me.Name, {Source("docs")});
  Upkeep.Tick();
  ASSERT_EQ(Upkeep.SizeCheckCycle(), 0);
  const std::string counted = Source("docs") + ">100>1>" + StampNow();
  ASSERT_EQ(Lines(folder), std::vector<std::string>{counted});

  fs::remove_all(FSrc / "docs");
  Now += 10s;
  Ticks(7);
  EXPECT_EQ(Upkeep.SizeCheckCycle(), 7);
  EXPECT_EQ(Lines(folder), std::vector<std::string>{counted}) << "figures kept until the eighth pass";
  Upkeep.Tick();
  EXPECT_EQ(Upkeep.SizeCheckCycle(), 0);
  EXPECT_EQ(Lines(folder), std::vector<std::string>{Source("docs") + ">-2>0>" + StampNow()});
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), std::vector<std::string>{Source("docs") + ">-2>0>" + StampNow()});

  SourceFile("docs/a", 100);
  SourceFile("docs/b", 5);
  Now += 10s;
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), std::vector<std::string>{Source("docs") + ">105>2>" + StampNow()});
}

TEST_F(FolderSizeUpkeepTest, AFolderItsUserMayNotReadIsFlaggedMinusThreeAndCountedWhenItOpens) {
  TestAccount account("up");
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  SourceFile("open/a", 10);
  SourceFile("shut/a", 40);
  ASSERT_EQ(::chmod((FSrc / "shut").c_str(), 0700), 0);  // the service's own account reads it
  const TUserAccount user = ForceUserFolder(FUsers, account.Name());
  const std::string folder = UserWithSelection(account.Name(), {Source("open"), Source("shut")});
  // Figures from before the folder was closed to its user.
  const std::string before = StampNow();
  WriteOwned(folder + "dirSize.txt",
             "\xEF\xBB\xBF" + Source("open") + ">10>1>" + before + "\r\n" + Source("shut") + ">40>1>" + before + "\r\n",
             user);

  Now += 10s;
  Upkeep.Tick();  // the eighth-pass check
  EXPECT_EQ(Lines(folder), (std::vector<std::string>{Source("open") + ">10>1>" + before, Source("shut") + ">-3>0>"}));
  Upkeep.Tick();
  const std::string confirmed = StampNow();
  EXPECT_EQ(Lines(folder),
            (std::vector<std::string>{Source("open") + ">10>1>" + before, Source("shut") + ">-3>0>" + confirmed}));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "dirSize.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.Uid) << "the file is written with its user's rights";

  // Opened to its user, the folder is counted at the next eighth pass.
  ASSERT_EQ(::chmod((FSrc / "shut").c_str(), 0755), 0);
  Now += 10s;
  Ticks(6);
  EXPECT_EQ(Lines(folder)[1], Source("shut") + ">-3>0>" + confirmed);
  Upkeep.Tick();
  EXPECT_EQ(Upkeep.SizeCheckCycle(), 0);
  EXPECT_EQ(Lines(folder)[1], Source("shut") + ">40>1>" + StampNow());
}

TEST_F(FolderSizeUpkeepTest, AFirstCountOfAFolderItsUserMayNotReadIsMinusThree) {
  TestAccount account("fc");
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  SourceFile("shut/inner/a", 40);
  ASSERT_EQ(::chmod((FSrc / "shut").c_str(), 0700), 0);
  const std::string folder = UserWithSelection(account.Name(), {Source("shut"), Source("shut/inner")});
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), (std::vector<std::string>{Source("shut") + ">-3>0>" + StampNow(),
                                                     Source("shut/inner") + ">-3>0>" + StampNow()}))
      << "a folder below one its user cannot enter is unreadable too, not missing";
}

TEST_F(FolderSizeUpkeepTest, AUserWithoutSelectionOrWithABadMaskKeepsItsFile) {
  const TUserAccount me = ForceUserFolder(FUsers, Me.Name);
  const std::string folder = UserFolderOf(FUsers, Me.Name);
  Upkeep.Tick();
  EXPECT_FALSE(fs::exists(folder + "dirSize.txt")) << "no selection, no file";

  SourceFile("docs/a", 1);
  SetSelection(folder, me, {Source("docs"), "@Exclude *.[ab"});
  const std::string old = "\xEF\xBB\xBF" + NotCountedSizeLine(Source("docs")) + "\r\n";
  WriteOwned(folder + "dirSize.txt", old, me);
  Upkeep.Tick();
  EXPECT_EQ(ReadFile(folder + "dirSize.txt"), old) << "counting without the user's mask would give wrong figures";
  EXPECT_TRUE(LogHas("Tailles des dossiers de " + Me.Name + " non mises à jour"));
}

TEST_F(FolderSizeUpkeepTest, TheWorkerPassesOnItsOwnUntilStopped) {
  SourceFile("docs/a", 100);
  const std::string folder = UserWithSelection(Me.Name, {Source("docs")});
  Upkeep.Clock = [] { return std::chrono::system_clock::now(); };
  Upkeep.Interval = 20ms;
  Upkeep.Start();
  EXPECT_TRUE(Upkeep.Started());
  for (int i = 0; i < 1000 && !fs::exists(folder + "dirSize.txt"); ++i) std::this_thread::sleep_for(10ms);
  Upkeep.Stop();
  EXPECT_FALSE(Upkeep.Started());
  ASSERT_TRUE(fs::exists(folder + "dirSize.txt"));
  EXPECT_EQ(SplitFolderSizeLine(Lines(folder).at(0))[1], "100");

  // A stop does not wait for the next pass.
  Upkeep.Interval = std::chrono::hours(1);
  Upkeep.Start();
  const auto asked = std::chrono::steady_clock::now();
  Upkeep.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
}

TEST_F(FolderSizeUpkeepTest, AStopEndsACountInProgressWithoutWritingHalfFigures) {
  SourceFile("docs/a/f", 10);
  SourceFile("docs/b/f", 10);
  const std::string folder = UserWithSelection(Me.Name, {Source("docs")});
  std::atomic<bool> counting{false};
  Upkeep.OnFolder = [&](const std::string&) {
    counting = true;
    // The count waits here until the stop is asked (bounded, should the stop never come).
    for (int i = 0; i < 3000 && !Upkeep.StopRequested(); ++i) std::this_thread::sleep_for(10ms);
  };
  Upkeep.Interval = 1ms;
  Upkeep.Start();
  for (int i = 0; i < 3000 && !counting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(counting);
  Upkeep.Stop();
  EXPECT_FALSE(fs::exists(folder + "dirSize.txt"));
  EXPECT_FALSE(LogHas("Dossier "));

  // The next start counts afresh.
  Upkeep.OnFolder = nullptr;
  Upkeep.Tick();
  EXPECT_EQ(Lines(folder), std::vector<std::string>{Source("docs") + ">20>2>" + StampNow()});
}

}  // namespace
