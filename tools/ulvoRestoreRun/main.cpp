// ulvoRestoreRun: restores the files of one backup of a support (all of them, or those under a
// folder) into a destination folder with the console's restore client, printing its progress.
//
//   ulvoRestoreRun --server HOST:PORT --user NAME --support ID --cert FILE
//                  [--backup N] [--folder PATH] [--threads N] [--sessions N] [--utf8] [--quiet] DESTINATION
//
// --cert names the certificate container (a relative path from the working folder, as
// DESTINATION); --backup picks the backup by its number (default: the last one); --folder
// keeps the files whose catalogue name lies under PATH (the backed-up computer's path);
// --threads sets the writers (0: none) and --sessions the sessions that fetch side by side.
// Secrets come from the environment, as for ulvoBackupRun: ULVO_ACCOUNT_PASSWORD,
// ULVO_ACCOUNT_CKEY, ULVO_CONTAINER_PASSWORD and ULVO_DATA_KEY. SIGINT or SIGTERM cancels the
// restore.
// Exit status: 0 every file restored, 1 failed (or --folder matched no file), 3 cancelled,
// 2 bad arguments.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "CodePage.h"
#include "CommonUtils.h"
#include "PacketExchange.h"
#include "Paths.h"
#include "RestoreClient.h"

namespace {

int Usage(std::ostream& Out = std::cerr) {
  Out << "usage: ulvoRestoreRun --server HOST:PORT --user NAME --support ID --cert FILE\n"
               "                      [--backup N] [--folder PATH] [--threads N] [--sessions N] [--utf8] [--quiet] DESTINATION\n"
               "secrets from the environment: ULVO_ACCOUNT_PASSWORD, ULVO_ACCOUNT_CKEY,\n"
               "ULVO_CONTAINER_PASSWORD, ULVO_DATA_KEY\n";
  return 2;
}

std::string Env(const char* Name) {
  const char* value = std::getenv(Name);
  return value ? value : "";
}

bool IsNumber(const std::string& Text) {
  return !Text.empty() && Text.size() < 10 && Text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  TuneHeapForRestores();
  std::string server, user, support, cert, folder, destination;
  int32_t backup = -1;
  int threads = -1;
  int sessions = 0;
  bool utf8 = false;
  bool quiet = false;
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
      if (!destination.empty()) return Usage();
      destination = arg;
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
    else if (arg == "--folder")
      folder = value;
    else if (arg == "--backup" && IsNumber(value))
      backup = std::stoi(value);
    else if (arg == "--threads" && IsNumber(value) && value.size() < 3)
      threads = std::stoi(value);
    else if (arg == "--sessions" && IsNumber(value) && value.size() < 3 && value != "0")
      sessions = std::stoi(value);
    else
      return Usage();
  }
  if (server.empty() || user.empty() || support.empty() || cert.empty() || destination.empty()) return Usage();
  // Every chunk passes through buffers of about half a megabyte: kept in the heap and reused,
  // rather than mapped and unmapped (and faulted in again) for each chunk.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  SetAnsiCodePage(utf8 ? TCodePage::Utf8 : TCodePage::Windows1252);
  std::error_code ec;
  const std::string dest = std::filesystem::absolute(destination, ec).lexically_normal().string();

  try {
    LoadTlsLibrary();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  TRestoreClient client;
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
    return 2;
  }
  // A relative --cert names a file of the working folder, not of the program's folder, where
  // the client looks for a bare name of its settings.
  std::string certPath, certError;
  if (!CommandLinePath(cert, certPath, certError)) {
    std::cerr << "--cert " << EscapeControlChars(cert) << " : " << certError << std::endl;
    return 2;
  }
  client.SetClientCertFile(certPath);
  client.WriterThreads = threads;
  if (sessions > 0) client.TransferSessions = sessions;
  if (!quiet)
    client.SetOnProgress([](TnvClient*, int32_t Count, int32_t Done, int64_t Size, int64_t SizeDone,
                            const std::string&, const std::string&, const std::string& Info) {
      if (Count <= 0) return;  // the analysis and counting reports
      char line[160];
      std::snprintf(line, sizeof line, "[%d/%d fichiers, %.1f/%.1f MiB] ", Done, Count,
                    static_cast<double>(SizeDone) / 1048576.0, static_cast<double>(Size) / 1048576.0);
      std::string text = line + AnsiToUtf8(Info);
      for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
      // Names come from the server: none may drive the terminal.
      std::cout << EscapeControlChars(text) << "\n" << std::flush;
    });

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

  int status = 0;
  try {
    client.InitRestore(Env("ULVO_DATA_KEY"));
    TRestoreInitPacketResponse& catalogue = *client.RestoreInitPacketResponse();
    if (catalogue.Backups().Empty()) throw std::runtime_error("Aucune sauvegarde sur ce support.");
    if (backup < 0) backup = catalogue.Backups().GetItem(catalogue.Backups().Count() - 1).FID;
    std::string prefix;
    if (!folder.empty()) {
      prefix = Utf8ToAnsi(folder);
      if (prefix.back() != '/') prefix += '/';
    }
    TRestoreFileList files(false);
    for (int i = 0; i < catalogue.Files().Count(); ++i) {
      TRestoreFile& file = catalogue.Files().GetItem(i);
      if (!file.VersionInBackup(backup)) continue;
      if (!prefix.empty() && !file.FileName().starts_with(prefix)) continue;
      files.Add(file);
    }
    // A folder that names nothing in the backup is a mistake to tell, not an empty success.
    if (files.Count() == 0)
      throw std::runtime_error(folder.empty() ? "la sauvegarde n°" + std::to_string(backup) + " ne contient aucun fichier."
                                              : "aucun fichier de la sauvegarde n°" + std::to_string(backup) +
                                                    " ne se trouve dans le dossier \"" + folder + "\".");
    const auto started = std::chrono::steady_clock::now();
    const std::string result = client.RestoreBackup(backup, files, dest, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const TRestoreProgressInfo& info = client.ProgressInfo();
    std::cout << EscapeControlChars(result) << std::endl;
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.2f s (%.1f MB/s)", seconds,
                  seconds > 0 ? static_cast<double>(info.TotalFilesSizeDone) / 1e6 / seconds : 0.0);
    std::cout << "Sauvegarde n°" << backup << " : " << files.Count() << " fichiers demandés, "
              << client.CompletedFileCount() << " restaurés, " << info.TotalFilesSizeDone
              << " octets reçus ou repris, en " << rate << "." << std::endl;
    status = client.LastOutcome() == TRestoreOutcome::Completed ? 0
             : client.LastOutcome() == TRestoreOutcome::Cancelled ? 3
                                                                   : 1;
  } catch (const EStopProcessException&) {
    // Stopped while the session opened: cancelled, as a stop at any later step is.
    std::cout << kRestoreCancelledText << std::endl;
    status = 3;
  } catch (const std::exception& e) {
    std::cerr << "Echec de la restauration : " << EscapeControlChars(e.what()) << std::endl;
    status = 1;
  }
  client.Disconnect();
  pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  return status;
}
