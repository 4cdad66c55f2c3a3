// The helper's command pipe as its clients meet it: the commands and their stored results,
// the checks on the volumes, the set that belongs to one connection, the waits and the stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "BtrfsSnapshot.h"
#include "VssHelperFixture.h"

namespace {

namespace fs = std::filesystem;
using vsstest::HelperFixture;
using vsstest::TClient;
using vsstest::TGate;

class VssProtocolTest : public HelperFixture {};

TEST_F(VssProtocolTest, CommandsAndStoredResultsFollowTheProtocol) {
  StartHelper();
  auto c = NewClient();
  const std::string copies = (Dir / "copies").string();
  struct TStep {
    std::string Command;
    std::string Volume;
    std::optional<std::string> Result;  // the "Result" of a vssGetResult
  };
  const std::vector<TStep> steps = {
      {kVssCmdGetResult, "", ""},  // nothing stored yet
      {"vssSomethingElse", "", std::nullopt},
      {kVssCmdCreateSnapshot, "/", std::nullopt},  // no set open: fails when it runs
      {kVssCmdGetResult, "", std::string(kVssResultErrorPrefix) + kErrNoSnapshotSet},
      {kVssCmdGetResult, "", ""},  // a result is read once
      {kVssCmdFree, "", std::nullopt},  // nothing open: nothing happens
      {kVssCmdGetResult, "", ""},
      {kVssCmdInit, "", std::nullopt},
      {kVssCmdGetResult, "", ""},  // success leaves the result as it was
      {kVssCmdCreateSnapshot, "/proc", std::nullopt},
      {kVssCmdCreateSnapshot, "/", std::nullopt},
      {kVssCmdDoSnapshotSet, "", std::nullopt},
      // Two volumes, two lines, in the order they were added.
      {kVssCmdGetResult, "", "/proc=" + copies + "/copie-1-1\r\n/=" + copies + "/copie-1-2\r\n"},
      {kVssCmdGetResult, "", ""},
      {kVssCmdFree, "", std::nullopt},
      {kVssCmdGetResult, "", ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const TStep& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.Command);
    const TPipeMessage reply = c->Send(s.Command, s.Volume);
    ASSERT_NE(reply.Id, "none") << c->Pipe().LastError();
    EXPECT_FALSE(reply.Id.empty());
    EXPECT_FALSE(reply.Has(kVssValueError)) << reply.Value(kVssValueError);
    if (s.Result) {
      EXPECT_EQ(reply.Value(kVssValueResult), *s.Result);
    } else {
      EXPECT_FALSE(reply.Has(kVssValueResult)) << "only vssGetResult answers with a result";
    }
    if (s.Command == kVssCmdDoSnapshotSet) {
      // The copies exist while the set is open.
      EXPECT_EQ(c->Result(), "/proc=" + copies + "/copie-1-1\r\n/=" + copies + "/copie-1-2\r\n");
      EXPECT_TRUE(fs::is_directory(copies + "/copie-1-2"));
      const TPipeMessage again = c->Send(kVssCmdDoSnapshotSet);  // made again: same lines
      ASSERT_FALSE(again.Has(kVssValueError));
    }
  }
  EXPECT_TRUE(WaitSetReleased());
  EXPECT_FALSE(fs::exists(copies + "/copie-1-2")) << "released snapshots are deleted";
  // The log tells what was accepted and run.
  const std::string log = Log();
  EXPECT_NE(log.find(" - Execute IPC message: vssCreateSnapshot:/proc\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" - Execute message: vssInit done\r\n"), std::string::npos);
  EXPECT_NE(log.find(" - Error: " + Utf8ToAnsi(kErrNoSnapshotSet)), std::string::npos) << "in the ANSI code page";
  EXPECT_NE(log.find("vssDoSnapshotSet result: /proc=" + copies + "/copie-1-1\\x0D\\x0A"), std::string::npos)
      << "line breaks of a logged text are escaped";
}

TEST_F(VssProtocolTest, AVolumeIsCheckedBeforeAnyProviderSeesIt) {
  StartHelper();
  auto c = NewClient();
  ASSERT_FALSE(c->Send(kVssCmdInit).Has(kVssValueError));
  // A folder is named by its one real path, the name its snapshot is read back under.
  fs::create_directories(Dir / "real");
  fs::create_directory_symlink(Dir / "real", Dir / "link");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Aucun volume"},
      {"proc", "n'est pas le chemin réel d'un dossier"},
      {"/proc/", "n'est pas le chemin réel d'un dossier"},
      {"/proc/../proc", "n'est pas le chemin réel d'un dossier"},
      {(Dir / "link").string(), "n'est pas le chemin réel d'un dossier"},
      {(Dir / "missing").string(), "n'est pas le chemin réel d'un dossier"},
      {"/proc\r\n/", "caractères de contrôle"},
      {"/" + std::string(5000, 'a'), "trop long"},
  };
  for (const auto& [volume, error] : cases) {
    SCOPED_TRACE(volume.substr(0, 40));
    const TPipeMessage reply = c->Send(kVssCmdCreateSnapshot, volume, true);
    EXPECT_NE(reply.Value(kVssValueError).find(error), std::string::npos) << reply.Value(kVssValueError);
  }
  // None reached the set: it makes an empty result.
  ASSERT_FALSE(c->Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  EXPECT_EQ(c->Result(), "");
  // The log keeps the control characters escaped.
  EXPECT_EQ(Log().find("/proc\r\n"), std::string::npos);
}

TEST_F(VssProtocolTest, ASetBelongsToTheConnectionThatOpenedIt) {
  StartHelper();
  auto owner = NewClient();
  auto other = NewClient();
  ASSERT_FALSE(owner->Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_EQ(owner->Result(), "");
  for (const auto& [command, volume] : std::vector<std::pair<std::string, std::string>>{
           {kVssCmdInit, ""}, {kVssCmdCreateSnapshot, "/"}, {kVssCmdDoSnapshotSet, ""}, {kVssCmdFree, ""}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(other->Send(command, volume).Value(kVssValueError), kErrSetOfAnotherClient);
  }
  // Results belong to their connection too.
  ASSERT_FALSE(owner->Send(kVssCmdCreateSnapshot, "/").Has(kVssValueError));
  ASSERT_FALSE(owner->Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  EXPECT_EQ(other->Result(), "");
  EXPECT_EQ(owner->Result(), "/=" + (Dir / "copies").string() + "/copie-1-1\r\n");
  // The owner goes away: its set is released, and the other may open one.
  owner.reset();
  ASSERT_TRUE(WaitSetReleased());
  EXPECT_FALSE(fs::exists(Dir / "copies" / "copie-1-1"));
  ASSERT_FALSE(other->Send(kVssCmdInit).Has(kVssValueError));
  EXPECT_EQ(other->Result(), "");
  EXPECT_TRUE(Helper->SetOpen());
}

TEST_F(VssProtocolTest, AResultAskedWhileTheSnapshotsAreMadeWaitsForThem) {
  auto provider = std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(), std::vector<std::string>{});
  TGate gate;
  provider->BeforeCopy = [&] { gate.Pass(); };
  StartHelper(provider);
  auto c = NewClient();
  ASSERT_FALSE(c->Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdCreateSnapshot, "/").Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdDoSnapshotSet).Has(kVssValueError)) << "the reply only confirms acceptance";
  ASSERT_TRUE(gate.WaitReached());
  std::atomic<bool> opened{false};
  bool openedAtReply = false;
  std::string result;
  std::thread asker([&] {
    result = c->Result();
    openedAtReply = opened;
  });
  opened = true;
  gate.Open();
  asker.join();
  EXPECT_TRUE(openedAtReply) << "answered before the snapshots were made";
  EXPECT_EQ(result, "/=" + (Dir / "copies").string() + "/copie-1-1\r\n");
}

TEST_F(VssProtocolTest, WaitsOnTheProviderAndOnAPendingCommandEndInAnError) {
  auto provider = std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(), std::vector<std::string>{});
  TGate gate;
  provider->BeforeCopy = [&] { gate.Pass(); };
  Options.ProviderWait = std::chrono::milliseconds(200);
  StartHelper(provider);
  auto c = NewClient();
  ASSERT_FALSE(c->Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdCreateSnapshot, "/").Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  EXPECT_EQ(c->Result(), std::string(kVssResultErrorPrefix) + VssTimeoutMessage("DoSnapshotSet"));
  gate.Open();
  ASSERT_FALSE(c->Send(kVssCmdFree).Has(kVssValueError));
  ASSERT_TRUE(WaitSetReleased());
  // The copy that outlived its wait ended before the set went: it left no folder behind.
  EXPECT_FALSE(fs::exists(Dir / "copies" / "copie-1-1"));
}

// An operation whose wait was given up is cancelled, and its thread stays its set's: the set
// goes only once the operation has ended, so that the thread never uses what the set and its
// provider own after they are gone.
TEST(VssOperationThreadsTest, AnOperationWhoseWaitRanOutIsCancelledAndEndsBeforeItsSetGoes) {
  TGate gate;
  std::mutex lock;
  std::vector<std::string> events;
  const auto note = [&](const std::string& Event) {
    std::lock_guard<std::mutex> l(lock);
    events.push_back(Event);
  };
  auto set = std::make_unique<TVssOperationThreads>();
  {
    auto op = set->Run([&](const std::atomic<bool>& Cancelled) {
      gate.Pass();
      note(Cancelled ? "cancelled" : "not cancelled");
      note("ended");
    });
    ASSERT_TRUE(gate.WaitReached());
    EXPECT_FALSE(op->Wait(std::chrono::milliseconds(0)));
  }
  // The gate opens whenever it may, before the set begins to go or while it waits.
  std::thread opener([&] { gate.Open(); });
  set.reset();
  note("set gone");
  opener.join();
  EXPECT_EQ(events, (std::vector<std::string>{"cancelled", "ended", "set gone"}));

  // An operation that ends in time gives its failure to its wait, and its thread is joined.
  TVssOperationThreads quick;
  auto failing = quick.Run([](const std::atomic<bool>&) { throw EVssError("échec"); });
  EXPECT_THROW(failing->Wait(std::chrono::seconds(30)), EVssError);
  quick.JoinAll();
}

TEST_F(VssProtocolTest, ARequestWaitsForThePendingCommandOnlySoLong) {
  auto provider = std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(), std::vector<std::string>{});
  TGate gate;
  provider->BeforeCopy = [&] { gate.Pass(); };
  Options.CommandWait = std::chrono::milliseconds(200);
  StartHelper(provider);
  auto c = NewClient();
  auto other = NewClient();
  ASSERT_FALSE(c->Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdCreateSnapshot, "/").Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  ASSERT_TRUE(gate.WaitReached());
  EXPECT_EQ(other->Send(kVssCmdGetResult).Value(kVssValueError), kErrCommandWait);
  gate.Open();
  EXPECT_EQ(c->Result(), "/=" + (Dir / "copies").string() + "/copie-1-1\r\n");
}

TEST_F(VssProtocolTest, AStopAnswersWaitingRequestsThenReleasesTheSet) {
  auto provider = std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(), std::vector<std::string>{});
  TGate gate;
  provider->BeforeCopy = [&] { gate.Pass(); };
  StartHelper(provider);
  auto c = NewClient();
  auto other = NewClient();
  ASSERT_FALSE(c->Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdCreateSnapshot, "/").Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  ASSERT_TRUE(gate.WaitReached());
  std::thread stopper([&] { Helper->ServiceStop(); });
  // Whether it came before or after the stop began, the waiting request is answered.
  EXPECT_EQ(other->Send(kVssCmdGetResult).Value(kVssValueError), kErrStopping);
  gate.Open();
  stopper.join();
  EXPECT_FALSE(Helper->SetOpen());
  EXPECT_FALSE(fs::exists(Dir / "copies" / "copie-1-1"));
  EXPECT_FALSE(fs::exists(PipePath(PipeFolder(), kVssPipeName))) << "the pipe is gone";
  EXPECT_EQ(c->Send(kVssCmdGetResult).Id, "none") << "connections are closed";
}

