// svcsetup's window without a toolkit (the work on its worker, the lines and the verdict through
// the main thread's queue, "Détails", OK only at the end), its command line, and how it decides
// between its window and the terminal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "DisplayProbe.h"
#include "SvcSetupCommandLine.h"
#include "SvcSetupPresenter.h"
#include "TestSupport.h"
#include "WinError.h"

namespace {

// The main thread's queue as the test runs it: tasks wait until the test runs them.
class TQueue {
 public:
  TSvcSetupPresenter::TPost Post() {
    return [this](std::function<void()> Task) {
      std::lock_guard<std::mutex> lock(FLock);
      FTasks.push_back(std::move(Task));
    };
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(FLock);
    return FTasks.size();
  }
  // Runs every queued task, in order, on the test's thread.
  void RunAll() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (FTasks.empty()) return;
        task = std::move(FTasks.front());
        FTasks.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex FLock;
  std::deque<std::function<void()>> FTasks;
};

// A work that reports its lines and ends with the rules' closing line.
TSvcSetupPresenter::TWork Scripted(std::vector<std::string> Lines, TSetupOutcome Outcome) {
  return [Lines, Outcome](const TSvcSetupPresenter::TMemo& Memo) {
    for (const auto& l : Lines) Memo(l);
    Memo(std::string(Outcome.Success ? kMemoFinishedOk : kMemoFinishedErrors));
    return Outcome;
  };
}

}  // namespace

TEST(SvcSetupWindowTest, TheWorkRunsOnceAndItsLinesAndVerdictArriveThroughTheMainThreadInOrder) {
  TQueue queue;
  int runs = 0;
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  // The work holds on until the test lets it go: the window's state cannot move meanwhile.
  TSvcSetupPresenter p(
      [&](const TSvcSetupPresenter::TMemo& Memo) {
        ++runs;
        Memo("Succes Change Services Options");
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, std::chrono::seconds(20), [&] { return release; });  // bounded
        Memo("Service started succesfully");
        Memo(std::string(kMemoFinishedOk));
        return TSetupOutcome{true, 0};
      },
      queue.Post());
  std::vector<TSvcSetupWindowState> seen;
  p.OnChanged = [&](const TSvcSetupWindowState& S) { seen.push_back(S); };
  EXPECT_EQ(p.State().Verdict, "Configuration du service en cours...");
  EXPECT_EQ(p.State().Picture, TSetupPicture::Work);
  EXPECT_FALSE(p.State().OkEnabled);

  p.Timer1Timer();
  p.Timer1Timer();  // a second tick starts nothing
  // "Détails" works while the work waits.
  p.CheckBox1Click(true);
  EXPECT_TRUE(p.State().Details);
  EXPECT_FALSE(p.CanClose());
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  changed.notify_all();
  p.WaitForWorker();
  // Nothing reached the state but through the queue.
  EXPECT_TRUE(p.State().Memo.empty());
  EXPECT_FALSE(p.State().OkEnabled);
  EXPECT_EQ(queue.Size(), 4u);
  queue.RunAll();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(p.State().Memo, (std::vector<std::string>{"Succes Change Services Options", "Service started succesfully",
                                                       "*****FINI SANS ERREURS*****"}));
  EXPECT_EQ(p.State().Verdict, "Configuration réussie");
  EXPECT_EQ(p.State().Tone, TSetupTone::Success);
  EXPECT_EQ(p.State().Picture, TSetupPicture::Success);
  EXPECT_TRUE(p.State().OkEnabled);
  EXPECT_TRUE(p.State().Details);
  EXPECT_TRUE(p.CanClose());
  EXPECT_EQ(p.ExitCode(), 0u);
  // OK came on with the verdict, never before.
  for (const auto& s : seen) EXPECT_EQ(s.OkEnabled, s.Picture != TSetupPicture::Work);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().OkEnabled);
}

TEST(SvcSetupWindowTest, AFailureShowsTheVerdictForItsCodeInRedAndEndsWithThatCode) {
  const struct {
    uint32_t Code;
    const char* Verdict;
  } cases[] = {
      {5, "Configuration échoué : Error 5: Acces refusé"},
      {1057, "Configuration échoué : Le nom de compte est incorrect ou n'existe pas"},
      {1069, "Configuration échoué : Erreur de log-in, le mot de passe est incorrect"},
      {1053, "Configuration échoué : "},
      {1060, "Configuration échoué : "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Code);
    TQueue queue;
    TSvcSetupPresenter p(Scripted({"Error : 1060"}, {false, k.Code}), queue.Post());
    p.Timer1Timer();
    p.WaitForWorker();
    queue.RunAll();
    EXPECT_EQ(p.State().Verdict, k.Verdict);
    EXPECT_EQ(p.State().Tone, TSetupTone::Failure);
    EXPECT_EQ(p.State().Picture, TSetupPicture::Failure);
    EXPECT_EQ(p.State().Memo.back(), "*****FINI AVEC DES ERREURS*****");
    EXPECT_TRUE(p.State().OkEnabled);
    EXPECT_EQ(p.ExitCode(), k.Code);
  }
}

