// nvVss: the shadow-copy helper service. "-foreground" serves the command pipe until SIGTERM
// or SIGINT; the other switches are those of the service's installation and command line.
#include <signal.h>

#include <iostream>

#include "VssProgram.h"

int main(int argc, char** argv) {
  // Stop signals are taken by sigwait, so they are blocked before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  TUnavailableServiceHost host(std::cerr);
  return RunVssProgram(args, host, std::cout, std::cerr, [&] {
    int sig = 0;
    sigwait(&stop, &sig);
  });
}
