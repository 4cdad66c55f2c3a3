// Generated data for the packer's tests and benchmark: deterministic for a seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "LzoPack.h"

namespace lzotest {

// The frame PackStream makes of Plain.
inline std::string Pack(std::string_view Plain) {
  TMemoryStream src(Plain), dst;
  PackStream(src, dst);
  return dst.ToString();
}

// The plain bytes UnpackStream gives of Frame.
inline std::string Unpack(std::string_view Frame) {
  TMemoryStream src(Frame), dst;
  UnpackStream(src, dst);
  return dst.ToString();
}

// The error text UnpackStream gives of Frame, or "" when it unpacks.
inline std::string UnpackError(std::string_view Frame) {
  try {
    Unpack(Frame);
    return "";
  } catch (const ELzoError& e) {
    return e.what();
  }
}

// Incompressible bytes.
inline std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like: words of a fixed vocabulary with spaces, punctuation and line breaks.
inline std::string Text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const syllables[] = {"la", "sau", "ve", "gar", "de", "fi", "chier", "ser", "veur", "ton",
                                          "en", "cours", "pour", "les", "dos", "sier", "con", "nex", "ion", "mo"};
  std::string words[256];
  for (auto& w : words) {
    const int k = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < k; ++i) w += syllables[rng() % 20];
  }
  std::string s;
  s.reserve(n + 32);
  while (s.size() < n) {
    // Zipf-like: a few words are frequent.
    const uint32_t r = rng() % 1000;
    s += words[r < 500 ? r % 16 : r < 850 ? r % 64 : r % 256];
    const uint32_t sep = rng() % 20;
    s += sep == 0 ? ".\r\n" : sep == 1 ? ", " : " ";
  }
  s.resize(n);
  return s;
}

// Structured binary: fixed-size records with counters, flags and long zero runs.
inline std::string Records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 64);
  uint32_t counter = 0;
  while (s.size() < n) {
    char rec[48] = {};
    counter += 1 + rng() % 3;
    for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>(counter >> (8 * i));
    rec[8] = static_cast<char>(rng() % 4);
    rec[12] = static_cast<char>(rng());
    s.append(rec, sizeof rec);
    if (rng() % 64 == 0) s.append(rng() % 4096, '\0');
  }
  s.resize(n);
  return s;
}

// Sections of the three kinds above, of random lengths.
inline std::string Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    const size_t len = 1 + rng() % 65536;
    const uint32_t kind = rng() % 3;
    s += kind == 0 ? Random(len, rng()) : kind == 1 ? Text(len, rng()) : Records(len, rng());
  }
  s.resize(n);
  return s;
}

inline std::string Generate(int kind, size_t n, uint32_t seed) {
  switch (kind) {
    case 0: return Random(n, seed);
    case 1: return Text(n, seed);
    case 2: return Records(n, seed);
    default: return Mixed(n, seed);
  }
}

}  // namespace lzotest
