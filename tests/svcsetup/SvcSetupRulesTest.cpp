// svcsetup's rules on a scripted service and a controlled clock: the waits of the stop and the
// start (a tenth of the hint or the hint, 1 to 10 s, never past the stop's deadline), the
// time-outs, the fallback to the built-in account, the memo, the verdict and the exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "SvcSetup.h"
#include "WinError.h"

namespace {

// The hint comes before the check point: St(SP, 2000, 1) is start pending with a 2 s hint at check
// point 1. Hints are in milliseconds.
TServiceStatus St(uint32_t State, uint32_t Hint = 0, uint32_t CheckPoint = 0, uint32_t ExitCode = 0) {
  TServiceStatus s;
  s.CurrentState = State;
  s.WaitHint = Hint;
  s.CheckPoint = CheckPoint;
  s.Win32ExitCode = ExitCode;
  return s;
}

// Answers each status query with the next scripted status; the last one repeats.
class TScriptedControl : public ISetupServiceControl {
 public:
  // Returned as they are by the matching calls; 0 lets the call succeed.
  uint32_t OpenManagerError = 0, OpenServiceError = 0, ControlError = 0;
  // Used up one per call, in order. Once a queue is empty its calls succeed, so only the failures
  // at the front need a script.
  std::deque<uint32_t> ChangeErrors, StartErrors;
  std::deque<TServiceStatus> Statuses;
  // What the stop control itself reports back. It is separate from Statuses, so sending the
  // control uses up no scripted query.
  TServiceStatus AfterControl = St(svc::SERVICE_STOP_PENDING);
  std::vector<std::pair<std::string, std::string>> Accounts;
  int Controls = 0, Starts = 0;

  uint32_t OpenManager() override { return OpenManagerError; }
  uint32_t OpenService() override { return OpenServiceError; }
  uint32_t ChangeAccount(const std::string& Account, const std::string& Password) override {
    Accounts.emplace_back(Account, Password);
    return Pop(ChangeErrors);
  }
  uint32_t QueryStatus(TServiceStatus& Status) override {
    // A test that scripts no status gets a failed query, not a made-up state.
    if (Statuses.empty()) return winerr::ERROR_INVALID_HANDLE;
    Status = Statuses.front();
    // Keeping the last entry lets a single pending status stand for a service that never leaves
    // that state.
    if (Statuses.size() > 1) Statuses.pop_front();
    return 0;
  }
  uint32_t ControlStop(TServiceStatus& Status) override {
    // Counted before the result is known: a refused control is an attempt too. Status is filled in
    // even when ControlError is set.
    ++Controls;
    Status = AfterControl;
    return ControlError;
  }
  uint32_t Start() override {
    ++Starts;
    return Pop(StartErrors);
  }
  bool AccountWithoutPassword(const std::string& Account) override {
    Asked.push_back(Account);
    return WithoutPassword;
  }
  bool WithoutPassword = false;
  std::vector<std::string> Asked;

 private:
  static uint32_t Pop(std::deque<uint32_t>& Q) {
    if (Q.empty()) return 0;
    const uint32_t v = Q.front();
    Q.pop_front();
    return v;
  }
};

// Sleeping only moves Now forward, so a 30 s time-out is reached at once, and Sleeps keeps the
// exact length and order of the waits for the tests to compare.
class TTestClock : public ISetupClock {
 public:
  uint64_t NowMs() override { return Now; }
  void SleepMs(uint32_t Ms) override {
    Sleeps.push_back(Ms);
    Now += Ms;
  }
  uint64_t Now = 1000000;
  std::vector<uint32_t> Sleeps;
};

}  // namespace

