// The main window's saved place: edges at 0 or less saved as 15, a place off every display's
// work area moved to 0, 0, and the fall-back place when nothing can be read; then the whole
// window fitted inside the work area of its display.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "ConsoleTestDoubles.h"
#include "IniFile.h"
#include "TestSupport.h"
#include "WindowPosition.h"

namespace {

class WindowPositionTest : public ::testing::Test {
 protected:
  std::string Ini() const { return (Dir / "ulvoMui.ini").string(); }
  std::string Value(const char* Key) { return TIniFile(Ini()).ReadString("WindowPositions", Key, "(none)"); }

  testsupport::TempDir Dir;
  // A 1920x1080 display with a 40-pixel panel at the top, and a second one to its right.
  TFixedDisplays Displays{{{{0, 0, 1920, 1080}, {0, 40, 1920, 1080}, true},
                           {{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, false}}};
};

TEST_F(WindowPositionTest, EdgesAtZeroOrLessAreSavedAs15) {
  SaveWindowPosition(Ini(), "FormMain", {-30, 0, 1300, 800});
  EXPECT_EQ(Value("FormMainLeft"), "15");
  EXPECT_EQ(Value("FormMainTop"), "15");
  EXPECT_EQ(Value("FormMainWidth"), "1300");
  EXPECT_EQ(Value("FormMainHeight"), "800");
  SaveWindowPosition(Ini(), "FormMain", {1, 2, 3, 4});
  EXPECT_EQ(Value("FormMainLeft"), "1");
  EXPECT_EQ(Value("FormMainTop"), "2");
}

TEST_F(WindowPositionTest, ASavedPlaceComesBackWhenItLiesInsideAWorkArea) {
  const struct {
    TWindowBounds Saved;
    int Left, Top;
  } cases[] = {
      {{100, 100, 1300, 800}, 100, 100},
      {{2000, 500, 1300, 800}, 2000, 500},  // on the second display
      {{15, 15, 1300, 800}, 0, 0},          // above the first display's work area
      {{1920, 500, 1300, 800}, 0, 0},       // on a work area's edge: not inside
      {{5000, 100, 1300, 800}, 0, 0},       // right of every display
      {{100, 1080, 1300, 800}, 0, 0},
  };
  for (const auto& c : cases) {
    SaveWindowPosition(Ini(), "FormMain", c.Saved);
    TWindowBounds w{7, 7, 7, 7};
    PlaceWindow(Ini(), "FormMain", w, Displays);
    EXPECT_EQ(w, (TWindowBounds{c.Left, c.Top, 1300, 800})) << c.Saved.Left << "," << c.Saved.Top;
  }
}

TEST_F(WindowPositionTest, AMissingFileGivesTheDefaultsAndAnotherFormsKeysAreNotRead) {
  TWindowBounds w;
  LoadWindowPosition(Ini(), "FormMain", w, Displays);
  EXPECT_EQ(w, (TWindowBounds{100, 100, 1280, 780}));
  SaveWindowPosition(Ini(), "FormOther", {300, 300, 900, 600});
  LoadWindowPosition(Ini(), "FormMain", w, Displays);
  EXPECT_EQ(w, (TWindowBounds{100, 100, 1280, 780}));
  testsupport::WriteFile(Dir / "ulvoMui.ini", "[WindowPositions]\nFormMainLeft=abc\nFormMainWidth=$400\n");
  LoadWindowPosition(Ini(), "FormMain", w, Displays);
  EXPECT_EQ(w, (TWindowBounds{100, 100, 1024, 780})) << "a value that is no integer gives the default";
}

TEST_F(WindowPositionTest, WhenNothingCanBeReadTheWindowGoesNearThePrimaryDisplaysCorner) {
  std::filesystem::create_symlink(Dir / "elsewhere.ini", Dir / "ulvoMui.ini");
  TWindowBounds w{7, 7, 500, 400};
  PlaceWindow(Ini(), "FormMain", w, Displays);
  EXPECT_EQ(w, (TWindowBounds{1920 - 640, 1080 - 360, 500, 400}));
  LoadWindowPosition(Ini(), "FormMain", w, Displays);
  EXPECT_EQ(w, (TWindowBounds{1920 - 640, 1080 - 400, 500, 400})) << "then fitted above the display's bottom";

  std::filesystem::remove(Dir / "ulvoMui.ini");
  TFixedDisplays failing({});
  failing.Fail = true;
  TWindowBounds kept{7, 7, 500, 400};
  LoadWindowPosition(Ini(), "FormMain", kept, failing);
  EXPECT_EQ(kept, (TWindowBounds{100, 100, 1280, 780})) << "what was read is kept";
}

// A first window (no saved place) or a saved place that no longer fits its screen ends wholly
// inside the work area of the display that holds its top-left corner, else of the primary one.
TEST_F(WindowPositionTest, TheWindowIsFittedInsideItsDisplaysWorkArea) {
  // A 1280x800 laptop screen with a 40-pixel panel at the bottom; a 1024x768 one with 28 pixels.
  const TFixedDisplays laptop({{{0, 0, 1280, 800}, {0, 0, 1280, 760}, true}});
  const TFixedDisplays small({{{0, 0, 1024, 768}, {0, 0, 1024, 740}, true}});
  const struct {
    const char* What;
    const IDisplays& Screens;
    bool Saved;
    TWindowBounds Place, Expected;
  } cases[] = {
      {"first window on a 1920 screen", Displays, false, {}, {100, 100, 1280, 780}},
      {"first window on a 1280 screen", laptop, false, {}, {0, 0, 1280, 760}},
      {"first window on a 1024 screen", small, false, {}, {0, 0, 1024, 740}},
      {"a place that fits stays", laptop, true, {10, 20, 1024, 700}, {10, 20, 1024, 700}},
      {"spills over the right and bottom", Displays, true, {1800, 600, 1300, 800}, {620, 280, 1300, 800}},
      {"on the second display, wider than it", Displays, true, {2000, 500, 1300, 800}, {1920, 224, 1280, 800}},
      {"off every display: under the top panel", Displays, true, {5000, 100, 1300, 800}, {0, 40, 1300, 800}},
      {"saved on a larger screen", small, true, {300, 200, 1600, 1000}, {0, 0, 1024, 740}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Dir / "ulvoMui.ini");
    if (c.Saved) SaveWindowPosition(Ini(), "FormMain", c.Place);
    TWindowBounds w{7, 7, 7, 7};
    LoadWindowPosition(Ini(), "FormMain", w, c.Screens);
    EXPECT_EQ(w, c.Expected) << c.What << ": " << w.Left << "," << w.Top << " " << w.Width << "x" << w.Height;
  }
}

}  // namespace
