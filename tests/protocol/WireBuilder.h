// Builds expected wire bytes field by field, independently of the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "MD5.h"

class TWire {
 public:
  TWire& I32(int32_t V) { return Raw(&V, 4); }
  TWire& I64(int64_t V) { return Raw(&V, 8); }
  TWire& U8(uint8_t V) { return Raw(&V, 1); }
  TWire& Str(std::string_view S) {
    I32(static_cast<int32_t>(S.size()));
    FBytes.append(S);
    return *this;
  }
  TWire& Bytes(std::string_view S) {
    FBytes.append(S);
    return *this;
  }
  // A byte repeated N times (digests in tests).
  TWire& Fill(uint8_t Byte, size_t N) {
    FBytes.append(N, static_cast<char>(Byte));
    return *this;
  }
  const std::string& str() const { return FBytes; }
  size_t size() const { return FBytes.size(); }

 private:
  TWire& Raw(const void* P, size_t N) {
    FBytes.append(static_cast<const char*>(P), N);
    return *this;
  }
  std::string FBytes;
};

// A digest whose 16 bytes are all Byte.
inline TDigest DigestOf(uint8_t Byte) {
  TDigest d;
  d.fill(Byte);
  return d;
}
