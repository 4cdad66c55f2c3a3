// ulvoRestoreRun as its users meet it: run as a program against the reference server, its
// status and what it says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "BackupRunSteps.h"
#include "RestoreServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "clé du programme";

class RestoreRunProgramTest : public backuptest::ServerFixture {
 protected:
  void SetUp() override {
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
  }

  struct TResult {
    int Status = -1;
    std::string Out, Err;
  };
  // The program's status and output, ended after 60 s at most.
  TResult RunProgram(std::vector<std::string> Extra) {
    std::vector<std::string> args = {ULVO_RESTORERUN_PROGRAM, "--server", "127.0.0.1:" + std::to_string(Port),
                                     "--user", "user", "--support", "Support-1", "--cert", Container, "--quiet"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    std::vector<std::string> env = {"ULVO_ACCOUNT_PASSWORD=secret", "ULVO_ACCOUNT_CKEY=ckey",
                                    "ULVO_CONTAINER_PASSWORD=pw", std::string("ULVO_DATA_KEY=") + kKey};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("ULVO_", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    TResult result;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      close(out[0]);
      close(err[0]);
      return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
    if (open > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(open, 0) << "the program did not end in time";
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  TRestoreServer Restore{Backups};
};

// A --folder that matches no file of the backup is a failure that says so, not an empty
// success; one that matches restores its files.
TEST_P(RestoreRunProgramTest, AFolderThatMatchesNothingIsAFailure) {
  fs::create_directories(Source / "dossier");
  backuptest::WriteSource(Source / "dossier" / "a", backuptest::Content(3000, 1), 1700000000);
  backuptest::WriteSource(Source / "b", backuptest::Content(300, 2), 1700000000);
  TBackupClient backup;
  SetAccount(backup);
  backup.SetdKey(kKey);
  backup.SetBackupName("poste - user");
  ASSERT_EQ(backup.StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
  backup.Disconnect();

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

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreRunProgramTest, ::testing::Values(TBackupMode::bmMinimizeServerUpload));

}  // namespace
