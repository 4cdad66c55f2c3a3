/*
 * Restores a window's bounds from the settings file and saves them there, and keeps windows within
 * the displays. On loading, PlaceWindow first applies the stored or default values, then
 * FitWindowInside pulls the result into the display that DisplayOf picks by its top-left corner.
 * The fitting functions are plain arithmetic on the caller's values. Failures while loading or
 * asking for the displays are absorbed here, whereas a failed save reaches the caller.
 */
#include "WindowPosition.h"

#include <algorithm>

#include "ConnectSettings.h"
#include "SettingsKeys.h"

namespace {

std::string Key(std::string_view FormName, std::string_view Suffix) { return std::string(FormName) + std::string(Suffix); }

// A missing key returns Default at once; a stored value goes through IniStrToIntDef with the same
// Default.
int ReadInt(const TIniText& Text, std::string_view FormName, std::string_view Suffix, int Default) {
  std::string value;
  if (!Text.ReadValue(SectionWindowPositions, Key(FormName, Suffix), value)) return Default;
  return IniStrToIntDef(value, Default);
}

// The display whose work area holds the window's top-left corner, else the primary display
// (the first); null without displays.
const TDisplay* DisplayOf(const std::vector<TDisplay>& Displays, const TWindowBounds& Window) {
  // The left and top edges count as inside, the right and bottom ones do not, so side-by-side
  // displays cannot both claim a corner: with areas 0 to 1920 and 1920 to 3840, a left edge of
  // 1920 belongs to the second. The result points into Displays, so the caller must keep that
  // vector alive while using it.
  for (const TDisplay& d : Displays) {
    const TRect& a = d.WorkArea;
    if (a.Left <= Window.Left && Window.Left < a.Right && a.Top <= Window.Top && Window.Top < a.Bottom) return &d;
  }
  return Displays.empty() ? nullptr : &Displays.front();
}

}  // namespace

void FitWindowInside(TWindowBounds& Window, const TRect& WorkArea) {
  // WorkAreaOf returns an empty area when the displays are unknown; the window is then left as it
  // is.
  if (WorkArea.Width() <= 0 || WorkArea.Height() <= 0) return;
  // The size is reduced before the move because std::clamp needs its lower bound not to exceed its
  // upper one. For a work area from 0 to 1920 and a width of 1280, the left edge may range from 0
  // to 640, so 900 becomes 640.
  Window.Width = std::min(Window.Width, WorkArea.Width());
  Window.Height = std::min(Window.Height, WorkArea.Height());
  Window.Left = std::clamp(Window.Left, WorkArea.Left, WorkArea.Right - Window.Width);
  Window.Top = std::clamp(Window.Top, WorkArea.Top, WorkArea.Bottom - Window.Height);
}

void FitFramedWindowInside(TWindowBounds& Window, const TFrameMargins& Frame, const TRect& WorkArea) {
  // The frame is taken off the work area instead of being added to the window: with a 30-pixel
  // title bar and a work area starting at 0, the client area starts at 30 or lower down.
  const TRect inner{WorkArea.Left + Frame.Left, WorkArea.Top + Frame.Top, WorkArea.Right - Frame.Right,
                    WorkArea.Bottom - Frame.Bottom};
  FitWindowInside(Window, inner);
}

void FitSmallestSize(int& Width, int& Height, const TFrameMargins& Frame, const TRect& WorkArea) {
  const int width = WorkArea.Width() - Frame.Left - Frame.Right;
  const int height = WorkArea.Height() - Frame.Top - Frame.Bottom;
  // Each dimension is limited separately, and one with no room left keeps its value. A work area
  // 1024 wide with 8-pixel borders leaves 1008, so a smallest width of 1100 becomes 1008 while 900
  // stays.
  if (width > 0) Width = std::min(Width, width);
  if (height > 0) Height = std::min(Height, height);
}

TRect WorkAreaOf(const IDisplays& Displays, const TWindowBounds& Window) {
  try {
    const std::vector<TDisplay> displays = Displays.Displays();
    if (const TDisplay* d = DisplayOf(displays, Window)) return d->WorkArea;
  } catch (const std::exception&) {
    // Nothing known of the screens.
  }
  return {};
}

void SaveWindowPosition(const std::string& IniFile, std::string_view FormName, const TWindowBounds& Window) {
  // PlaceWindow wants the edges strictly inside a work area, so a stored 0 would fail its test on
  // a display starting at 0, whereas 15 passes. An edge of 1 is kept.
  const auto edge = [](int Value) { return Value <= 0 ? 15 : Value; };
  TUserSettingsFile file(IniFile);
  file.WriteValues({
      {SectionWindowPositions, Key(FormName, KeyLeftSuffix), std::to_string(edge(Window.Left))},
      {SectionWindowPositions, Key(FormName, KeyTopSuffix), std::to_string(edge(Window.Top))},
      {SectionWindowPositions, Key(FormName, KeyWidthSuffix), std::to_string(Window.Width)},
      {SectionWindowPositions, Key(FormName, KeyHeightSuffix), std::to_string(Window.Height)},
  });
}

void LoadWindowPosition(const std::string& IniFile, std::string_view FormName, TWindowBounds& Window,
                        const IDisplays& Displays) {
  PlaceWindow(IniFile, FormName, Window, Displays);
  // Wherever that put it, the whole window goes inside a display's work area, so that no part
  // of it (the exit button on the right, say) starts off screen.
  try {
    const std::vector<TDisplay> displays = Displays.Displays();
    if (const TDisplay* d = DisplayOf(displays, Window)) FitWindowInside(Window, d->WorkArea);
  } catch (const std::exception&) {
    // Nothing known of the screens: the place stays as read.
  }
}

void PlaceWindow(const std::string& IniFile, std::string_view FormName, TWindowBounds& Window,
                 const IDisplays& Displays) {
  try {
    // If the snapshot fails, no bound has been assigned yet; if the displays fail further down,
    // the stored width and height stay applied.
    const TIniText text = TUserSettingsFile(IniFile).Snapshot();
    Window.Width = ReadInt(text, FormName, KeyWidthSuffix, DefaultWindowWidth);
    Window.Height = ReadInt(text, FormName, KeyHeightSuffix, DefaultWindowHeight);
    Window.Left = ReadInt(text, FormName, KeyLeftSuffix, DefaultWindowLeft);
    Window.Top = ReadInt(text, FormName, KeyTopSuffix, DefaultWindowTop);
    bool visible = false;
    for (const TDisplay& d : Displays.Displays()) {
      const TRect& a = d.WorkArea;
      // Both comparisons are strict, unlike those of DisplayOf: a window at 0, 200 on a work area
      // starting at 0, 0 does not count as visible and goes to 0, 0.
      visible = visible || (a.Left < Window.Left && Window.Left < a.Right && a.Top < Window.Top && Window.Top < a.Bottom);
    }
    if (!visible) {
      Window.Left = 0;
      Window.Top = 0;
    }
  } catch (const std::exception&) {
    try {
      // The displays may be what failed above, so asking again needs its own handler. The place
      // comes from the full bounds, not the work area: 1920 by 1080 gives 1280, 720.
      const std::vector<TDisplay> displays = Displays.Displays();
      if (!displays.empty()) {
        Window.Left = displays.front().Bounds.Width() - 640;
        Window.Top = displays.front().Bounds.Height() - 360;
      }
    } catch (const std::exception&) {
      // Nothing known of the screen: the window stays where the toolkit put it.
    }
  }
}
