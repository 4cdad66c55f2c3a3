// Exclusion masks: the file-mask syntax users write in their selection ("*.tmp",
// "/home/anna/cache/*", "photo-[a-c]?.jpg", "[!~]*.doc"). Matching ignores case.
//   *      any run of characters, "/" included (so "<folder>/*" holds everything below it)
//   ?      exactly one character
//   [set]  one character of the set; "a-c" is a range, a leading "!" takes the complement
// Every other character stands for itself ("]" too, outside a set). A set of one character is
// how a mask names "[", "*" or "?" literally: "[[]", "[*]", "[?]" (MaskLiteral). Masks and texts are UTF-8 and compared
// character by character, not byte by byte.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EMaskException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMask {
 public:
  // Raises EMaskException for a set left open ("*.[ab").
  explicit TMask(std::string_view MaskUtf8);
  bool Matches(std::string_view TextUtf8) const;
  // The same on a text already decoded and folded with FoldCase.
  bool MatchesFolded(std::u32string_view Folded) const;
  const std::string& Text() const { return FText; }

 private:
  struct TRange {
    char32_t Low, High;
  };
  struct TToken {
    enum class TKind { Literal, AnyChar, AnyRun, Set } Kind;
    char32_t Char = 0;            // Literal, folded
    std::vector<TRange> Ranges;   // Set, folded
    bool Negate = false;          // Set
  };
  bool MatchesOne(const TToken& Token, char32_t C) const;

  std::string FText;
  std::vector<TToken> FTokens;
};

// The upper-case form under which the matcher compares a character.
char32_t FoldCase(char32_t C);
// UTF-8 text decoded and folded with FoldCase.
std::u32string FoldText(std::string_view TextUtf8);

// The exclusion list of a run, compiled once. A mask that cannot be compiled is kept out of
// the list with its error line; the backup run refuses to start its scan with such a list
// (ThrowIfInvalid), since a user's exclusion silently dropped would back up what was excluded.
class TExclusionMasks {
 public:
  TExclusionMasks() = default;
  // Masks in the ANSI code page, as the selection carries them.
  explicit TExclusionMasks(const std::vector<std::string>& AnsiMasks);
  void Add(std::string_view AnsiMask);
  bool Empty() const { return FMasks.empty(); }
  const std::vector<TMask>& Masks() const { return FMasks; }
  const std::vector<std::string>& Errors() const { return FErrors; }
  // Raises EMaskException with the message of the first mask that could not be compiled.
  void ThrowIfInvalid() const;

 private:
  std::vector<TMask> FMasks;
  std::vector<std::string> FErrors;
  std::string FFirstFault;
};

// True when some mask, in order, matches the display path (UTF-8) or its bare file name
// (what follows the last "/"); false for an empty list.
bool MatchesExclusion(std::string_view DisplayPathUtf8, const TExclusionMasks& Exclusions);

// Text quoted so that a mask holds it literally: "[", "*" and "?" each become a set of that one
// character ("/data/a[1]" -> "/data/a[[]1]"). A file or folder name written into a mask goes
// through this, so that its characters never widen what the mask matches.
std::string MaskLiteral(std::string_view Text);
// The reverse: true, with the text, when Mask holds no wildcard other than the one-character
// sets MaskLiteral writes; false for any other mask ("*.tmp", "a[0-9]").
bool TryMaskLiteralText(std::string_view Mask, std::string& Text);
