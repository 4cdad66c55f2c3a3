// ulvoBackupRun: one backup of the given folders or files to a backup server, with the
// engine's own run, printing its progress.
//
//   ulvoBackupRun --server HOST:PORT --user NAME --support ID --cert FILE
//                 [--name BACKUPNAME] [--log-dir DIR] [--threads N] [--utf8] [--quiet] SOURCE...
//
// Secrets come from the environment, never from the command line: ULVO_ACCOUNT_PASSWORD,
// ULVO_ACCOUNT_CKEY, ULVO_CONTAINER_PASSWORD (the certificate container's) and ULVO_DATA_KEY
// (the key every chunk is encrypted under). SIGINT or SIGTERM asks the run to stop.
// --cert names the certificate container (a relative path from the working folder).
// --threads N sets the workers that read and encode chunks (0: all on the run's own thread).
// --utf8 writes file names to the server in UTF-8 instead of Windows-1252.
// On a terminal the progress is one line updated in place; otherwise one line per report.
// Exit status: 0 completed, 4 completed with files or folders left out (each named in the
// error lines), 3 stopped by request, 1 failed, 2 bad arguments.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BackupSet.h"
#include "CodePage.h"
#include "CommonUtils.h"
#include "Paths.h"
#include "RunReport.h"
#include "SaveClient.h"

namespace {

int Usage(std::ostream& Out = std::cerr) {
  Out << "usage: ulvoBackupRun --server HOST:PORT --user NAME --support ID --cert FILE\n"
               "                     [--name BACKUPNAME] [--log-dir DIR] [--threads N] [--utf8] [--quiet] SOURCE...\n"
               "secrets from the environment: ULVO_ACCOUNT_PASSWORD, ULVO_ACCOUNT_CKEY,\n"
               "ULVO_CONTAINER_PASSWORD, ULVO_DATA_KEY\n";
  return kExitUsage;
}

std::string Env(const char* Name) {
  const char* value = std::getenv(Name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, user, support, cert, name, logDir;
  int threads = -1;
  bool utf8 = false;
  bool quiet = false;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    }
    if (arg == "--utf8") {
      utf8 = true;
      continue;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      sources.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--server")
      server = value;
    else if (arg == "--user")
      user = value;
    else if (arg == "--support")
      support = value;
    else if (arg == "--cert")
      cert = value;
    else if (arg == "--name")
      name = value;
    else if (arg == "--log-dir")
      logDir = value;
    else if (arg == "--threads" && !value.empty() && value.size() < 3 &&
             value.find_first_not_of("0123456789") == std::string::npos)
      threads = std::stoi(value);
    else
      return Usage();
  }
  if (server.empty() || user.empty() || support.empty() || cert.empty() || sources.empty()) return Usage();
  SetAnsiCodePage(utf8 ? TCodePage::Utf8 : TCodePage::Windows1252);

  // The selection's entries: absolute paths, folders with their final "/".
  std::vector<std::string> entries;
  for (const std::string& source : sources) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(source, ec);
    std::string entry = path.lexically_normal().string();
    if (std::filesystem::is_directory(path, ec) && entry.back() != '/') entry += '/';
    std::string ansi;
    if (!IsSelectablePath(entry) || !TryUtf8ToAnsi(entry, ansi)) {
      std::cerr << "Source refusée : \"" << EscapeControlChars(entry) << "\"" << std::endl;
      return kExitUsage;
    }
    entries.push_back(ansi);
  }
  const TSourceTexts texts = BuildSourceTexts(entries);

  try {
    LoadTlsLibrary();
  } catch (const std::exception& e) {
    std::cerr << EscapeControlChars(e.what()) << std::endl;
    return kExitFailed;
  }

  TBackupClient client;
  client.SetServerHostName(server);
  client.SetUsername(user);
  // The secrets travel in the code page: one it cannot hold is refused here, with its reason.
  try {
    client.SetPassword(Env("ULVO_ACCOUNT_PASSWORD"));
    client.SetcKey(Env("ULVO_ACCOUNT_CKEY"));
    client.SetSupportID(support);
    client.SetClientCertPass(Env("ULVO_CONTAINER_PASSWORD"));
  } catch (const std::exception& e) {
    std::cerr << EscapeControlChars(e.what()) << std::endl;
    return kExitUsage;
  }
  // A relative --cert names a file of the working folder, not of the program's folder, where
  // the client looks for a bare name of its settings.
  std::string certPath, certError;
  if (!CommandLinePath(cert, certPath, certError)) {
    std::cerr << "--cert " << EscapeControlChars(cert) << " : " << certError << std::endl;
    return kExitUsage;
  }
  client.SetClientCertFile(certPath);
  client.SetdKey(Env("ULVO_DATA_KEY"));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  client.SetBackupName(name.empty() ? std::string(host) + " - " + user : name);
  client.SetCheminLog(logDir);
  client.SetTypeLog("UI");
  client.EncoderThreads = threads;
  client.AnalysisThreads = threads;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  winsize size{};
  const int width = terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  TProgressView view(std::cout, terminal, width);
  if (!quiet)
    client.SetOnProgress([&view](TnvClient*, int32_t Count, int32_t Done, int64_t Size, int64_t SizeDone,
                                 const std::string& Set, const std::string& File, const std::string& Info) {
      view.Report(Count, Done, Size, SizeDone, Set, File, Info);
    });

  // A signal asks the run to stop; the run's thread notices it at its next check.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // the end of the run
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0 && sig != SIGUSR1) client.StopProcess();
  });

  const auto started = std::chrono::steady_clock::now();
  int status = kExitCompleted;
  try {
    const TBackupOutcome outcome = client.StartBackup(texts.SourcePath, texts.CloudPath, 1);
    view.Finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (outcome == TBackupOutcome::Stopped)
      std::cout << "Sauvegarde arrêtée à la demande de l'utilisateur." << std::endl;
    else
      std::cout << CompletedMessage(client, seconds) << std::flush;
    status = ExitStatusOf(outcome, client.LeftOut());
  } catch (const std::exception& e) {
    view.Finish();
    // The server's texts travel in the message: none may drive the terminal.
    std::cerr << "Echec de la sauvegarde : " << EscapeControlChars(e.what()) << std::endl;
    status = kExitFailed;
  }
  client.Disconnect();
  // Wakes the signal thread so that it can end.
  pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  return status;
}
