// Whole backup runs with shadow copies against the reference server on loopback: a file
// changed after its snapshot was made reaches the server as it was at the snapshot (through
// the frozen-copy test provider, and through btrfs snapshots on a loop-mounted file system
// when this machine allows mounting), a helper without snapshots or no helper at all lets
// the run go on reading files directly, and a failed release is reported to the server.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "BackupRunSteps.h"
#include "BtrfsSnapshot.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "Paths.h"
#include "MainService.h"
#include "TestAccount.h"
#include "vlkDirScanW.h"
#include "VssHelperFixture.h"

namespace {

namespace fs = std::filesystem;
using backuptest::Content;

constexpr int64_t kOldTime = 1700000000;

// Runs a program with an argument vector (no shell); its output lands in Output.
int RunProgram(const std::vector<std::string>& Args, std::string& Output) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    std::vector<char*> argv;
    for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) Output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs Work in a child process with the rights of User; true when Work returned true there.
bool AsAccount(const TActingUser& User, const std::function<bool()>& Work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(User.Gid) == 0 && ::setuid(User.Uid) == 0 && Work();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads what a child wrote up to its line break, waiting at most a minute; "" when nothing came.
std::string ReadChildLine(int Fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || ::read(Fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// A backup client that records when the run calls its dependencies and its release.
class TRecordingClient : public TBackupClient {
 public:
  std::vector<std::string> Steps;

 protected:
  void RunDependencies(const std::vector<std::string>&, TDependencyStage Stage) override {
    Steps.push_back(Stage == TDependencyStage::Before ? "before" : "after");
  }
  void VssRelease() override {
    Steps.push_back("release");
    TBackupClient::VssRelease();
  }
};

class VssBackupRunTest : public backuptest::ServerFixture {
 protected:
  static constexpr const char* kKey = "clé du test VSS";

  void SetUp() override {
    StartServer(kKey, "source");
    Backups.SetSupportTotalSize(int64_t(1) << 40);
  }
  void TearDown() override {
    if (Helper) Helper->ServiceStop();
    Helper.reset();
    ServerFixture::TearDown();
    if (!Mounted.empty()) {
      std::string out;
      RunProgram({"umount", Mounted}, out);
    }
  }

  void StartHelper(std::shared_ptr<TSnapshotProvider> Provider) {
    TVssServiceOptions o;
    o.PipeFolder = (Dir / "pipe").string();
    o.Provider = std::move(Provider);
    o.LogFile = (Dir / "vss.log").string();
    Helper = std::make_unique<TnvVssSvc>(o);
    Helper->ServiceStart();
  }

  std::unique_ptr<TRecordingClient> NewClient() {
    auto client = std::make_unique<TRecordingClient>();
    client->SetUsername("user");
    client->SetPassword("secret");
    client->SetcKey("ckey");
    client->SetSupportID("Support-1");
    client->SetClientCertFile(Container);
    client->SetClientCertPass("pw");
    client->SetServerHostName("127.0.0.1:" + std::to_string(Port));
    // Long: only the faults a test injects may break an exchange, however slow the machine.
    client->SendTimeout = 60000;
    client->ReceiveTimeout = 60000;
    client->SetdKey(kKey);
    client->SetBackupName("poste - user");
    client->SetCheminLog((Dir / "logs").string() + "/");
    client->SetTypeLog("UI");
    client->SetVssBackupEnabled(true);
    client->SetVssPipeFolder((Dir / "pipe").string());
    client->SetClock([this] { return Now += std::chrono::seconds(1); });
    return client;
  }

  // Writes two files, runs a backup that rewrites the first one as soon as the counting
  // starts (after the snapshots were made), and checks what the server stored.
  void RunAndChangeAfterTheSnapshot(const std::string& ExpectedVolume) {
    const std::string before = Content(70000, 1), after = Content(90000, 2), other = Content(3000, 3);
    backuptest::WriteSource(Source / "changed", before, kOldTime);
    backuptest::WriteSource(Source / "other", other, kOldTime);
    auto client = NewClient();
    bool rewritten = false;
    std::vector<std::string> infos;
    client->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string& SetText,
                              const std::string&, const std::string& Info) {
      infos.push_back(AnsiToUtf8(Info));
      if (!rewritten && SetText.rfind(Utf8ToAnsi(CountingFilesText), 0) == 0) {
        rewritten = true;
        backuptest::WriteSource(Source / "changed", after, kOldTime + 100);
      }
    });
    ASSERT_EQ(client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
    client->Disconnect();
    ASSERT_TRUE(rewritten);
    // The server holds the files under the user's paths, the changed one as it was.
    const std::vector<std::string> names = {(Source / "changed").string(), (Source / "other").string()};
    EXPECT_EQ(Store().FileNames(), names);
    EXPECT_TRUE(Store().ReadStoredFile(names[0]) == before) << "the file was read live, not through its snapshot";
    EXPECT_TRUE(Store().ReadStoredFile(names[1]) == other);
    EXPECT_TRUE(testsupport::ReadFile(Source / "changed") == after);
    const auto starts = Server->Transcript().Entries();
    bool vssFlag = false;
    for (const auto& e : starts)
      if (e.Kind == TTranscriptKind::Query && e.Data == "TStartBackupPacket")
        vssFlag = dynamic_cast<const TStartBackupPacket&>(*e.Packet).VssBackup();
    EXPECT_TRUE(vssFlag);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Création d'une image VSS sur le lecteur " + ExpectedVolume + "..."),
              infos.end());
    // The release comes after the terminate packet, before the "after" dependencies.
    EXPECT_EQ(client->Steps, (std::vector<std::string>{"before", "release", "after"}));
    client.reset();
    for (int i = 0; i < 6000 && Helper->SetOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Helper->SetOpen());
  }
  // Mounts a fresh btrfs image at Mount; the reason when this machine cannot.
  std::string MountBtrfs(const fs::path& Mount) {
    std::string out;
    if (RunProgram({"mkfs.btrfs", "--version"}, out) != 0) return "mkfs.btrfs is missing (btrfs-progs)";
    const fs::path image = Dir / "btrfs.img";
    { std::ofstream(image.string()); }
    fs::resize_file(image, 256 << 20);
    out.clear();
    if (RunProgram({"mkfs.btrfs", "-q", "-f", image.string()}, out) != 0) return "mkfs.btrfs failed: " + out;
    fs::create_directories(Mount);
    out.clear();
    if (RunProgram({"mount", "-o", "loop", image.string(), Mount.string()}, out) != 0)
      return "this machine does not allow mounting a loop device: " + out;
    Mounted = Mount.string();
    return {};
  }
  static std::string MakeSubvolume(const fs::path& Path) {
    std::string out;
    return RunProgram({"btrfs", "-q", "subvolume", "create", Path.string()}, out) == 0 ? std::string() : out;
  }
  bool WaitSetReleased() {
    for (int i = 0; i < 6000 && Helper->SetOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !Helper->SetOpen();
  }
  std::string VssDailyLog() {
    std::string all;
    for (const auto& e : fs::directory_iterator(Dir / "logs"))
      if (e.path().filename().string().rfind("SVC--", 0) == 0) all += testsupport::ReadFile(e.path());
    return AnsiToUtf8(all);
  }

  std::unique_ptr<TnvVssSvc> Helper;
  std::string Mounted;
  std::chrono::steady_clock::time_point Now{std::chrono::hours(1)};
};

TEST_P(VssBackupRunTest, AFileChangedAfterItsFrozenCopyIsBackedUpAsItWas) {
  auto provider = std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(),
                                                            std::vector<std::string>{Source.string()});
  StartHelper(provider);
  RunAndChangeAfterTheSnapshot(fs::canonical(Source).string());
  EXPECT_TRUE(fs::is_empty(Dir / "copies")) << "the copies are deleted with the set";
}

TEST_P(VssBackupRunTest, AFileChangedAfterItsBtrfsSnapshotIsBackedUpAsItWas) {
  const fs::path mount = Dir / "btrfs";
  if (const std::string why = MountBtrfs(mount); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(IsBtrfsSubvolumeRoot(Mounted));
  Source = mount / "source";
  fs::create_directories(Source);
  StartHelper(std::make_shared<TBtrfsSnapshotProvider>());
  RunAndChangeAfterTheSnapshot(Source.string());
  // The snapshot was deleted with the set; its holder folder stays, empty and private.
  EXPECT_TRUE(fs::is_empty(mount / kBtrfsHolderName));
  EXPECT_EQ(fs::status(mount / kBtrfsHolderName).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Helper->ServiceStop();
}

// Sources a snapshot of the mount alone would show empty or miss: a nested subvolume given
// as a source, a subvolume nested in a source (itself holding one), and a source given
// through a symbolic link. Each file is changed once the snapshots are made; the server must
// hold every file, under the names the user gave, as it was at the snapshot.
TEST_P(VssBackupRunTest, NestedSubvolumesAndALinkedSourceAreBackedUpThroughTheirSnapshots) {
  const fs::path mount = Dir / "btrfs";
  if (const std::string why = MountBtrfs(mount); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(MakeSubvolume(mount / "nested"), "");
  fs::create_directories(mount / "top");
  ASSERT_EQ(MakeSubvolume(mount / "top" / "inner"), "");
  ASSERT_EQ(MakeSubvolume(mount / "top" / "inner" / "deeper"), "");
  fs::create_directories(mount / "linked" / "sub");
  fs::create_directory_symlink(mount / "linked", Dir / "link");
  // Each file: where it lies, and the name the server must hold it under.
  const std::vector<std::pair<fs::path, fs::path>> files = {
      {mount / "nested" / "a", mount / "nested" / "a"},
      {mount / "top" / "b", mount / "top" / "b"},
      {mount / "top" / "inner" / "c", mount / "top" / "inner" / "c"},
      {mount / "top" / "inner" / "deeper" / "d", mount / "top" / "inner" / "deeper" / "d"},
      {mount / "linked" / "sub" / "e", Dir / "link" / "sub" / "e"},
  };
  for (size_t i = 0; i < files.size(); ++i)
    backuptest::WriteSource(files[i].first, Content(4000 + static_cast<int>(i), static_cast<int>(i)), kOldTime);
  StartHelper(std::make_shared<TBtrfsSnapshotProvider>());
  auto client = NewClient();
  bool rewritten = false;
  client->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string& SetText,
                            const std::string&, const std::string&) {
    if (!rewritten && SetText.rfind(Utf8ToAnsi(CountingFilesText), 0) == 0) {
      rewritten = true;
      for (const auto& f : files) backuptest::WriteSource(f.first, "changed", kOldTime + 100);
    }
  });
  const std::string sources =
      (mount / "nested").string() + "/<" + (mount / "top").string() + "/<" + (Dir / "link").string() + "/<";
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(sources), "", 1), TBackupOutcome::Completed);
  client->Disconnect();
  ASSERT_TRUE(rewritten);
  std::vector<std::string> expected;
  for (const auto& f : files) expected.push_back(f.second.string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Store().FileNames(), expected);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(Store().ReadStoredFile(files[i].second.string()) ==
                Content(4000 + static_cast<int>(i), static_cast<int>(i)))
        << files[i].second << " was not read through its snapshot";
  client.reset();
  ASSERT_TRUE(WaitSetReleased());
  EXPECT_TRUE(fs::is_empty(mount / kBtrfsHolderName)) << "every snapshot is deleted with the set";
}

