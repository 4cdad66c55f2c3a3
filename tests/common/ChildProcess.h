// A forked child for tests that need a second process holding a file: the child runs a
// function, reports a one-byte verdict, then waits for the word to finish (or a time limit).
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

class TChildProcess {
 public:
  // Body runs in the child and returns its verdict byte; the child then holds whatever Body
  // left open until Release() or until HoldMs have passed.
  TChildProcess(const std::function<char()>& Body, int HoldMs = 10000) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error("fork");
    if (FPid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char verdict = 'x';
      try {
        verdict = Body();
      } catch (...) {
      }
      (void)!::write(up[1], &verdict, 1);
      pollfd p{down[0], POLLIN, 0};
      ::poll(&p, 1, HoldMs);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    FFromChild = up[0];
    FToChild = down[1];
  }
  ~TChildProcess() {
    Release();
    Wait();
    ::close(FFromChild);
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // The child's verdict byte, waiting at most TimeoutMs ('?' when none came).
  char Verdict(int TimeoutMs = 10000) {
    pollfd p{FFromChild, POLLIN, 0};
    char c = '?';
    if (::poll(&p, 1, TimeoutMs) == 1 && ::read(FFromChild, &c, 1) != 1) c = '?';
    return c;
  }
  void Release() {
    if (FToChild >= 0) {
      ::close(FToChild);
      FToChild = -1;
    }
  }
  void Wait() {
    if (FPid > 0) {
      int status = 0;
      ::waitpid(FPid, &status, 0);
      FPid = -1;
    }
  }

 private:
  pid_t FPid = -1;
  int FFromChild = -1;
  int FToChild = -1;
};
