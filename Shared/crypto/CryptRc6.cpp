/*
 * Computes the RC6 key schedule and the one-block transforms under the chaining modes. ExpandKey
 * mixes the key into the 44 words of KeyData; EncryptECB consumes them from S[0] up to S[43], and
 * DecryptECB from S[43] down to S[0], undoing each step in reverse. Burn and the destructor wipe
 * the schedule.
 */
#include "CryptRc6.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "CryptSelfTest.h"

namespace {

constexpr uint32_t kP32 = 0xB7E15163;
constexpr uint32_t kQ32 = 0x9E3779B9;

// Word i is kP32 + i * kQ32 modulo 2^32, so s[1] wraps to 0x5618CB1C.
constexpr std::array<uint32_t, 44> MakeStartTable() {
  std::array<uint32_t, 44> s{};
  s[0] = kP32;
  for (size_t i = 1; i < s.size(); ++i) s[i] = s[i - 1] + kQ32;
  return s;
}
constexpr std::array<uint32_t, 44> kStartTable = MakeStartTable();

// Little-endian on any host: bytes 01 23 45 67 load as 0x67452301.
inline uint32_t Load32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}

inline void Store32(uint8_t* P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
  P[2] = static_cast<uint8_t>(V >> 16);
  P[3] = static_cast<uint8_t>(V >> 24);
}

}  // namespace

TCrypt_rc6::TCrypt_rc6() { KeyData.fill(0xFFFFFFFF); }

TCrypt_rc6::~TCrypt_rc6() { OPENSSL_cleanse(KeyData.data(), sizeof KeyData); }

void TCrypt_rc6::Burn() {
  OPENSSL_cleanse(KeyData.data(), sizeof KeyData);
  KeyData.fill(0xFFFFFFFF);
  TCrypt_blockcipher128::Burn();
}

void TCrypt_rc6::ExpandKey(const void* Key, uint32_t Size) {
  constexpr size_t kMaxWords = kMaxKeySize / 32;
  std::array<uint32_t, kMaxWords> L{};
  uint8_t bytes[kMaxKeySize / 8] = {};
  // Size is in bits and must not exceed kMaxKeySize, or the copy would overrun bytes.
  std::memcpy(bytes, Key, Size / 8);
  for (size_t i = 0; i < kMaxWords; ++i) L[i] = Load32(bytes + 4 * i);
  OPENSSL_cleanse(bytes, sizeof bytes);

  // Key words, rounded up: 40 bits give c = 2, the second word holding one key byte and three
  // zeros. The minimum of 1 keeps the modulo by c below valid.
  const size_t c = std::max<size_t>(1, Size / 32 + (Size % 32 != 0 ? 1 : 0));
  std::array<uint32_t, 44> S = kStartTable;
  uint32_t A = 0, B = 0;
  size_t i = 0, j = 0;
  // Three passes over the longer array: a 128-bit key takes 132 steps, a 2048-bit key (c = 64)
  // takes 192.
  for (size_t k = 0, steps = 3 * std::max<size_t>(c, S.size()); k < steps; ++k) {
    A = S[i] = std::rotl(S[i] + A + B, 3);
    B = L[j] = std::rotl(L[j] + A + B, static_cast<int>((A + B) & 31));
    i = (i + 1) % S.size();
    j = (j + 1) % c;
  }
  KeyData = S;
  OPENSSL_cleanse(S.data(), sizeof S);
  OPENSSL_cleanse(L.data(), sizeof L);
}

void TCrypt_rc6::EncryptECB(const void* Indata, void* Outdata) {
  CheckInitialized();
  const auto* in = static_cast<const uint8_t*>(Indata);
  const uint32_t* S = KeyData.data();
  uint32_t A = Load32(in), B = Load32(in + 4), C = Load32(in + 8), D = Load32(in + 12);
  B += S[0];
  D += S[1];
  for (int r = 1; r <= kRounds; ++r) {
    const uint32_t t = std::rotl(B * (2 * B + 1), 5);
    const uint32_t u = std::rotl(D * (2 * D + 1), 5);
    // Round r uses S[2r] and S[2r + 1], so 20 rounds take S[2] to S[41]. Each half is rotated by
    // the low five bits of the other half's mix.
    A = std::rotl(A ^ t, static_cast<int>(u & 31)) + S[2 * r];
    C = std::rotl(C ^ u, static_cast<int>(t & 31)) + S[2 * r + 1];
    const uint32_t a = A;
    A = B, B = C, C = D, D = a;
  }
  A += S[2 * kRounds + 2];
  C += S[2 * kRounds + 3];
  // The whole input is already in A to D, so Outdata may be the same block as Indata.
  auto* out = static_cast<uint8_t*>(Outdata);
  Store32(out, A), Store32(out + 4, B), Store32(out + 8, C), Store32(out + 12, D);
}

void TCrypt_rc6::DecryptECB(const void* Indata, void* Outdata) {
  CheckInitialized();
  const auto* in = static_cast<const uint8_t*>(Indata);
  const uint32_t* S = KeyData.data();
  uint32_t A = Load32(in), B = Load32(in + 4), C = Load32(in + 8), D = Load32(in + 12);
  C -= S[2 * kRounds + 3];
  A -= S[2 * kRounds + 2];
  for (int r = kRounds; r >= 1; --r) {
    // Encryption ends a round by rotating the registers, so that is undone first; B and D then
    // hold the values t and u were computed from.
    const uint32_t d = D;
    D = C, C = B, B = A, A = d;
    const uint32_t u = std::rotl(D * (2 * D + 1), 5);
    const uint32_t t = std::rotl(B * (2 * B + 1), 5);
    C = std::rotr(C - S[2 * r + 1], static_cast<int>(t & 31)) ^ u;
    A = std::rotr(A - S[2 * r], static_cast<int>(u & 31)) ^ t;
  }
  D -= S[1];
  B -= S[0];
  auto* out = static_cast<uint8_t*>(Outdata);
  Store32(out, A), Store32(out + 4, B), Store32(out + 8, C), Store32(out + 12, D);
}

bool TCrypt_rc6::SelfTest() {
  return SelfTestBlockCipher<TCrypt_rc6>(kRc6KnownAnswers);
}
