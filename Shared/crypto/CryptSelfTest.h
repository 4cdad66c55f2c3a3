// The published known answers behind the SelfTest class operations, and the checks that run
// them. Nothing in the system calls SelfTest; it lets a caller confirm a build at start-up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One block vector in hex, two digits per byte. The key size follows from the length of KeyHex, so
// 32 digits make a 128-bit key; the plaintext and ciphertext must be 16 bytes each.
struct TCipherKnownAnswer {
  const char* KeyHex;
  const char* PlainHex;
  const char* CipherHex;
};

// Text is hashed up to its terminating zero, which is not included. DigestHex must spell the whole
// digest, because the check compares lengths as well as bytes.
struct THashKnownAnswer {
  const char* Text;
  const char* DigestHex;
};

// FIPS-197, appendix C: one key each of 128, 192 and 256 bits.
inline constexpr TCipherKnownAnswer kAesKnownAnswers[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// The cipher's published examples with 128 and 256-bit keys.
inline constexpr TCipherKnownAnswer kRc6KnownAnswers[] = {
    {"00000000000000000000000000000000", "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
    {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "8f5fbd0510d15fa893fa3fda6e857ec2"},
    {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe", "02132435465768798a9bacbdcedfe0f1",
     "c8241816f0d7e48920ad16a1674e5d48"},
};

// FIPS 180-4 and RFC 1321 samples.
inline constexpr THashKnownAnswer kSha1KnownAnswers[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};
// The second text is 56 bytes; with at least 9 bytes of padding it spills into a second 64-byte
// block, so chaining between blocks is exercised too.
inline constexpr THashKnownAnswer kSha256KnownAnswers[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};
// The adjacent literals join into one string of 128 digits. The 112-byte text needs at least 17
// bytes of padding and so takes two 128-byte blocks.
inline constexpr THashKnownAnswer kSha512KnownAnswers[] = {
    {"abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};
inline constexpr THashKnownAnswer kMd5KnownAnswers[] = {
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
};

// Hex must hold only the digits 0 to 9 and lowercase a to f, as nothing here validates it. "69"
// becomes 6 << 4 | 9, or 0x69, and an odd last digit is dropped.
inline std::vector<uint8_t> KnownAnswerBytes(std::string_view Hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> bytes(Hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(nibble(Hex[2 * i]) << 4 | nibble(Hex[2 * i + 1]));
  return bytes;
}

// Calls the one-block operations directly, so the chaining modes are not covered. The first
// mismatch returns false, an empty list returns true, and exceptions from the cipher reach the
// caller.
template <class TCipher>
bool SelfTestBlockCipher(std::span<const TCipherKnownAnswer> Answers) {
  for (const TCipherKnownAnswer& answer : Answers) {
    const std::vector<uint8_t> key = KnownAnswerBytes(answer.KeyHex);
    const std::vector<uint8_t> plain = KnownAnswerBytes(answer.PlainHex);
    const std::vector<uint8_t> expected = KnownAnswerBytes(answer.CipherHex);
    TCipher cipher;
    // Init takes the key size in bits, hence the factor 8. No IV is passed, since the ECB
    // comparisons do not depend on a chaining value.
    cipher.Init(key.data(), static_cast<uint32_t>(key.size() * 8), nullptr);
    uint8_t block[16];
    cipher.EncryptECB(plain.data(), block);
    if (!std::equal(expected.begin(), expected.end(), block)) return false;
    // Decrypting in place also checks that a cipher accepts the same buffer for input and output.
    cipher.DecryptECB(block, block);
    if (!std::equal(plain.begin(), plain.end(), block)) return false;
  }
  return true;
}

// THash must give kHashSize in bits: 160 makes a 20-byte buffer, which Final fills completely.
// Each answer gets a fresh object, so no state carries over from the previous one.
template <class THash>
bool SelfTestHash(std::span<const THashKnownAnswer> Answers) {
  for (const THashKnownAnswer& answer : Answers) {
    const std::vector<uint8_t> expected = KnownAnswerBytes(answer.DigestHex);
    std::vector<uint8_t> digest(THash::kHashSize / 8);
    THash hash;
    hash.Init();
    hash.UpdateStr(std::string_view(answer.Text));
    hash.Final(digest.data());
    if (digest != expected) return false;
  }
  return true;
}
