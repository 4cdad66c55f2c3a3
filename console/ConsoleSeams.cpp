#include "ConsoleSeams.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>
#include <thread>

extern char** environ;

void TSignal::Set() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSet = true;
  }
  FChanged.notify_all();
}

bool TSignal::IsSet() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSet;
}

bool TSignal::WaitFor(std::chrono::milliseconds Timeout) const {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, Timeout, [this] { return FSet; });
}

void TSystemClock::Sleep(std::chrono::milliseconds Duration) { std::this_thread::sleep_for(Duration); }

IClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

bool TSystemLauncher::StartProgram(const std::string& Program, const std::vector<std::string>& Arguments) {
  std::vector<std::string> args;
  args.reserve(Arguments.size() + 1);
  args.push_back(Program);
  args.insert(args.end(), Arguments.begin(), Arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A program named without a folder is looked up in PATH, as the desktop's launcher does.
  const bool searched = Program.find('/') == std::string::npos;
  const int rc = searched ? ::posix_spawnp(&pid, Program.c_str(), nullptr, nullptr, argv.data(), environ)
                          : ::posix_spawn(&pid, Program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return false;
  // Nobody waits for the program; this reaps it when it ends so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool TSystemLauncher::OpenFolder(const std::string& Folder) { return StartProgram("xdg-open", {Folder}); }

TElevatedCommand ElevatedCommand(const std::string& Program, const std::vector<std::string>& Arguments,
                                 const std::vector<std::string>& Environment, bool AsRoot) {
  TElevatedCommand command;
  if (!AsRoot) command.Arguments.push_back("pkexec");
  command.Arguments.push_back(Program);
  command.Arguments.insert(command.Arguments.end(), Arguments.begin(), Arguments.end());
  command.Environment = Environment;
  if (AsRoot) return command;
  auto value = [&Environment](std::string_view Name) -> const std::string* {
    for (const std::string& e : Environment)
      if (e.size() > Name.size() && e.compare(0, Name.size(), Name) == 0 && e[Name.size()] == '=') return &e;
    return nullptr;
  };
  const std::string* display = value("DISPLAY");
  const std::string* home = value("HOME");
  if (display && display->size() > 8 && !value("XAUTHORITY") && home && home->size() > 5) {
    const std::string file = home->substr(5) + "/.Xauthority";
    // pkexec refuses the whole run for an XAUTHORITY it finds suspicious: name none then.
    const bool ascii =
        std::all_of(file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool acceptable =
        ascii && file[0] == '/' && file.find("/..") == std::string::npos && file.find('%') == std::string::npos;
    if (acceptable) command.Environment.push_back("XAUTHORITY=" + file);
  }
  return command;
}

int TSystemLauncher::RunElevatedAndWait(const std::string& Program, const std::vector<std::string>& Arguments,
                                        const std::string& Input) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  TElevatedCommand command = ElevatedCommand(Program, Arguments, environment, ::geteuid() == 0);
  std::vector<std::string>& args = command.Arguments;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : command.Environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc == 0) {
    // A program that ends without reading must not end the console with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    for (size_t done = 0; done < Input.size();) {
      const ssize_t n = ::write(in[1], Input.data() + done, Input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
  }
  ::close(in[1]);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  // pkexec's own codes for a refused or dismissed authentication.
  if (args[0] == "pkexec" && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) return -1;
  return WEXITSTATUS(status);
}
