/*
 * Turns the helper's command line into one action and an exit code. RunVssProgram has the
 * arguments parsed, then prints a text, passes the work to the service host, or builds a TnvVssSvc
 * from the parsed options and runs it until WaitForStop returns. Its own codes are 0 for success,
 * 1 for failure and 2 for a bad command line; a host's code is passed on as it is.
 * TUnavailableServiceHost is the host that refuses service work: its methods returning int print
 * the reason and give 1, those returning nothing throw it.
 */
#include "VssProgram.h"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace {

std::string Lower(std::string S) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // of accented letters can have as plain char.
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return S;
}

// "-name=value" read as a name=value pair (the name without case).
bool NameValue(const std::string& Arg, const std::string& Name, std::string& Value) {
  // Splits at the first '=', so "-LOGFILE=/tmp/a=b" gives "/tmp/a=b" with its case kept.
  // "-logFile=" matches with an empty value, and Value is untouched when the name differs.
  const size_t eq = Arg.find('=');
  if (eq == std::string::npos || Lower(Arg.substr(0, eq)) != Lower(Name)) return false;
  Value = Arg.substr(eq + 1);
  return true;
}

// A framework switch: "-NAME" or "/NAME", without case.
bool IsSwitch(const std::string& Arg, const char* Name) {
  // Only one leading character is dropped: "--install" leaves "-install" and does not match.
  // Double-dash forms therefore need their own test in the parser.
  return Arg.size() > 1 && (Arg[0] == '-' || Arg[0] == '/') && Lower(Arg.substr(1)) == Lower(Name);
}

}  // namespace

const char* const kVssUsage =
    "usage: nvVss                                  run as the service (under the service manager)\n"
    "       nvVss -foreground [OPTIONS...]         run in the foreground until SIGTERM or SIGINT\n"
    "       nvVss -install [-silent]               register the service \"nvVss\"\n"
    "       nvVss -uninstall [-silent]             remove it\n"
    "       nvVss --uninstall [-silent]            remove it and its event source\n"
    "       nvVss --help                           this text\n"
    "options: -provider=none|btrfs  -logFile=FILE  -pipeFolder=DIR  -pipeGroup=GROUP\n";

int TUnavailableServiceHost::InstallService(bool) {
  FErr << "nvVss : installation impossible : " << kServiceHostUnavailable << ".\n";
  return 1;
}

int TUnavailableServiceHost::UninstallService(bool) {
  FErr << "nvVss : désinstallation impossible : " << kServiceHostUnavailable << ".\n";
  return 1;
}

// With no return value to carry the failure, it is thrown; UninstallVssService catches it and
// reports it.
void TUnavailableServiceHost::DeleteService(const std::string&) { throw std::runtime_error(kServiceHostUnavailable); }

void TUnavailableServiceHost::DeleteEventLogSource(const std::string&) {
  throw std::runtime_error(kServiceHostUnavailable);
}

int TUnavailableServiceHost::RunService(TnvVssSvc&) {
  FErr << "nvVss : lancement comme service impossible : " << kServiceHostUnavailable
       << " ; lancez le module au premier plan avec -foreground.\n";
  return 1;
}

void ReportListening(TnvVssSvc& Service, std::ostream& Out) {
  // std::endl flushes, so a process reading this output through a pipe gets the line at once.
  Out << "nvVss : à l'écoute sur " << PipePath(Service.Options().PipeFolder, Service.Options().ServerName)
      << " (fournisseur de clichés : " << Service.Provider().Name() << ")" << std::endl;
}

