// Starting a program in the active user's desktop session, with that user's own rights and
// environment: the console's update prompt is started this way by the backup service, which
// runs as root outside any session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceUsers.h"
#include "UserFolders.h"

// The desktop session of one user.
struct TDesktopSession {
  TUserAccount User;
  std::string Display;         // X display (":0"), or empty
  std::string WaylandDisplay;  // socket name in RuntimeFolder ("wayland-0"), or empty
  std::string RuntimeFolder;   // the user's runtime folder ("/run/user/1000"), empty when absent
  std::string XAuthority;      // the X authority file, empty when none was found
};

// Finds the active desktop session: first through the login records (the newest login on an X
// display whose process still runs), then through the display sockets an account owns (an X
// server or a Wayland compositor run by the user). A display that only root owns names no
// user. The paths are the system's; tests point them elsewhere.
struct TConsoleSessionFinder {
  std::string LoginRecords = "/var/run/utmp";
  std::string X11SocketFolder = "/tmp/.X11-unix";
  std::string RuntimeRoot = "/run/user";

  std::optional<TDesktopSession> Find() const;
  // The environment of a program started in Session: the account's own (HOME, USER, LOGNAME,
  // SHELL, PATH) and the session's (DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, XAUTHORITY); LANG passes from the service. Nothing else of
  // the service's environment is handed on.
  std::vector<std::string> EnvironmentOf(const TDesktopSession& Session) const;
};

// One program to start for a user, without a shell.
struct TLaunchRequest {
  TUserAccount User;
  std::vector<std::string> Arguments;    // [0] is the program's path
  std::vector<std::string> Environment;  // "NAME=value"
  std::string WorkingFolder;
};

class IConsoleLauncher {
 public:
  virtual ~IConsoleLauncher() = default;
  // Starts the program and returns without waiting for it; false, with Error, when it could
  // not be started.
  virtual bool Launch(const TLaunchRequest& Request, std::string& Error) = 0;
};

// Starts the program in a new session of its own, under the user's uid, gid and groups, with
// the request's environment only, standard streams on /dev/null and no descriptor of the
// service. Without root it can start programs for the process's own account only.
class TUserProcessLauncher : public IConsoleLauncher {
 public:
  bool Launch(const TLaunchRequest& Request, std::string& Error) override;
};

// Starts ProgramPath with Arguments in the active desktop session as its user. False only when
// no file exists at ProgramPath; when no session is found, or the start fails, nothing starts
// and Log receives the reason.
bool RunInConsoleSession(const std::string& ProgramPath, const std::vector<std::string>& Arguments,
                         IConsoleLauncher& Launcher, const TConsoleSessionFinder& Finder, const TServiceLog& Log);