// Records every call the helper makes on its provider: how many run at once, and the order
// of the calls of each set.
class TRecordingProvider : public TSnapshotProvider {
 public:
  std::string Name() const override { return "test : enregistreur"; }
  std::unique_ptr<IVssBackupComponents> CreateBackupComponents() override;

  void Enter(int Set, const std::string& Call) {
    const int now = ++FInFlight;
    int max = FMaxInFlight;
    while (now > max && !FMaxInFlight.compare_exchange_weak(max, now)) {
    }
    std::lock_guard<std::mutex> l(FLock);
    FCalls[Set] += Call + ";";
  }
  void Leave() { --FInFlight; }
  std::atomic<int> FMaxInFlight{0};
  std::mutex FLock;
  std::map<int, std::string> FCalls;

 private:
  std::atomic<int> FInFlight{0};
  std::atomic<int> FNextSet{1};
};

class TRecordingComponents : public IVssBackupComponents {
 public:
  TRecordingComponents(TRecordingProvider& P, int Set) : FP(P), FSet(Set) {}
  ~TRecordingComponents() override { Call("destroy"); }
  void InitializeForBackup() override { Call("init"); }
  std::unique_ptr<IVssAsync> GatherWriterMetadata() override { return Async("gather"); }
  std::string StartSnapshotSet() override { return Call("start"), std::to_string(FSet); }
  std::string AddToSnapshotSet(const std::string& Volume) override {
    Call("add " + Volume);
    FVolume = Volume;
    return std::to_string(FSet) + "-1";
  }
  std::unique_ptr<IVssAsync> PrepareForBackup() override { return Async("prepare"); }
  std::unique_ptr<IVssAsync> DoSnapshotSet() override { return Async("do"); }
  TVssSnapshotProp GetSnapshotProperties(const std::string& Id) override {
    Call("props");
    return {Id, FVolume, "/snapshots/" + Id, {}};
  }
  void SetBackupSucceeded(bool) override { Call("succeeded"); }
  std::unique_ptr<IVssAsync> BackupComplete() override { return Async("complete"); }

