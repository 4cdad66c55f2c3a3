// ulvoRestoreRun as its users meet it: run as a program against the reference server, its
// status and what it says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "BackupRunSteps.h"
#include "RestoreServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "clé du programme";
const std::vector<std::string> kSecrets = {"ULVO_ACCOUNT_PASSWORD=secret", "ULVO_ACCOUNT_CKEY=ckey",
                                           "ULVO_CONTAINER_PASSWORD=pw", std::string("ULVO_DATA_KEY=") + kKey};

// A program started in the background, its output in files, so that a test can act on it
// (a signal) while it runs.
class TBackgroundRun {
 public:
  TBackgroundRun(std::vector<std::string> Argv, const fs::path& Folder) : FOut(Folder / "out"), FErr(Folder / "err") {
    std::vector<std::string> env = kSecrets;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("ULVO_", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : Argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TBackgroundRun() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  pid_t Pid() const { return FPid; }
  // The exit status once it ended, within a minute; -1 when it had to be killed.
  int Wait() {
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && ended == 0; ++i) {
      ended = waitpid(FPid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) return -1;
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Said() const { return testsupport::ReadFile(FOut) + testsupport::ReadFile(FErr); }

 private:
  fs::path FOut, FErr;
  pid_t FPid = -1;
};

class RestoreRunProgramTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
  }

  using TResult = testsupport::TCapturedRun;
  // The program's status and output, ended after 60 s at most.
  TResult RunProgram(std::vector<std::string> Extra, const std::string& Cert = "", const std::string& WorkingFolder = "") {
    return testsupport::RunCaptured(RestoreArgs(std::move(Extra), Cert), kSecrets, 60, WorkingFolder);
  }
  std::vector<std::string> RestoreArgs(std::vector<std::string> Extra, const std::string& Cert = "") const {
    std::vector<std::string> args = {ULVO_RESTORERUN_PROGRAM, "--server", "127.0.0.1:" + std::to_string(Port),
                                     "--user", "user", "--support", "Support-1", "--cert",
                                     Cert.empty() ? Container : Cert, "--quiet"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    return args;
  }
  // ulvoBackupRun of one folder, as its users run it.
  TResult BackUpWithProgram(const fs::path& Folder, bool Utf8) {
    std::vector<std::string> args = {ULVO_BACKUPRUN_PROGRAM, "--server", "127.0.0.1:" + std::to_string(Port),
                                     "--user", "user", "--support", "Support-1", "--cert", Container,
                                     "--threads", "1", "--quiet"};
    if (Utf8) args.push_back("--utf8");
    args.push_back(Folder.string());
    return testsupport::RunCaptured(args, kSecrets);
  }

  TRestoreServer Restore{Backups};
};

// A --folder that matches no file of the backup is a failure that says so, not an empty
// success; one that matches restores its files.
TEST_P(RestoreRunProgramTest, AFolderThatMatchesNothingIsAFailure) {
  fs::create_directories(Source / "dossier");
  backuptest::WriteSource(Source / "dossier" / "a", backuptest::Content(3000, 1), 1700000000);
  backuptest::WriteSource(Source / "b", backuptest::Content(300, 2), 1700000000);
  BackUpSource(kKey);

  struct Case {
    std::string Folder;
    int Status;
    std::string Said;  // in its output (standard output, then error output)
    size_t Files;      // restored
  };
  const Case cases[] = {
      {(Source / "ailleurs").string(), 1,
       "Echec de la restauration : aucun fichier de la sauvegarde n°1 ne se trouve dans le dossier \"" +
           (Source / "ailleurs").string() + "\".",
       0},
      {(Source / "dossier").string(), 0, "Restauration terminée sans erreurs", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Folder);
    const fs::path dest = Dir / ("dest" + std::to_string(n++));
    const TResult r = RunProgram({"--folder", c.Folder, dest.string()});
    EXPECT_EQ(r.Status, c.Status) << r.Out << r.Err;
    EXPECT_NE((r.Out + r.Err).find(c.Said), std::string::npos) << r.Out << r.Err;
    size_t files = 0;
    if (fs::exists(dest))
      for (const auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.Files);
  }
}

// Names whose Windows-1252 bytes are also valid UTF-8 (a name mis-encoded once, "rÃ©sumÃ©"),
// backed up by ulvoBackupRun and restored by ulvoRestoreRun in the default code page, and with
// --utf8 on both sides: each file comes back under its own name, byte for byte. One rule reads
// a name on every side: the code page the backup sent its names in.
TEST_P(RestoreRunProgramTest, LookAlikeNamesComeBackThroughBothPrograms) {
  const std::vector<std::string> names = {"rÃ©sumÃ©.pdf", "CAFÉ….txt", "ÉTÉ–HIVER.txt", "Ã‰tÃ©", "déjà vu.txt"};
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "--utf8" : "Windows-1252");
    const fs::path source = Source / (utf8 ? "utf8" : "cp1252");
    fs::create_directories(source);
    for (size_t i = 0; i < names.size(); ++i)
      backuptest::WriteSource(source / names[i], backuptest::Content(1000 + i, static_cast<int>(i)), 1700000000);
    const TResult backup = BackUpWithProgram(source, utf8);
    ASSERT_EQ(backup.Status, 0) << backup.Out << backup.Err;

    const fs::path dest = Dir / (utf8 ? "dest-utf8" : "dest-cp1252");
    std::vector<std::string> extra = {"--folder", source.string(), dest.string()};
    if (utf8) extra.insert(extra.begin(), "--utf8");
    const TResult r = RunProgram(extra);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Restauration terminée sans erreurs"), std::string::npos) << r.Out << r.Err;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const fs::path restored = dest.string() + (source / names[i]).string();
      ASSERT_TRUE(fs::exists(restored)) << restored;
      EXPECT_TRUE(testsupport::ReadFile(restored) == backuptest::Content(1000 + i, static_cast<int>(i))) << names[i];
    }
  }
}

