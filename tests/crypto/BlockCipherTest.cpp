// AES and RC6: published known answers, key sizes and the key schedule's edges.
#include <gtest/gtest.h>

#include <string>

#include "CryptRc6.h"
#include "CryptRijndael.h"
#include "OpenSslOracle.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

// One vector, in hex. The key's length selects the key size, and the digits are lower case because
// the results are compared as text with ToHex.
struct TKnownAnswer {
  const char* Key;
  const char* Plain;
  const char* Cipher;
};

// Checks each vector in both directions on a cipher of its own. The key size in bits comes from
// the hex text: 32 digits are 16 bytes, so 128 bits. No initialisation vector is passed, as a
// single block is not chained.
template <class TCipher>
void CheckKnownAnswers(std::initializer_list<TKnownAnswer> Answers) {
  for (const TKnownAnswer& a : Answers) {
    SCOPED_TRACE(a.Key);
    const std::string key = Hex(a.Key);
    TCipher c;
    c.Init(key.data(), static_cast<uint32_t>(key.size() * 8), nullptr);
    std::string block = Hex(a.Plain);
    // Input and output are the same buffer, so working in place is tested too. The decryption
    // below then starts from the ciphertext just produced.
    c.EncryptECB(block.data(), block.data());
    EXPECT_EQ(ToHex(block), a.Cipher);
    c.DecryptECB(block.data(), block.data());
    EXPECT_EQ(ToHex(block), a.Plain);
  }
}

TEST(Rijndael, Fips197KnownAnswers) {
  // The first two vectors have 128-bit keys, the third 192 and the last 256.
  CheckKnownAnswers<TCrypt_rijndael>({
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
  });
  EXPECT_TRUE(TCrypt_rijndael::SelfTest());
}

TEST(Rijndael, ShortKeysAreZeroPadded) {
  // 64 bits: AES-128 with 8 zero bytes appended; 160 bits: AES-192 with 4; 200: AES-256.
  const std::string block = Hex("00112233445566778899aabbccddeeff");
  const std::string key = Hex("0123456789abcdeffedcba98765432100011223344556677");
  for (const auto& [bits, padded, rounds] : {std::tuple{64u, 16u, 10}, {160u, 24u, 12}, {200u, 32u, 14}}) {
    SCOPED_TRACE(bits);
    // The expected key is built by hand: at 64 bits, 8 bytes are kept and resize appends 8 zeros
    // to reach 16.
    std::string full = key.substr(0, bits / 8);
    full.resize(padded, '\0');
    TCrypt_rijndael c;
    // Init gets the unpadded key. At 64 bits the bytes after the eighth are not zero, so the
    // result matches only if Init stops at the given size and pads by itself.
    c.Init(key.data(), bits, nullptr);
    EXPECT_EQ(c.NumRounds(), rounds);
    std::string out(16, '\0');
    c.EncryptECB(block.data(), out.data());
    EXPECT_EQ(out, oracle::AesBlock(full, block));
  }
}

TEST(Rijndael, ClassFacts) {
  TCrypt_rijndael c;
  EXPECT_EQ(c.GetId(), 9);
  EXPECT_EQ(c.GetAlgorithm(), "Rijndael");
  EXPECT_EQ(c.GetMaxKeySize(), 256);
  EXPECT_EQ(c.GetBlockSize(), 128);
  EXPECT_EQ(c.CipherMode(), TCrypt_ciphermode::cmCBC);
  // The round count depends on the key size, so it is zero until Init is called.
  EXPECT_EQ(c.NumRounds(), 0);
}

