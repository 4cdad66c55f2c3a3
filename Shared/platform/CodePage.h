// The process's "ANSI code page": the 8-bit character set of every text that goes on the
// wire, into the daily logs and into the selection file. Windows-1252 by default (with our own
// table, which matches Windows byte for byte), UTF-8 on request. Text held by the program is
// UTF-8 in std::string; 8-bit text in the code page is also std::string, and the names of
// the functions below say which is which.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TCodePage { Windows1252, Utf8 };

// The process setting. Read by every conversion; set once at start-up (tests may switch it).
void SetAnsiCodePage(TCodePage Page);
TCodePage AnsiCodePage();

// The character that stands for one the code page cannot hold ("?", as on Windows).
constexpr char AnsiDefaultChar = '?';

// UTF-8 to the code page, replacing what the code page cannot hold (and malformed UTF-8)
// with AnsiDefaultChar. For texts whose format is defined with replacement.
std::string Utf8ToAnsi(std::string_view Utf8);

// UTF-8 to the code page without replacement: false when a character cannot be held
// (or the UTF-8 is malformed), and then Out is unspecified. For file and folder names,
// which must never be silently altered.
bool TryUtf8ToAnsi(std::string_view Utf8, std::string& Out);

// The code page to UTF-8. Windows-1252 maps every byte (0x81, 0x8D, 0x8F, 0x90 and 0x9D to
// the C1 controls of the same number, as Windows does); under UTF-8 malformed sequences
// become U+FFFD.
std::string AnsiToUtf8(std::string_view Ansi);
// The code page to UTF-8 without replacement: false when the bytes are not text of the code
// page (malformed UTF-8 under the UTF-8 code page; Windows-1252 maps every byte). For names
// received from elsewhere that become file names.
bool TryAnsiToUtf8(std::string_view Ansi, std::string& Out);

// Unicode code point of a Windows-1252 byte, and the byte of a code point (-1 when none).
char32_t Cp1252ToUnicode(uint8_t Byte);
int UnicodeToCp1252(char32_t Code);

// UTF-8 helpers shared by the conversions.
bool IsValidUtf8(std::string_view Text);
void AppendUtf8(std::string& Out, char32_t Code);
// Decodes one code point at Pos and advances Pos; returns U+FFFD (advancing one byte) for a
// malformed sequence and sets *Malformed when given.
char32_t DecodeUtf8(std::string_view Text, size_t& Pos, bool* Malformed = nullptr);

// UTF-16LE forms (used by the compressed text list and the wide string forms of the ciphers).
std::u16string Utf8ToUtf16(std::string_view Utf8);
std::string Utf16ToUtf8(std::u16string_view Utf16);
