/*
 * Checks how a file mask is parsed and matched, how a list of masks excludes a path, and how a
 * plain name is turned into a mask and back. A single mask goes to TMask, whose constructor raises
 * on a set without its closing bracket. A list goes to TExclusionMasks, which keeps the masks that
 * parse and stores an error text for each of the others, and MatchesExclusion then tries a path
 * against that list. Masks in a list arrive in the ANSI code page, so the tests set that page
 * before they build one.
 */
#include <gtest/gtest.h>

#include "CodePage.h"
#include "FileMask.h"

namespace {

// A mask has to cover the whole text, which is why "*.tmp" refuses "a.tmp.bak". A star also runs
// across "/". For "a*b*c" on "abcabc" the second star must stretch past the first c to reach the
// last one, while "abcabd" fails because nothing can cover its final d. "[]" is a closed, empty
// set, so "[]x" raises nothing and does not match "x".
TEST(FileMaskTest, MatchingTable) {
  struct {
    const char* Mask;
    const char* Text;
    bool Match;
  } cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "A.TMP", true},
      {"*.TMP", "dir/a.tmp", true},
      {"*.tmp", "a.tmp.bak", false},
      {"*.tmp", ".tmp", true},
      {"*", "", true},
      {"*", "/any/thing", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcabd", false},
      {"a*b*c", "abcabc", true},
      {"***x", "x", true},
      {"?.txt", "a.txt", true},
      {"?.txt", ".txt", false},
      {"?.txt", "ab.txt", false},
      {"?.txt", "\xC3\xA9.txt", true},  // one character, two bytes
      {"[a-c]*", "b.doc", true},
      {"[a-c]*", "B.doc", true},
      {"[a-c]*", "d.doc", false},
      {"[!x]*", "x.doc", false},
      {"[!x]*", "X.doc", false},
      {"[!x]*", "y.doc", true},
      {"[!x]*", "", false},
      {"[abc]", "c", true},
      {"[abc]", "ab", false},
      {"[a-cx-z]", "y", true},
      {"[a-]", "-", true},
      {"[]x", "x", false},
      {"/home/anna/cache/*", "/home/anna/cache/a/b/c.txt", true},
      {"/home/anna/cache/*", "/home/anna/cache", false},
      {"/home/anna/cache/*", "/HOME/anna/Cache/x", true},
      {"*\xC3\xA9T\xC3\xA9*", "r\xC3\x89tas", false},
      {"*\xC3\xA9t\xC3\xA9*", "\xC3\x89T\xC3\x89.doc", true},  // é and É are one letter
      {"\xC5\x93uvre", "\xC5\x92UVRE", true},                   // œ and Œ
      {"C:\\Data\\*", "C:\\Data\\x", true},                     // "\" is an ordinary character
      {"C:\\Data\\*", "C:/Data/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Mask) + " | " + c.Text);
    EXPECT_EQ(TMask(c.Mask).Matches(c.Text), c.Match);
  }
}

TEST(FileMaskTest, UnclosedSetIsAnErrorForThatMaskOnly) {
  EXPECT_THROW(TMask("*.[ab"), EMaskException);
  EXPECT_THROW(TMask("["), EMaskException);
  EXPECT_THROW(TMask("[!"), EMaskException);

  SetAnsiCodePage(TCodePage::Windows1252);
  const TExclusionMasks masks({"*.[ab", "*.tmp", "x["});
  ASSERT_EQ(masks.Masks().size(), 1u);
  ASSERT_EQ(masks.Errors().size(), 2u);
  // The position counts from one: in "*.[ab" the star is 1, the dot 2 and the open bracket 3.
  EXPECT_EQ(masks.Errors()[0],
            "Le masque \"*.[ab\" est invalide : crochet non fermé à la position 3. Il n'exclut aucun fichier.");
  EXPECT_TRUE(MatchesExclusion("/d/a.tmp", masks));
  // This name would match if "*.[ab" were read as though its set were closed.
  EXPECT_FALSE(MatchesExclusion("/d/a.a", masks));
}

TEST(FileMaskTest, ExclusionMatchesThePathOrItsBareName) {
  SetAnsiCodePage(TCodePage::Windows1252);
  const TExclusionMasks masks({"Thumbs.db", "/srv/data/logs/*", "~*"});
  EXPECT_TRUE(MatchesExclusion("/srv/data/pics/thumbs.DB", masks));
  EXPECT_TRUE(MatchesExclusion("/srv/data/logs/2024/x.log", masks));
  EXPECT_TRUE(MatchesExclusion("/srv/data/~lock.doc", masks));
  EXPECT_FALSE(MatchesExclusion("/srv/data/a~b.doc", masks));
  // The mask demands the "/" after "logs", so the folder itself stays included.
  EXPECT_FALSE(MatchesExclusion("/srv/data/logs", masks));
  EXPECT_FALSE(MatchesExclusion("/srv/data/x", TExclusionMasks()));
  // Masks arrive in the code page: an accented mask from the selection matches UTF-8 names.
  const TExclusionMasks accented({"*\xE9t\xE9*"});
  EXPECT_TRUE(MatchesExclusion("/srv/\xC3\x89T\xC3\x89/a.txt", accented));
}

// Quoting puts each of "[", "*" and "?" into a set of its own, so "a[1]" becomes "a[[]1]". A "]"
// outside a set is ordinary and stays bare.
TEST(FileMaskTest, ALiteralNameMatchesItselfOnly) {
  const struct {
    const char* Name;
    const char* Quoted;
    const char* Other;  // a name the unquoted mask would have matched too
  } cases[] = {
      {"/data/a[1]", "/data/a[[]1]", "/data/a1"},
      {"/data/a[!x]", "/data/a[[]!x]", "/data/ay"},
      {"/data/st*r", "/data/st[*]r", "/data/stXXr"},
      {"/data/why?", "/data/why[?]", "/data/whyX"},
      {"/data/x]y", "/data/x]y", nullptr},
      {"/data/plain", "/data/plain", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MaskLiteral(c.Name), c.Quoted);
    const TMask mask(MaskLiteral(c.Name) + "/*");
    EXPECT_TRUE(mask.Matches(std::string(c.Name) + "/f.txt"));
    if (c.Other) {
      EXPECT_FALSE(mask.Matches(std::string(c.Other) + "/f.txt"));
    }
    std::string back;
    ASSERT_TRUE(TryMaskLiteralText(MaskLiteral(c.Name), back));
    EXPECT_EQ(back, c.Name);
  }
  std::string text = "unchanged";
  // None of these is something MaskLiteral would produce. "a[x]" matches just "ax", yet x needs no
  // quoting, so it is refused too. A refusal must leave the output string as it was.
  for (const char* mask : {"*.tmp", "a?", "a[0-9]", "a[x]", "[", "a[*", "a[[x"}) {
    EXPECT_FALSE(TryMaskLiteralText(mask, text)) << mask;
    EXPECT_EQ(text, "unchanged");
  }
}

// Nine stars over 20000 letters with no b at the end would take a matcher that retries each star
// in turn an impractical time, so a regression shows as a test that hangs.
TEST(FileMaskTest, LongTextsWithManyStarsStayLinear) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(TMask("*a*a*a*a*a*a*a*a*b").Matches(text));
  EXPECT_TRUE(TMask("*a*a*a*a*a*a*a*a*").Matches(text));
}

}  // namespace