TEST(SvcSetupRulesTest, StopWaitsFollowTheHintWithinOneToTenSecondsAndNeverPassTheDeadline) {
  const uint32_t P = svc::SERVICE_STOP_PENDING, R = svc::SERVICE_RUNNING, S = svc::SERVICE_STOPPED;
  struct TCase {
    const char* Name;
    std::vector<TServiceStatus> Statuses;  // the queries after the first
    TServiceStatus First;
    std::vector<uint32_t> Sleeps;
    bool Stopped;
    int Controls;
    const char* LastLine;
  };
  // A 5 s hint gives a tenth of 500 ms, raised to the 1 s minimum; thirty such waits use up the 30
  // s.
  const std::vector<uint32_t> thirtyOnes(30, 1000);
  // The division drops the remainder: a hint of 20009 gives 2000. In the running cases the last
  // wait shrinks to fit: seven waits of 4000 make 28000, which leaves 2000 before the deadline.
  const TCase cases[] = {
      {"already stopped", {}, St(S), {}, true, 0, "Service was already stopped"},
      // Already stopping: a tenth of the hint, at least 1 s, at most 10 s; no stop control.
      {"pending, tenth of 20 s", {St(S)}, St(P, 20000), {2000}, true, 0, "Service stopped successfully."},
      {"pending, tenth cut down", {St(P, 20009), St(S)}, St(P, 20009), {2000, 2000}, true, 0,
       "Service stopped successfully."},
      {"pending, small hint", {St(S)}, St(P, 300), {1000}, true, 0, "Service stopped successfully."},
      {"pending, huge hint", {St(S)}, St(P, 500000), {10000}, true, 0, "Service stopped successfully."},
      {"pending forever", {St(P, 5000)}, St(P, 5000), thirtyOnes, false, 0, "Service stop timed out."},
      // Running: the stop control, then the whole hint, 1 to 10 s, cut at the 30 s deadline.
      {"running, no hint", {St(P, 0), St(S)}, St(R), {1000, 1000}, true, 1, "Succes Change Services Options"},
      {"running, 4 s hint never ends", {St(P, 4000)}, St(R), {4000, 4000, 4000, 4000, 4000, 4000, 4000, 2000}, false,
       1, "Wait timed out"},
      {"running, 25 s hint never ends", {St(P, 25000)}, St(R), {10000, 10000, 10000}, false, 1, "Wait timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedControl control;
    control.Statuses.push_back(c.First);
    for (const auto& s : c.Statuses) control.Statuses.push_back(s);
    // The control's answer carries the same hint as the first query after it, so the first wait
    // already follows the hint of the case: 25000 is cut to 10000 from the start.
    control.AfterControl = St(P, c.Statuses.empty() ? 0 : c.Statuses.front().WaitHint);
    TTestClock clock;
    TSvcSetup setup(control, clock);
    EXPECT_EQ(setup.stopSVC(), c.Stopped);
    EXPECT_EQ(clock.Sleeps, c.Sleeps);
    EXPECT_EQ(control.Controls, c.Controls);
    // 1000000 is where the clock starts, so this is the time slept in total.
    EXPECT_LE(clock.Now - 1000000, 30000u);
    ASSERT_FALSE(setup.Memo().empty());
    EXPECT_EQ(setup.Memo().back(), c.LastLine);
    // A stop that never ended is a failure with its own code.
    EXPECT_EQ(setup.ExitCode(), c.Stopped ? 0u : svc::ERROR_SERVICE_REQUEST_TIMEOUT);
  }
}

TEST(SvcSetupRulesTest, StartWaitsWhileTheCheckPointGrowsAndGivesUpAfterTheHint) {
  const uint32_t SP = svc::SERVICE_START_PENDING, R = svc::SERVICE_RUNNING, S = svc::SERVICE_STOPPED;
  struct TCase {
    const char* Name;
    std::vector<TServiceStatus> Statuses;
    std::vector<uint32_t> Sleeps;
    bool Running;
    uint32_t ExitCode;
  };
  // A 30000 hint gives waits of 3000. In the stuck case a tenth of 2000 is raised to 1000: after
  // two waits exactly the hint has passed, which is not yet too long, and the third makes 3000 and
  // ends it.
  const TCase cases[] = {
      {"runs at once", {St(R)}, {}, true, 0},
      {"check point grows", {St(SP, 30000, 1), St(SP, 30000, 2), St(SP, 30000, 3), St(R)}, {3000, 3000, 3000}, true, 0},
      // No progress: given up once more than the hint has passed since the last check point.
      {"stuck", {St(SP, 2000, 1)}, {1000, 1000, 1000}, false, svc::ERROR_SERVICE_REQUEST_TIMEOUT},
      // Accepted, then the service refused its start: the code it stopped with.
      {"refused by the service", {St(SP, 300, 1), St(S, 0, 0, svc::ERROR_PROCESS_ABORTED)}, {1000}, false,
       svc::ERROR_PROCESS_ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedControl control;
    for (const auto& s : c.Statuses) control.Statuses.push_back(s);
    TTestClock clock;
    TSvcSetup setup(control, clock);
    EXPECT_EQ(setup.startSVC(), c.Running);
    EXPECT_EQ(clock.Sleeps, c.Sleeps);
    EXPECT_EQ(setup.ExitCode(), c.ExitCode);
  }
}

TEST(SvcSetupRulesTest, AWrongPasswordFallsBackToTheBuiltInAccountAndEndsWithTheRefusedStartsCode) {
  TScriptedControl control;
  // Running for the first query, stopped after the control, then running for whatever is asked
  // later, since the last status repeats.
  control.Statuses = {St(svc::SERVICE_RUNNING), St(svc::SERVICE_STOPPED), St(svc::SERVICE_RUNNING)};
  control.AfterControl = St(svc::SERVICE_STOP_PENDING, 0);
  // The first start is refused and the second, under the built-in account, is accepted.
  control.StartErrors = {svc::ERROR_SERVICE_LOGON_FAILED, 0};
  TTestClock clock;
  TSvcSetup setup(control, clock);
  // False although the service ends up running: the requested account was not the one that worked,
  // and the exit code stays that of the first start.
  EXPECT_FALSE(setup.Execute("jean", "mot de passe"));
  EXPECT_EQ(setup.ExitCode(), svc::ERROR_SERVICE_LOGON_FAILED);
  // Both changes are recorded in order: the typed name with its local prefix, then the built-in
  // account with an empty password.
  const std::vector<std::pair<std::string, std::string>> accounts{{".\\jean", "mot de passe"}, {"LocalSystem", ""}};
  EXPECT_EQ(control.Accounts, accounts);
  // Compared as a whole, so an extra, missing or reordered line fails the test, as does any change
  // of wording.
  const std::vector<std::string> memo{"Succes Change Services Options",
                                      "Service stopped succesfully",
                                      "Service failed to start error 1069",
                                      "Service failed to start",
                                      "Loading default configuration",
                                      "Service start pending",
                                      "Service started succesfully with the default parameters",
                                      "*****FINI AVEC DES ERREURS*****"};
  EXPECT_EQ(setup.Memo(), memo);
  EXPECT_EQ(SetupVerdict(false, setup.ExitCode()),
            "Configuration échoué : Erreur de log-in, le mot de passe est incorrect");
  // The password must not leak into any memo line. Only the memo is searched: the verdict has the
  // words "mot de passe" in its own text.
  for (const auto& l : setup.Memo()) EXPECT_EQ(l.find("mot de passe"), std::string::npos) << l;
}

TEST(SvcSetupRulesTest, EarlyFailuresEndWithTheirCodeAndTouchNothingElse) {
  struct TCase {
    const char* Name;
    uint32_t OpenManager, OpenService, Change;
    std::string FirstLine;
    std::string Verdict;
  };
  // The three numbers are the results of opening the manager, opening the service and changing the
  // account; 0 lets that step pass, so each case fails at exactly one of them.
  const TCase cases[] = {
      {"no administrator", 5, 0, 0, "Error on OpenSCManager code:5", "Configuration échoué : Error 5: Acces refusé"},
      {"no service", 0, 1060, 0, "Error : 1060", "Configuration échoué : "},
      {"no such account", 0, 0, 1057, "Error config SVC 1057",
       "Configuration échoué : Le nom de compte est incorrect ou n'existe pas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedControl control;
    control.OpenManagerError = c.OpenManager;
    control.OpenServiceError = c.OpenService;
    if (c.Change) control.ChangeErrors = {c.Change};
    // A running service would need a stop control, so going on past the failure would show in the
    // counters below.
    control.Statuses = {St(svc::SERVICE_RUNNING)};
    TTestClock clock;
    TSvcSetup setup(control, clock);
    EXPECT_FALSE(setup.Execute("DOMAINE\\jean", "x"));
    EXPECT_EQ(setup.Memo().front(), c.FirstLine);
    EXPECT_EQ(SetupVerdict(false, setup.ExitCode()), c.Verdict);
    EXPECT_EQ(control.Controls + control.Starts, 0);
    // Both opens come before the account change, so their failure leaves no call recorded. A
    // refused change is still recorded, because ChangeAccount() notes the call before it returns
    // its error.
    EXPECT_EQ(control.Accounts.size(), c.OpenManager || c.OpenService ? 0u : 1u);
    if (!control.Accounts.empty()) {
      EXPECT_EQ(control.Accounts[0].first, "DOMAINE\\jean");  // as typed
    }
  }
}

TEST(SvcSetupRulesTest, AStopThatTimesOutIsNeitherStartedNorASuccess) {
  TScriptedControl control;
  // The pending status repeats for good, so the stop can end only by its deadline.
  control.Statuses = {St(svc::SERVICE_RUNNING), St(svc::SERVICE_STOP_PENDING, 2000)};
  TTestClock clock;
  TSvcSetup setup(control, clock);
  EXPECT_FALSE(setup.Execute("jean", "x"));
  // A service that is still stopping must not be sent a start.
  EXPECT_EQ(control.Starts, 0);
  EXPECT_EQ(setup.ExitCode(), svc::ERROR_SERVICE_REQUEST_TIMEOUT);
  const auto& memo = setup.Memo();
  // Guards the indexes below: with fewer than three lines the unsigned subtraction would wrap
  // round.
  ASSERT_GE(memo.size(), 3u);
  EXPECT_EQ(memo[memo.size() - 3], "Wait timed out");
  EXPECT_EQ(memo[memo.size() - 2], "Service failed to stop");
}

TEST(SvcSetupRulesTest, AccountNamesAndLengths) {
  EXPECT_EQ(SetupAccountName("jean"), ".\\jean");
  EXPECT_EQ(SetupAccountName("DOMAINE\\jean"), "DOMAINE\\jean");
  // An empty name is not refused here; it comes back as the prefix alone.
  EXPECT_EQ(SetupAccountName(""), ".\\");
  // Two bytes in UTF-8 but one character: lengths are counted in characters, so accented text does
  // not use up a limit faster.
  EXPECT_EQ(Utf8Length("é"), 1u);
  EXPECT_EQ(Utf8Length(std::string(255, 'a')), 255u);
}

TEST(SvcSetupRulesTest, AnAccountWithoutAPasswordRunsTheServiceAndTheMemoSaysItsPasswordIsNotChecked) {
  for (const bool withoutPassword : {false, true}) {
    TScriptedControl control;
    control.WithoutPassword = withoutPassword;
    // Already stopped, so no stop is needed, and the next query finds the service running after
    // the start.
    control.Statuses = {St(svc::SERVICE_STOPPED), St(svc::SERVICE_RUNNING)};
    TTestClock clock;
    TSvcSetup setup(control, clock);
    EXPECT_TRUE(setup.Execute("verrou", ""));
    // Asked exactly once, with the prefixed name and not the typed one, whichever answer is given.
    EXPECT_EQ(control.Asked, std::vector<std::string>{".\\verrou"});
    const std::string line =
        "Le compte .\\verrou n'a pas de mot de passe utilisable (compte verrouillé ou système) : "
        "le mot de passe saisi n'est pas vérifié";
    const auto& memo = setup.Memo();
    // The line is informative only: Execute() succeeds in both rounds, and the line appears once
    // or not at all.
    EXPECT_EQ(std::count(memo.begin(), memo.end(), line), withoutPassword ? 1 : 0) << withoutPassword;
    // Said right after the account was set, before the service is stopped.
    if (withoutPassword) {
      EXPECT_EQ(memo.front(), line);
    }
  }
}
