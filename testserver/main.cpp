// ulvoTestServer: the reference backup server on 127.0.0.1, for trying the agent by hand.
//
//   ulvoTestServer --pki DIR [--keys rsa|ecdsa] [--port N] [--transcript FILE]
//                  [--account USER:SUPPORTID] [--store DIR] [--mode server|client] [--keep-all]
//                  [--support-name NAME] [--total-size BYTES] [--quiet]
//
// DIR holds the test CA and the server's certificate; when they are missing they are made
// there, with RSA keys unless --keys ecdsa is given (so that clients limited to TLS 1.2 and
// "AES256-SHA" can connect), and with a client certificate container "client.nvc" when the
// environment variable ULVO_CONTAINER_PASSWORD gives its password. The secrets are taken as
// UTF-8 and used in the code page (Windows-1252), as the client does. Port 0 (the default) takes any free port; the
// port is printed. The account's password and communication key come from the environment
// (ULVO_ACCOUNT_PASSWORD, ULVO_ACCOUNT_CKEY), never from the command line. Runs until
// interrupted (SIGINT or SIGTERM).
//
// Backups are stored under the store folder (DIR/store by default), one folder per support;
// --mode picks who chooses the chunks (the server, by default, or the client) and --keep-all
// keeps every completed backup. With ULVO_DATA_KEY in the environment, every commit is
// decrypted and checked against its digests; without it only sizes and digests are checked
// (the lean path for measurements). After each backup a summary of the support is printed,
// with every stored file unless --quiet.
//
// Restore sessions are served from the backups kept: with --keep-all, every completed backup
// of a support is in its catalogue and can be restored.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "BackupServer.h"
#include "CertificateContainerWriter.h"
#include "CodePage.h"
#include "CommonUtils.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "RestoreServer.h"
#include "TestPki.h"
#include "TestServer.h"

