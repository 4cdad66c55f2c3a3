// The chaining modes against OpenSSL's own, for every mode and a range of lengths around the
// block size, through both the generic chaining and the AES class's OpenSSL-backed CBC.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "CryptRijndael.h"
#include "OpenSslOracle.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

using enum TCrypt_ciphermode;

const std::string kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::string kIV = Hex("000102030405060708090a0b0c0d0e0f");

const char* OpenSslMode(TCrypt_ciphermode Mode) {
  switch (Mode) {
    case cmCBC: return "CBC";
    case cmCFB8bit: return "CFB8";
    case cmCFBblock: return "CFB";
    case cmOFB: return "OFB";
    case cmCTR: return "CTR";
  }
  return "";
}

// What the framework must produce. OpenSSL's CFB, OFB and CTR end a partial block as we do;
// its CBC has no partial block, so that one is built by the rule: the rest xor E(last
// ciphertext block, or IV when there is none).
std::string Expected(TCrypt_ciphermode Mode, const std::string& Key, const std::string& IV, const std::string& Plain) {
  if (Mode != cmCBC) return oracle::Aes(OpenSslMode(Mode), Key, IV, Plain, true);
  const size_t whole = Plain.size() / 16 * 16;
  std::string out = oracle::Aes("CBC", Key, IV, Plain.substr(0, whole), true);
  const std::string last = whole > 0 ? out.substr(whole - 16) : IV;
  out += oracle::Xor(Plain.substr(whole), oracle::AesBlock(Key, last));
  return out;
}

enum class TImpl { Rijndael, Generic };

void PrintTo(TImpl Impl, std::ostream* Out) { *Out << (Impl == TImpl::Rijndael ? "Rijndael" : "Generic"); }

}  // namespace

void PrintTo(TCrypt_ciphermode Mode, std::ostream* Out) { *Out << OpenSslMode(Mode); }

namespace {

std::unique_ptr<TCrypt_blockcipher128> MakeCipher(TImpl Impl, TCrypt_ciphermode Mode,
                                                  const std::string& Key = kKey, const std::string& IV = kIV) {
  std::unique_ptr<TCrypt_blockcipher128> c;
  if (Impl == TImpl::Rijndael)
    c = std::make_unique<TCrypt_rijndael>();
  else
    c = std::make_unique<TGenericAes>();
  c->Init(Key.data(), static_cast<uint32_t>(Key.size() * 8), IV.data());
  c->SetCipherMode(Mode);
  return c;
}

class ModeTable : public testing::TestWithParam<std::tuple<TImpl, TCrypt_ciphermode, size_t>> {};

TEST_P(ModeTable, MatchesOpenSslAndRoundTrips) {
  const auto [impl, mode, length] = GetParam();
  const std::string plain = Plain(length);
  const std::string expected = Expected(mode, kKey, kIV, plain);

  std::string out(length, '\0');
  MakeCipher(impl, mode)->Encrypt(plain.data(), out.data(), static_cast<uint32_t>(length));
  EXPECT_EQ(ToHex(out), ToHex(expected)) << "out of place";

  std::string inPlace = plain;
  MakeCipher(impl, mode)->Encrypt(inPlace.data(), inPlace.data(), static_cast<uint32_t>(length));
  EXPECT_EQ(inPlace, expected) << "in place";

  std::string back = expected;
  MakeCipher(impl, mode)->Decrypt(back.data(), back.data(), static_cast<uint32_t>(length));
  EXPECT_EQ(ToHex(back), ToHex(plain)) << "decrypted";
}

TEST_P(ModeTable, PiecesOfWholeBlocksEqualOnePass) {
  const auto [impl, mode, length] = GetParam();
  const std::string plain = Plain(length);
  const std::string expected = Expected(mode, kKey, kIV, plain);

  // The chaining value carries over from call to call; only the last piece may be partial.
  constexpr size_t kPiece = 48;
  auto enc = MakeCipher(impl, mode);
  auto dec = MakeCipher(impl, mode);
  std::string cipher(length, '\0'), back(length, '\0');
  for (size_t pos = 0; pos < length; pos += kPiece) {
    const auto n = static_cast<uint32_t>(std::min(kPiece, length - pos));
    enc->Encrypt(plain.data() + pos, cipher.data() + pos, n);
    dec->Decrypt(cipher.data() + pos, back.data() + pos, n);
  }
  EXPECT_EQ(cipher, expected);
  EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(AllModes, ModeTable,
                         testing::Combine(testing::Values(TImpl::Rijndael, TImpl::Generic),
                                          testing::Values(cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR),
                                          testing::Values(1, 15, 16, 17, 40, 20000)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) == TImpl::Rijndael ? "Rijndael" : "Generic") +
                                  "_" + OpenSslMode(std::get<1>(Info.param)) + "_" +
                                  std::to_string(std::get<2>(Info.param));
                         });

