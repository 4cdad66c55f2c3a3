// The backup service's daily look at the update server, at the end of a scheduler tick, and
// the start of the console's update prompt in the user's desktop session when the server
// offers a newer package than the one installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSession.h"
#include "DateUtils.h"
#include "ServiceUsers.h"
#include "UpdateHttp.h"

// The console program beside the service and the argument that starts its update prompt.
inline constexpr std::string_view ConsoleProgramName = "ulvoMui";
inline constexpr std::string_view UpdatePromptArgument = "-update";

// The current local date and time as a date-time number.
TDateTime LocalNow();
// A date-time number as the settings file holds it: "." as the decimal separator, as many
// digits as read back to the same value (a stamp must compare exactly with the clock).
std::string DateTimeToIniText(TDateTime Value);
// The reading of such a text, "," accepted as the separator too; Default when it is no number.
TDateTime IniTextToDateTime(std::string_view Text, TDateTime Default);

struct TUpdateCheckOptions {
  // The service program's folder, ending with "/": "PackageNumero.ini", the update server
  // settings ("ulvoUpdater.ini") and the console program lie there. Empty: ProgramFolder().
  std::string ProgramFolder;
  // Time-outs of the request (the CA comes from the update server settings).
  TUpdateHttpOptions Http = [] {
    TUpdateHttpOptions o;
    o.ConnectTimeoutMs = 15000;
    o.LowSpeedTimeS = 30;
    o.TotalTimeoutMs = 30000;
    return o;
  }();
  std::function<TDateTime()> Now;  // empty: LocalNow
  TServiceLog Log;                 // the service's log lines; empty: none
};

class TUpdateCheck {
 public:
  explicit TUpdateCheck(TUpdateCheckOptions Options);

  // True when the update server offers a newer package than the installed one. At most one
  // real check per 24 hours over all users: the latest "lastWarningMAJ" of the users' settings
  // files (UsersFolder + user + "/" + IniName) decides, and the first user's file receives
  // the new stamp before the server is asked, so a failed check waits 24 hours too. Each file
  // is read and written with its user's rights. A failure to reach the server or to read the
  // installed number gives false (logged); a per-user folder that no longer passes the
  // ownership check, or a settings file that cannot be read or written, raises
  // (EUserFolderError, EIniFileError) to the tick.
  bool CheckForUpdate(const std::vector<std::string>& Users, const std::string& UsersFolder,
                      std::string_view IniName);

  // What the tick does after its last user: the check, then on true the console with
  // "-update" in the active desktop session through Launcher. True when the console started.
  bool CheckAndPrompt(const std::vector<std::string>& Users, const std::string& UsersFolder,
                      IConsoleLauncher& Launcher, const TConsoleSessionFinder& Finder = TConsoleSessionFinder());

  const std::string& ProgramFolder() const { return FOptions.ProgramFolder; }

 private:
  void WriteLog(std::string_view Line) const;
  bool AskServer();

  TUpdateCheckOptions FOptions;
};
