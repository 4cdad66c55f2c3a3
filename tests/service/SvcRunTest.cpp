// The service's run of one user against the reference server on loopback: the connection
// test, the backup with the user's rights, what the settings file records, the progress lines
// of the daily log, a server error, a refused connection test, a stop during the run and the
// console's backup lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <filesystem>
#include <thread>

#include "BackupRunSteps.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "IniFile.h"
#include "Processes.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"
#include "SvcTestSetup.h"
#include "SvcUlvo.h"
#include "TestAccount.h"
#include "UserBackupLock.h"

namespace fs = std::filesystem;
using backuptest::Content;

namespace {

using svctest::kDataKey;
using svctest::kSupport;

class SvcRunTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kDataKey, "inutilise");
    svctest::AddServiceAccount(*Core);
    ::chmod(Dir.str().c_str(), 0755);  // the test account must reach its folders
    FData = DataFolderOf(Dir.str());
    ForceDataFolders(FData);
    FUsers = UsersFolderOf(FData);
    // A test account when root may make one; otherwise the account that runs the test.
    if (::geteuid() == 0) {
      FAccount = std::make_unique<testsupport::TestAccount>("r");
      if (!FAccount->Made()) GTEST_SKIP() << FAccount->SkipReason();
      FUser = ForceUserFolder(FUsers, FAccount->Name());
    } else {
      FUser = ForceUserFolder(FUsers, CurrentUserAccount()->Name);
    }
    FFolder = UserFolderOf(FUsers, FUser.Name);
    FSource = Dir / "source";
    fs::create_directories(FSource / "sous dossier");
    testsupport::WriteFile(FSource / "a.txt", "premier fichier");
    testsupport::WriteFile(FSource / "sous dossier" / "b.bin", Content(300000, 3));
    testsupport::WriteFile(FSource / "sous dossier" / "c.bin", Content(200000, 5));
    for (const auto& e : fs::recursive_directory_iterator(FSource)) ::lchown(e.path().c_str(), FUser.Uid, FUser.Gid);
    ::lchown(FSource.c_str(), FUser.Uid, FUser.Gid);
    ::chmod(FSource.c_str(), 0700);  // only the user may read the source: the run must read as the user
    FCertificate = CopyCertificateToUserFolder(FFolder, FUser, Container);
  }

  // The settings the console would have written, with the stored support ID.
  void WriteSettings(const std::string& SupportID, const std::string& Password = "secret",
                     const std::string& Extra = "") {
    TActAsUser as(FUser);
    ReplaceFileContent(SettingsFileOf(FFolder), svctest::ConnectSettings(Port, FCertificate, Password, SupportID) +
                                                    "[VOLUME]\nTAILLEUSED=12345\n[CALENDAR]\nSauvegardeAFaire=3\n" + Extra);
    SaveSelectionFile(SelectionFileOf(FFolder), {FSource.string() + "/", "@Exclude *.tmp"});
  }
  TSvcOptions Options() {
    TSvcOptions o = svctest::TestOptions(FData, Dir.path());
    o.Log = [this](std::string_view Line) {
      FLog.emplace_back(Line);
      if (FOnLog) FOnLog(Line);
    };
    o.AfterUsers = [this](const std::vector<std::string>&, const std::string&) { ++FAfterUsers; };
    return o;
  }
  std::string Read(std::string_view Key, std::string_view Section = SectionCalendar) {
    return TIniFile(SettingsFileOf(FFolder)).ReadString(Section, Key, "<absent>");
  }
  bool LogHas(std::string_view Text) const {
    for (const auto& l : FLog)
      if (l.find(Text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> ProgressLines() const {
    std::vector<std::string> lines;
    for (const auto& l : FLog)
      if (l.size() > 2 && l.compare(l.size() - 2, 2, " %") == 0) lines.push_back(l);
    return lines;
  }

  std::unique_ptr<testsupport::TestAccount> FAccount;
  TUserAccount FUser;
  std::string FData, FUsers, FFolder, FCertificate;
  fs::path FSource;
  std::vector<std::string> FLog;
  int FAfterUsers = 0;
  std::function<void(std::string_view)> FOnLog;
};

TEST_P(SvcRunTest, RequestedBackupRecordsSuccessAndTheServerHoldsTheFiles) {
  WriteSettings(kSupport);
  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();

  // What the server stored: every file of the source, as it is.
  TBackupStore& store = Backups.Support(kSupport);
  std::vector<std::string> expected{(FSource / "a.txt").string(), (FSource / "sous dossier" / "b.bin").string(),
                                    (FSource / "sous dossier" / "c.bin").string()};
  std::vector<std::string> names = store.FileNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(store.ReadStoredFile(expected[1]), Content(300000, 3));
  EXPECT_TRUE(store.Errors().empty());

  // What the settings file records.
  EXPECT_EQ(Read(KeySauvegardeAFaire), "0");
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "1");
  EXPECT_EQ(Read(KeyTailleUsed, SectionVolume), std::to_string(store.UsedSize()));
  EXPECT_EQ(Read(KeyJourDerniereSauvegarde), std::to_string(DayNumberOf(std::chrono::system_clock::now())));
  TSystemTime stamp;
  EXPECT_TRUE(TryStampToSystemTime(Read(KeyDateDerniereSauvegardeReussie), stamp));
  EXPECT_EQ(Read(KeyDateDerniereSauvegardeEchouee), "<absent>");
  // Written with the user's rights: the file and the lock stay the user's.
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFileOf(FFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FUser.Uid);
  ASSERT_EQ(::stat(BackupLockFileOf(FFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FUser.Uid);
  EXPECT_FALSE(fs::exists(TempFolderOf(FFolder)));
  // The run's count rewrote the user's folder-size file as the user (the console, running as
  // the user, must read it), with a counted line for the run's set.
  const std::string sizes = FFolder + std::string(FolderSizeFileName);
  ASSERT_EQ(::stat(sizes.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FUser.Uid);
  const std::vector<std::string> lines = LoadFolderSizeFile(sizes);
  const int at = IndexOfPathLine(lines, FSource.string() + "/");
  ASSERT_GE(at, 0) << (lines.empty() ? std::string("<vide>") : lines[0]);
  TFolderSizeLine line;
  ASSERT_EQ(ParseFolderSizeLine(lines[static_cast<size_t>(at)], line), TFolderSizeLineForm::WellFormed);
  EXPECT_EQ(line.Size, static_cast<int64_t>(std::string("premier fichier").size() + 300000 + 200000));
  EXPECT_EQ(line.Count, 3);

  EXPECT_TRUE(LogHas("les paramètres de l'utilisateur : " + FUser.Name + " ont été lus avec succés"));
  EXPECT_TRUE(LogHas(FSource.string() + "/<@Exclude *.tmp<"));
  EXPECT_TRUE(LogHas(" Fin Sauvegarde -> "));
  EXPECT_FALSE(LogHas("secret"));
  // Progress lines: set text, ">", a percentage with a decimal comma, " %"; the last at 100.
  const std::vector<std::string> progress = ProgressLines();
  ASSERT_FALSE(progress.empty());
  for (const std::string& line : progress) {
    ASSERT_EQ(std::count(line.begin(), line.end(), '>'), 1) << line;
    const std::string percent = line.substr(line.find('>') + 1);
    EXPECT_NE(percent.find(','), std::string::npos) << line;
  }
  EXPECT_EQ(progress.back().substr(progress.back().find('>')), ">100,0 %");
  EXPECT_EQ(FAfterUsers, 1);

  // Done: the next tick backs up nothing more today.
  const size_t before = store.BackupCount();
  svc.TimerULVOTimer();
  EXPECT_EQ(store.BackupCount(), before);
}

// Files the run leaves out (a name the code page cannot hold, a file its user may not read):
// the log names each with its reason and the count, and the settings file records the count
// with the stamp of that backup, for the console's status line.
TEST_P(SvcRunTest, FilesLeftOutAreNamedAndRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file the user may not read needs root";
  testsupport::WriteFile(FSource / "αβγ.txt", "nom hors page de code");
  ::lchown((FSource / "αβγ.txt").c_str(), FUser.Uid, FUser.Gid);
  testsupport::WriteFile(FSource / "secret-root.txt", "illisible");
  ::chmod((FSource / "secret-root.txt").c_str(), 0600);  // root's: the run reads as the user
  WriteSettings(kSupport);
  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();

  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "1");
  EXPECT_EQ(Read(KeyFichiersNonSauvegardes), "2:" + Read(KeyDateDerniereSauvegardeReussie));
  const auto named = [&](const std::string& Name) {
    for (const auto& l : FLog)
      if (l.rfind(" Non sauvegardé : ", 0) == 0 && l.find(Name) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(named("secret-root.txt"));
  EXPECT_TRUE(named("αβγ"));
  EXPECT_TRUE(LogHas(" 2 fichiers ou dossiers laissés de côté par la sauvegarde de " + FUser.Name + " : "));
  EXPECT_TRUE(LogHas("1 fichier illisible"));
  EXPECT_TRUE(LogHas("1 fichier dont le nom ne peut pas être écrit dans la page de code"));
}

// A command around the backup runs with the environment of a login of the user, not the
// root service's.
TEST_P(SvcRunTest, CommandsGetTheUsersLoginEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "a command under another account needs root";
  WriteSettings(kSupport);
  const std::string out = (FSource / "env.txt").string();
  {
    TActAsUser as(FUser);
    SaveSelectionFile(SelectionFileOf(FFolder), {FSource.string() + "/", "@Exclude env.txt",
                                                 "@RunProgram /bin/sh -c \"env > '" + out + "'\""});
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("ULVO_VARIABLE_DU_SERVICE", "fuite", 1);
  ::setenv("PATH", ("/root/bin:" + path).c_str(), 1);
  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();
  ::unsetenv("ULVO_VARIABLE_DU_SERVICE");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "1");
  std::set<std::string> env;
  {
    std::istringstream lines(testsupport::ReadFile(out));
    for (std::string line; std::getline(lines, line);) env.insert(line);
  }
  const auto account = FindUserAccount(FUser.Name);
  ASSERT_TRUE(account);
  for (const std::string& expected :
       {"USER=" + FUser.Name, "LOGNAME=" + FUser.Name, "HOME=" + account->Home, std::string("PATH=") + kLoginPath})
    EXPECT_EQ(env.count(expected), 1u) << expected;
  const auto has = [&](std::string_view Prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(Prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("SHELL=/"));
  EXPECT_TRUE(has("LANG="));
  EXPECT_FALSE(has("ULVO_VARIABLE_DU_SERVICE="));
}

// The service is stopped while a command before the backup runs; the same command after the
// backup would sleep a minute. The outcome is recorded before that command starts, and the
// command is cut short: the stop does not wait for it.
TEST_P(SvcRunTest, StopDuringABeforeCommandBoundsTheAfterCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "a command under another account needs root";
  WriteSettings(kSupport);
  const std::string began = (FSource / "avant").string();
  const std::string seen = (FSource / "parametres-vus-apres").string();
  // First run (before): marks itself and waits; second run (after): keeps the settings as it
  // finds them, then sleeps 60 s.
  const std::string script = "if [ -e '" + began + "' ]; then cp '" + SettingsFileOf(FFolder) + "' '" + seen +
                             "'; sleep 60; else touch '" + began + "'; sleep 60; fi";
  {
    TActAsUser as(FUser);
    SaveSelectionFile(SelectionFileOf(FFolder),
                      {FSource.string() + "/", "@Exclude avant", "@RunProgram /bin/sh -c \"" + script + "\""});
  }
  TSvcOptions o = Options();
  o.AfterStepsOnStop = std::chrono::milliseconds(2000);
  TSvcUlvo svc(o);
  std::thread stopper([&] {
    // Bounded: the before command starts within the run, or the test fails below.
    for (int i = 0; i < 1200 && !fs::exists(began); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    svc.ServiceStop();
  });
  svc.TimerULVOTimer();
  stopper.join();
  EXPECT_TRUE(fs::exists(began));
  // Both runs of the command were cut: the before one by the stop, the after one by the bound.
  EXPECT_EQ(std::count_if(FLog.begin(), FLog.end(),
                          [](const std::string& l) { return l.find("interrompue.") != std::string::npos; }),
            2);
  // What the after command found: the stopped run already recorded as failed.
  ASSERT_TRUE(fs::exists(seen));
  const std::string settings = testsupport::ReadFile(seen);
  EXPECT_NE(settings.find("DerniereSauvegardeReussie=0"), std::string::npos) << settings;
  EXPECT_NE(settings.find("SauvegardeAFaire=0"), std::string::npos) << settings;
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "0");
  EXPECT_EQ(Backups.Support(kSupport).BackupCount(), 0);
}

TEST_P(SvcRunTest, ServerErrorRecordsAFailure) {
  // The run names a support the server does not hold; the connection test (support from the
  // login) passes.
  WriteSettings("support-inconnu");
  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();
  EXPECT_EQ(Read(KeySauvegardeAFaire), "0");
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "0");
  EXPECT_EQ(Read(KeyTailleUsed, SectionVolume), "12345");
  TSystemTime stamp;
  EXPECT_TRUE(TryStampToSystemTime(Read(KeyDateDerniereSauvegardeEchouee), stamp));
  EXPECT_TRUE(LogHas(" Erreur de sauvegarde. Vérifier les paramètres de connexion et le certificat !"));
  EXPECT_FALSE(fs::exists(TempFolderOf(FFolder)));
}

// The shadow-copy helper goes away during the run: the failure is recorded and logged as the
// helper's, with no word of connection settings or certificate.
TEST_P(SvcRunTest, AHelperFailureIsToldAsSuchNotAsTheCertificates) {
  WriteSettings(kSupport);
  TSvcOptions o = Options();
  const std::string lost =
      "Communication avec le module VSS interrompue (VssCreateSnapshot). Vérifiez la bonne exécution du service nvVSS.";
  o.PrepareClient = [prepare = o.PrepareClient, lost](TBackupClient& Client) {
    prepare(Client);
    // What the run's pipe to the helper raises when the helper has died.
    Client.SetOnProgress([lost](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                                const std::string&) { throw EVssHelperError(lost); });
  };
  TSvcUlvo svc(o);
  svc.TimerULVOTimer();
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "0");
  EXPECT_EQ(Read(KeySauvegardeAFaire), "0");
  EXPECT_TRUE(LogHas(" Erreur de sauvegarde du module VSS : " + lost));
  EXPECT_FALSE(LogHas("certificat !"));
}

TEST_P(SvcRunTest, RefusedConnectionTestRunsNoBackup) {
  WriteSettings(kSupport, "mauvais");
  TSvcUlvo svc(Options());
  svc.TimerULVOTimer();
  EXPECT_TRUE(LogHas(" Tentative de sauvegarde échouée: Server is not responding correctly -> "));
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "0");
  EXPECT_EQ(Read(KeySauvegardeAFaire), "0");
  EXPECT_EQ(Backups.Support(kSupport).BackupCount(), 0);
  EXPECT_FALSE(LogHas("mauvais"));
}

// A server that never answers the connection test: the test is given up after its polls,
// the worker is stopped, and the tick waits for it to end before it records the failure.
TEST_P(SvcRunTest, ConnectionTestGivenUpWhenTheServerHangs) {
  WriteSettings(kSupport);
  Core->AddFault(1, {TFaultKind::Hold});
  TSvcOptions o = Options();
  o.TestPollInterval = std::chrono::milliseconds(50);
  o.TestPollLimit = 4;
  // The polls count only once the server holds the test's query: the give-up comes during it.
  bool held = false;
  o.Sleep = [&](std::chrono::milliseconds Pause) {
    if (Pause.count() > 0 && !held) held = Core->WaitUntilHeld(60000);
  };
  TSvcUlvo svc(o);
  std::atomic<bool> done{false};
  std::thread tick([&] {
    svc.TimerULVOTimer();
    done = true;
  });
  for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool endedAlone = done;
  Core->ReleaseHeld();
  tick.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(endedAlone) << "the tick waited for the server instead of giving the test up";
  EXPECT_TRUE(LogHas(" Tentative de sauvegarde échouée: Server is not responding correctly -> "));
  EXPECT_TRUE(LogHas("le serveur n'a pas répondu à temps"));
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "0");
  EXPECT_EQ(Backups.Support(kSupport).BackupCount(), 0);
}

TEST_P(SvcRunTest, StopDuringTheRunIsAFailureAndKeepsTheUsedSize) {
  WriteSettings(kSupport);
  TSvcUlvo svc(Options());
  // The service is stopped once the run's session has started (the run then logs whether it
  // reads through snapshots).
  FOnLog = [&](std::string_view Line) {
    if (Line == kLogBackupWithoutVss && !svc.StopRequested()) svc.ServiceStop();
  };
  svc.TimerULVOTimer();
  EXPECT_TRUE(svc.StopRequested());
  EXPECT_TRUE(LogHas(" Sauvegarde arrêtée à la demande du service -> "));
  EXPECT_TRUE(LogHas(" Arrêt du service des sauvegardes     "));
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "0");
  EXPECT_EQ(Read(KeySauvegardeAFaire), "0");
  EXPECT_EQ(Read(KeyTailleUsed, SectionVolume), "12345");
  EXPECT_FALSE(fs::exists(TempFolderOf(FFolder)));
  EXPECT_EQ(Backups.Support(kSupport).BackupCount(), 0);  // no terminate: the server was told to cancel
  EXPECT_EQ(FAfterUsers, 0);  // a stopping service checks for no update
}

TEST_P(SvcRunTest, ConsoleBackupHoldsTheUser) {
  WriteSettings(kSupport);
  TSvcUlvo svc(Options());
  {
    TActAsUser as(FUser);
    std::optional<TUserBackupLock> console = TUserBackupLock::TryAcquire(FFolder);
    ASSERT_TRUE(console.has_value());
    svc.TimerULVOTimer();
    svc.TimerULVOTimer();
  }
  EXPECT_EQ(Backups.Support(kSupport).BackupCount(), 0);
  EXPECT_EQ(Read(KeySauvegardeAFaire), "3");  // still asked for
  EXPECT_EQ(std::count_if(FLog.begin(), FLog.end(),
                          [](const std::string& l) { return l.find("est en cours dans la console") != std::string::npos; }),
            1);
  svc.TimerULVOTimer();  // the console's backup has ended
  EXPECT_EQ(Read(KeyDerniereSauvegardeReussie), "1");
}

INSTANTIATE_TEST_SUITE_P(Service, SvcRunTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