// A source on a volume that cannot be snapshotted (the test folder, not on btrfs) beside one
// that can: the run completes, reads the first directly and says why in its daily log, once.
TEST_P(VssBackupRunTest, ASourceThatCannotBeSnapshottedIsReadDirectlyWithItsReason) {
  const fs::path mount = Dir / "btrfs";
  if (const std::string why = MountBtrfs(mount); !why.empty()) GTEST_SKIP() << why;
  const fs::path plain = fs::canonical(Source);
  if (IsBtrfsSubvolumeRoot(BtrfsSubvolumeOf(plain.string()))) GTEST_SKIP() << "the test folder is on btrfs";
  fs::create_directories(mount / "snap");
  backuptest::WriteSource(mount / "snap" / "f", Content(3000, 1), kOldTime);
  backuptest::WriteSource(plain / "g", Content(3000, 2), kOldTime);
  StartHelper(std::make_shared<TBtrfsSnapshotProvider>());
  auto client = NewClient();
  const std::string sources = (mount / "snap").string() + "/<" + plain.string() + "/<" + (plain / "g").string() + "<";
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(sources), "", 1), TBackupOutcome::Completed);
  client->Disconnect();
  EXPECT_TRUE(client->VssBackup());
  std::vector<std::string> expected = {(plain / "g").string(), (mount / "snap" / "f").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Store().FileNames(), expected);
  const std::string line = "Le dossier \"" + plain.string() + "\" est sauvegardé sans image VSS, lu directement : Le volume \"" +
                           plain.string() + "\" n'est pas un volume btrfs : pas de cliché instantané possible.\r\n";
  const std::string log = VssDailyLog();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the volume, however many sources it holds";
  client.reset();
  ASSERT_TRUE(WaitSetReleased());
}