TEST(SvcSetupWindowTest, AnExceptionOutOfTheWorkIsAFailureThatStillEnablesOk) {
  const struct {
    const char* Name;
    std::function<void()> Raise;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("x"); }},
      {"anything else", [] { throw 7; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TQueue queue;
    TSvcSetupPresenter p(
        [&k](const TSvcSetupPresenter::TMemo& Memo) -> TSetupOutcome {
          Memo("Service start pending");
          k.Raise();
          return {true, 0};
        },
        queue.Post());
    p.Timer1Timer();
    p.WaitForWorker();
    queue.RunAll();
    EXPECT_EQ(p.State().Tone, TSetupTone::Failure);
    EXPECT_EQ(p.State().Memo.back(), "*****FINI AVEC DES ERREURS*****");
    EXPECT_TRUE(p.State().OkEnabled);
    EXPECT_NE(p.ExitCode(), 0u);
  }
}

TEST(SvcSetupWindowTest, TasksLeftInTheQueueAfterThePresenterIsGoneDoNothing) {
  TQueue queue;
  {
    TSvcSetupPresenter p(Scripted({"Service stop pending..."}, {true, 0}), queue.Post());
    p.Timer1Timer();
  }  // waits for the worker; its tasks stay queued
  EXPECT_EQ(queue.Size(), 3u);
  queue.RunAll();  // would touch a destroyed presenter (the sanitizer build sees it)
}

TEST(SvcSetupWindowTest, DetailsShowsAndHidesTheMemo) {
  TQueue queue;
  TSvcSetupPresenter p(Scripted({}, {true, 0}), queue.Post());
  int changes = 0;
  p.OnChanged = [&](const TSvcSetupWindowState&) { ++changes; };
  for (bool checked : {true, false, true}) {
    p.CheckBox1Click(checked);
    EXPECT_EQ(p.State().Details, checked);
  }
  EXPECT_EQ(changes, 3);
}

TEST(SvcSetupCommandLineTest, KnownWordsRunUnknownOnesAreRefused) {
  using A = TSvcSetupCommandLine::TAction;
  const struct {
    std::vector<std::string> Args;
    A Action;
    const char* Service;
    const char* Account;
    const char* Password;
  } cases[] = {
      {{"jean", "-"}, A::Run, "SvcULVO", "jean", "-"},
      {{"--service", "SvcEssai", "DOM\\jean", "mot"}, A::Run, "SvcEssai", "DOM\\jean", "mot"},
      {{}, A::Run, "SvcULVO", "", ""},
      {{"jean"}, A::Run, "SvcULVO", "jean", ""},
      // After the account every word is the password's, options or not.
      {{"jean", "--help"}, A::Run, "SvcULVO", "jean", "--help"},
      {{"jean", "-x"}, A::Run, "SvcULVO", "jean", "-x"},
      {{"--", "-compte", "p"}, A::Run, "SvcULVO", "-compte", "p"},
      {{"--help"}, A::Help, "SvcULVO", "", ""},
      {{"-h"}, A::Help, "SvcULVO", "", ""},
      {{"--service", "S", "--help"}, A::Help, "S", "", ""},
      {{"--bogus"}, A::Refused, "SvcULVO", "", ""},
      {{"-x", "jean", "p"}, A::Refused, "SvcULVO", "", ""},
      {{"--service"}, A::Refused, "SvcULVO", "", ""},
      {{"--service", "", "jean", "p"}, A::Refused, "SvcULVO", "", ""},
      {{"jean", "mot", "de", "passe"}, A::Refused, "SvcULVO", "", ""},
  };
  for (const auto& k : cases) {
    std::string trace;
    for (const auto& a : k.Args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const TSvcSetupCommandLine line = ParseSvcSetupCommandLine(k.Args);
    EXPECT_EQ(line.Action, k.Action);
    if (k.Action == A::Refused) {
      EXPECT_FALSE(line.Error.empty());
      continue;
    }
    EXPECT_EQ(line.Service, k.Service);
    if (k.Action != A::Run) continue;
    EXPECT_EQ(line.Account, k.Account);
    EXPECT_EQ(line.Password, k.Password);
  }
}

TEST(SvcSetupDisplayTest, OnlyADisplayThatAnswersGivesTheWindow) {
  testsupport::TempDir dir;
  // A compositor's socket that listens, in a runtime folder of the test's own.
  const std::string socketPath = (dir / "wayland-test").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // A socket file nobody listens on any more.
  const std::string deadPath = (dir / "wayland-dead").string();
  {
    const int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, deadPath.c_str(), deadPath.size() + 1);
    ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    ::close(dead);
  }
  const std::string runtime = dir.path().string();
  const struct {
    TDisplayEnvironment Environment;
    const char* Platforms;
  } cases[] = {
      {{"", "", runtime}, ""},                          // nothing named: the terminal
      {{":7919", "", runtime}, ""},                     // an X display nobody serves
      {{"", "wayland-none", runtime}, ""},              // no such socket
      {{"", "wayland-dead", runtime}, ""},              // a socket without a listener
      {{"", "wayland-test", ""}, ""},                   // a relative name without a runtime folder
      {{"", "wayland-test", runtime}, "wayland"},       // a compositor that answers
      {{"", socketPath, ""}, "wayland"},                // named by its path
      {{":7919", "wayland-test", runtime}, "wayland"},  // the X display still does not answer
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Environment.Display + "|" + k.Environment.WaylandDisplay + "|" + k.Environment.RuntimeDir);
    EXPECT_EQ(ReachablePlatforms(k.Environment), k.Platforms);
  }
  ::close(listener);
}