namespace {

std::string ReadText(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw std::runtime_error("Impossible d'ouvrir le fichier \"" + Path.string() + "\".");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::filesystem::path& Path, const std::string& Text, bool Secret) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Impossible de créer le fichier \"" + Path.string() + "\".");
  out << Text;
  out.close();
  if (Secret) std::filesystem::permissions(Path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A secret from the environment (UTF-8) in the code page, as the client digests it.
std::string SecretFromEnv(const char* Name) {
  const char* value = std::getenv(Name);
  std::string ansi;
  if (value && !TryUtf8ToAnsi(value, ansi))
    throw std::runtime_error(std::string(Name) + " contient des caractères que la page de code ne peut pas représenter.");
  return ansi;
}

// Loads the server's certificates from Dir, making a fresh test PKI there when it has none.
void LoadOrMakePki(const std::filesystem::path& Dir, TTestKeyType KeyType, TServerConfig& Config) {
  if (!std::filesystem::exists(Dir / "server.pem")) {
    std::filesystem::create_directories(Dir);
    const TTestPki made = MakeTestPki(KeyType);
    WriteText(Dir / "ca.pem", made.CA.CertPem, false);
    WriteText(Dir / "server.pem", made.Server.CertPem, false);
    WriteText(Dir / "server.key", made.Server.KeyPem, true);
    if (std::getenv("ULVO_CONTAINER_PASSWORD")) {
      WriteCertificateContainer((Dir / "client.nvc").string(), SecretFromEnv("ULVO_CONTAINER_PASSWORD"),
                                made.CA.CertPem, made.Client.CertDer, made.Client.KeyDer);
      std::cout << "Client certificate container: " << (Dir / "client.nvc").string() << std::endl;
    }
  }
  Config.CACertPem = ReadText(Dir / "ca.pem");
  Config.CertPem = ReadText(Dir / "server.pem");
  Config.KeyPem = ReadText(Dir / "server.key");
}

int Usage(std::ostream& Out = std::cerr) {
  Out << "usage: ulvoTestServer --pki DIR [--keys rsa|ecdsa] [--port N] [--transcript FILE]\n"
               "                      [--account USER:SUPPORTID] [--store DIR] [--mode server|client] [--keep-all]\n"
               "                      [--support-name NAME] [--total-size BYTES] [--quiet]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // One heap for every thread: the store's index grows on its writer thread while each
  // message is opened (and freed) on a session thread, and with a heap per thread the room
  // one frees is never the room the other fills.
  mallopt(M_ARENA_MAX, 1);
  TServerConfig config;
  std::string pki;
  TTestKeyType keys = TTestKeyType::Rsa;
  std::string storeDir;
  TBackupMode mode = TBackupMode::bmMinimizeServerUpload;
  bool keepAll = false;
  bool quiet = false;
  std::string supportName;
  int64_t totalSize = 0;
  std::vector<std::string> accounts;
  auto core = std::make_shared<TExchangeCore>();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    }
    if (arg == "--keep-all") {
      keepAll = true;
      continue;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--pki") {
      pki = value;
    } else if (arg == "--keys") {
      if (value == "rsa")
        keys = TTestKeyType::Rsa;
      else if (value == "ecdsa")
        keys = TTestKeyType::Ecdsa;
      else
        return Usage();
    } else if (arg == "--port") {
      const int port = std::atoi(value.c_str());
      if (port < 0 || port > 65535 || value.find_first_not_of("0123456789") != std::string::npos) return Usage();
      config.Port = static_cast<uint16_t>(port);
    } else if (arg == "--transcript") {
      config.TranscriptFile = value;
    } else if (arg == "--store") {
      storeDir = value;
    } else if (arg == "--mode") {
      if (value == "server")
        mode = TBackupMode::bmMinimizeServerUpload;
      else if (value == "client")
        mode = TBackupMode::bmMinimizeClientUpload;
      else
        return Usage();
    } else if (arg == "--support-name") {
      supportName = value;
    } else if (arg == "--total-size") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18)
        return Usage();
      totalSize = std::stoll(value);
    } else if (arg == "--account") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) return Usage();
      accounts.push_back(value);
    } else {
      return Usage();
    }
  }
  if (pki.empty()) return Usage();

  // Signals are taken by sigwait below, not by whichever thread they happen to hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    for (const std::string& account : accounts) {
      const size_t colon = account.find(':');
      core->AddAccount({account.substr(0, colon), MD5DigestToStr(MD5OfString(SecretFromEnv("ULVO_ACCOUNT_PASSWORD"))),
                        SecretFromEnv("ULVO_ACCOUNT_CKEY"), account.substr(colon + 1)});
    }
    LoadOrMakePki(pki, keys, config);
    TBackupServer backups(storeDir.empty() ? (std::filesystem::path(pki) / "store").string() : storeDir);
    backups.SetBackupMode(mode);
    backups.SetKeepAllBackups(keepAll);
    backups.SetSupportTotalSize(totalSize);
    if (!supportName.empty()) backups.SetSupportName(supportName);
    if (const char* key = std::getenv("ULVO_DATA_KEY")) backups.SetDataKey(key);
    backups.SetOnTerminate([quiet](const std::string& SupportID, TBackupStore& Store) {
      std::string report = "Backup of support " + SupportID + " ended: " + std::to_string(Store.FileCount()) +
                           " files, " + std::to_string(Store.UsedSize()) + " bytes used, " +
                           std::to_string(Store.ChunksReceived()) + " chunks received so far";
      if (Store.BackupCount() > 0) report += ", " + std::to_string(Store.BackupCount()) + " backups kept";
      report += "\n";
      // The names come from the client: shown, never obeyed by the terminal. Quiet, they are
      // not even listed (a support of a million files would hold them all twice meanwhile).
      if (!quiet)
        for (const std::string& name : Store.FileNames()) report += "  " + EscapeControlChars(name) + "\n";
      for (const std::string& error : Store.Errors()) report += "  ! " + EscapeControlChars(error) + "\n";
      std::cout << report << std::flush;
    });
    backups.Install(*core);
    TRestoreServer restore(backups);
    restore.Install(*core);
    TTestServer server(config, core);
    server.Transcript().SetKeepInMemory(false);
    std::cout << "Listening on 127.0.0.1:" << server.Start() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