// When several action switches are given the last one wins: "-install -uninstall" uninstalls.
TVssCommandLine ParseVssCommandLine(const std::vector<std::string>& Args) {
  TVssCommandLine line;
  // Recognised only as the first argument. Anywhere else "--uninstall" matches no switch and is
  // reported as unknown.
  if (!Args.empty() && Lower(Args[0]) == "--uninstall") {
    line.Action = TVssCommandLine::TAction::UninstallOwn;
    // Stricter than the loop below: "-silent" must be the only other argument, in exactly this
    // spelling.
    line.Silent = Args.size() == 2 && Args[1] == "-silent";
    return line;
  }
  for (const std::string& a : Args) {
    std::string v;
    // Help ends the parsing, so later words are not checked, but an unknown word before it has
    // already returned Invalid.
    if (a == "--help" || IsSwitch(a, "help") || a == "-h" || a == "/?") {
      line.Action = TVssCommandLine::TAction::Help;
      return line;
    }
    if (IsSwitch(a, "install"))
      line.Action = TVssCommandLine::TAction::Install;
    else if (IsSwitch(a, "uninstall"))
      line.Action = TVssCommandLine::TAction::Uninstall;
    else if (IsSwitch(a, "silent"))
      line.Silent = true;
    else if (IsSwitch(a, "foreground") || a == "--foreground")
      line.Action = TVssCommandLine::TAction::Foreground;
    else if (NameValue(a, "-logFile", v))
      line.LogFile = v;
    else if (NameValue(a, "-provider", v))
      line.Provider = v;
    else if (NameValue(a, "-pipeFolder", v))
      line.PipeFolder = v;
    else if (NameValue(a, "-pipeGroup", v)) {
      line.PipeGroup = v;
      // Tells "-pipeGroup=" with an empty value from no option at all; VssOptionsFor replaces the
      // default group only when this is set.
      line.PipeGroupSet = true;
    } else {
      // Never run the helper (and take over its pipe) on a word it does not know.
      line.Error = "argument inconnu : \"" + a + "\"";
      line.Action = TVssCommandLine::TAction::Invalid;
      return line;
    }
  }
  if (line.Action == TVssCommandLine::TAction::Foreground || line.Action == TVssCommandLine::TAction::RunService) {
    // The provider made here is thrown away; only its name is being checked. TnvVssSvc replaces a
    // null provider with TNoSnapshotProvider, so without this test a misspelt name would start a
    // helper that makes no snapshots.
    if (!MakeSnapshotProvider(line.Provider)) {
      line.Error = "fournisseur de clichés inconnu : \"" + line.Provider + "\" (none ou btrfs)";
      line.Action = TVssCommandLine::TAction::Invalid;
    }
  }
  return line;
}

// Expects a line the parser accepted, so that the provider is known. An empty PipeFolder keeps the
// default folder, while an empty LogFile means no log.
TVssServiceOptions VssOptionsFor(const TVssCommandLine& Line) {
  TVssServiceOptions o;
  o.LogFile = Line.LogFile;
  o.Provider = MakeSnapshotProvider(Line.Provider);
  // Widens the clean-up done by ServiceStart to every volume; left empty, it would cover none.
  o.LeftoverScope.assign(1, '/');
  if (!Line.PipeFolder.empty()) o.PipeFolder = Line.PipeFolder;
  if (Line.PipeGroupSet) o.Access.AllowedGroup = Line.PipeGroup;
  return o;
}

int UninstallVssService(bool Silent, IVssServiceHost& Host, std::ostream& Out, std::ostream& Err) {
  // The service is not stopped first: the manager removes it once it has stopped.
  try {
    // If this throws, the event source is not touched. If the next call throws, the service is
    // already removed, yet the result is still 1.
    Host.DeleteService("nvVSS");
    Host.DeleteEventLogSource("nvVSS");
  } catch (const std::exception& e) {
    // Silent only drops the texts; the exit code still tells the outcome.
    if (!Silent)
      Err << "Service installation : Le service \"" << kVssDisplayName
          << "\" a échoué pendant sa désinstallation avec l'erreur : \"" << e.what() << "\"\n";
    return 1;
  }
  if (!Silent) Out << "Service installation : Service désinstallé avec succès\n";
  return 0;
}

int RunVssProgram(const std::vector<std::string>& Args, IVssServiceHost& Host, std::ostream& Out, std::ostream& Err,
                  const std::function<void()>& WaitForStop) {
  const TVssCommandLine line = ParseVssCommandLine(Args);
  switch (line.Action) {
    case TVssCommandLine::TAction::UninstallOwn:
      return UninstallVssService(line.Silent, Host, Out, Err);
    case TVssCommandLine::TAction::Install:
      return Host.InstallService(line.Silent);
    case TVssCommandLine::TAction::Uninstall:
      return Host.UninstallService(line.Silent);
    case TVssCommandLine::TAction::Help:
      Out << kVssUsage;
      return 0;
    case TVssCommandLine::TAction::Invalid:
      Err << "nvVss : " << line.Error << ".\n" << kVssUsage;
      return 2;
    case TVssCommandLine::TAction::RunService: {
      TnvVssSvc service(VssOptionsFor(line));
      return Host.RunService(service);
    }
    case TVssCommandLine::TAction::Foreground: {
      TnvVssSvc service(VssOptionsFor(line));
      // A value means the host has dealt with the run and gives its exit code; an empty result
      // leaves the run to the lines below.
      if (const auto code = Host.RunForeground(service)) return *code;
      try {
        // A failed start, for instance when the pipe cannot be opened, has already taken the pipe
        // server down again, so no ServiceStop is needed.
        service.ServiceStart();
      } catch (const std::exception& e) {
        Err << "nvVss : " << e.what() << "\n";
        return 1;
      }
      // Printed only after ServiceStart has returned, so whoever waits for this line can connect.
      ReportListening(service, Out);
      // Must block until the stop is wanted, because the service is stopped as soon as it returns.
      WaitForStop();
      // Lets a running command finish and releases the open snapshot set. The destructor's own
      // ServiceStop then finds nothing running and returns.
      service.ServiceStop();
      return 0;
    }
  }
  return 1;
}
