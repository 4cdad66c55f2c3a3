#include "ConsoleSeams.h"

#include <spawn.h>
#include <sys/wait.h>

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
