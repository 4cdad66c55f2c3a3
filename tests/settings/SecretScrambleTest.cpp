#include "SecretScramble.h"

#include <gtest/gtest.h>

#include "IniFile.h"
#include "TestSupport.h"

namespace {

// A filler source that always gives the same value, to pin the layout down.
TRandomInRange Constant(int Value) {
  return [Value](int Low, int High) {
    EXPECT_EQ(Low, 21);
    EXPECT_EQ(High, 122);
    return Value;
  };
}

TEST(SecretScrambleTest, LayoutAndRoundTrips) {
  const std::string max(ScrambleMaxClearLength, 'k');
  const struct {
    std::string Clear;
    const char* LengthField;
  } cases[] = {
      {"a", "2B"},
      {"motdepasse", "34"},
      {"mot de passe avec blancs  ", "44"},
      {" ", "2B"},
      {"\x80\xE9\xFF;=[\"'", "32"},
      {max, "A7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Clear);
    for (int filler : {21, 32, 65, 122}) {
      const std::string s = ScrambleSecret(c.Clear, Constant(filler));
      ASSERT_EQ(s.size(), ScrambledLength);
      EXPECT_EQ(s.substr(0, 2), c.LengthField);
      for (size_t i = 0; i < c.Clear.size(); ++i) EXPECT_EQ(s[2 + 2 * i], c.Clear[i]) << "clear byte " << i;
      // Every other byte is filler, and the last one is never a blank.
      for (size_t p = 2; p < s.size(); ++p)
        if (p % 2 == 1 || p >= 2 + 2 * c.Clear.size()) {
          EXPECT_EQ(s[p], p + 1 == s.size() && filler == ' ' ? 'z' : static_cast<char>(filler)) << "position " << p;
        }
      EXPECT_EQ(UnscrambleSecret(s), c.Clear);
    }
    // The real source draws within the range.
    const std::string s = ScrambleSecret(c.Clear);
    for (size_t p = 2; p < s.size(); ++p)
      if (p % 2 == 1 || p >= 2 + 2 * c.Clear.size()) {
        EXPECT_GE(static_cast<unsigned char>(s[p]), 21);
        EXPECT_LE(static_cast<unsigned char>(s[p]), 122);
      }
    EXPECT_EQ(UnscrambleSecret(s), c.Clear);
  }
  EXPECT_EQ(ScrambleSecret(""), "");
}

TEST(SecretScrambleTest, ReadingRules) {
  const std::string filler(250, 'x');
  const struct {
    std::string Stored;
    std::string Clear;
  } cases[] = {
      {"", ""},
      {"tapé en clair", "tapé en clair"},
      {std::string(249, 'q'), std::string(249, 'q')},  // shorter than the scrambled form: clear
      {"2BA" + filler.substr(0, 247), "A"},  // 250 bytes: scrambled
      {"2bA" + filler.substr(0, 247), "A"},                    // lower-case length field
      {"2A" + filler, ""},                                      // no clear byte
      // A length field that asks for more than the value holds stops at its end.
      {"FF" + filler, std::string(125, 'x')},
      {"FF" + filler + "yzyzyz", std::string(125, 'x') + "yyy"},
      // A clear value of 250 bytes or more typed by hand is taken for a scrambled one.
      {"2C" + std::string(248, 'h'), "hh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored.substr(0, 12));
    EXPECT_EQ(UnscrambleSecret(c.Stored), c.Clear);
  }
  for (const std::string& bad : {"G0" + filler, " 2B" + filler, "29" + filler, "00" + filler}) {
    SCOPED_TRACE(bad.substr(0, 3));
    EXPECT_THROW(UnscrambleSecret(bad), ESecretError);
  }
}

TEST(SecretScrambleTest, RefusesWhatItCannotGiveBack) {
  const std::string secret = "s3cr3t";
  for (const std::string& clear : {secret + "\r", secret + "\nX", secret + std::string(1, '\0') + "X",
                                   std::string(ScrambleMaxClearLength + 1, 's')}) {
    try {
      ScrambleSecret(clear);
      ADD_FAILURE() << "accepted a secret of " << clear.size() << " bytes";
    } catch (const ESecretError& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << "the error shows the secret";
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

// The INI layer trims values; whatever the filler, a scrambled value survives the file.
TEST(SecretScrambleTest, SurvivesTheSettingsFile) {
  testsupport::TempDir dir;
  TIniFile ini((dir / "u.ini").string());
  const std::string clears[] = {"a", "fin par un blanc ", std::string(ScrambleMaxClearLength - 1, 'm') + " "};
  for (const std::string& clear : clears) {
    for (int filler : {32, 34, 39, 59, 61, 91}) {  // blank, quotes, ";", "=", "["
      SCOPED_TRACE(clear + " / " + std::to_string(filler));
      ini.WriteString("CONNECT", "password", ScrambleSecret(clear, Constant(filler)));
      EXPECT_EQ(UnscrambleSecret(ini.ReadString("CONNECT", "password", "")), clear);
    }
  }
}

}  // namespace
