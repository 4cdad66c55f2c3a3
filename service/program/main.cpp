// ulvoSvc: the backup service. Run by the local service manager it reports its status there;
// "--foreground" runs it the same way without the manager (until SIGTERM or SIGINT);
// "-install" and "-uninstall" (with "-silent") register and remove it.
#include <signal.h>

#include "ServiceHost.h"
#include "SvcUlvo.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  TServiceHost host;
  TSvcUlvo service;
  service.Attach(host);
  return host.Run(argc, argv);
}
