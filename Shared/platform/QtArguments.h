// The toolkit's own command-line options, which the window programs let through to it
// while they refuse every other argument they do not know.
#pragma once

#include <string>
#include <vector>

// How many arguments, from Args[Index], are one of the toolkit's options ("-style fusion",
// "-platform offscreen", "--reverse"...); 0 when Args[Index] is not one.
inline int QtOptionArguments(const std::vector<std::string>& Args, size_t Index) {
  static const char* const kWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "style",
                                           "stylesheet", "session", "display", "geometry", "qwindowgeometry",
                                           "qwindowicon", "qwindowtitle", "qwindowscreen", "title", "name"};
  static const char* const kAlone[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
  std::string a = Args[Index];
  if (a.rfind("--", 0) == 0) a.erase(0, 1);
  if (a.size() < 2 || a[0] != '-') return 0;
  a.erase(0, 1);
  const size_t eq = a.find('=');
  const std::string name = a.substr(0, eq);
  for (const char* o : kWithValue)
    if (name == o) return eq != std::string::npos ? 1 : (Index + 1 < Args.size() ? 2 : 0);
  for (const char* o : kAlone)
    if (a == o) return 1;
  return 0;
}