// A helper killed while it held a snapshot leaves it in its folder at the volume's root: no
// scan enters that folder, and the next helper of the same pipe deletes the snapshot.
TEST_P(VssBackupRunTest, AKilledHelpersSnapshotIsNeverScannedAndIsDeletedByTheNextHelper) {
  const fs::path mount = Dir / "btrfs";
  if (const std::string why = MountBtrfs(mount); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(mount / "data");
  backuptest::WriteSource(mount / "data" / "f", Content(3000, 1), kOldTime);
  const std::string pipe = (Dir / "pipe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(ULVO_NVVSS_PROGRAM, ULVO_NVVSS_PROGRAM, "-foreground", "-provider=btrfs", ("-pipeFolder=" + pipe).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string shadow;
  {
    vsstest::TClient c(pipe);
    ASSERT_FALSE(c.Send(kVssCmdInit).Has(kVssValueError));
    ASSERT_EQ(c.Result(), "");
    ASSERT_FALSE(c.Send(kVssCmdCreateSnapshot, (mount / "data").string()).Has(kVssValueError));
    ASSERT_EQ(c.Result(), "");
    ASSERT_FALSE(c.Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
    const std::string line = c.Result();
    ASSERT_EQ(line.rfind((mount / "data").string() + "=", 0), 0u) << line;
    shadow = line.substr((mount / "data").string().size() + 1);
    shadow = shadow.substr(0, shadow.find('\r'));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(fs::exists(fs::path(shadow) / "f")) << "the killed helper left its snapshot";

  TvlkUtf8DirScan scan;
  scan.ScanDir(mount.string(), true);
  std::vector<std::string> found;
  for (const auto& f : scan.FileList()) found.push_back(f.FFileName);
  EXPECT_EQ(found, std::vector<std::string>{(mount / "data" / "f").string()});

  // Beside it, two marks of the same helper without their snapshot: one a helper killed
  // before its snapshot was made left, and one held, as a helper about to make its snapshot
  // holds it.
  const std::string tag = fs::path(shadow).parent_path().filename().string().substr(0, 9);
  const fs::path orphan = mount / kBtrfsHolderName / (tag + std::string(32, '0') + ".lock");
  const fs::path held = mount / kBtrfsHolderName / (tag + std::string(32, '1') + ".lock");
  testsupport::WriteFile(orphan, "");
  testsupport::WriteFile(held, "");
  const int holding = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holding, 0);
  ASSERT_EQ(::flock(holding, LOCK_EX), 0);

  TVssServiceOptions o;
  o.PipeFolder = pipe;
  o.Provider = std::make_shared<TBtrfsSnapshotProvider>();
  o.LogFile = (Dir / "vss.log").string();
  o.LeftoverScope = mount.string();
  Helper = std::make_unique<TnvVssSvc>(o);
  Helper->ServiceStart();
  ::close(holding);
  EXPECT_FALSE(fs::exists(shadow));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(mount / kBtrfsHolderName)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{held}) << "the snapshot, its mark and the orphan mark go; the held mark stays";
  EXPECT_NE(AnsiToUtf8(testsupport::ReadFile(Dir / "vss.log")).find("Cliché laissé par un module VSS arrêté supprimé : " +
                                                                    fs::path(shadow).parent_path().string() + "\r\n"),
            std::string::npos);
}

// A shared volume (its root 1777): an account makes folders under the holder's name, and one of
// the other form, before the helper ever does. The snapshots still go to a folder only root
// writes in, the backup reads them, and the account's folders stay its own and are backed up
// as any other folder of the volume would be.
TEST_P(VssBackupRunTest, AnAccountThatTakesTheHolderNameFirstDoesNotStopTheSnapshots) {
  const fs::path mount = Dir / "btrfs";
  if (const std::string why = MountBtrfs(mount); !why.empty()) GTEST_SKIP() << why;
  testsupport::TestAccount squatter("sq");
  if (!squatter.Made() || !squatter.User()) GTEST_SKIP() << squatter.SkipReason();
  // The account reaches the volume's root, where everyone may create names.
  ASSERT_EQ(::chmod(Dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(mount.c_str(), 01777), 0);
  const std::vector<std::string> taken = {kBtrfsHolderName, std::string(kBtrfsHolderName) + "-" + std::string(32, '0')};
  ASSERT_TRUE(AsAccount(*squatter.User(), [&] {
    for (const std::string& name : taken) {
      const fs::path folder = mount / name;
      if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return false;
      const int fd = ::open((folder / "mine").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(fd, "mine", 4) != 4) return false;
      ::close(fd);
    }
    return true;
  }));
  Source = mount / "source";
  fs::create_directories(Source);
  StartHelper(std::make_shared<TBtrfsSnapshotProvider>());
  RunAndChangeAfterTheSnapshot(Source.string());

  // One holder of root's, under a name no one could take first, empty once the set is gone.
  std::vector<fs::path> holders;
  for (const auto& e : fs::directory_iterator(mount)) {
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (IsBtrfsHolderName(e.path().filename().string()) && st.st_uid == 0) holders.push_back(e.path());
  }
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(std::find(taken.begin(), taken.end(), holders[0].filename().string()), taken.end());
  EXPECT_TRUE(IsBtrfsHolderName(holders[0].filename().string()));
  EXPECT_TRUE(fs::is_empty(holders[0]));
  EXPECT_EQ(fs::status(holders[0]).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const std::string& name : taken) {
    struct stat st{};
    ASSERT_EQ(::lstat((mount / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, squatter.User()->Uid) << name;
    EXPECT_EQ(testsupport::ReadFile(mount / name / "mine"), "mine") << name;
  }

  // The next set finds the same holder; a scan of the volume meanwhile reads the account's
  // folders and never a snapshot.
  vsstest::TClient c((Dir / "pipe").string());
  ASSERT_FALSE(c.Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_EQ(c.Result(), "");
  ASSERT_FALSE(c.Send(kVssCmdCreateSnapshot, Source.string()).Has(kVssValueError));
  ASSERT_EQ(c.Result(), "");
  ASSERT_FALSE(c.Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  const std::string line = c.Result();
  EXPECT_EQ(line.rfind(Source.string() + "=" + holders[0].string() + "/", 0), 0u) << line;
  TvlkUtf8DirScan scan;
  scan.ScanDir(mount.string(), true);
  std::vector<std::string> found;
  for (const auto& f : scan.FileList()) found.push_back(f.FFileName);
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = {(Source / "changed").string(), (Source / "other").string()};
  for (const std::string& name : taken) expected.push_back((mount / name / "mine").string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// Two helpers of the same pipe in two mount namespaces: the pipe's lock of each lies in its own
// namespace, so the second starts while the first serves, and takes what the first holds for
// a leftover. The first's snapshot is marked in use on the volume itself: the second leaves it,
// and it goes when the first releases its set.
TEST_P(VssBackupRunTest, AHelperInAnotherMountNamespaceLeavesALiveSnapshotAlone) {
  const fs::path mount = Dir / "btrfs";
  if (const std::string why = MountBtrfs(mount); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(mount / "data");
  backuptest::WriteSource(mount / "data" / "f", Content(3000, 1), kOldTime);
  const std::string pipe = (Dir / "pipe").string();
  fs::create_directories(pipe);
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The first helper and its client, in a namespace of their own where the pipe's folder is
    // a fresh memory file system. Nothing but their lines reaches the test.
    ::close(up[0]);
    ::close(down[1]);
    const auto say = [&](const std::string& Line) { (void)!::write(up[1], (Line + "\n").data(), Line.size() + 1); };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("ulvo-test", pipe.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      say(std::string("U") + std::strerror(errno));
      ::_exit(0);
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(ULVO_NVVSS_PROGRAM, ULVO_NVVSS_PROGRAM, "-foreground", "-provider=btrfs", ("-pipeFolder=" + pipe).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    TLocalPipeClient client(pipe, kVssPipeName);
    const auto send = [&](const char* Command, const std::string& Volume) {
      TPipeMessage rq, reply, result;
      rq.Id = TickCountText();
      rq.Set(kVssValueCommand, Command);
      if (!Volume.empty()) rq.Set(kVssValueVolume, Volume);
      TPipeMessage get;
      get.Id = rq.Id;
      get.Set(kVssValueCommand, kVssCmdGetResult);
      if (!client.Request(rq, reply, 30000) || reply.Has(kVssValueError) || !client.Request(get, result, 30000))
        return std::string("Error:") + reply.Value(kVssValueError);
      return result.Value(kVssValueResult);
    };
    std::string shadow = "Xno connection";
    if (client.Connect(20000) && send(kVssCmdInit, "").empty() && send(kVssCmdCreateSnapshot, (mount / "data").string()).empty()) {
      const std::string line = send(kVssCmdDoSnapshotSet, "");
      const std::string head = (mount / "data").string() + "=";
      shadow = line.rfind(head, 0) == 0 ? "S" + line.substr(head.size(), line.find('\r') - head.size()) : "X" + line;
    }
    say(shadow);
    char go = 0;
    pollfd p{down[0], POLLIN, 0};
    if (shadow[0] == 'S' && ::poll(&p, 1, 60000) == 1 && ::read(down[0], &go, 1) == 1)
      say(send(kVssCmdFree, "").empty() ? "F" : "X");
    client.Disconnect();
    ::kill(helper, SIGTERM);
    ::waitpid(helper, nullptr, 0);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  const auto finish = [&] {
    ::close(down[1]);
    ::close(up[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  const std::string first = ReadChildLine(up[0]);
  if (first.rfind("U", 0) == 0) {
    finish();
    GTEST_SKIP() << "this machine gives no mount namespace of its own: " << first.substr(1);
  }
  if (first.rfind("S", 0) != 0) {
    finish();
    FAIL() << "the first helper made no snapshot: " << first;
  }
  const fs::path shadow = first.substr(1);
  EXPECT_TRUE(fs::exists(shadow / "f"));

  TVssServiceOptions o;
  o.PipeFolder = pipe;
  o.Provider = std::make_shared<TBtrfsSnapshotProvider>();
  o.LogFile = (Dir / "vss.log").string();
  o.LeftoverScope = mount.string();
  Helper = std::make_unique<TnvVssSvc>(o);
  Helper->ServiceStart();
  EXPECT_TRUE(fs::exists(shadow / "f")) << "the second helper deleted the first one's live snapshot";
  EXPECT_NE(AnsiToUtf8(testsupport::ReadFile(Dir / "vss.log"))
                .find("Cliché en cours d'utilisation par un autre module VSS, laissé : " + shadow.parent_path().string()),
            std::string::npos);

  ASSERT_EQ(::write(down[1], "g", 1), 1);
  EXPECT_EQ(ReadChildLine(up[0]), "F");
  finish();
  EXPECT_FALSE(fs::exists(shadow)) << "the first helper's release deletes its snapshot";
  EXPECT_TRUE(fs::is_empty(mount / kBtrfsHolderName)) << "and its mark";
}

// The result of the snapshots is asked for again after a pause, not in a tight loop.
TEST_P(VssBackupRunTest, TheSnapshotsResultIsPolledWithAPause) {
  std::atomic<int> polls{0};
  TLocalPipeServer fake((Dir / "pipe").string(), kVssPipeName, TPipeAccess{},
                        [&](const TPipeConnection&, const TPipeMessage& Rq, TPipeMessage& Reply) {
                          if (Rq.Value(kVssValueCommand) == kVssCmdGetResult) {
                            ++polls;
                            Reply.Set(kVssValueResult, "");
                          }
                        });
  fake.Start();
  backuptest::WriteSource(Source / "f", Content(3000, 1), kOldTime);
  auto client = NewClient();
  client->VssResultLimitMs = 1000;
  try {
    client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1);
    ADD_FAILURE() << "the run did not fail";
  } catch (const EClientException& e) {
    EXPECT_EQ(std::string(e.what()), "Délai d'attente dépassé pour la création d'une image VSS.");
  }
  client->Disconnect();
  fake.Stop();
  // Two for the initialisation and the volume, then one per pause of 200 ms within the limit.
  EXPECT_LE(polls.load(), 2 + 1000 / client->VssPollPauseMs + 2);
}

TEST_P(VssBackupRunTest, WithNoSourceOnALocalDiskNoSnapshotIsMade) {
  // A memory file system holds no drive that snapshots cover.
  const TMountTable mounts = ReadMountTable();
  const TMountEntry* shm = MountOfPath("/dev/shm/x", mounts);
  if (!shm || shm->MountPoint != "/dev/shm" || IsLocalDiskFileSystem(shm->FsType))
    GTEST_SKIP() << "/dev/shm is not a memory file system here";
  char tmpl[] = "/dev/shm/ulvo-vss-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path folder = tmpl;
  Source = folder;
  StartHelper(std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(),
                                                        std::vector<std::string>{Source.string()}));
  backuptest::WriteSource(Source / "f", Content(5000, 1), kOldTime);
  auto client = NewClient();
  const TBackupOutcome outcome = client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1);
  client->Disconnect();
  std::error_code ec;
  fs::remove_all(folder, ec);
  ASSERT_EQ(outcome, TBackupOutcome::Completed);
  EXPECT_TRUE(client->VssBackup());
  EXPECT_EQ(client->Steps, (std::vector<std::string>{"before", "release", "after"}));
  EXPECT_EQ(Store().FileNames(), std::vector<std::string>{(Source / "f").string()});
  const std::string log = testsupport::ReadFile(Dir / "vss.log");
  EXPECT_EQ(log.find("vssCreateSnapshot"), std::string::npos);
  EXPECT_EQ(log.find("vssDoSnapshotSet"), std::string::npos) << "the commit is skipped";
}

TEST_P(VssBackupRunTest, AHelperWithoutSnapshotsLetsTheRunReadFilesDirectly) {
  StartHelper(std::make_shared<TNoSnapshotProvider>());
  backuptest::WriteSource(Source / "f", Content(5000, 1), kOldTime);
  auto client = NewClient();
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
  client->Disconnect();
  EXPECT_EQ(Store().FileNames(), std::vector<std::string>{(Source / "f").string()});
  EXPECT_FALSE(client->VssBackup());
  EXPECT_EQ(client->Steps, (std::vector<std::string>{"before", "after"})) << "no release without snapshots";
  // The log says plainly that this machine takes no snapshot, and how to turn them on.
  EXPECT_NE(VssDailyLog().find(std::string("Erreur lors de l'initialisation de VSS: ") + kVssNoProviderText + "\r\n"),
            std::string::npos)
      << VssDailyLog();
  EXPECT_EQ(VssDailyLog().find("Chargement de la librairie VSS impossible"), std::string::npos);
}

TEST_P(VssBackupRunTest, NoHelperAtAllLetsTheRunReadFilesDirectly) {
  backuptest::WriteSource(Source / "f", Content(5000, 1), kOldTime);
  auto client = NewClient();
  ASSERT_EQ(client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
  client->Disconnect();
  EXPECT_EQ(Store().FileNames(), std::vector<std::string>{(Source / "f").string()});
  EXPECT_FALSE(client->VssBackup());
  EXPECT_NE(VssDailyLog().find("Communication avec le module VSS impossible. Vérifiez la bonne exécution du service "
                               "nvVSS.\r\n"),
            std::string::npos);
}

TEST_P(VssBackupRunTest, AFailedReleaseIsReportedToTheServerAndTheAfterDependenciesStillRun) {
  StartHelper(std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(),
                                                        std::vector<std::string>{Source.string()}));
  backuptest::WriteSource(Source / "f", Content(5000, 1), kOldTime);
  auto client = NewClient();
  // The helper goes away once the data is committed.
  client->SetOnProgress([&](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                            const std::string& Info) {
    if (AnsiToUtf8(Info) == kBackupDoneInfo) Helper->ServiceStop();
  });
  const std::string expected = "Une erreur s'est produite lors de l'exécution de la commande IPC vssFree.";
  try {
    client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1);
    ADD_FAILURE() << "the run did not fail";
  } catch (const EVssHelperError& e) {
    // The helper's failure keeps its kind, for the host to tell it from the connection's.
    EXPECT_EQ(std::string(e.what()), expected);
  }
  client->Disconnect();
  // The "after" entries run after a failed run too, so stopped services come back.
  EXPECT_EQ(client->Steps, (std::vector<std::string>{"before", "release", "after"}));
  EXPECT_EQ(Store().FileNames(), std::vector<std::string>{(Source / "f").string()}) << "the data stays committed";
  std::vector<std::string> reported;
  for (const auto& e : Server->Transcript().Entries())
    if (e.Kind == TTranscriptKind::Query && e.Data == "TClientErrorPacket")
      reported.push_back(dynamic_cast<const TAbstractPacketQuery&>(*e.Packet).ClientError().Strings(0));
  EXPECT_EQ(reported, std::vector<std::string>{kClientErrorPrefix + expected});
  EXPECT_FALSE(fs::exists(Dir / "copies" / "copie-1-1")) << "the stopped helper released the set";
}

INSTANTIATE_TEST_SUITE_P(BothModes, VssBackupRunTest,
                         ::testing::Values(TBackupMode::bmMinimizeServerUpload, TBackupMode::bmMinimizeClientUpload));

}  // namespace
