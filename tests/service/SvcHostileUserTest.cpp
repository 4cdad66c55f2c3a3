// One account against the root service and its other users: files swapped for pipes, devices
// and huge sparse files, overlong selection entries. In every case the hostile account is
// refused and logged, the service neither hangs nor swells, and the other account's backup
// still runs in the same tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

// Another account writes the service's log of the day before the service does, with a forged
// progress line: the service moves that file aside, says so, and writes its own.
TEST_P(SvcHostileUserTest, PlantedDayLogIsMovedAside) {
  const std::string logs = LogFolderOf(FData);
  const auto now = std::chrono::system_clock::now();
  // Today's and tomorrow's, so that a tick across midnight meets one of them all the same.
  for (const auto day : {now, now + std::chrono::hours(24)}) {
    TActAsUser as(FBad);
    const std::string name = DailyLogFileName(logs, LogTypeService, day);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    const std::string forged = "2026-12-17 10:00:00 > /faux>99,0 %\r\n";
    ASSERT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
    ::close(fd);
  }
  TSvcOptions o = Options();
  o.Log = {};  // the service's own daily log
  {
    TSvcUlvo svc(o);
    EXPECT_TRUE(TickEnds(svc));
  }
  int moved = 0, own = 0;
  std::string text;
  for (const auto& e : fs::directory_iterator(logs)) {
    const std::string name = e.path().filename().string();
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (name.find(".deplace-uid" + std::to_string(FBad.Uid) + "-") != std::string::npos) {
      ++moved;
      EXPECT_EQ(st.st_uid, FBad.Uid);
      EXPECT_EQ(testsupport::ReadFile(e.path()), "2026-12-17 10:00:00 > /faux>99,0 %\r\n");
    } else if (name.rfind("SVC-", 0) == 0 && st.st_uid == 0) {
      ++own;
      text += AnsiToUtf8(testsupport::ReadFile(e.path()));
    }
  }
  // Each day the tick wrote in: its planted file moved aside, the service's own in its place.
  EXPECT_GE(moved, 1);
  EXPECT_EQ(own, moved);
  EXPECT_NE(text.find("n'était pas celui du service"), std::string::npos);
  EXPECT_EQ(text.find("/faux>99,0 %"), std::string::npos);
  EXPECT_NE(text.find(" Sauvegarde " + FGood.Name + " lancée à -> "), std::string::npos);
  EXPECT_EQ(Read(FGoodFolder, KeyDerniereSauvegardeReussie), "1");
}

// Another account makes the per-user folder of an account that has none yet: the service moves
// it aside, and the rightful owner's console makes its own, which the service then backs up.
TEST_P(SvcHostileUserTest, SquattedUserFolderIsMovedAside) {
  fs::remove_all(FGoodFolder);
  {
    TActAsUser as(FBad);
    ASSERT_EQ(::mkdir(ExcludeTrailingPathDelimiter(FGoodFolder).c_str(), 0700), 0);
  }
  {
    TSvcUlvo svc(Options());
    EXPECT_TRUE(TickEnds(svc));
  }
  EXPECT_TRUE(LogHas("!!!!!!!! " + FGood.Name + " -> le dossier utilisateur appartenait à un autre compte (uid " +
                     std::to_string(FBad.Uid) + ")"));
  // The owner's console starts: it makes its folder and its settings.
  {
    TActAsUser as(FGood);
    ForceUserFolder(FUsersFolder, FGood.Name);
  }
  WriteSettings(FGood, FGoodFolder, CopyCertificateToUserFolder(FGoodFolder, FGood, Container), {FGoodSource + "/"});
  TSvcUlvo svc(Options());
  EXPECT_TRUE(TickEnds(svc));
  ExpectGoodUserBackedUp();
}

// The service starts on a machine where no console has run yet, or where the shared folders
// were made with the wrong modes: it gives them their modes, and an ordinary account's first
// console can then make its folder and write its log. Before that, the account is told what
// root must run.
TEST_P(SvcHostileUserTest, ServiceStartedBeforeAnAccountsFirstConsole) {
  struct Case {
    const char* Name;
    bool MadeWrong;  // "logs" and "Users" made 0755 by root beforehand
  };
  for (const Case& c : {Case{"no folder yet", false}, Case{"folders made 0755", true}}) {
    SCOPED_TRACE(c.Name);
    const fs::path root = Dir / (c.MadeWrong ? "mauvais" : "neuf");
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    const std::string data = DataFolderOf(root.string());
    const auto console = [&] {
      TActAsUser as(FGood);
      ForceDataFolders(data);
      ForceUserFolder(UsersFolderOf(data), FGood.Name);
      WriteDailyLog(LogFolderOf(data), LogTypeConsole, "console démarrée");
    };
    if (c.MadeWrong) {
      for (const std::string& f : {data, LogFolderOf(data), UsersFolderOf(data)}) {
        ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
        ::chmod(f.c_str(), 0755);
      }
      try {
        console();
        ADD_FAILURE() << "an account mended root's folders";
      } catch (const EUserFolderError& e) {
        EXPECT_NE(std::string(e.what()).find("Exécutez en tant que root : install -d"), std::string::npos) << e.what();
      }
    }
    TSvcOptions o = Options();
    o.DataFolder = data;
    o.Log = {};
    TSvcUlvo svc(o);
    ASSERT_TRUE(svc.ServiceStart());
    svc.ServiceStop();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const std::string& shared : {LogFolderOf(data), UsersFolderOf(data)}) {
      ASSERT_EQ(::stat(shared.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 01777u) << shared;
    }
    EXPECT_NO_THROW(console());
    EXPECT_TRUE(fs::is_directory(UserFolderOf(UsersFolderOf(data), FGood.Name)));
  }
}

INSTANTIATE_TEST_SUITE_P(Service, SvcHostileUserTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
