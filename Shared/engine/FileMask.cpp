/*
 * Compiles a mask once into a list of tokens, then compares it with text character by character,
 * both sides folded by FoldCase. TExclusionMasks gathers the compiled masks and the messages of
 * those that failed, and MatchesExclusion tries them on a path folded a single time. MaskLiteral
 * and TryMaskLiteralText work on mask text alone, one writing the quoted form and the other
 * reading it back.
 */
#include "FileMask.h"

#include "CodePage.h"

namespace {

std::u32string Decode(std::string_view Utf8) {
  std::u32string out;
  out.reserve(Utf8.size());
  size_t pos = 0;
  while (pos < Utf8.size()) out.push_back(DecodeUtf8(Utf8, pos));
  return out;
}

}  // namespace

// Maps one character to one character, so folding never changes a text's length. Characters
// outside the ranges below come back unchanged and therefore compare exactly.
char32_t FoldCase(char32_t C) {
  if (C < 0x80) return (C >= 'a' && C <= 'z') ? C - 0x20 : C;
  // 0xE9 (é) becomes 0xC9 (É). 0xF7 is the division sign, not a letter, and 0xFF has its capital
  // outside this block, at 0x178.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return C - 0x20;
  if (C == 0xFF) return 0x178;
  if (C >= 0x100 && C <= 0x17F) {
    // Latin Extended-A pairs its letters upper then lower, with the run 0x139..0x148 and
    // 0x179..0x17E shifted by one; 0x131, 0x138, 0x149 and 0x17F stand alone.
    if (C == 0x131 || C == 0x138 || C == 0x149 || C == 0x17F) return C;
    const bool shifted = (C >= 0x139 && C <= 0x148) || (C >= 0x179 && C <= 0x17E);
    // In the plain pairs the odd code is the lower case, 0x101 giving 0x100; in the shifted runs
    // it is the even one, 0x13A giving 0x139.
    const bool lower = shifted ? (C % 2 == 0) : (C % 2 == 1);
    return lower ? C - 1 : C;
  }
  if (C >= 0x3B1 && C <= 0x3C9 && C != 0x3C2) return C - 0x20;
  // The final sigma folds to the same capital as the ordinary one, 0x3C3; subtracting 0x20 would
  // give 0x3A2, which is no letter.
  if (C == 0x3C2) return 0x3A3;
  if (C >= 0x430 && C <= 0x44F) return C - 0x20;
  if (C >= 0x450 && C <= 0x45F) return C - 0x50;
  return C;
}

TMask::TMask(std::string_view MaskUtf8) : FText(MaskUtf8) {
  const std::u32string m = Decode(MaskUtf8);
  for (size_t i = 0; i < m.size(); ++i) {
    TToken t{TToken::TKind::Literal, 0, {}, false};
    switch (m[i]) {
      case U'*':
        // A run of stars is one star; it keeps matching linear.
        if (!FTokens.empty() && FTokens.back().Kind == TToken::TKind::AnyRun) continue;
        t.Kind = TToken::TKind::AnyRun;
        break;
      case U'?':
        t.Kind = TToken::TKind::AnyChar;
        break;
      case U'[': {
        t.Kind = TToken::TKind::Set;
        size_t j = i + 1;
        if (j < m.size() && m[j] == U'!') {
          t.Negate = true;
          ++j;
        }
        bool closed = false;
        // The first "]" closes the set, so it cannot be a member. "[]" therefore matches no
        // character and "[!]" matches any one.
        for (; j < m.size(); ++j) {
          if (m[j] == U']') {
            closed = true;
            break;
          }
          char32_t low = FoldCase(m[j]);
          char32_t high = low;
          // "[a-c]" becomes the range A to C. In "[a-]" the hyphen is followed by the closing
          // bracket, so it is an ordinary member.
          if (j + 2 < m.size() && m[j + 1] == U'-' && m[j + 2] != U']') {
            high = FoldCase(m[j + 2]);
            j += 2;
          }
          t.Ranges.push_back({low, high});
        }
        // The position counts characters from 1: for "*.[ab" the bracket is at index 2 and the
        // message says 3.
        if (!closed)
          throw EMaskException("Le masque \"" + FText + "\" est invalide : crochet non fermé à la position " +
                               std::to_string(i + 1) + ".");
        i = j;
        break;
      }
      default:
        t.Char = FoldCase(m[i]);
        break;
    }
    FTokens.push_back(std::move(t));
  }
}

