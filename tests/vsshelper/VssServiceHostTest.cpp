// The real nvVss program under the local service manager (a state folder of the test's own):
// install, start, status, pipe answers, pause, stop and uninstall; its foreground mode; and
// the removal calls of the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "LocalPipe.h"
#include "Processes.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "VssServiceHost.h"
#include "WinError.h"
#include "vlkProcessUtils.h"

namespace fs = std::filesystem;

namespace {

class VssServiceHostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : Manager.ListServices()) {
      TServiceStatus s;
      if (Manager.QueryServiceStatus(name, s) == 0 && s.ProcessId > 0)
        if (auto p = ReadProcess(s.ProcessId)) {
          SignalProcess(*p, SIGKILL);
          WaitProcessEnd(*p, std::chrono::milliseconds(5000));
        }
    }
  }
  // Runs nvVss with Args against the test's state folder; its exit code (-1: it did not end).
  int RunProgram(std::vector<std::string> Args) {
    Args.insert(Args.begin(), ULVO_NVVSS_PROGRAM);
    TSpawnOptions o;
    o.ExtraEnvironment = {"ULVO_SC_STATE=" + State};
    o.NullStdio = true;
    const TSpawnResult r = SpawnProcess(Args, o);
    if (r.Pid == 0) return -1;
    const auto status = WaitChild(r.Pid, std::chrono::milliseconds(30000));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // The stored result a new client reads: "" from a helper that has run nothing.
  std::optional<std::string> AskResult() {
    TLocalPipeClient c(PipeFolder, kVssPipeName);
    TPipeMessage rq, reply;
    rq.Set(kVssValueCommand, kVssCmdGetResult);
    if (!c.Connect(5000) || !c.Request(rq, reply, 10000)) return std::nullopt;
    return reply.Value(kVssValueResult);
  }
  uint32_t StateOf(const std::string& Name) {
    TServiceStatus s;
    return Manager.QueryServiceStatus(Name, s) == 0 ? s.CurrentState : 0;
  }
  bool Eventually(uint32_t Wanted) {
    for (int i = 0; i < 500; ++i) {
      if (StateOf(kVssServiceName) == Wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testsupport::TempDir Dir;
  std::string State = (Dir / "state").string();
  std::string PipeFolder = (Dir / "pipe").string();
  TServiceManager Manager{State};
};

TEST_F(VssServiceHostTest, InstallsRunsAnswersStopsAndUninstallsUnderTheServiceManager) {
  ASSERT_EQ(RunProgram({"-install", "-silent"}), 0);
  TServiceConfig c;
  ASSERT_EQ(Manager.QueryServiceConfig("nvVss", c), 0u);
  EXPECT_EQ(c.Name, "nvVss");
  EXPECT_EQ(c.DisplayName, kVssDisplayName);
  EXPECT_EQ(c.Description, kVssDisplayName);
  EXPECT_EQ(c.Command, std::vector<std::string>{fs::canonical(ULVO_NVVSS_PROGRAM).string()});
  EXPECT_EQ(c.StartType, TServiceStartType::Auto);
  EXPECT_EQ(c.Account, kLocalSystemAccount);
  // Installed twice: refused, the registration stays.
  EXPECT_EQ(RunProgram({"-install", "-silent"}), 1);
  EXPECT_EQ(Manager.ListServices().size(), 1u);

  // The pipe of this test's own, added to the registered command line as an administrator would.
  TServiceConfigChange change;
  change.Command = std::vector<std::string>{c.Command[0], "-pipeFolder=" + PipeFolder};
  ASSERT_EQ(Manager.ChangeServiceConfig("nvVss", change), 0u);

  ASSERT_TRUE(StartServiceAndWait(Manager, "nvVss", 30000));
  TServiceStatus s;
  ASSERT_EQ(Manager.QueryServiceStatus("nvVss", s), 0u);
  EXPECT_EQ(s.CurrentState, svc::SERVICE_RUNNING);
  EXPECT_GT(s.ProcessId, 0);
  EXPECT_EQ(AskResult(), std::optional<std::string>(""));

  // Paused, it says so and still serves.
  ASSERT_EQ(Manager.ControlService("nvVss", TServiceControl::Pause, s), 0u);
  ASSERT_TRUE(Eventually(svc::SERVICE_PAUSED));
  EXPECT_EQ(AskResult(), std::optional<std::string>(""));
  ASSERT_EQ(Manager.ControlService("nvVss", TServiceControl::Continue, s), 0u);
  ASSERT_TRUE(Eventually(svc::SERVICE_RUNNING));

  ASSERT_TRUE(StopServiceAndWait(Manager, "nvVss", 30000));
  ASSERT_EQ(Manager.QueryServiceStatus("nvVss", s), 0u);
  EXPECT_EQ(s.CurrentState, svc::SERVICE_STOPPED);
  EXPECT_EQ(s.Win32ExitCode, 0u);
  EXPECT_EQ(AskResult(), std::nullopt);

  ASSERT_EQ(RunProgram({"-uninstall", "-silent"}), 0);
  EXPECT_TRUE(Manager.ListServices().empty());
  EXPECT_EQ(RunProgram({"-uninstall", "-silent"}), 1);
}

TEST_F(VssServiceHostTest, OwnUninstallFindsTheServiceWithoutCaseAndReportsTheSystemsText) {
  ASSERT_EQ(RunProgram({"-install", "-silent"}), 0);
  // "--uninstall" removes "nvVSS": the service installed as "nvVss".
  EXPECT_EQ(RunProgram({"--uninstall", "-silent"}), 0);
  EXPECT_TRUE(Manager.ListServices().empty());

  std::ostringstream out, err;
  TVssServiceHost host(out, err, &Manager);
  try {
    host.DeleteService("nvVSS");
    FAIL() << "a missing service was deleted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), SysErrorMessage(svc::ERROR_SERVICE_DOES_NOT_EXIST));
  }
  EXPECT_EQ(UninstallVssService(false, host, out, err), 1);
  EXPECT_NE(err.str().find(SysErrorMessage(svc::ERROR_SERVICE_DOES_NOT_EXIST)), std::string::npos) << err.str();
}

TEST_F(VssServiceHostTest, ForegroundServesUntilSigterm) {
  TSpawnOptions o;
  o.NullStdio = true;
  const TSpawnResult r = SpawnProcess({ULVO_NVVSS_PROGRAM, "-foreground", "-pipeFolder=" + PipeFolder}, o);
  ASSERT_NE(r.Pid, 0);
  EXPECT_EQ(AskResult(), std::optional<std::string>(""));
  ASSERT_EQ(::kill(r.Pid, SIGTERM), 0);
  const auto status = WaitChild(r.Pid, std::chrono::milliseconds(30000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(fs::exists(State));  // no manager was involved
}

}  // namespace
