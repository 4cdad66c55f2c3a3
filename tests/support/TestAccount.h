// A local account made for one test and removed when the object goes away, for the tests of
// what the service does with a user's rights. Needs root and useradd; otherwise the object
// stays empty and SkipReason() says why.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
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

  // Why the account cannot run Program (a folder on its way that the account may not
  // search, as when the build lies in a 0700 folder), empty when it can. A test that starts
  // a program as the account skips with this reason.
  std::string CannotRun(const std::string& Program) const {
    if (!FUser) return FSkipReason;
    std::vector<std::string> steps;
    for (size_t slash = Program.find('/', 1); slash != std::string::npos; slash = Program.find('/', slash + 1))
      steps.push_back(Program.substr(0, slash));
    // The child only calls async-signal-safe functions: its verdict is its exit code
    // (0 runnable, 2 the program, 10 + i the i-th folder).
    const pid_t pid = ::fork();
    if (pid == 0) {
      const gid_t gid = FUser->Gid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(FUser->Uid) != 0) ::_exit(1);
      for (size_t i = 0; i < steps.size() && i < 200; ++i)
        if (::access(steps[i].c_str(), X_OK) != 0) ::_exit(static_cast<int>(10 + i));
      ::_exit(::access(Program.c_str(), X_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 1)
      return "cannot check what the account " + FName + " may run";
    const int code = WEXITSTATUS(status);
    if (code == 0) return {};
    if (code == 2) return "the account " + FName + " may not run " + Program;
    return "the account " + FName + " may not enter " + steps[static_cast<size_t>(code - 10)] + ", a folder above " +
           Program;
  }

  // Runs Args as the account, with an environment of Env only, stdout and stderr into
  // Output; at most 60 s. The exit code, or -1 when it could not run or did not end.
  int RunAs(const std::vector<std::string>& Args, const std::vector<std::string>& Env, std::string& Output) const {
    Output.clear();
    if (!FUser || Args.empty()) return -1;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv, envp;
    for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      const gid_t gid = FUser->Gid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(FUser->Uid) != 0) ::_exit(126);
      if (::chdir("/") != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
      ::close(out[0]);
      return -1;
    }
    // Read until the program closes its output (it has ended), or the time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended = true;
      else Output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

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