 private:
  void Call(const std::string& Name) {
    FP.Enter(FSet, Name);
    std::this_thread::yield();
    FP.Leave();
  }
  std::unique_ptr<IVssAsync> Async(const std::string& Name) {
    Call(Name);
    return std::make_unique<TVssDoneAsync>();
  }
  TRecordingProvider& FP;
  int FSet;
  std::string FVolume;
};

std::unique_ptr<IVssBackupComponents> TRecordingProvider::CreateBackupComponents() {
  return std::make_unique<TRecordingComponents>(*this, FNextSet++);
}

TEST_F(VssProtocolTest, EightClientsAtOnceGetTheirCommandsRunOneAtATime) {
  auto provider = std::make_shared<TRecordingProvider>();
  StartHelper(provider);
  constexpr int kClients = 8, kRounds = 5;
  std::vector<std::vector<std::string>> results(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      TClient c(PipeFolder());
      for (int round = 0; round < kRounds; ++round) {
        // Another client's set may be open: try again, a bounded number of times.
        bool opened = false;
        for (int attempt = 0; attempt < 5000 && !opened; ++attempt) {
          const TPipeMessage r = c.Send(kVssCmdInit);
          if (r.Value(kVssValueError) == kErrSetOfAnotherClient) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
          }
          if (r.Has(kVssValueError) || r.Id == "none") {
            failures[i] = "vssInit: " + r.Value(kVssValueError);
            return;
          }
          opened = true;
        }
        if (!opened) {
          failures[i] = "never got the set";
          return;
        }
        c.Send(kVssCmdGetResult);
        c.Send(kVssCmdCreateSnapshot, "/");
        c.Send(kVssCmdDoSnapshotSet);
        results[i].push_back(c.Send(kVssCmdGetResult).Value(kVssValueResult));
        c.Send(kVssCmdFree);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> lines;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(failures[i], "") << "client " << i;
    for (const std::string& r : results[i]) {
      EXPECT_EQ(r.rfind("/=/snapshots/", 0), 0u) << "client " << i << " read " << r;
      lines.insert(r);
    }
  }
  EXPECT_EQ(lines.size(), size_t(kClients * kRounds)) << "every client read its own set's line";
  EXPECT_EQ(provider->FMaxInFlight.load(), 1);
  // Every set was driven in the system's snapshot order.
  ASSERT_TRUE(WaitSetReleased());
  std::lock_guard<std::mutex> l(provider->FLock);
  EXPECT_EQ(provider->FCalls.size(), size_t(kClients * kRounds));
  for (const auto& [set, calls] : provider->FCalls)
    EXPECT_EQ(calls, "init;gather;start;add /;prepare;do;props;succeeded;complete;destroy;") << "set " << set;
}

