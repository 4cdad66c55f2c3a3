#include "WindowPosition.h"

#include "ConnectSettings.h"
#include "SettingsKeys.h"

namespace {

std::string Key(std::string_view FormName, std::string_view Suffix) { return std::string(FormName) + std::string(Suffix); }

int ReadInt(const TIniText& Text, std::string_view FormName, std::string_view Suffix, int Default) {
  std::string value;
  if (!Text.ReadValue(SectionWindowPositions, Key(FormName, Suffix), value)) return Default;
  return IniStrToIntDef(value, Default);
}

}  // namespace

void SaveWindowPosition(const std::string& IniFile, std::string_view FormName, const TWindowBounds& Window) {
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
  try {
    const TIniText text = TUserSettingsFile(IniFile).Snapshot();
    Window.Width = ReadInt(text, FormName, KeyWidthSuffix, DefaultWindowWidth);
    Window.Height = ReadInt(text, FormName, KeyHeightSuffix, DefaultWindowHeight);
    Window.Left = ReadInt(text, FormName, KeyLeftSuffix, DefaultWindowLeft);
    Window.Top = ReadInt(text, FormName, KeyTopSuffix, DefaultWindowTop);
    bool visible = false;
    for (const TDisplay& d : Displays.Displays()) {
      const TRect& a = d.WorkArea;
      visible = visible || (a.Left < Window.Left && Window.Left < a.Right && a.Top < Window.Top && Window.Top < a.Bottom);
    }
    if (!visible) {
      Window.Left = 0;
      Window.Top = 0;
    }
  } catch (const std::exception&) {
    try {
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
