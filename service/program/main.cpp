// ulvoSvc: the backup service. Run by the local service manager it reports its status there;
// "--foreground" runs it the same way without the manager (until SIGTERM or SIGINT);
// "-install" and "-uninstall" (with "-silent") register and remove it.
#include <signal.h>

#include "Paths.h"
#include "ServiceHost.h"
#include "SvcUlvo.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  TServiceHost host;
  // The program's folder is read once, now: later, threads that act as a user may no longer
  // read the program's own link, and the working folder of a service is no answer.
  TSvcOptions options;
  options.ProgramFolder = ProgramFolder();
  TSvcUlvo service(options);
  service.Attach(host);
  host.ProgramName = "ulvoSvc";
  // A stop waits for the running backup to end and for its "after" steps, each bounded:
  // two minutes covers them with a margin, for a supervisor's stop time-out.
  host.StopTimeoutSec = 120;
  return host.Run(argc, argv);
}
