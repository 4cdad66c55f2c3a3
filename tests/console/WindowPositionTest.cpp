// The main window's saved place: edges at 0 or less saved as 15, a place off every display's
// work area moved to 0, 0, and the fall-back place when nothing can be read.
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
    LoadWindowPosition(Ini(), "FormMain", w, Displays);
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
  LoadWindowPosition(Ini(), "FormMain", w, Displays);
  EXPECT_EQ(w, (TWindowBounds{1920 - 640, 1080 - 360, 500, 400}));

  std::filesystem::remove(Dir / "ulvoMui.ini");
  TFixedDisplays failing({});
  failing.Fail = true;
  TWindowBounds kept{7, 7, 500, 400};
  LoadWindowPosition(Ini(), "FormMain", kept, failing);
  EXPECT_EQ(kept, (TWindowBounds{100, 100, 1280, 780})) << "what was read is kept";
}

}  // namespace
