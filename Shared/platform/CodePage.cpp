/*
 * Converts text between UTF-8, the current 8-bit code page and UTF-16, mostly one code point at a
 * time: DecodeUtf8 or Cp1252ToUnicode reads a code point, and AppendUtf8 or UnicodeToCp1252 writes
 * it. The code page is a single atomic setting for the process, which the Ansi conversions read at
 * each call; the UTF-16 pair does not depend on it. The Try forms refuse what they cannot convert,
 * while the others put a substitute character in its place.
 */
#include "CodePage.h"

#include <array>
#include <atomic>

namespace {

std::atomic<TCodePage> g_CodePage{TCodePage::Windows1252};

// Windows-1252 bytes 0x80..0x9F. The five bytes Windows leaves undefined map to the C1
// control of the same number, exactly as MultiByteToWideChar does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void SetAnsiCodePage(TCodePage Page) { g_CodePage.store(Page); }
TCodePage AnsiCodePage() { return g_CodePage.load(); }

// Bytes outside 0x80..0x9F are their own code point, so 0xE9 stays 0xE9, while 0x80 gives 0x20AC
// from the table.
char32_t Cp1252ToUnicode(uint8_t Byte) {
  if (Byte >= 0x80 && Byte <= 0x9F) return kCp1252High[Byte - 0x80];
  return Byte;
}

// A code point in 0x80..0x9F counts only if the table holds it: 0x81 gives 0x81, but 0x80 gives -1
// because that byte means 0x20AC.
int UnicodeToCp1252(char32_t Code) {
  if (Code < 0x80 || (Code >= 0xA0 && Code <= 0xFF)) return static_cast<int>(Code);
  for (size_t i = 0; i < kCp1252High.size(); ++i)
    if (kCp1252High[i] == Code) return static_cast<int>(0x80 + i);
  return -1;
}

// Pos must be below Text.size(), since the lead byte is read unchecked. Pos moves on every path,
// so a caller's loop always ends. Malformed is only ever set to true, so the caller must clear it
// first.
char32_t DecodeUtf8(std::string_view Text, size_t& Pos, bool* Malformed) {
  // Skipping one byte and not the announced length keeps a good character that follows a broken
  // lead byte: C3 41 gives U+FFFD, then 'A'.
  auto bad = [&]() {
    ++Pos;
    if (Malformed) *Malformed = true;
    return kReplacement;
  };
  const auto b0 = static_cast<uint8_t>(Text[Pos]);
  if (b0 < 0x80) {
    ++Pos;
    return b0;
  }
  size_t len;
  char32_t code;
  // The smallest code point that really needs len bytes, used below to refuse overlong forms.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  if (Pos + len > Text.size()) return bad();
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(Text[Pos + i]);
    if ((b & 0xC0) != 0x80) return bad();
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // C0 80 would decode to 0, below its min of 0x80. Surrogates are refused too, as they are not
  // characters in UTF-8.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return bad();
  Pos += len;
  return code;
}

// Code is not checked here, so the caller must pass a real code point. 0xE9 becomes C3 A9: 0xC0 |
// 3, then 0x80 | 0x29.
void AppendUtf8(std::string& Out, char32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

bool IsValidUtf8(std::string_view Text) {
  bool malformed = false;
  for (size_t pos = 0; pos < Text.size() && !malformed;) DecodeUtf8(Text, pos, &malformed);
  return !malformed;
}

namespace {

// Shared by the replacing and the refusing forms: false as soon as a character cannot be
// held, unless Replace is set.
bool ConvertToAnsi(std::string_view Utf8, std::string& Out, bool Replace) {
  Out.clear();
  // Enough for both code pages: a character never takes more bytes than it had, and each malformed
  // byte gives one substitute.
  Out.reserve(Utf8.size());
  if (AnsiCodePage() == TCodePage::Utf8) {
    if (IsValidUtf8(Utf8)) {
      Out.assign(Utf8);
      return true;
    }
    if (!Replace) return false;
    for (size_t pos = 0; pos < Utf8.size();) {
      bool malformed = false;
      const char32_t c = DecodeUtf8(Utf8, pos, &malformed);
      // The flag decides, not the value returned, so a real U+FFFD in the text is kept.
      if (malformed) Out += AnsiDefaultChar;
      else AppendUtf8(Out, c);
    }
    return true;
  }
  for (size_t pos = 0; pos < Utf8.size();) {
    const auto b = static_cast<uint8_t>(Utf8[pos]);
    if (b < 0x80) {  // the common case: ASCII passes unchanged
      Out += static_cast<char>(b);
      ++pos;
      continue;
    }
    bool malformed = false;
    const char32_t c = DecodeUtf8(Utf8, pos, &malformed);
    const int mapped = malformed ? -1 : UnicodeToCp1252(c);
    if (mapped < 0) {
      if (!Replace) return false;
      Out += AnsiDefaultChar;
    } else {
      Out += static_cast<char>(mapped);
    }
  }
  return true;
}

}  // namespace

std::string Utf8ToAnsi(std::string_view Utf8) {
  std::string out;
  ConvertToAnsi(Utf8, out, true);
  return out;
}

bool TryUtf8ToAnsi(std::string_view Utf8, std::string& Out) { return ConvertToAnsi(Utf8, Out, false); }

std::string AnsiToUtf8(std::string_view Ansi) {
  std::string out;
  out.reserve(Ansi.size() + Ansi.size() / 4);
  if (AnsiCodePage() == TCodePage::Utf8) {
    if (IsValidUtf8(Ansi)) return std::string(Ansi);
    for (size_t pos = 0; pos < Ansi.size();) AppendUtf8(out, DecodeUtf8(Ansi, pos));
    return out;
  }
  for (char ch : Ansi) AppendUtf8(out, Cp1252ToUnicode(static_cast<uint8_t>(ch)));
  return out;
}

bool TryAnsiToUtf8(std::string_view Ansi, std::string& Out) {
  // Out is left as it was on refusal.
  if (AnsiCodePage() == TCodePage::Utf8 && !IsValidUtf8(Ansi)) return false;
  Out = AnsiToUtf8(Ansi);
  return true;
}

std::u16string Utf8ToUtf16(std::string_view Utf8) {
  std::u16string out;
  out.reserve(Utf8.size());
  for (size_t pos = 0; pos < Utf8.size();) {
    const char32_t c = DecodeUtf8(Utf8, pos);
    // U+1F600 less 0x10000 is 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
    // give DE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view Utf16) {
  std::string out;
  out.reserve(Utf16.size());
  for (size_t i = 0; i < Utf16.size(); ++i) {
    char32_t c = Utf16[i];
    // A high surrogate joins only a low one right after it, and ++i then skips that second unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Utf16.size() && Utf16[i + 1] >= 0xDC00 &&
        Utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (Utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // a lone surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}
