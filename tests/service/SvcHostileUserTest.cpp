// One account against the root service and its other users: files swapped for pipes, devices
// and huge sparse files, overlong selection entries. In every case the hostile account is
// refused and logged, the service neither hangs nor swells, and the other account's backup
// still runs in the same tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BackupRunSteps.h"
#include "CodePage.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "IniFile.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"
#include "SvcTestSetup.h"
#include "SvcUlvo.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "Paths.h"

namespace fs = std::filesystem;
using backuptest::Content;

namespace {

using svctest::kDataKey;
using svctest::kSupport;

// The peak resident size of this process in KiB (VmHWM), or -1.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Makes the peak start again from the current resident size (Linux 4.0 and later).
void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

class SvcHostileUserTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "two test accounts need root";
    Backups.SetKeepAllBackups(true);
    StartServer(kDataKey, "inutilise");
    svctest::AddServiceAccount(*Core);
    ::chmod(Dir.str().c_str(), 0755);
    FData = DataFolderOf(Dir.str());
    ForceDataFolders(FData);
    FUsersFolder = UsersFolderOf(FData);
    FGoodAccount = std::make_unique<testsupport::TestAccount>("g");
    FBadAccount = std::make_unique<testsupport::TestAccount>("h");
    if (!FGoodAccount->Made()) GTEST_SKIP() << FGoodAccount->SkipReason();
    if (!FBadAccount->Made()) GTEST_SKIP() << FBadAccount->SkipReason();
    FGood = ForceUserFolder(FUsersFolder, FGoodAccount->Name());
    FBad = ForceUserFolder(FUsersFolder, FBadAccount->Name());
    FGoodFolder = UserFolderOf(FUsersFolder, FGood.Name);
    FBadFolder = UserFolderOf(FUsersFolder, FBad.Name);
    FGoodSource = MakeSource(FGood, "source-g");
    FBadSource = MakeSource(FBad, "source-h");
    WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
  }

  std::string MakeSource(const TUserAccount& Account, const std::string& Name) {
    const fs::path source = Dir / Name;
    fs::create_directories(source);
    testsupport::WriteFile(source / "a.txt", "fichier de " + Account.Name);
    ::lchown((source / "a.txt").c_str(), Account.Uid, Account.Gid);
    ::lchown(source.c_str(), Account.Uid, Account.Gid);
    ::chmod(source.c_str(), 0700);
    return source.string();
  }

  // The settings the console writes, a backup asked for now; Extra is appended to [CALENDAR].
  void WriteSettings(const TUserAccount& Account, const std::string& Folder, const std::string& Certificate,
                     const std::vector<std::string>& Selection, const std::string& Calendar = "SauvegardeAFaire=3\n") {
    TActAsUser as(Account);
    ReplaceFileContent(SettingsFileOf(Folder),
                       svctest::ConnectSettings(Port, Certificate, "secret", kSupport) + "[CALENDAR]\n" + Calendar);
    SaveSelectionFile(SelectionFileOf(Folder), Selection);
  }
  // The hostile account's settings, complete, with its own certificate unless one is given.
  void WriteBadSettings(const std::string& Certificate = "", const std::string& Calendar = "SauvegardeAFaire=3\n") {
    WriteSettings(FBad, FBadFolder,
                  Certificate.empty() ? CopyCertificateToUserFolder(FBadFolder, FBad, Container) : Certificate,
                  {FBadSource + "/"}, Calendar);
  }

  TSvcOptions Options() {
    TSvcOptions o = svctest::TestOptions(FData, Dir.path());
    o.Log = [this](std::string_view Line) {
      std::lock_guard<std::mutex> lock(FLogLock);
      FLog.emplace_back(Line);
    };
    return o;
  }

  // Runs one tick on a thread of its own; true when it ends within two minutes. Release, when
  // given, frees whatever holds a tick that did not end, so that the test can end.
  bool TickEnds(TSvcUlvo& Svc, const std::function<void()>& Release = {}) {
    std::atomic<bool> done{false};
    std::thread tick([&] {
      Svc.TimerULVOTimer();
      done = true;
    });
    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool ended = done;
    if (!ended && Release) Release();
    tick.join();
    return ended;
  }

  std::string Read(const std::string& Folder, std::string_view Key) {
    return TIniFile(SettingsFileOf(Folder)).ReadString(SectionCalendar, Key, "<absent>");
  }
  void ExpectGoodUserBackedUp() {
    EXPECT_EQ(Read(FGoodFolder, KeyDerniereSauvegardeReussie), "1");
    EXPECT_TRUE(LogHas(" Sauvegarde " + FGood.Name + " lancée à -> "));
  }
  bool LogHas(const std::string& Text) {
    std::lock_guard<std::mutex> lock(FLogLock);
    for (const auto& l : FLog)
      if (l.find(Text) != std::string::npos) return true;
    return false;
  }
  size_t LogCount(const std::string& Text) {
    std::lock_guard<std::mutex> lock(FLogLock);
    return static_cast<size_t>(
        std::count_if(FLog.begin(), FLog.end(), [&](const std::string& l) { return l.find(Text) != std::string::npos; }));
  }
  size_t LongestLogLine() {
    std::lock_guard<std::mutex> lock(FLogLock);
    size_t longest = 0;
    for (const auto& l : FLog) longest = std::max(longest, l.size());
    return longest;
  }
  // A pipe in the hostile account's folder, owned by it.
  std::string MakeFifo(const std::string& Name) {
    const std::string path = FBadFolder + Name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ::lchown(path.c_str(), FBad.Uid, FBad.Gid);
    return path;
  }
  // A file of Size bytes of which none is stored (a hole), owned by the hostile account.
  void MakeSparse(const std::string& Path, off_t Size) {
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, Size), 0);
    ::fchown(fd, FBad.Uid, FBad.Gid);
    ::close(fd);
  }

  std::unique_ptr<testsupport::TestAccount> FGoodAccount, FBadAccount;
  TUserAccount FGood, FBad;
  std::string FData, FUsersFolder, FGoodFolder, FBadFolder, FGoodSource, FBadSource;
  std::mutex FLogLock;
  std::vector<std::string> FLog;
};

