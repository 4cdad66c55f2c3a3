// A shadow-copy helper serving its pipe in a test folder, and a client that speaks to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "LocalPipe.h"
#include "MainService.h"
#include "TestSupport.h"
#include "VssPipe.h"

namespace vsstest {

// A gate a provider's thread waits at until the test opens it (bounded: a test that forgets
// to open it fails instead of hanging).
class TGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(FLock);
    FReached = true;
    FChanged.notify_all();
    FChanged.wait_for(l, std::chrono::seconds(30), [&] { return FOpen; });
  }
  // Waits until a thread has reached the gate.
  bool WaitReached() {
    std::unique_lock<std::mutex> l(FLock);
    return FChanged.wait_for(l, std::chrono::seconds(30), [&] { return FReached; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
  bool FReached = false;
};

class TClient {
 public:
  explicit TClient(const std::string& Folder) : FPipe(Folder, kVssPipeName) {
    EXPECT_TRUE(FPipe.Connect(5000)) << FPipe.LastError();
  }
  // The reply to a command; an empty message with Id "none" when no reply came.
  TPipeMessage Send(const std::string& Command, const std::string& Volume = std::string(), bool WithVolume = false) {
    TPipeMessage rq;
    rq.Id = TickCountText();
    rq.Set(kVssValueCommand, Command);
    if (WithVolume || !Volume.empty()) rq.Set(kVssValueVolume, Volume);
    TPipeMessage reply;
    if (!FPipe.Request(rq, reply, 30000)) reply.Id = "none";
    return reply;
  }
  // The "Result" of a "vssGetResult" (which must carry no "Error").
  std::string Result() {
    const TPipeMessage r = Send(kVssCmdGetResult);
    EXPECT_FALSE(r.Has(kVssValueError)) << r.Value(kVssValueError);
    EXPECT_TRUE(r.Has(kVssValueResult));
    return r.Value(kVssValueResult);
  }
  TLocalPipeClient& Pipe() { return FPipe; }

 private:
  TLocalPipeClient FPipe;
};

class HelperFixture : public ::testing::Test {
 protected:
  // Starts the helper with a provider (the frozen-copy test provider over no folder unless
  // one is given).
  void StartHelper(std::shared_ptr<TSnapshotProvider> Provider = nullptr) {
    TVssServiceOptions o = Options;
    o.PipeFolder = PipeFolder();
    o.LogFile = (Dir / "vss.log").string();
    o.Provider = Provider ? Provider : std::make_shared<TFrozenCopyTestProvider>((Dir / "copies").string(),
                                                                                 std::vector<std::string>{});
    Helper = std::make_unique<TnvVssSvc>(o);
    Helper->ServiceStart();
  }
  void TearDown() override {
    if (Helper) Helper->ServiceStop();
  }
  std::string PipeFolder() const { return (Dir / "pipe").string(); }
  std::unique_ptr<TClient> NewClient() { return std::make_unique<TClient>(PipeFolder()); }
  // Waits (bounded) until the helper holds no set.
  bool WaitSetReleased() {
    for (int i = 0; i < 500; ++i) {
      if (!Helper->SetOpen()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Log() const { return testsupport::ReadFile(Dir / "vss.log"); }

  testsupport::TempDir Dir;
  TVssServiceOptions Options;
  std::unique_ptr<TnvVssSvc> Helper;
};

}  // namespace vsstest
