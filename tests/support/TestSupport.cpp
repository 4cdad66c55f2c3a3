/*
 * Gives tests a self-removing temporary folder, hex conversion, whole-file reads and writes, and a
 * runner that captures a program's output and exit code. The file and hex helpers throw on
 * failure, while the runner reports through gtest and still returns a result.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs a modifiable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ulvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

// Pairs digits across any separators: in "4A:6b", hi holds 4, then 4 * 16 + 10 gives 74, 'J'. A hi
// of -1 means no digit is waiting.
std::string Hex(std::string_view Text) {
  std::string out;
  int hi = -1;
  for (char c : Text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string ToHex(std::string_view Bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(Bytes.size() * 2);
  // Unsigned, so that a byte such as 0xe9 indexes 14 and 9 rather than a negative position.
  for (unsigned char c : Bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void WriteFile(const std::filesystem::path& Path, std::string_view Bytes) {
  std::ofstream f(Path, std::ios::binary | std::ios::trunc);
  f.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + Path.string());
}

std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream f(Path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + Path.string());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TCapturedRun RunCaptured(const std::vector<std::string>& Argv, const std::vector<std::string>& Environment,
                         int TimeLimitSeconds, const std::string& WorkingFolder) {
  std::vector<std::string> args = Argv, env = Environment;
  // The caller's entries come first, so getenv in the child normally finds them before inherited
  // ones. env must be complete before pointers into it are taken below.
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
  if (!WorkingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, WorkingFolder.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  TCapturedRun result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out[0]);
    close(err[0]);
    return result;
  }
  // Both pipes read to their end, within the time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeLimitSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  // Both pipes are drained together, since a child blocked on one full pipe would never finish the
  // other. The 200 ms wait lets the deadline be checked again.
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
        // poll skips negative descriptors, so the closed pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // Killing comes before waitpid, which could otherwise block past the limit. A child ended by a
  // signal gives Status -1.
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(open, 0) << "the program did not end in time";
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testsupport
