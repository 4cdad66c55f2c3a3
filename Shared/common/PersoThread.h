// A short-lived worker that runs one routine (a host's connection test) so that its owner can
// poll it and give up after a time limit instead of blocking on the network.
//
// The routine's text, or the message of a failure it raised, is stored before the thread
// marks itself done, and both are safe to read from any thread. Destroying the object waits
// for the routine to return: an owner that gives up on a routine stops it first (for a
// session, with StopProcess).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TPersoThread {
 public:
  using TRoutine = std::function<std::string()>;

  TPersoThread(bool CreateSuspended, TRoutine Routine);
  virtual ~TPersoThread();
  TPersoThread(const TPersoThread&) = delete;
  TPersoThread& operator=(const TPersoThread&) = delete;

  // Starts a thread created suspended; does nothing once started.
  void Start();
  // Asks the thread to end; the routine itself is not interrupted.
  void Terminate() { FTerminated.store(true); }
  // True once the routine has returned (or raised), or once Terminate was called.
  bool isTerminated() const { return FTerminated.load(); }
  // The routine's text; empty until it has returned.
  std::string getErrorMessage() const;
  // Waits for the routine to return.
  void WaitFor();

 protected:
  // Runs the routine once and marks the thread done, whatever happens.
  void Execute();

 private:
  TRoutine FRoutine;
  mutable std::mutex FLock;
  std::string errorMessage;
  std::atomic<bool> FTerminated{false};
  bool FStarted = false;
  std::thread FThread;
};
