/*
 * Checks the conversions between UTF-8, the process-wide ANSI code page and UTF-16. The page
 * chosen with SetAnsiCodePage decides what AnsiToUtf8, Utf8ToAnsi and TryUtf8ToAnsi do, and the
 * tests that set none count on Windows-1252. For text the page cannot hold, TryUtf8ToAnsi returns
 * false while Utf8ToAnsi puts "?" in its place.
 */
#include "CodePage.h"

#include <gtest/gtest.h>

namespace {

// Restores the process setting whatever a test did to it.
class CodePageTest : public ::testing::Test {
 protected:
  // Without this, the test that switches to UTF-8 would change the results of those run after it
  // in the same process.
  void TearDown() override { SetAnsiCodePage(TCodePage::Windows1252); }
};

TEST_F(CodePageTest, Windows1252HighHalfMatchesWindowsBothWays) {
  // Bytes 0x80..0x9F as Windows maps them, the five undefined ones to the C1 controls.
  const char32_t expected[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (int b = 0x80; b <= 0x9F; ++b) {
    SCOPED_TRACE(b);
    // The table starts at byte 0x80: byte 0x99 is looked up at index 25, which holds U+2122.
    EXPECT_EQ(Cp1252ToUnicode(static_cast<uint8_t>(b)), expected[b - 0x80]);
    EXPECT_EQ(UnicodeToCp1252(expected[b - 0x80]), b);
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(one)), one);
  }
}

TEST_F(CodePageTest, EveryByteRoundTripsThroughUtf8) {
  // Appended byte by byte, so that the NUL at the start is part of the text instead of ending it.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string utf8 = AnsiToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  std::string back;
  ASSERT_TRUE(TryUtf8ToAnsi(utf8, back));
  EXPECT_EQ(back, all);
}

TEST_F(CodePageTest, C1ControlsWithoutAWindowsByteBecomeTheDefaultChar) {
  // U+0080 and U+0082 have no byte of their own in Windows-1252 (0x80 is the euro sign).
  std::string text;
  AppendUtf8(text, 0x80);
  AppendUtf8(text, 0x81);
  AppendUtf8(text, 0x82);
  // U+0081 survives because byte 0x81 is undefined in Windows-1252 and stands for the control of
  // the same number.
  EXPECT_EQ(Utf8ToAnsi(text), std::string("?\x81?"));
}

TEST_F(CodePageTest, RefusingFormReportsWhatCannotBeHeld) {
  std::string out;
  EXPECT_TRUE(TryUtf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC", out));  // café €
  EXPECT_EQ(out, "caf\xE9 \x80");
  EXPECT_FALSE(TryUtf8ToAnsi("\xE6\x97\xA5\xE6\x9C\xAC.txt", out));  // Japanese name
  EXPECT_FALSE(TryUtf8ToAnsi("bad \xC3", out));                      // truncated sequence
  // One "?" for each character, not for each byte: E6 97 A5 is a single character.
  EXPECT_EQ(Utf8ToAnsi("\xE6\x97\xA5.txt"), "?.txt");
}

TEST_F(CodePageTest, Utf8CodePagePassesValidTextAndRefusesMalformed) {
  SetAnsiCodePage(TCodePage::Utf8);
  std::string out;
  EXPECT_TRUE(TryUtf8ToAnsi("\xE6\x97\xA5.txt", out));
  EXPECT_EQ(out, "\xE6\x97\xA5.txt");
  EXPECT_FALSE(TryUtf8ToAnsi("\xFF", out));
  EXPECT_EQ(Utf8ToAnsi("a\xFF"), "a?");
  // Towards UTF-8 a malformed byte becomes U+FFFD (EF BF BD), not the "?" used in the other
  // direction.
  EXPECT_EQ(AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST_F(CodePageTest, Utf16RoundTripIncludingSurrogatePairs) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
  const std::u16string wide = Utf8ToUtf16(text);
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(wide, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST_F(CodePageTest, OverlongAndSurrogateEncodingsAreMalformed) {
  // Decoded without a length check, C0 AF gives 0x2F, a second spelling of "/" that a search for
  // that byte would miss.
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // UTF-16 surrogate
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(IsValidUtf8(""));
}

}  // namespace
