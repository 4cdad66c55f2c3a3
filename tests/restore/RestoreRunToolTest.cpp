// ulvoRestoreRun as its users meet it: run as a program against the reference server, its
// status and what it says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "BackupRunSteps.h"
#include "RestoreServer.h"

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

  using TResult = testsupport::TCapturedRun;
  // The program's status and output, ended after 60 s at most.
  TResult RunProgram(std::vector<std::string> Extra, const std::string& Cert = "", const std::string& WorkingFolder = "") {
    std::vector<std::string> args = {ULVO_RESTORERUN_PROGRAM, "--server", "127.0.0.1:" + std::to_string(Port),
                                     "--user", "user", "--support", "Support-1", "--cert",
                                     Cert.empty() ? Container : Cert, "--quiet"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    return testsupport::RunCaptured(args,
                                    {"ULVO_ACCOUNT_PASSWORD=secret", "ULVO_ACCOUNT_CKEY=ckey",
                                     "ULVO_CONTAINER_PASSWORD=pw", std::string("ULVO_DATA_KEY=") + kKey},
                                    60, WorkingFolder);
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
