// nvVss: the shadow-copy helper service. Run by the local service manager it reports its
// status there; "-foreground" runs it the same way without a manager, until SIGTERM or
// SIGINT; "-install", "-uninstall" (with "-silent") and "--uninstall" register and remove it.
#include <signal.h>

#include <iostream>

#include "VssProgram.h"
#include "VssServiceHost.h"

int main(int argc, char** argv) {
  // Stop signals are taken by the service host's signal thread, so they are blocked before
  // any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  TVssServiceHost host(std::cout, std::cerr);
  return RunVssProgram(args, host, std::cout, std::cerr, [&] {
    int sig = 0;
    sigwait(&stop, &sig);
  });
}
