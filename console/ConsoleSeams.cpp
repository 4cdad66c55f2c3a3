#include "ConsoleSeams.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>

#include "Paths.h"
#include "WinError.h"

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

namespace {

// A blocking wait: a reaper sleeps until its child ends, however long that is.
int WaitChild(pid_t Pid) {
  int status = 0;
  while (::waitpid(Pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// Nobody waits for the program; this reaps it when it ends so that it leaves no zombie.
void ReapLater(pid_t Pid) {
  std::thread([Pid] { WaitChild(Pid); }).detach();
}

}  // namespace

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
  if (rc != 0) {
    errno = rc;  // for the caller's message
    return false;
  }
  ReapLater(pid);
  return true;
}

std::string TSystemLauncher::OpenFolder(const std::string& Folder) {
  if (StartProgram(FolderOpener, {Folder})) return {};
  const int err = errno;
  if (err == ENOENT)
    return "le programme " + FolderOpener + " est absent de cette machine (paquet xdg-utils).";
  return FolderOpener + " ne peut pas être lancé : " + ErrnoMessage(err) + ".";
}

void OpenFolderOrSay(ILauncher& Launcher, IDialogs& Dialogs, const std::string& Folder) {
  const std::string why = Launcher.OpenFolder(Folder);
  if (!why.empty()) Dialogs.Error("Impossible d'ouvrir le dossier \"" + Folder + "\" : " + why);
}

TElevatedCommand ElevatedCommand(const std::string& Program, const std::vector<std::string>& Arguments,
                                 const std::vector<std::string>& Environment, bool AsRoot,
                                 const std::string& Elevator) {
  TElevatedCommand command;
  if (!AsRoot) command.Arguments.push_back(Elevator);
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

struct TSystemLauncher::TSpawned {
  pid_t Pid = 0;
  bool ViaElevator = false;
  TElevatedResult Failure;  // when Pid is 0
};

namespace {

// The elevator's own statuses: the dialog dismissed, no authorisation obtained.
constexpr int kElevatorDismissed = 126;
constexpr int kElevatorRefused = 127;

TElevatedResult Outcome(bool ViaElevator, int Status) {
  if (!WIFEXITED(Status)) return {TElevationStatus::Ran, -1, {}};
  const int code = WEXITSTATUS(Status);
  if (ViaElevator && code == kElevatorDismissed) return {TElevationStatus::Dismissed, -1, {}};
  if (ViaElevator && code == kElevatorRefused)
    return {TElevationStatus::Refused, -1, std::string(kElevationRefused)};
  return {TElevationStatus::Ran, code, {}};
}

// The command name the kernel keeps for a process (at most 15 bytes); empty when it cannot be
// read (the process is gone, or /proc hides other accounts' processes).
std::string CommandName(pid_t Pid) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

TSystemLauncher::TSpawned TSystemLauncher::Spawn(const std::string& Program, const std::vector<std::string>& Arguments,
                                                 const std::string* Input) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  const bool asRoot = AsRoot.value_or(::geteuid() == 0);
  TElevatedCommand command = ElevatedCommand(Program, Arguments, environment, asRoot, Elevator);
  std::vector<char*> argv;
  for (std::string& a : command.Arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : command.Environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  TSpawned spawned;
  spawned.ViaElevator = !asRoot;
  int in[2] = {-1, -1};
  if (Input && ::pipe2(in, O_CLOEXEC) != 0) {
    spawned.Failure = {TElevationStatus::NotStarted, -1,
                       std::string(kProgramNotStarted) + Program + " : " + ErrnoMessage(errno)};
    return spawned;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (Input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (Input) ::close(in[0]);
  if (rc != 0) {
    if (Input) ::close(in[1]);
    if (spawned.ViaElevator && rc == ENOENT)
      spawned.Failure = {TElevationStatus::NoElevator, -1, std::string(kElevatorMissing)};
    else
      spawned.Failure = {TElevationStatus::NotStarted, -1,
                         std::string(kProgramNotStarted) + command.Arguments[0] + " : " + ErrnoMessage(rc)};
    return spawned;
  }
  if (Input) {
    // A program that ends without reading must not end the console with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    for (size_t done = 0; done < Input->size();) {
      const ssize_t n = ::write(in[1], Input->data() + done, Input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(in[1]);
  }
  spawned.Pid = pid;
  return spawned;
}

TElevatedResult TSystemLauncher::RunElevatedAndWait(const std::string& Program,
                                                    const std::vector<std::string>& Arguments,
                                                    const std::string& Input) {
  const TSpawned spawned = Spawn(Program, Arguments, &Input);
  if (!spawned.Pid) return spawned.Failure;
  const int status = WaitChild(spawned.Pid);
  if (status < 0) return {TElevationStatus::Ran, -1, {}};
  return Outcome(spawned.ViaElevator, status);
}

TElevatedResult TSystemLauncher::StartElevated(const std::string& Program, const std::vector<std::string>& Arguments) {
  const TSpawned spawned = Spawn(Program, Arguments, nullptr);
  if (!spawned.Pid) return spawned.Failure;
  const pid_t pid = spawned.Pid;
  if (!spawned.ViaElevator) {
    ReapLater(pid);
    return {TElevationStatus::Ran, 0, {}};
  }
  // The elevator asks for the password, then becomes the program (it replaces itself, under
  // the same process id): the run has its rights once the process bears the program's name.
  // Until then the elevator must keep its parent, which it checks the authentication against.
  const std::string name = ExtractFileName(Program).substr(0, 15);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return Outcome(true, status);
    if (ended < 0 && errno != EINTR) return {TElevationStatus::Ran, -1, {}};
    if (CommandName(pid) == name) {
      ReapLater(pid);
      return {TElevationStatus::Ran, 0, {}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
