// Exclusion masks as users write them, matched against paths. Parts: the mask, then the path.
// The matcher must agree with a plain matcher that tries every way (slow, but obviously right),
// and a mask must never take more than linear steps on any text (the fuzzer's time-out).
#include <cstdint>
#include <string>
#include <vector>

#include "CodePage.h"
#include "FileMask.h"
#include "FuzzSupport.h"

namespace {

// The mask's syntax read again from its folded characters, which is what the matcher's own
// tokens hold (folding never makes or removes a "*", "?", "[", "]", "!" or "-").
struct TToken {
  enum { Literal, AnyChar, AnyRun, Set } Kind;
  char32_t Char = 0;
  std::vector<std::pair<char32_t, char32_t>> Ranges;
  bool Negate = false;
};

bool Tokens(const std::u32string& M, std::vector<TToken>& Out) {
  for (size_t i = 0; i < M.size(); ++i) {
    TToken t;
    t.Kind = TToken::Literal;
    if (M[i] == U'*') {
      t.Kind = TToken::AnyRun;
    } else if (M[i] == U'?') {
      t.Kind = TToken::AnyChar;
    } else if (M[i] == U'[') {
      t.Kind = TToken::Set;
      size_t j = i + 1;
      if (j < M.size() && M[j] == U'!') {
        t.Negate = true;
        ++j;
      }
      while (j < M.size() && M[j] != U']') {
        if (j + 2 < M.size() && M[j + 1] == U'-' && M[j + 2] != U']') {
          t.Ranges.push_back({M[j], M[j + 2]});
          j += 3;
        } else {
          t.Ranges.push_back({M[j], M[j]});
          ++j;
        }
      }
      if (j >= M.size()) return false;
      i = j;
    } else {
      t.Char = M[i];
    }
    Out.push_back(t);
  }
  return true;
}

bool One(const TToken& T, char32_t C) {
  switch (T.Kind) {
    case TToken::Literal: return T.Char == C;
    case TToken::AnyChar: return true;
    case TToken::Set: {
      bool in = false;
      for (const auto& [lo, hi] : T.Ranges)
        if (C >= lo && C <= hi) in = true;
      return in != T.Negate;
    }
    default: return false;
  }
}

// Every way tried, remembered in a table: [k][t] is whether tokens k.. match text t...
bool Reference(const std::vector<TToken>& K, const std::u32string& T) {
  std::vector<std::vector<char>> m(K.size() + 1, std::vector<char>(T.size() + 1, 0));
  m[K.size()][T.size()] = 1;
  for (size_t k = K.size(); k-- > 0;)
    for (size_t t = T.size() + 1; t-- > 0;) {
      if (K[k].Kind == TToken::AnyRun)
        m[k][t] = m[k + 1][t] || (t < T.size() && m[k][t + 1]);
      else
        m[k][t] = t < T.size() && One(K[k], T[t]) && m[k + 1][t + 1];
    }
  return m[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const std::string mask(input.Part());
  const std::string text(input.Part());
  std::vector<TToken> tokens;
  const bool valid = Tokens(FoldText(mask), tokens);
  try {
    const TMask m(mask);
    FUZZ_CHECK(valid);
    const bool matches = m.Matches(text);
    // The table costs mask times text: only for short ones.
    if (tokens.size() * text.size() < 200000) FUZZ_CHECK(matches == Reference(tokens, FoldText(text)));
    FUZZ_CHECK(m.MatchesFolded(FoldText(text)) == matches);
    // Whatever a mask matches, the same mask after a star matches with anything in front.
    if (matches) FUZZ_CHECK(TMask("*" + mask).Matches("/x/" + text));

    // The run's list: a match on the whole path or on the name after its last "/".
    const TExclusionMasks list({Utf8ToAnsi(mask)});
    if (list.Errors().empty() && list.Masks().size() == 1) {
      const TMask& listed = list.Masks()[0];
      const size_t slash = text.rfind('/');
      const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
      FUZZ_CHECK(MatchesExclusion(text, list) == (listed.Matches(text) || listed.Matches(name)));
    }
  } catch (const EMaskException&) {
    FUZZ_CHECK(!valid);
  }
  return 0;
}