TEST(CipherModes, CfbBytewiseAcceptsAnySplit) {
  const std::string plain = Plain(100);
  const std::string expected = Expected(cmCFB8bit, kKey, kIV, plain);
  auto c = MakeCipher(TImpl::Rijndael, cmCFB8bit);
  std::string out(plain.size(), '\0');
  size_t pos = 0;
  for (uint32_t n : {3u, 1u, 20u, 7u, 69u}) {
    c->Encrypt(plain.data() + pos, out.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(out, expected);
}

TEST(CipherModes, CbcPartialBlockShorterThanOneBlock) {
  // A fresh object: the bytes are the plain xor E(IV); decrypting them with a fresh object
  // gives the plain bytes back.
  for (size_t n = 1; n <= 15; ++n) {
    SCOPED_TRACE(n);
    const std::string plain = Plain(n);
    auto c = MakeCipher(TImpl::Rijndael, cmCBC);
    std::string out(n, '\0');
    c->Encrypt(plain.data(), out.data(), static_cast<uint32_t>(n));
    EXPECT_EQ(out, oracle::Xor(plain, oracle::AesBlock(kKey, kIV)));
    // CV is left holding E(IV).
    std::string cv(16, '\0');
    c->GetIV(cv.data());
    EXPECT_EQ(cv, oracle::AesBlock(kKey, kIV));
    MakeCipher(TImpl::Rijndael, cmCBC)->Decrypt(out.data(), out.data(), static_cast<uint32_t>(n));
    EXPECT_EQ(out, plain);
  }
}

TEST(CipherModes, CbcFortyBytesIsTwoBlocksAndThePartialRule) {
  const std::string plain = Plain(40);
  const std::string blocks = oracle::Aes("CBC", kKey, kIV, plain.substr(0, 32), true);
  const std::string tail = oracle::Xor(plain.substr(32), oracle::AesBlock(kKey, blocks.substr(16)));
  for (TImpl impl : {TImpl::Rijndael, TImpl::Generic}) {
    std::string out(40, '\0');
    MakeCipher(impl, cmCBC)->Encrypt(plain.data(), out.data(), 40);
    EXPECT_EQ(out, blocks + tail);
  }
}

TEST(CipherModes, CounterCarriesAcrossBytes) {
  // A counter ending in FF FF: the next block increments the third byte from the end.
  const std::string iv = Hex("00112233445566778899aabbccddffff");
  const std::string plain = Plain(48);
  std::string out(48, '\0');
  auto c = MakeCipher(TImpl::Rijndael, cmCTR, kKey, iv);
  c->Encrypt(plain.data(), out.data(), 48);
  EXPECT_EQ(out, oracle::Aes("CTR", kKey, iv, plain, true));
  std::string counter(16, '\0');
  c->GetIV(counter.data());
  EXPECT_EQ(ToHex(counter), "00112233445566778899aabbccde0002");

  // The whole counter wraps to zero.
  const std::string top(16, '\xff');
  auto wrap = MakeCipher(TImpl::Generic, cmCTR, kKey, top);
  wrap->Encrypt(plain.data(), out.data(), 16);
  wrap->GetIV(counter.data());
  EXPECT_EQ(counter, std::string(16, '\0'));
}

TEST(CipherModes, EveryKeySizeOfTheFastCbc) {
  const std::string plain = Plain(40);
  for (size_t bytes : {16, 24, 32}) {
    SCOPED_TRACE(bytes);
    const std::string key = kKey.substr(0, bytes);
    std::string out(40, '\0');
    MakeCipher(TImpl::Rijndael, cmCBC, key)->Encrypt(plain.data(), out.data(), 40);
    EXPECT_EQ(out, Expected(cmCBC, key, kIV, plain));
    MakeCipher(TImpl::Rijndael, cmCBC, key)->Decrypt(out.data(), out.data(), 40);
    EXPECT_EQ(out, plain);
  }
}

TEST(CipherModes, ModesAndEcbMixOnOneObject) {
  // The OpenSSL-backed CBC must pick up the chaining value wherever other calls left it.
  const std::string plain = Plain(64);
  auto fast = MakeCipher(TImpl::Rijndael, cmCBC);
  auto generic = MakeCipher(TImpl::Generic, cmCBC);
  std::string a(64, '\0'), b(64, '\0');
  for (auto* c : {fast.get(), generic.get()}) {
    std::string& out = c == fast.get() ? a : b;
    c->EncryptCBC(plain.data(), out.data(), 16);
    c->EncryptOFB(plain.data() + 16, out.data() + 16, 16);
    c->EncryptCBC(plain.data() + 32, out.data() + 32, 21);
    c->Reset();
    c->EncryptCBC(plain.data() + 53, out.data() + 53, 11);
  }
  EXPECT_EQ(ToHex(a), ToHex(b));
}

}  // namespace
