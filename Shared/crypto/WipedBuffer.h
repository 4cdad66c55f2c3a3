// Buffers that hold key material or plain data, wiped (OPENSSL_cleanse) when they go out of
// scope, so no secret outlives its use in freed memory or on the stack.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

template <size_t N>
struct TWipedBytes {
  std::array<uint8_t, N> Bytes{};
  TWipedBytes() = default;
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;
  ~TWipedBytes() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
  uint8_t* data() { return Bytes.data(); }
  static constexpr size_t size() { return N; }
};

struct TWipedVector {
  std::vector<uint8_t> Bytes;
  explicit TWipedVector(size_t Size) : Bytes(Size) {}
  TWipedVector(const TWipedVector&) = delete;
  TWipedVector& operator=(const TWipedVector&) = delete;
  ~TWipedVector() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
  uint8_t* data() { return Bytes.data(); }
  size_t size() const { return Bytes.size(); }
};

struct TWipedString {
  std::string Text;
  TWipedString() = default;
  explicit TWipedString(std::string Value) : Text(std::move(Value)) {}
  TWipedString(const TWipedString&) = delete;
  TWipedString& operator=(const TWipedString&) = delete;
  ~TWipedString() { OPENSSL_cleanse(Text.data(), Text.size()); }
};