// SIGTERM while the program waits for the server's answer to its start (the files counted and
// those present analysed): a cancelled restore, status 3, said in the restore's words.
TEST_P(RestoreRunProgramTest, AStopBeforeTheTransferIsACancelledRestore) {
  backuptest::WriteSource(Source / "a", backuptest::Content(3000, 1), 1700000000);
  backuptest::WriteSource(Source / "b", backuptest::Content(300, 2), 1700000000);
  BackUpSource(kKey);
  // The restore's queries: its catalogue, then its start, whose answer the server holds.
  Core->AddFault(Core->QueryCount() + 2, {TFaultKind::Hold});
  TBackgroundRun run(RestoreArgs({"--sessions", "1", (Dir / "dest").string()}), Dir.path());
  ASSERT_GT(run.Pid(), 0);
  ASSERT_TRUE(Core->WaitUntilHeld(60000)) << run.Said();
  const auto queries = Server->Transcript().DataOf(TTranscriptKind::Query);
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back(), "TRestoreStartPacket");
  kill(run.Pid(), SIGTERM);
  const int status = run.Wait();
  Core->ReleaseHeld();
  const std::string said = run.Said();
  EXPECT_EQ(status, 3) << said;
  EXPECT_NE(said.find("Restauration annulée par l'utilisateur."), std::string::npos) << said;
  EXPECT_EQ(said.find("sauvegarde"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(Dir / "dest" / Source.relative_path() / "a"));
}

// A path on the command line is the caller's: a relative --cert, and a relative destination,
// name places of the folder the program runs in.
TEST_P(RestoreRunProgramTest, ARelativeCertificateIsTakenFromTheWorkingFolder) {
  backuptest::WriteSource(Source / "b", backuptest::Content(300, 2), 1700000000);
  BackUpSource(kKey);
  const TResult r = RunProgram({"dest"}, "certificat/user.nvc", Dir.str());
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(fs::is_regular_file(Dir / "dest" / fs::relative(Source / "b", "/")));
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreRunProgramTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
