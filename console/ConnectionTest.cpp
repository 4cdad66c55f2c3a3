#include "ConnectionTest.h"

#include "DailyLog.h"
#include "PacketExchange.h"
#include "PersoThread.h"

struct TConnectionTester::TJob {
  std::unique_ptr<TBackupClient> Client;
  _CONNECT_SVR Settings;
  TConnectionTestResult Result;  // written by the worker before Done is set
  TSignal Done;
  // Last, so that it is destroyed (and waited for) before what the worker uses.
  std::unique_ptr<TPersoThread> Thread;
};

void FillTestClient(TBackupClient& Client, const _CONNECT_SVR& Settings) {
  Client.SetServerHostName(Settings.AdresseIP);
  Client.SetUsername(Settings.Login);
  Client.SetPassword(Settings.Password);
  Client.SetSupportID(SupportIdOfLogin(Settings.Login));
  if (!Settings.Certificat.empty()) {
    Client.SetClientCertFile(Settings.Certificat);
    Client.SetClientCertPass(Settings.PwdCert);
  } else {
    Client.SetClientCertFile("");
    Client.SetClientCertPass("");
  }
  Client.SetcKey(Settings.KeyCom);
  Client.SetdKey(Settings.KeyData);
  // Copied whatever UseProxy holds: a proxy server set is a proxy used.
  Client.SetProxyServer(Settings.ProxyServer);
  Client.SetProxyPort(Settings.ProxyPort);
  Client.SetProxyUser(Settings.ProxyUser);
  Client.SetProxyPass(Settings.ProxyPass);
}

TConnectionTestResult TestConnectionSettings(TBackupClient& Client, const _CONNECT_SVR& Settings) {
  TConnectionTestResult result;
  try {
    Client.ResetSession();
    Client.ClearStopRequest();
    FillTestClient(Client, Settings);
    std::string text;
    int64_t size = 0;
    result.Passed = Client.TestParams(text, size);
    result.ServerReached = Client.TestReachedServer();
    if (result.Passed) {
      result.SupportName = std::move(text);
      result.SupportSize = size;
    } else if (Client.TestStatusWord() == kStatusWrongPassword) {
      result.Message = std::string(kCredentialsRefused);
    } else {
      result.Message = std::move(text);
    }
  } catch (const std::exception& e) {
    result = {};
    result.Message = e.what();
  }
  return result;
}

TConnectionTester::TConnectionTester(std::string LogFolder, IClock& Clock)
    : FLogFolder(std::move(LogFolder)), FClock(Clock) {}

TConnectionTester::~TConnectionTester() {
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& job : FAbandoned) {
    // The test may not have reached its own preparation (which clears a stop request) yet:
    // asked again until the test has ended (an exchange ends within a second of it).
    for (int i = 0; i < 600 && !job->Done.IsSet(); ++i) {
      job->Client->StopProcess();
      job->Done.WaitFor(std::chrono::milliseconds(100));
    }
    job->Thread->WaitFor();
  }
  FAbandoned.clear();
}

void TConnectionTester::ReapFinished() {
  std::lock_guard<std::mutex> lock(FLock);
  std::erase_if(FAbandoned, [](const std::unique_ptr<TJob>& Job) { return Job->Done.IsSet(); });
}

size_t TConnectionTester::AbandonedRunning() {
  ReapFinished();
  std::lock_guard<std::mutex> lock(FLock);
  return FAbandoned.size();
}

TConnectionTestResult TConnectionTester::RunConnectionTest(const _CONNECT_SVR& Settings,
                                                          std::optional<TUserAccount> Account) {
  ReapFinished();
  auto job = std::make_unique<TJob>();
  job->Client = ClientFactory ? ClientFactory() : std::make_unique<TBackupClient>();
  job->Settings = Settings;
  TJob* const j = job.get();
  TTestRoutine routine = Routine ? Routine : TTestRoutine(TestConnectionSettings);
  job->Thread = std::make_unique<TPersoThread>(true, [j, routine = std::move(routine),
                                                      account = std::move(Account)]() -> std::string {
    TConnectionTestResult result;
    try {
      std::optional<TActAsUser> asAccount;
      if (account) asAccount.emplace(*account);
      result = routine(*j->Client, j->Settings);
    } catch (const std::exception& e) {
      result = {};
      result.Message = e.what();
    }
    j->Result = std::move(result);
    j->Done.Set();
    return {};
  });
  job->Thread->Start();

  bool finished = false;
  for (int poll = 1; poll <= PollLimit && !finished; ++poll) finished = FClock.WaitFor(job->Done, PollInterval);
  if (finished) {
    job->Thread->WaitFor();
    return std::move(job->Result);
  }
  // The look after one more interval is the time-out, whatever the worker has done meanwhile.
  FClock.Sleep(PollInterval);
  try {
    WriteDailyLog(FLogFolder, LogTypeConsole, kConnectionTestAbandonedLogLine);
  } catch (const std::exception&) {
    // The log is a record, not a condition of the time-out.
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FAbandoned.push_back(std::move(job));
  }
  TConnectionTestResult result;
  result.TimedOut = true;
  result.Message = std::string(kConnectionTimeOutMessage);
  return result;
}
