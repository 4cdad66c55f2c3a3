// The one routine that turns a catalogue name from the server into a path to write.
#include <gtest/gtest.h>

#include "CodePage.h"
#include "Paths.h"

namespace {

// Name means nothing without Page: the bytes of "/\xe9t\xe9" are été in Windows-1252 and malformed
// in UTF-8, so one row accepts them and another refuses them.
struct DestinationCase {
  const char* Why;
  std::string Folder;
  std::string Name;  // in the code page of the case
  TCodePage Page;
  std::string Expected;  // empty: refused
};

// Leading delimiters are dropped, then every component must be non-empty and neither "." nor "..":
// //srv/share/x passes, /a//b does not. Components are compared whole, so "..b" and "c.." are
// ordinary names. The folder is treated differently: it is expanded, and /restore/./sub/../
// becomes /restore.
TEST(RestorePathTest, DestinationOfACatalogueName) {
  const auto w = TCodePage::Windows1252;
  const auto u = TCodePage::Utf8;
  // The NUL row gives its length because a plain literal would end at the NUL and leave "/a", an
  // acceptable name.
  const DestinationCase cases[] = {
      {"nested name", "/restore", "/home/u/docs/a.txt", w, "/restore/home/u/docs/a.txt"},
      {"folder with its delimiter", "/restore/", "/home/a", w, "/restore/home/a"},
      {"relative name under a folder", "/restore", "home/a", w, "/restore/home/a"},
      {"doubled leading delimiters", "/restore", "//srv/share/x", w, "/restore/srv/share/x"},
      {"in place", "", "/home/u/a.txt", w, "/home/u/a.txt"},
      {"folder spelt with dots", "/restore/./sub/../", "/a", w, "/restore/a"},
      {"colon and backslash are plain characters", "/r", "/C:\\Data\\x", w, "/r/C:\\Data\\x"},
      {"dots inside a name", "/r", "/a/..b/c..", w, "/r/a/..b/c.."},
      {"Windows-1252 name becomes UTF-8", "/r", "/\xe9t\xe9", w, "/r/été"},
      {"UTF-8 name", "/r", "/été", u, "/r/été"},
      {"empty name", "/r", "", w, ""},
      {"only delimiters", "/r", "///", w, ""},
      {"folder only", "/r", "/home/", w, ""},
      {"dot-dot component", "/r", "/home/../../etc/passwd", w, ""},
      {"dot-dot alone", "/r", "..", w, ""},
      {"dot-dot at the end", "/r", "/a/..", w, ""},
      {"dot component", "/r", "/a/./b", w, ""},
      {"empty component", "/r", "/a//b", w, ""},
      {"NUL byte", "/r", std::string("/a\0b", 4), w, ""},
      {"in place needs an absolute name", "", "home/a", w, ""},
      {"in place, dot-dot", "", "/home/../etc/x", w, ""},
      {"bytes that are not UTF-8", "/r", "/\xe9t\xe9", u, ""},
      {"truncated UTF-8", "/r", "/a\xc3", u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    SetAnsiCodePage(c.Page);
    if (c.Expected.empty()) {
      // A refusal throws, so a caller never gets a partial path to write to.
      EXPECT_THROW(RestoreDestinationPath(c.Folder, c.Name), EUnsafeRestoreName);
    } else {
      EXPECT_EQ(RestoreDestinationPath(c.Folder, c.Name), c.Expected);
    }
  }
  // No fixture restores the page here, so it is put back by hand for later tests.
  SetAnsiCodePage(TCodePage::Windows1252);
}

TEST(RestorePathTest, RefusalNamesTheFileInPrintableText) {
  SetAnsiCodePage(TCodePage::Windows1252);
  try {
    // Eight bytes: the seven of /a/../b and one control character, which the message must show as
    // "?".
    RestoreDestinationPath("/r", std::string("/a/../b\x01", 8));
    FAIL();
  } catch (const EUnsafeRestoreName& e) {
    EXPECT_NE(std::string(e.what()).find("\"/a/../b?\""), std::string::npos) << e.what();
  }
}

TEST(RestorePathTest, RelativeRestoreFolderIsExpanded) {
  SetAnsiCodePage(TCodePage::Windows1252);
  const std::string dest = RestoreDestinationPath("rel", "/a");
  EXPECT_TRUE(IsAbsolutePath(dest));
  // A relative folder is taken from the working folder, so the result is absolute wherever the
  // test runs.
  EXPECT_EQ(dest, ExpandFileName("rel") + "/a");
}

}  // namespace
