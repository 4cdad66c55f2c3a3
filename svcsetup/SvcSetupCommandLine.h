// svcsetup's command line:
//
//   svcsetup [--service NAME] [--] ACCOUNT PASSWORD
//
// Options come before the account; after it every word is the password's, so a password may
// start with "-". A word it does not know, or a third word, is refused with the usage text:
// a mistyped option must never become an account or a password that is then set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SvcSetup.h"

inline constexpr std::string_view kSvcSetupUsage =
    "usage: svcsetup [--service NAME] ACCOUNT PASSWORD\n"
    "Gives the backup service the account ACCOUNT (a name without \"\\\" is an account of this\n"
    "machine) and restarts it; when it does not start under that account, it goes back to LocalSystem.\n"
    "  PASSWORD        \"-\": read from the first line of standard input\n"
    "  --service NAME  the service to set (default: SvcULVO)\n"
    "  --help, -h      this text\n"
    "exit status: 0 on success, 2 for a bad command line, else the last Windows error code met\n"
    "(modulo 256).\n";

// The exit status of a refused command line.
inline constexpr int kUsageExitStatus = 2;

struct TSvcSetupCommandLine {
  enum class TAction { Run, Help, Refused } Action = TAction::Run;
  std::string Service{kBackupServiceName};
  std::string Account;   // absent: empty
  std::string Password;  // absent: empty; "-": to be read from standard input
  std::string Error;     // why the line was refused
};

// Arguments without the program's name.
TSvcSetupCommandLine ParseSvcSetupCommandLine(const std::vector<std::string>& Arguments);
