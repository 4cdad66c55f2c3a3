// The main window's place and size, kept in the settings file's [WindowPositions] section
// under the window's name followed by "Left", "Top", "Width" and "Height".
#pragma once

#include <string>
#include <string_view>

#include "ConsoleSeams.h"

struct TWindowBounds {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const TWindowBounds&) const = default;
};

// Writes the left and top edges (15 for an edge at 0 or less, so that the window never starts
// against or past the desktop's edge), the width and the height, in one rewrite of the file.
// Raises EIniFileError.
void SaveWindowPosition(const std::string& IniFile, std::string_view FormName, const TWindowBounds& Window);

// Applies the saved width, height, left and top (defaults 1280, 780, 100, 100) in that order.
// A window whose left edge does not lie strictly inside the work area of any display, or whose
// top edge does not, moves to 0, 0. When the file or the displays cannot be read, the window
// goes to the primary display's width - 640 and height - 360, keeping what was applied.
// Then the window is fitted inside the work area of the display that holds its top-left
// corner, else of the primary display (FitWindowInside).
void LoadWindowPosition(const std::string& IniFile, std::string_view FormName, TWindowBounds& Window,
                        const IDisplays& Displays);
// The first part of LoadWindowPosition: the place as saved, without the fitting.
void PlaceWindow(const std::string& IniFile, std::string_view FormName, TWindowBounds& Window,
                 const IDisplays& Displays);
// Moves Window, and shrinks it no more than needed, so that it lies wholly inside WorkArea.
void FitWindowInside(TWindowBounds& Window, const TRect& WorkArea);

// What the desktop draws around a window (title bar, borders), in pixels on each side.
struct TFrameMargins {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TFrameMargins&) const = default;
};
// As FitWindowInside for a window (its client area) with Frame around it: the frame, title bar
// included, goes inside WorkArea too.
void FitFramedWindowInside(TWindowBounds& Window, const TFrameMargins& Frame, const TRect& WorkArea);
// The smallest client size a window may keep on WorkArea: Width and Height (the window's own
// smallest size), less where the work area cannot hold them with Frame around them.
void FitSmallestSize(int& Width, int& Height, const TFrameMargins& Frame, const TRect& WorkArea);
// The work area of the display that holds Window's top-left corner, else of the primary
// display; empty when the displays cannot be read.
TRect WorkAreaOf(const IDisplays& Displays, const TWindowBounds& Window);
