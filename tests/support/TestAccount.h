// A local account made for one test and removed when the object goes away, for the tests of
// what the service does with a user's rights. Needs root and useradd; otherwise the object
// stays empty and SkipReason() says why.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Processes.h"

extern char** environ;

namespace testsupport {

class TestAccount {
 public:
  // Suffix keeps accounts of one process apart; the process id keeps parallel tests apart.
  // Password: set with chpasswd when not empty.
  explicit TestAccount(const std::string& Suffix = "", const std::string& Password = "") {
    if (::geteuid() != 0) {
      FSkipReason = "a test account needs root";
      return;
    }
    FName = "ulvots" + std::to_string(::getpid()) + Suffix;
    // useradd fails while another one holds the account files' lock: a few tries.
    int rc = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
      rc = Run({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", FName});
      if (rc == 0) break;
      if (rc == 9) Run({"/usr/sbin/userdel", FName});  // left by an earlier run with the same id
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rc != 0) {
      FSkipReason = "useradd " + FName + " failed (exit " + std::to_string(rc) + ")";
      FName.clear();
      return;
    }
    if (!Password.empty() && Run({"/usr/sbin/chpasswd"}, FName + ":" + Password + "\n") != 0) {
      FSkipReason = "chpasswd " + FName + " failed";
      return;
    }
    FUser = LookupActingUser(FName);
    if (!FUser) FSkipReason = "the new account " + FName + " cannot be read";
  }
  ~TestAccount() {
    if (FName.empty()) return;
    for (int attempt = 0; attempt < 20 && Run({"/usr/sbin/userdel", FName}) == 10; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool Made() const { return !FName.empty(); }
  const std::string& Name() const { return FName; }
  const std::string& SkipReason() const { return FSkipReason; }
  // The account's ids; empty when it could not be made (SkipReason says why).
  const std::optional<TActingUser>& User() const { return FUser; }

 private:
  // Exit code of a program run without a shell, -1 when it could not run. Input, when given,
  // is its standard input.
  static int Run(std::vector<std::string> Args, const std::string& Input = "") {
    std::vector<char*> argv;
    for (auto& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    if (!Input.empty()) {
      if (::pipe(in) != 0) return -1;
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) {
      ::close(in[0]);
      if (err == 0) (void)!::write(in[1], Input.data(), Input.size());
      ::close(in[1]);
    }
    if (err != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string FName;
  std::string FSkipReason;
  std::optional<TActingUser> FUser;
};

}  // namespace testsupport
