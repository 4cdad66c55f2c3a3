/*
 * Tries each display named in the environment by connecting and closing again at once, then turns
 * those that answered into a Qt platform list.
 */
#include "DisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

bool XDisplayReachable(const std::string& Display) {
  if (Display.empty()) return false;
  xcb_connection_t* c = xcb_connect(Display.c_str(), nullptr);
  // xcb_connect never returns null: a failed connection is an object in an error state.
  const bool ok = xcb_connection_has_error(c) == 0;
  // A failed connection object must be released too, and only after its error state has been read.
  xcb_disconnect(c);
  return ok;
}

bool WaylandDisplayReachable(const std::string& WaylandDisplay, const std::string& RuntimeDir) {
  if (WaylandDisplay.empty()) return false;
  std::string path = WaylandDisplay;
  if (path[0] != '/') {
    if (RuntimeDir.empty()) return false;
    path = RuntimeDir + "/" + WaylandDisplay;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating null, so on Linux the 108 bytes of sun_path hold at
  // most 107 characters.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

std::string ReachablePlatforms(const TDisplayEnvironment& Environment) {
  std::string platforms;
  if (WaylandDisplayReachable(Environment.WaylandDisplay, Environment.RuntimeDir)) platforms = "wayland";
  // Both reachable gives "wayland;xcb"; X alone gives "xcb" with no separator.
  if (XDisplayReachable(Environment.Display)) platforms += platforms.empty() ? "xcb" : ";xcb";
  return platforms;
}

TDisplayEnvironment ProcessDisplayEnvironment() {
  auto get = [](const char* Name) {
    // An unset variable becomes empty, since a string cannot be built from null.
    const char* v = std::getenv(Name);
    return std::string(v ? v : "");
  };
  return {get("DISPLAY"), get("WAYLAND_DISPLAY"), get("XDG_RUNTIME_DIR")};
}