TEST_F(VssProtocolTest, TheFirstErrorOfASetIsKeptUntilItIsRead) {
  // The test folder is no btrfs volume: its snapshot fails, and the set made without it must
  // not hide that failure behind its own (empty) result.
  StartHelper(std::make_shared<TBtrfsSnapshotProvider>());
  const std::string folder = fs::canonical(Dir.path()).string();
  if (!BtrfsSubvolumeOf(folder).empty()) GTEST_SKIP() << "the test folder is on btrfs";
  auto c = NewClient();
  ASSERT_FALSE(c->Send(kVssCmdInit).Has(kVssValueError));
  ASSERT_EQ(c->Result(), "");
  ASSERT_FALSE(c->Send(kVssCmdCreateSnapshot, folder).Has(kVssValueError));
  ASSERT_FALSE(c->Send(kVssCmdDoSnapshotSet).Has(kVssValueError));
  const std::string result = c->Result();
  EXPECT_EQ(result.rfind(kVssResultErrorPrefix, 0), 0u) << result;
  EXPECT_NE(result.find("n'est pas un volume btrfs"), std::string::npos) << result;
  EXPECT_EQ(c->Result(), "") << "read once";
}

TEST_F(VssProtocolTest, ASecondHelperOnTheSamePipeIsRefusedAndLeavesTheFirstServing) {
  StartHelper();
  TVssServiceOptions o = Helper->Options();
  {
    TnvVssSvc second(o);
    try {
      second.ServiceStart();
      ADD_FAILURE() << "the second helper started";
    } catch (const EPipeError& e) {
      EXPECT_NE(std::string(e.what()).find("déjà à l'écoute"), std::string::npos) << e.what();
    }
  }
  // The first one is still reachable on its socket.
  EXPECT_TRUE(fs::exists(PipePath(PipeFolder(), kVssPipeName)));
  auto c = NewClient();
  EXPECT_EQ(c->Result(), "");
  // Once it stops, a new one may start in its place.
  Helper->ServiceStop();
  Helper.reset();
  EXPECT_FALSE(fs::exists(PipePath(PipeFolder(), kVssPipeName)));
  StartHelper();
  EXPECT_EQ(NewClient()->Result(), "");
}

TEST_F(VssProtocolTest, AConnectionThatSaysNothingIsClosed) {
  Options.FirstFrameLimitMs = 100;
  StartHelper();
  const std::string path = PipePath(PipeFolder(), kVssPipeName);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The helper ends the connection by itself (bounded wait, far longer than its limit).
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without a word";
  ::close(fd);
  EXPECT_EQ(NewClient()->Result(), "");
}

TEST(VssVolumeCheck, ARealFolderItsClientMayReadPasses) {
  EXPECT_EQ(CheckVolume("/", TPeerCredentials{1, 0, 0}), "/");
  EXPECT_EQ(CheckVolume("/proc", TPeerCredentials{1, 0, 0}), "/proc");
  EXPECT_EQ(EscapeLogText(std::string("a\r\n\x7f\x01z", 6)), "a\\x0D\\x0A\\x7F\\x01z");
}

}  // namespace
