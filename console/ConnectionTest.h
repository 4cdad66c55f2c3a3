// The console's connection test: whether the stored connection settings open a session on the
// backup server and are accepted there. The test runs on a worker so that a server that does
// not answer holds the console for about five and a half seconds at most.
//
// Every test has a client and a copy of the settings of its own. A test given up at the
// time-out runs on until its network call returns, touching nothing the console uses: its
// result is dropped, and a later test starts at once beside it. The tester asks the tests it
// gave up on to stop, and waits for them, when it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ConnectSettings.h"
#include "ConsoleSeams.h"
#include "SaveClient.h"
#include "UserFolders.h"

inline constexpr std::string_view kConnectionTimeOutMessage = "Serveur TimeOut! Please contact your support.";
inline constexpr std::string_view kConnectionTestAbandonedLogLine = "Arret du thread";
// The message of a test the server refused for its login, password or communication key (it
// cannot tell which of them is wrong).
inline constexpr std::string_view kCredentialsRefused =
    "Le serveur a refusé le login ou le mot de passe (ou la clé de communication)";

struct TConnectionTestResult {
  bool Passed = false;
  bool TimedOut = false;
  // A session opened with the server: its address and port are right, whatever its verdict.
  bool ServerReached = false;
  // Empty when the test passed; otherwise the failure's text or the time-out message.
  std::string Message;
  // What the server reported, when the test passed.
  std::string SupportName;
  int64_t SupportSize = 0;
};

// Gives the client the settings to test: the server, the login and its password, the support
// id made from the login ("@" -> "at", "." -> "dot"; the stored one is not used), the
// certificate and its password only when a certificate is set, both keys and the proxy.
void FillTestClient(TBackupClient& Client, const _CONNECT_SVR& Settings);

// The test itself, on the calling thread: a fresh session on Client filled from Settings, and
// the server's verdict. Never raises.
TConnectionTestResult TestConnectionSettings(TBackupClient& Client, const _CONNECT_SVR& Settings);

class TConnectionTester {
 public:
  using TClientFactory = std::function<std::unique_ptr<TBackupClient>()>;
  using TTestRoutine = std::function<TConnectionTestResult(TBackupClient& Client, const _CONNECT_SVR& Settings)>;

  // LogFolder receives the daily "UI" log line of a test given up at the time-out.
  explicit TConnectionTester(std::string LogFolder, IClock& Clock = SystemClock());
  ~TConnectionTester();
  TConnectionTester(const TConnectionTester&) = delete;
  TConnectionTester& operator=(const TConnectionTester&) = delete;

  // Runs one test on a worker and waits for it on the calling thread: PollLimit looks, each
  // after at most PollInterval; a test still running after them is given up once one more
  // interval has passed (5.5 s in all), with the time-out message. With an Account, the worker
  // reads what the test needs (the certificate) with that account's rights: root's console
  // testing another account's settings.
  TConnectionTestResult RunConnectionTest(const _CONNECT_SVR& Settings,
                                          std::optional<TUserAccount> Account = std::nullopt);

  // The tests given up on that still run.
  size_t AbandonedRunning();

  // The client of each test (a plain backup client unless set) and the test routine
  // (TestConnectionSettings unless set).
  TClientFactory ClientFactory;
  TTestRoutine Routine;
  std::chrono::milliseconds PollInterval{500};
  int PollLimit = 10;

 private:
  struct TJob;
  void ReapFinished();

  std::string FLogFolder;
  IClock& FClock;
  std::mutex FLock;
  std::vector<std::unique_ptr<TJob>> FAbandoned;
};
