// The scrambled form in which the settings file holds passwords and keys. It takes no key:
// it keeps a secret from being read over a shoulder, nothing more; the file itself is private
// to its user (0600 in a 0700 folder).
//
// Layout of the scrambled form of a clear text of n bytes (1 <= n <= ScrambleMaxClearLength),
// positions counted from 1:
//   1-2    n + ScrambleLengthOffset, two upper-case hexadecimal digits
//   3-252  filler bytes drawn from 21 to 122; the i-th clear byte stands at position
//          ScrambleFirstPosition + (i - 1) * ScrambleStride
// The last position is always filler and never a blank, so the INI layer's trimming of a
// value can never shorten a scrambled value.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

inline constexpr size_t ScrambledLength = 252;
// A stored value this long or longer is read as scrambled; a shorter one is clear text (typed
// into the file by hand).
inline constexpr size_t ScrambleMinLength = 250;
inline constexpr int ScrambleLengthOffset = 0x2A;
inline constexpr size_t ScrambleFirstPosition = 3;
inline constexpr size_t ScrambleStride = 2;
// Clear bytes at 3, 5, ... 251: 125 of them.
inline constexpr size_t ScrambleMaxClearLength = (ScrambledLength - 1 - ScrambleFirstPosition) / ScrambleStride + 1;
// The filler's range, both bounds included.
inline constexpr int ScrambleFillerLow = 21;
inline constexpr int ScrambleFillerHigh = 122;

static_assert(ScrambleFirstPosition + (ScrambleMaxClearLength - 1) * ScrambleStride < ScrambledLength);
static_assert(ScrambleMaxClearLength + ScrambleLengthOffset <= 0xFF);

// A secret the scrambled form cannot carry, or a stored value that is not one.
class ESecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A uniformly drawn integer from Low to High, both included.
using TRandomInRange = std::function<int(int Low, int High)>;
// The secure random source of the process (SecureRandom.h).
int RandomInRange(int Low, int High);
// Count filler bytes, each RandomInRange(ScrambleFillerLow, ScrambleFillerHigh).
std::string RandomFiller(size_t Count, const TRandomInRange& Random = RandomInRange);

// The stored form of Clear; "" for "". Raises ESecretError, and never cuts the secret, when
// Clear is longer than ScrambleMaxClearLength or holds CR, LF or NUL (the file could not
// give it back).
std::string ScrambleSecret(std::string_view Clear, const TRandomInRange& Random = RandomInRange);

// The clear text of a stored value: "" for "", a value shorter than ScrambleMinLength as it
// is, else the bytes at the clear positions, the collection ending at the value's end. Raises
// ESecretError when the length field is not two hexadecimal digits or counts fewer than 0.
std::string UnscrambleSecret(std::string_view Stored);
