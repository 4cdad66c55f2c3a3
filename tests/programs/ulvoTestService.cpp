// A small service for the tests of the service manager and the service host. Options:
//   --log FILE        append each handler's name to FILE
//   --start-ms N      the start handler takes N ms
//   --wait-hint N     the wait hint of its pending states, in ms (300 unless given)
//   --fail-start      the start handler refuses
//   --deaf            no service host: ignores SIGTERM (then logs "deaf") and sleeps: a stop
//                     that never ends
//   --exit N          no service host: ends at once with code N
//   --tag TEXT        put TEXT and a blank before each line of the log
//   --note TEXT       no service host: append TEXT to the log and end
//   --env-file FILE   the start handler writes its environment to FILE, one entry a line
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ServiceHost.h"

extern char** environ;

int main(int argc, char** argv) {
  std::string log;
  int startMs = 0;
  int waitHint = 300;  // the waits of the tests sleep the hint
  bool failStart = false;
  std::string tag;
  bool deaf = false;
  std::string envFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) log = argv[++i];
    else if (a == "--start-ms" && i + 1 < argc) startMs = std::atoi(argv[++i]);
    else if (a == "--wait-hint" && i + 1 < argc) waitHint = std::atoi(argv[++i]);
    else if (a == "--fail-start") failStart = true;
    else if (a == "--tag" && i + 1 < argc) tag = std::string(argv[++i]) + " ";
    else if (a == "--note" && i + 1 < argc) {
      std::ofstream out(log, std::ios::app);
      out << tag << argv[++i] << '\n';
      return 0;
    }
    else if (a == "--exit" && i + 1 < argc) return std::atoi(argv[++i]);
    else if (a == "--deaf") deaf = true;
    else if (a == "--env-file" && i + 1 < argc) envFile = argv[++i];
  }
  if (deaf) {
    ::signal(SIGTERM, SIG_IGN);
    // Said once SIGTERM is ignored, so a test knows a stop can no longer end it.
    if (!log.empty()) std::ofstream(log, std::ios::app) << tag << "deaf\n";
    for (int n = 0; n < 600; ++n) ::sleep(1);  // ten minutes at most
    return 0;
  }
  auto note = [&](const char* What) {
    if (log.empty()) return;
    std::ofstream out(log, std::ios::app);
    out << tag << What << '\n';
  };
  TServiceHost host;
  host.Name = "ulvoTestService";
  host.DisplayName = "Service de test";
  host.WaitHint = static_cast<uint32_t>(waitHint);
  host.OnStart = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(startMs));
    if (!envFile.empty()) {
      std::ofstream out(envFile + ".tmp", std::ios::trunc);
      for (char** e = environ; e && *e; ++e) out << *e << '\n';
      out.close();
      std::rename((envFile + ".tmp").c_str(), envFile.c_str());
    }
    note(failStart ? "start refused" : "start");
    return !failStart;
  };
  host.OnStop = [&] {
    note("stop");
    return true;
  };
  host.OnPause = [&] {
    note("pause");
    return true;
  };
  host.OnContinue = [&] {
    note("continue");
    return true;
  };
  // A timer on the main thread proves the loop runs while the service does.
  bool ticked = false;
  host.AddTimer(std::chrono::milliseconds(100), true, [&] {
    if (!ticked) note("tick");
    ticked = true;
  });
  // Its own options, so the host's check of the command line lets them through.
  host.ProgramName = "ulvoTestService";
  host.OwnArguments = [](const std::vector<std::string>& Args, size_t I) {
    const std::string& a = Args[I];
    if (a == "--fail-start") return 1;
    if ((a == "--log" || a == "--start-ms" || a == "--wait-hint" || a == "--tag" || a == "--env-file") &&
        I + 1 < Args.size())
      return 2;
    return 0;
  };
  return host.Run(argc, argv);
}