// A star is handled by MatchesFolded before this is called; here it would match nothing.
bool TMask::MatchesOne(const TToken& Token, char32_t C) const {
  switch (Token.Kind) {
    case TToken::TKind::Literal: return Token.Char == C;
    case TToken::TKind::AnyChar: return true;
    case TToken::TKind::Set: {
      bool in = false;
      for (const TRange& r : Token.Ranges) in = in || (C >= r.Low && C <= r.High);
      return in != Token.Negate;
    }
    case TToken::TKind::AnyRun: break;
  }
  return false;
}

std::u32string FoldText(std::string_view TextUtf8) {
  std::u32string text = Decode(TextUtf8);
  for (char32_t& c : text) c = FoldCase(c);
  return text;
}

bool TMask::Matches(std::string_view TextUtf8) const { return MatchesFolded(FoldText(TextUtf8)); }

// The text must already be folded, as the tokens are. With "*ab" on "AAB", the star first takes
// nothing and "A" matches, then "B" fails on the second "A"; the star is widened by one character
// and the rest matches.
bool TMask::MatchesFolded(std::u32string_view text) const {
  // Every token but the star takes one character, so going back to the last star is
  // enough: no earlier star can do better.
  size_t ti = 0, ki = 0;
  size_t starToken = std::u32string_view::npos, starText = 0;
  while (ti < text.size()) {
    if (ki < FTokens.size() && FTokens[ki].Kind == TToken::TKind::AnyRun) {
      starToken = ki++;
      starText = ti;
    } else if (ki < FTokens.size() && MatchesOne(FTokens[ki], text[ti])) {
      ++ki;
      ++ti;
    } else if (starToken != std::u32string_view::npos) {
      ki = starToken + 1;
      ti = ++starText;
    } else {
      return false;
    }
  }
  while (ki < FTokens.size() && FTokens[ki].Kind == TToken::TKind::AnyRun) ++ki;
  // Once the text is used up, only stars may remain; an empty mask thus matches only an empty
  // text.
  return ki == FTokens.size();
}

TExclusionMasks::TExclusionMasks(const std::vector<std::string>& AnsiMasks) {
  for (const std::string& m : AnsiMasks) Add(m);
}

void TExclusionMasks::Add(std::string_view AnsiMask) {
  try {
    FMasks.emplace_back(AnsiToUtf8(AnsiMask));
  } catch (const EMaskException& e) {
    // Must be tested before the push below, or the first fault would never be kept.
    if (FErrors.empty()) FFirstFault = e.what();
    FErrors.push_back(std::string(e.what()) + " Il n'exclut aucun fichier.");
  }
}

void TExclusionMasks::ThrowIfInvalid() const {
  if (!FErrors.empty()) throw EMaskException(FFirstFault);
}

bool MatchesExclusion(std::string_view DisplayPathUtf8, const TExclusionMasks& Exclusions) {
  // Masks that failed to compile are not counted here, so a list of nothing but bad masks excludes
  // nothing; ThrowIfInvalid is what reports them.
  if (Exclusions.Empty()) return false;
  const std::u32string path = FoldText(DisplayPathUtf8);
  const size_t slash = path.rfind(U'/');
  // The bare name lets "photo-?.jpg" match "/x/photo-1.jpg", which the whole path does not. It is
  // a view into path, which has to outlive it.
  const std::u32string_view name = std::u32string_view(path).substr(slash == std::u32string::npos ? 0 : slash + 1);
  for (const TMask& m : Exclusions.Masks())
    if (m.MatchesFolded(path) || m.MatchesFolded(name)) return true;
  return false;
}

std::string MaskLiteral(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  // Going byte by byte is enough: the three special characters are ASCII and never occur inside a
  // longer UTF-8 sequence.
  for (const char c : Text) {
    if (c == '[' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

bool TryMaskLiteralText(std::string_view Mask, std::string& Text) {
  std::string out;
  out.reserve(Mask.size());
  for (size_t i = 0; i < Mask.size(); ++i) {
    const char c = Mask[i];
    if (c == '*' || c == '?') return false;
    if (c == '[') {
      // "a[[]1]" reads back as "a[1]". A set such as "[a]" is refused below although it holds one
      // character, because MaskLiteral does not write it.
      if (i + 2 >= Mask.size() || Mask[i + 2] != ']') return false;
      const char q = Mask[i + 1];
      if (q != '[' && q != '*' && q != '?') return false;
      out += q;
      i += 2;
      continue;
    }
    out += c;
  }
  // Assigned only on success; after false the caller's Text is unchanged.
  Text = std::move(out);
  return true;
}