TEST(Rc6, PublishedVectors) {
  // Two vectors for each of the key sizes 128, 192 and 256 bits.
  CheckKnownAnswers<TCrypt_rc6>({
      {"00000000000000000000000000000000", "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
      {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
      {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "6cd61bcb190b30384e8a3f168690ae82"},
      {"0123456789abcdef0112233445566778899aabbccddeeff0", "02132435465768798a9bacbdcedfe0f1",
       "688329d019e505041e52e92af95291d4"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "8f5fbd0510d15fa893fa3fda6e857ec2"},
      {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe", "02132435465768798a9bacbdcedfe0f1",
       "c8241816f0d7e48920ad16a1674e5d48"},
  });
  EXPECT_TRUE(TCrypt_rc6::SelfTest());
}

TEST(Rc6, LongKeysRoundTripAndDiffer) {
  // 512 bits (the certificate container's key) and the 2048-bit maximum.
  std::string key(256, '\0');
  // The cast keeps the low 8 bits: i = 20 gives 261, stored as 5. As 13 is odd, the 256 bytes are
  // all different.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 13 + 1);
  const std::string plain = Hex("02132435465768798a9bacbdcedfe0f1");
  std::string previous;
  for (uint32_t bits : {512u, 2048u}) {
    SCOPED_TRACE(bits);
    TCrypt_rc6 c;
    c.Init(key.data(), bits, nullptr);
    std::string block = plain;
    c.EncryptECB(block.data(), block.data());
    EXPECT_NE(block, plain);
    // Both keys start with the same 64 bytes, so equal ciphertexts would mean the longer key's
    // size and remaining bytes had no effect. In the first pass previous is empty and the check
    // holds trivially.
    EXPECT_NE(block, previous);
    previous = block;
    c.DecryptECB(block.data(), block.data());
    EXPECT_EQ(block, plain);
  }
}

TEST(Rc6, OnlyWholeKeyBytesCount) {
  // A 132-bit key uses 16 bytes but five key words, the last one zero.
  const std::string key = Hex("0123456789abcdef0112233445566778ff");
  const std::string plain(16, '\0');
  std::string a(16, '\0'), b(16, '\0');
  TCrypt_rc6 c132, c160;
  // 132 / 8 leaves 16 whole bytes, while 132 bits rounded up to 32-bit words make five. The
  // seventeenth byte is ff, so reading any part of it would change the fifth word and the result.
  c132.Init(key.data(), 132, nullptr);
  std::string padded = key.substr(0, 16) + std::string(4, '\0');
  // The same five words written out: 16 key bytes and 4 zero bytes.
  c160.Init(padded.data(), 160, nullptr);
  c132.EncryptECB(plain.data(), a.data());
  c160.EncryptECB(plain.data(), b.data());
  EXPECT_EQ(a, b);
}

TEST(Rc6, ClassFacts) {
  TCrypt_rc6 c;
  EXPECT_EQ(c.GetId(), 4);
  EXPECT_EQ(c.GetAlgorithm(), "RC6");
  EXPECT_EQ(c.GetMaxKeySize(), 2048);
  EXPECT_EQ(c.GetBlockSize(), 128);
}

TEST(Rc6, CbcFollowsTheChainingRule) {
  // Two whole blocks, then 8 bytes xor E(second ciphertext block), built from the block
  // function alone.
  const std::string key = Hex("0123456789abcdef0112233445566778");
  const std::string iv = Hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  std::string plain(40, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i);
  TCrypt_rc6 ecb;
  ecb.Init(key.data(), 128, nullptr);
  // Takes its block by value, so the encryption in place changes a copy and c1 and c2 stay intact
  // for the next steps.
  auto E = [&](std::string Block) {
    ecb.EncryptECB(Block.data(), Block.data());
    return Block;
  };
  const std::string c1 = E(oracle::Xor(plain.substr(0, 16), iv));
  const std::string c2 = E(oracle::Xor(plain.substr(16, 16), c1));
  // The last 8 of the 40 bytes do not fill a block. The previous ciphertext block is encrypted
  // once more and used as a key stream, so the output is as long as the input: 16 + 16 + 8.
  const std::string tail = oracle::Xor(plain.substr(32), E(c2));

  // A second object, so that the chained run shares no state with the block calls that built the
  // expected value.
  TCrypt_rc6 c;
  c.Init(key.data(), 128, iv.data());
  std::string out = plain;
  c.Encrypt(out.data(), out.data(), 40);
  EXPECT_EQ(ToHex(out), ToHex(c1 + c2 + tail));
}

}  // namespace