// The account holds its folder's lock while the service waits to write its due flag, swaps a
// pipe in for the settings file and lets go: the service reads the file again under the lock
// and refuses the pipe instead of waiting on it.
TEST_P(SvcHostileUserTest, PipeSwappedInForTheSettingsUnderTheLockIsRefused) {
  // A day flag to write: the last backup was long ago and every day is a backup day.
  WriteBadSettings("", "SauvegardeAFaire=0\nJourDerniereSauvegarde=1\nJOUR1=1\nJOUR2=1\nJOUR3=1\nJOUR4=1\nJOUR5=1\nJOUR6=1\nJOUR7=1\n");
  const std::string fifo = MakeFifo("piege");
  const int lockFd = ::open(FBadFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  // The service reads the file (and closes it), then its writer's lock opens the folder
  // itself: that is when the account swaps.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, FBadFolder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> swapped{false};
  std::thread account([&] {
    bool read = false;
    alignas(inotify_event) char buffer[4096];
    for (int i = 0; i < 600 && !swapped; ++i) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((e->mask & IN_CLOSE_NOWRITE) && e->len > 0 && std::string(e->name) == SettingsFileName) read = true;
        if ((e->mask & IN_OPEN) && (e->mask & IN_ISDIR) && e->len == 0 && read && !swapped) {
          ::rename(fifo.c_str(), SettingsFileOf(FBadFolder).c_str());
          swapped = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::flock(lockFd, LOCK_UN);
  });
  TSvcUlvo svc(Options());
  const bool ended = TickEnds(svc, [&] {
    // A reader stuck on the pipe gets its end of file.
    const int w = ::open(SettingsFileOf(FBadFolder).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  });
  account.join();
  ::close(lockFd);
  ::close(watch);
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(ended) << "the tick waited on the pipe";
  EXPECT_TRUE(LogHas("Calendrier de l'utilisateur " + FBad.Name + " illisible"));
  EXPECT_TRUE(LogHas("ce n'est pas un fichier ordinaire"));
  ExpectGoodUserBackedUp();
}

// The certificate path names a pipe the account keeps open, or a device that never ends: the
// connection test refuses it at once, and nothing is read from it.
TEST_P(SvcHostileUserTest, CertificateThatIsAPipeOrADeviceIsRefused) {
  struct Case {
    const char* Name;
    bool Pipe;
  };
  for (const Case& c : {Case{"pipe held open", true}, Case{"/dev/zero", false}}) {
    SCOPED_TRACE(c.Name);
    FLog.clear();
    WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
    int held = -1;
    std::string certificate = "/dev/zero";
    if (c.Pipe) {
      certificate = MakeFifo("certificat-piege");
      held = ::open(certificate.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
      ASSERT_GE(held, 0);
    }
    WriteBadSettings(certificate);
    ResetPeakResident();
    const long before = PeakResidentKiB();
    TSvcUlvo svc(Options());
    const bool ended = TickEnds(svc, [&] {
      if (held >= 0) ::close(held);
      held = -1;
    });
    EXPECT_TRUE(ended) << "the tick waited on the certificate";
    if (before > 0) {
    EXPECT_LT(PeakResidentKiB() - before, 256L << 10) << "the certificate was read into memory";
  }
    EXPECT_TRUE(LogHas("ce n'est pas un fichier ordinaire"));
    EXPECT_EQ(Read(FBadFolder, KeyDerniereSauvegardeReussie), "0");
    ExpectGoodUserBackedUp();
    if (held >= 0) ::close(held);
    if (c.Pipe) ::unlink(certificate.c_str());
  }
}

// A settings file or a folder-size file of 1 GB that holds nothing on disk: refused by its
// size, the service's memory stays where it was.
TEST_P(SvcHostileUserTest, HugeSparseFilesAreRefusedWithoutBeingRead) {
  constexpr off_t kHuge = off_t{1} << 30;
  constexpr long kBoundKiB = 256L << 10;  // far below the gigabyte a read would take

  // The settings file.
  MakeSparse(SettingsFileOf(FBadFolder), kHuge);
  ResetPeakResident();
  long before = PeakResidentKiB();
  {
    TSvcUlvo svc(Options());
    EXPECT_TRUE(TickEnds(svc));
  }
  if (before > 0) {
    EXPECT_LT(PeakResidentKiB() - before, kBoundKiB) << "the settings file was read into memory";
  }
  EXPECT_TRUE(LogHas("dépasse"));
  ExpectGoodUserBackedUp();

  // The folder-size file, in the upkeep's pass.
  FLog.clear();
  WriteBadSettings();
  MakeSparse(FBadFolder + std::string(FolderSizeFileName), kHuge);
  ResetPeakResident();
  before = PeakResidentKiB();
  TSvcUlvo svc(Options());
  svc.FolderSizes().Tick();
  if (before > 0) {
    EXPECT_LT(PeakResidentKiB() - before, kBoundKiB) << "the folder-size file was read into memory";
  }
  EXPECT_TRUE(LogHas("Tailles des dossiers de " + FBad.Name + " non mises à jour"));
  EXPECT_TRUE(LogHas("dépasse"));
  // The other user's file was kept up in the same pass.
  EXPECT_GE(IndexOfPathLine(LoadFolderSizeFile(FGoodFolder + std::string(FolderSizeFileName)), FGoodSource + "/"), 0);
}

// A selection entry longer than any path: a 10 MB one makes the selection file too large to
// be read; a 100 KB one is left out and named once, shortened. No line of the log grows with
// it, and the account's other entries are still backed up.
TEST_P(SvcHostileUserTest, OverlongSelectionEntriesAreBounded) {
  struct Case {
    const char* Name;
    size_t EntryBytes;
    bool FileRefused;
  };
  for (const Case& c : {Case{"10 MB", size_t{10} << 20, true}, Case{"100 KB", size_t{100} << 10, false}}) {
    SCOPED_TRACE(c.Name);
    FLog.clear();
    WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
    WriteBadSettings();
    {
      TActAsUser as(FBad);
      SaveSelectionFile(SelectionFileOf(FBadFolder), {FBadSource + "/", "/" + std::string(c.EntryBytes, 'x')});
    }
    TSvcUlvo svc(Options());
    EXPECT_TRUE(TickEnds(svc));
    EXPECT_LE(LongestLogLine(), kMaxLogLineBytes);
    if (c.FileRefused) {
      EXPECT_TRUE(LogHas("Les paramètres de l'utilisateur " + FBad.Name + " n'ont pas pu être lus"));
      EXPECT_TRUE(LogHas("dépasse"));
    } else {
      EXPECT_EQ(LogCount("Entrée de la sélection de " + FBad.Name + " invalide (" + std::to_string(c.EntryBytes + 1) +
                         " octets"),
                1u);
      EXPECT_EQ(Read(FBadFolder, KeyDerniereSauvegardeReussie), "1");
    }
    ExpectGoodUserBackedUp();
  }
}

// The account asks for a backup with a wrong password and a selection of its folder, a MiB of
// empty lines, blank and overlong entries and a thousand names: the log gets no line for an
// empty entry, one line for the overlong ones and a bounded list of the others.
TEST_P(SvcHostileUserTest, AFloodedSelectionAddsABoundedBlockToTheLog) {
  const std::string certificate = CopyCertificateToUserFolder(FBadFolder, FBad, Container);
  {
    TActAsUser as(FBad);
    const std::string settings =
        svctest::ConnectSettings(Port, certificate, "mauvais", kSupport) + "[CALENDAR]\nSauvegardeAFaire=3\n";
    ReplaceFileContent(SettingsFileOf(FBadFolder), settings);
    std::string selection = FBadSource + "/\r\n" + std::string(size_t{1} << 20, '\n');
    for (int i = 0; i < 1000; ++i) selection += "   \t\r\n";
    for (int i = 0; i < 3; ++i) selection += "/" + std::string(5000, 'x') + "\r\n";
    for (int i = 0; i < 1000; ++i) selection += FBadSource + "/absent-" + std::to_string(i) + "\r\n";
    ReplaceFileContent(SelectionFileOf(FBadFolder), selection);
  }
  TSvcUlvo svc(Options());
  EXPECT_TRUE(TickEnds(svc));
  // The bad user's block: its start to the failed test's lines.
  size_t lines = 0, empty = 0;
  {
    std::lock_guard<std::mutex> lock(FLogLock);
    bool in = false;
    for (const std::string& l : FLog) {
      if (l.rfind(" Sauvegarde " + FBad.Name + " lancée à -> ", 0) == 0) in = true;
      if (!in) continue;
      ++lines;
      empty += l.empty();
      if (l.find("Tentative de sauvegarde échouée") != std::string::npos) break;
    }
  }
  EXPECT_GT(lines, 100u);
  EXPECT_LT(lines, 120u) << "the selection's entries are listed up to a bound";
  EXPECT_EQ(empty, 2u) << "the block's own empty lines only";
  EXPECT_EQ(LogCount("3 entrées de la sélection de " + FBad.Name + " invalides, laissées de côté ; la première (5001 octets"), 1u);
  EXPECT_EQ(LogCount(" ... et 901 autres entrées"), 1u);
  EXPECT_EQ(Read(FBadFolder, KeyDerniereSauvegardeReussie), "0");
  ExpectGoodUserBackedUp();
}

// A source of 20 levels of folders, each with a file and two links to the next: a million
// paths, 21 folders. Each folder is read once, the 20 links to a folder already read are
// named and counted as left out, for the backup and for the folder sizes alike.
TEST_P(SvcHostileUserTest, ATreeOfLinksIsReadOnceByTheBackupAndTheFolderSizes) {
  constexpr int kLevels = 20;
  const fs::path tree = Dir / "arbre";
  for (int level = 0; level <= kLevels; ++level) {
    const fs::path folder = tree / ("n" + std::to_string(level));
    fs::create_directories(folder);
    testsupport::WriteFile(folder / "f", "niveau " + std::to_string(level));
    ::lchown((folder / "f").c_str(), FBad.Uid, FBad.Gid);
    for (int l = 0; l < 2 && level < kLevels; ++l) {
      const fs::path link = folder / ("l" + std::to_string(l));
      fs::create_directory_symlink(tree / ("n" + std::to_string(level + 1)), link);
      ::lchown(link.c_str(), FBad.Uid, FBad.Gid);
    }
    ::lchown(folder.c_str(), FBad.Uid, FBad.Gid);
  }
  ::chmod(tree.c_str(), 0755);
  const std::string source = (tree / "n0").string() + "/";
  WriteSettings(FBad, FBadFolder, CopyCertificateToUserFolder(FBadFolder, FBad, Container), {source});
  const int before = Backups.Support(kSupport).BackupCount();
  TSvcUlvo svc(Options());
  EXPECT_TRUE(TickEnds(svc));
  ExpectGoodUserBackedUp();
  EXPECT_EQ(Read(FBadFolder, KeyDerniereSauvegardeReussie), "1");
  EXPECT_EQ(Read(FBadFolder, KeyFichiersNonSauvegardes).substr(0, 3), "20:");
  EXPECT_EQ(LogCount("n'est pas parcouru : il mène à un répertoire déjà lu par cette sauvegarde."), 20u);
  EXPECT_TRUE(LogHas(" 20 fichiers ou dossiers laissés de côté par la sauvegarde de " + FBad.Name));
  // The bad user's backup holds each file once.
  const TBackupStore& store = Backups.Support(kSupport);
  ASSERT_EQ(store.BackupCount(), before + 2);
  size_t files = 0;
  for (int i = before; i < store.BackupCount(); ++i) {
    const std::vector<std::string> names = store.FileNames(i);
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(source, 0) == 0; }))
      files = names.size();
  }
  EXPECT_EQ(files, static_cast<size_t>(kLevels + 1));

  // The folder sizes: the line is counted afresh, each folder once.
  {
    TActAsUser as(FBad);
    ::unlink((FBadFolder + std::string(FolderSizeFileName)).c_str());
  }
  svc.FolderSizes().Tick();
  const std::vector<std::string> lines = LoadFolderSizeFile(FBadFolder + std::string(FolderSizeFileName));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(SplitFolderSizeLine(lines[0])[2], std::to_string(kLevels + 1)) << lines[0];
}

// A selection of 200,000 entries beside a folder-size file of as many lines: a pass of the
// upkeep looks each entry up, and a stop asked in the middle of the account's entries ends the
// pass there (its file left as it was) while another account's backup has run meanwhile.
TEST_P(SvcHostileUserTest, AHugeSelectionNeitherHoldsTheUpkeepNorItsStop) {
  constexpr int kEntries = 200000;
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = SystemTimeToStamp(ToSystemTime(now, true));
  std::vector<std::string> selection, sizes;
  for (int i = 0; i < kEntries; ++i) {
    // Short names, as an account would choose them to fit the most entries in the file.
    const std::string path = "/z/" + std::to_string(i);
    selection.push_back(path);
    if (i > 0) sizes.push_back(FormatFolderSizeLine(path, FolderSizeNotFound, 0, stamp));
  }
  {
    TActAsUser as(FBad);
    SaveSelectionFile(SelectionFileOf(FBadFolder), selection);
    SaveFolderSizeFile(FBadFolder + std::string(FolderSizeFileName), sizes);
  }
  const std::string before = testsupport::ReadFile(FBadFolder + std::string(FolderSizeFileName));
  TSvcUlvo svc(Options());
  // A whole pass: the one entry without a line gets its own.
  svc.FolderSizes().Tick();
  EXPECT_EQ(LoadFolderSizeFile(FBadFolder + std::string(FolderSizeFileName)).size(), static_cast<size_t>(kEntries));
  {
    TActAsUser as(FBad);
    SaveFolderSizeFile(FBadFolder + std::string(FolderSizeFileName), sizes);
  }

  // Now the service runs: a tick backs the other account up, then the stop comes while the
  // upkeep is at the account's entries.
  std::atomic<bool> atBadUser{false};
  svc.FolderSizes().Clock = [&] {
    // The pass takes the time once per user, with that user's rights, just before reading the
    // user's files.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == FBad.Uid && !atBadUser.exchange(true)) {
      for (int i = 0; i < 3000 && !svc.FolderSizes().StopRequested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
  };
  svc.FolderSizes().Interval = std::chrono::milliseconds(1);
  svc.FolderSizes().Start();
  svc.TimerULVOTimer();
  for (int i = 0; i < 3000 && !atBadUser; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(atBadUser);
  svc.ServiceStop();
  EXPECT_FALSE(svc.FolderSizes().Started());
  // Compared whole, not shown: a 2 MB difference is no message.
  EXPECT_TRUE(testsupport::ReadFile(FBadFolder + std::string(FolderSizeFileName)) == before)
      << "the pass went on through the account's entries after the stop";
  ExpectGoodUserBackedUp();
}
// The service's own daily logs of the data folder, read whole (for the lines of every day a
// tick may span).
std::string ServiceLogText(const std::string& Data) {
  std::string text;
  for (const auto& e : fs::directory_iterator(LogFolderOf(Data)))
    if (e.path().filename().string().rfind("SVC-", 0) == 0) text += AnsiToUtf8(testsupport::ReadFile(e.path()));
  return text;
}

// In the data folder only root makes names: the account cannot plant the service's log of the
// day or the names a move aside would take, nor make another account's folder, however often
// it tries while the service starts and runs; the other account's folder is root's making and
// its backup runs.
TEST_P(SvcHostileUserTest, NoAccountMakesANameInTheDataFolders) {
  const std::string logs = LogFolderOf(FData);
  fs::remove_all(FGoodFolder);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> names;
  for (const auto day : {now, now + std::chrono::hours(24)}) names.push_back(DailyLogFileName(logs, LogTypeService, day));
  for (int second = 0; second < 906; ++second)
    names.push_back(names[0] + ".deplace-uid" + std::to_string(FBad.Uid) + "-" +
                    std::to_string(std::chrono::system_clock::to_time_t(now) + second) + "-0");
  std::atomic<bool> done{false};
  std::atomic<int> made{0}, tries{0};
  std::thread account([&] {
    TActAsUser as(FBad);
    // The squatter re-makes the other account's folder and the log's names until the service
    // has started and run a tick (bounded).
    for (int round = 0; round < 2000 && !done; ++round) {
      made += ::mkdir(ExcludeTrailingPathDelimiter(FGoodFolder).c_str(), 0700) == 0;
      const std::string& name = names[static_cast<size_t>(round) % names.size()];
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ++made;
        ::close(fd);
      }
      made += ::mkdir((FUsersFolder + "junk-" + std::to_string(round)).c_str(), 0700) == 0;
      ++tries;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  TSvcOptions o = Options();
  o.Log = {};  // the service's own daily log
  TSvcUlvo svc(o);
  ASSERT_TRUE(svc.ServiceStart());
  // The owner's console writes its settings into the folder root made.
  ASSERT_TRUE(CheckUserFolder(FUsersFolder, FGood.Name).Accepted());
  WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
  EXPECT_TRUE(TickEnds(svc));
  done = true;
  account.join();
  svc.ServiceStop();
  EXPECT_GT(tries.load(), 0);
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(Read(FGoodFolder, KeyDerniereSauvegardeReussie), "1");
  const std::string text = ServiceLogText(FData);
  EXPECT_NE(text.find(" Sauvegarde " + FGood.Name + " lancée à -> "), std::string::npos);
  for (const auto& e : fs::directory_iterator(logs)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
  }
}

// A tree an older installation left writable by every account: the account had planted the
// day's log with a forged progress line and every name a move aside would take for the next
// quarter of an hour, squatted the other account's folder name, and left 20,000 junk names in
// Users. The service's start moves all of it out of the accounts' reach, once, in a few lines;
// the other account's folder is then root's making and its backup runs.
TEST_P(SvcHostileUserTest, AnOlderTreeIsMendedOnceAtTheStart) {
  const std::string logs = LogFolderOf(FData);
  ::chmod(logs.c_str(), 01777);
  ::chmod(FUsersFolder.c_str(), 01777);
  fs::remove_all(FGoodFolder);
  const auto now = std::chrono::system_clock::now();
  {
    TActAsUser as(FBad);
    const std::string day = DailyLogFileName(logs, LogTypeService, now);
    const std::string forged = "2026-12-17 10:00:00 > /faux>99,0 %\r\n";
    for (int second = -1; second < 906; ++second) {
      const std::string name = second < 0 ? day
                                          : day + ".deplace-uid" + std::to_string(FBad.Uid) + "-" +
                                                std::to_string(std::chrono::system_clock::to_time_t(now) + second) + "-0";
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
      ::close(fd);
    }
    ASSERT_EQ(::mkdir(ExcludeTrailingPathDelimiter(FGoodFolder).c_str(), 0700), 0);
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(::mkdir((FUsersFolder + "x" + std::to_string(i)).c_str(), 0700), 0);
  }
  TSvcOptions o = Options();
  o.Log = {};
  TSvcUlvo svc(o);
  ASSERT_TRUE(svc.ServiceStart());
  for (const std::string& folder : {logs, FUsersFolder}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  // Everything the account left (other tests' accounts, made and removed meanwhile, may
  // leave folders of their own there too).
  EXPECT_EQ(std::distance(fs::directory_iterator(FData + "deplaces/logs"), {}), 907);
  size_t junk = 0;
  for (const auto& e : fs::directory_iterator(FData + "deplaces/Users")) junk += e.path().filename().string()[0] == 'x';
  EXPECT_EQ(junk, 20000u);
  EXPECT_TRUE(fs::is_directory(FData + "deplaces/Users/" + FGood.Name));
  // Once: a second start finds nothing to move.
  svc.ServiceStop();
  ASSERT_TRUE(svc.ServiceStart());
  ASSERT_TRUE(CheckUserFolder(FUsersFolder, FGood.Name).Accepted()) << "root made the owner's folder";
  WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
  EXPECT_TRUE(TickEnds(svc));
  svc.ServiceStop();
  EXPECT_EQ(Read(FGoodFolder, KeyDerniereSauvegardeReussie), "1");
  const std::string text = ServiceLogText(FData);
  EXPECT_EQ(text.find("/faux>99,0 %"), std::string::npos);
  EXPECT_NE(text.find(" Sauvegarde " + FGood.Name + " lancée à -> "), std::string::npos);
  // What moved is told in a few lines (20 named and a count for each folder), once.
  const std::string movedFrom = "\"" + logs;
  const std::string movedTail = "\" (propriétaire uid " + std::to_string(FBad.Uid) + ") n'est pas à sa place : déplacé";
  size_t told = 0;
  for (size_t at = text.find(movedFrom); at != std::string::npos; at = text.find(movedFrom, at + 1))
    told += text.compare(text.find('"', at + 1), movedTail.size(), movedTail) == 0;
  EXPECT_EQ(told, 20u);
  EXPECT_NE(text.find("... et 887 autres entrées de \"" + ExcludeTrailingPathDelimiter(logs) + "\""), std::string::npos);
  EXPECT_NE(text.find(" autres entrées de \"" + ExcludeTrailingPathDelimiter(FUsersFolder) + "\" déplacées"),
            std::string::npos);
  EXPECT_EQ(text.find("!!!!!!!! x"), std::string::npos) << "no junk name is left to refuse";
}

// An account's settings file is a link to a file only root may see, or to a name that does
// not exist: the service's start says the same of both, so its log (which every account reads)
// tells nothing about root's files.
TEST_P(SvcHostileUserTest, TheStartTellsNothingOfRootOnlyFiles) {
  const fs::path secret = Dir / "secret-de-root";
  fs::create_directories(secret);
  ::chmod(secret.c_str(), 0700);
  testsupport::WriteFile(secret / "present", "");
  std::vector<std::vector<std::string>> reports;
  for (const char* target : {"present", "absent"}) {
    SCOPED_TRACE(target);
    {
      TActAsUser as(FBad);
      ::unlink(SettingsFileOf(FBadFolder).c_str());
      ASSERT_EQ(::symlink((secret / target).c_str(), SettingsFileOf(FBadFolder).c_str()), 0);
    }
    FLog.clear();
    TSvcUlvo svc(Options());
    ASSERT_TRUE(svc.ServiceStart());
    svc.ServiceStop();
    std::vector<std::string> report;
    {
      std::lock_guard<std::mutex> lock(FLogLock);
      for (const std::string& l : FLog)
        if (l.find(FBad.Name) != std::string::npos) report.push_back(l);
    }
    EXPECT_FALSE(report.empty());
    reports.push_back(report);
  }
  EXPECT_EQ(reports[0], reports[1]);
  // The service goes on with the other account.
  WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
  TSvcUlvo svc(Options());
  EXPECT_TRUE(TickEnds(svc));
  ExpectGoodUserBackedUp();
}

// Before the service's first start an account's console is told what root must do; after it,
// the console finds its folder (root's making), keeps its own logs there and none in the
// service's folder.
TEST_P(SvcHostileUserTest, ServiceStartedBeforeAnAccountsFirstConsole) {
  struct Case {
    const char* Name;
    bool OlderTree;  // "logs" and "Users" made 1777 by an older installation
  };
  for (const Case& c : {Case{"no folder yet", false}, Case{"an older tree", true}}) {
    SCOPED_TRACE(c.Name);
    const fs::path root = Dir / (c.OlderTree ? "ancien" : "neuf");
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    const std::string data = DataFolderOf(root.string());
    const std::string users = UsersFolderOf(data);
    const auto console = [&] {
      TActAsUser as(FGood);
      ForceDataFolders(data);
      ForceUserFolder(users, FGood.Name);
      const std::string own = ForceOwnLogFolder(users, FGood);
      WriteDailyLog(own, LogTypeConsole, "console démarrée");
      return own;
    };
    if (c.OlderTree) {
      ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
      for (const std::string& f : {LogFolderOf(data), users}) {
        ASSERT_EQ(::mkdir(f.c_str(), 01777), 0);
        ::chmod(f.c_str(), 01777);
      }
    }
    try {
      console();
      ADD_FAILURE() << "an account made or mended root's folders";
    } catch (const EUserFolderError& e) {
      EXPECT_NE(std::string(e.what()).find("Exécutez en tant que root : install -d"), std::string::npos) << e.what();
    }
    TSvcOptions o = Options();
    o.DataFolder = data;
    o.Log = {};
    TSvcUlvo svc(o);
    ASSERT_TRUE(svc.ServiceStart());
    svc.ServiceStop();
    for (const std::string& folder : {data, LogFolderOf(data), users}) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
      EXPECT_EQ(st.st_uid, 0u) << folder;
    }
    std::string own;
    EXPECT_NO_THROW(own = console());
    EXPECT_EQ(own, UserFolderOf(users, FGood.Name) + "logs/");
    struct stat st {};
    ASSERT_EQ(::stat(DailyLogFileName(own, LogTypeConsole, std::chrono::system_clock::now()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FGood.Uid);
    TActAsUser as(FGood);
    EXPECT_THROW(WriteDailyLog(LogFolderOf(data), LogTypeConsole, "dans le dossier du service"), EInOutError);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, SvcHostileUserTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
