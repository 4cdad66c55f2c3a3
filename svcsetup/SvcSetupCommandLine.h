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
    "Utilisation : svcsetup [--service NOM] COMPTE MOT_DE_PASSE\n"
    "Donne au service de sauvegarde le compte COMPTE (un nom sans \"\\\" est un compte de cette\n"
    "machine) et le redémarre ; s'il ne démarre pas sous ce compte, il repart sous LocalSystem.\n"
    "  MOT_DE_PASSE  \"-\" : lu sur la première ligne de l'entrée standard\n"
    "  --service NOM le service à configurer (par défaut : SvcULVO)\n"
    "  --help        affiche cette aide\n"
    "Code de sortie : 0 en cas de succès, sinon le dernier code d'erreur Windows relevé.\n";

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
