// Whether svcsetup can show its window: a display named in the environment that this process
// can open. Without one (a terminal, a service, an elevation that dropped the display) the tool
// runs in the terminal as it always has.
#pragma once

#include <string>

// An X display that accepts this process (its address and its authorisation): xcb opens it.
bool XDisplayReachable(const std::string& Display);
// A Wayland compositor's socket that accepts a connection: WaylandDisplay is a socket name in
// RuntimeDir, or an absolute path.
bool WaylandDisplayReachable(const std::string& WaylandDisplay, const std::string& RuntimeDir);

// The Qt platforms to try, in order, for the reachable displays, separated by ";" as Qt reads
// them; empty when none is reachable.
struct TDisplayEnvironment {
  std::string Display;         // DISPLAY
  std::string WaylandDisplay;  // WAYLAND_DISPLAY
  std::string RuntimeDir;      // XDG_RUNTIME_DIR
};
std::string ReachablePlatforms(const TDisplayEnvironment& Environment);
// The process's own environment.
TDisplayEnvironment ProcessDisplayEnvironment();
