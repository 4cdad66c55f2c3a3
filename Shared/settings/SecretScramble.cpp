/*
 * Turns a clear secret into a fixed-length value for the settings file, and back. ScrambleSecret
 * writes a two-digit length field, fills the rest with random bytes, then lays the clear bytes
 * over every second position; UnscrambleSecret takes the count from the field and collects the
 * same positions. Both find them through ClearIndex, so a change of layout there reaches both
 * directions.
 */
#include "SecretScramble.h"

#include "SecureRandom.h"

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// 0-based index of the i-th (0-based) clear byte.
constexpr size_t ClearIndex(size_t I) { return ScrambleFirstPosition - 1 + I * ScrambleStride; }

}  // namespace

int RandomInRange(int Low, int High) {
  return Low + static_cast<int>(RandomBelow(static_cast<uint32_t>(High - Low + 1)));
}

std::string RandomFiller(size_t Count, const TRandomInRange& Random) {
  std::string out;
  out.reserve(Count);
  for (size_t i = 0; i < Count; ++i) out += static_cast<char>(Random(ScrambleFillerLow, ScrambleFillerHigh));
  return out;
}

std::string ScrambleSecret(std::string_view Clear, const TRandomInRange& Random) {
  if (Clear.empty()) return {};
  if (Clear.size() > ScrambleMaxClearLength)
    throw ESecretError("Le secret est trop long pour être enregistré : " + std::to_string(Clear.size()) +
                       " caractères, " + std::to_string(ScrambleMaxClearLength) + " au plus.");
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (Clear.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw ESecretError("Le secret contient un saut de ligne ou un caractère nul : il ne peut pas être enregistré.");

  static constexpr char kHex[] = "0123456789ABCDEF";
  // For "abc" the field is 3 + 42 = 45, written "2D", and the clear bytes go to indexes 2, 4 and
  // 6.
  const size_t field = Clear.size() + ScrambleLengthOffset;
  std::string out;
  out.reserve(ScrambledLength);
  out += kHex[field >> 4];
  out += kHex[field & 0xF];
  out += RandomFiller(ScrambledLength - 2, Random);
  // A blank at the very end would be trimmed away by the INI layer.
  if (out.back() == ' ') out.back() = static_cast<char>(ScrambleFillerHigh);
  for (size_t i = 0; i < Clear.size(); ++i) out[ClearIndex(i)] = Clear[i];
  return out;
}

std::string UnscrambleSecret(std::string_view Stored) {
  if (Stored.size() < ScrambleMinLength) return std::string(Stored);
  const int hi = HexDigit(Stored[0]);
  const int lo = HexDigit(Stored[1]);
  if (hi < 0 || lo < 0) throw ESecretError("Valeur chiffrée illisible : la longueur n'est pas hexadécimale.");
  const int count = hi * 16 + lo - ScrambleLengthOffset;
  if (count < 0) throw ESecretError("Valeur chiffrée illisible : longueur négative.");
  std::string clear;
  // The second test matters because the field can count up to 255 - 42 = 213 bytes, while a
  // 252-byte value has only 125 clear positions.
  for (size_t i = 0; i < static_cast<size_t>(count) && ClearIndex(i) < Stored.size(); ++i) clear += Stored[ClearIndex(i)];
  return clear;
}
