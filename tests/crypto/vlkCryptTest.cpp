// The crypto routines: HashText's forms, DecryptText, and the salted AES stream format.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "CodePage.h"
#include "CryptHashes.h"
#include "CryptRc6.h"
#include "OpenSslOracle.h"
#include "SecureRandom.h"
#include "TestSupport.h"
#include "vlkCrypt.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

class CryptRoutines : public testing::Test {
 protected:
  void TearDown() override {
    SetRandomSourceForTesting({});
    SetAnsiCodePage(TCodePage::Windows1252);
  }
  // The random source hands out these bytes in order.
  void FixRandom(std::string Bytes) {
    SetRandomSourceForTesting([bytes = std::move(Bytes), pos = size_t{0}](void* Buffer, size_t Count) mutable {
      ASSERT_LE(pos + Count, bytes.size());
      std::memcpy(Buffer, bytes.data() + pos, Count);
      pos += Count;
    });
  }
};

// ---- HashText --------------------------------------------------------------------------

TEST_F(CryptRoutines, HashTextHex) {
  EXPECT_EQ(HashText("abc", htMD5, true), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(HashText("abc", htSHA1, true), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(HashText("abc", htSHA256, true), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(HashText("abc", htSHA512, true),
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
            "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F");
  // 8-bit texts are hashed as their bytes.
  std::string upper = ToHex(oracle::Digest("MD5", "\xe9t\xe9"));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(HashText("\xe9t\xe9", htMD5, true), upper);
  for (int type : {-1, 4, 100}) EXPECT_EQ(HashText("abc", type, true), "") << type;
  EXPECT_EQ(HashText("abc", 4, false), "");
}

TEST_F(CryptRoutines, HashTextRawUnderWindows1252) {
  // Each digest byte is the character of that code in Windows-1252: 0x80..0x9F become "?"
  // except the five bytes that Windows maps to C1 controls.
  auto expected = [](const std::string& Digest) {
    std::string out = Digest;
    for (char& c : out) {
      const auto b = static_cast<uint8_t>(c);
      if (b >= 0x80 && b <= 0x9F && b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) c = '?';
    }
    return out;
  };
  bool saw80 = false, saw81 = false, sawZero = false;
  for (int i = 0; i < 2000 && !(saw80 && saw81 && sawZero); ++i) {
    const std::string key = "clé de données " + std::to_string(i);
    const std::string digest = oracle::Digest("SHA512", key);
    const std::string raw = HashText(key, htSHA512, false);
    ASSERT_EQ(raw.size(), 64u);
    ASSERT_EQ(ToHex(raw), ToHex(expected(digest))) << key;
    saw80 |= digest.find('\x80') != std::string::npos;
    saw81 |= digest.find('\x81') != std::string::npos;
    sawZero |= digest.find('\0') != std::string::npos;
  }
  EXPECT_TRUE(saw80 && saw81 && sawZero) << "the inputs should have covered 0x80, 0x81 and 0x00";
}

TEST_F(CryptRoutines, HashTextRawUnderUtf8) {
  SetAnsiCodePage(TCodePage::Utf8);
  const std::string digest = oracle::Digest("MD5", "abc");
  std::string expected;
  for (char c : digest) AppendUtf8(expected, static_cast<uint8_t>(c));
  EXPECT_EQ(HashText("abc", htMD5, false), expected);
  EXPECT_GT(expected.size(), digest.size());
}

// ---- DecryptText -----------------------------------------------------------------------

TEST_F(CryptRoutines, DecryptTextUndoesRc6UnderTheSha512Key) {
  const std::string keyText = "1A2B3C4D5E6F70819293A4B5C6D7E8F9";
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";  // not block-aligned
  ASSERT_NE(secret.size() % 16, 0u);

  // The key is the 512-bit SHA-512 digest of the text; the IV, E(0) under it.
  const std::string key = oracle::Digest("SHA512", keyText);
  TCrypt_rc6 enc;
  enc.Init(key.data(), 512, nullptr);
  std::string encrypted = secret;
  enc.Encrypt(encrypted.data(), encrypted.data(), static_cast<uint32_t>(encrypted.size()));

  const std::string plain = DecryptText(encrypted, keyText, false);
  EXPECT_EQ(plain.size(), encrypted.size());
  EXPECT_EQ(plain, secret);
  EXPECT_NE(DecryptText(encrypted, "another key", false), secret);

  TCrypt_rc6 encString;
  encString.InitStr(keyText, HashClassOf<TCrypt_sha512>);
  EXPECT_EQ(DecryptText(encString.EncryptString(secret), keyText, true), secret);
}

// ---- AES stream format -----------------------------------------------------------------

const std::string kSalt = Hex("0001020304050607");
const std::string kIV = Hex("101112131415161718191a1b1c1d1e1f");
const std::string kKeyText = "Mot de passe \xe9t\xe9";  // 8-bit text, used as its bytes

TEST_F(CryptRoutines, AesStreamKnownVector) {
  // Computed independently: key = SHA-512(salt + key text)[0..31], AES-256-CBC over two
  // blocks, then the last 8 bytes xor E(second ciphertext block).
  const std::string expected = Hex(
      "0001020304050607 101112131415161718191a1b1c1d1e1f"
      "fdd7ec2021baf4d610a8d8b0cdad99753203de7bce55a497b2cf2d72bc0ed46d fb231ec801ac2ca9");
  FixRandom(kSalt + kIV);
  TMemoryStream in(Plain(40)), out;
  ASSERT_TRUE(AesEncryptStream(in, out, kKeyText, 0));
  EXPECT_EQ(ToHex(out.ToString()), ToHex(expected));

  // Shorter than a block: the plain bytes xor E(IV).
  FixRandom(kSalt + kIV);
  TMemoryStream shortIn(std::string("hello")), shortOut;
  ASSERT_TRUE(AesEncryptStream(shortIn, shortOut, kKeyText, 0));
  EXPECT_EQ(ToHex(shortOut.ToString()), "0001020304050607101112131415161718191a1b1c1d1e1f257026fd92");

  TMemoryStream back;
  ASSERT_TRUE(AesDecryptStream(out, back, kKeyText, 0));
  EXPECT_EQ(back.ToString(), Plain(40));
}

TEST_F(CryptRoutines, AesStreamSizesAndRoundTrips) {
  for (size_t n : {0, 1, 15, 16, 17, 8192, 8193, 20000}) {
    SCOPED_TRACE(n);
    TMemoryStream in(Plain(n)), out;
    ASSERT_TRUE(AesEncryptStream(in, out, "key", 0));
    EXPECT_EQ(out.Size(), static_cast<int64_t>(n + 24));
    TMemoryStream back;
    ASSERT_TRUE(AesDecryptStream(out, back, "key", 0));
    EXPECT_EQ(back.ToString(), Plain(n));
  }
}

// Decrypting where the bytes lie gives AesDecryptStream's bytes at every size around the
// block boundaries and the partial last block, whole or in pieces of whole blocks.
TEST_F(CryptRoutines, AesDecryptInPlaceEqualsTheStreamForm) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (size_t n = 65536 - 17; n <= 65536 + 17; ++n) sizes.push_back(n);
  for (const size_t n : sizes) {
    SCOPED_TRACE(n);
    TMemoryStream in(Plain(n)), sealed;
    ASSERT_TRUE(AesEncryptStream(in, sealed, kKeyText, 0));
    TMemoryStream expected;
    ASSERT_TRUE(AesDecryptStream(sealed, expected, kKeyText, 0));
    ASSERT_EQ(expected.ToString(), Plain(n));
    for (const size_t piece : {size_t{0}, size_t{16}, size_t{48}, size_t{8192}}) {
      std::string bytes = sealed.ToString();
      auto* data = reinterpret_cast<uint8_t*>(bytes.data());
      TAesStreamDecryptor decryptor(kKeyText, data);
      uint8_t* p = data + kAesStreamHeaderSize;
      size_t left = n;
      while (piece != 0 && left > piece) {
        decryptor.DecryptInPlace(p, piece);
        p += piece;
        left -= piece;
      }
      decryptor.DecryptInPlace(p, left);
      EXPECT_EQ(bytes.substr(kAesStreamHeaderSize), expected.ToString()) << "pieces of " << piece;
    }
  }
}

TEST_F(CryptRoutines, AesStreamDrawsFreshSaltAndIV) {
  TMemoryStream in(Plain(100)), a, b;
  ASSERT_TRUE(AesEncryptStream(in, a, "key", 0));
  ASSERT_TRUE(AesEncryptStream(in, b, "key", 0));
  EXPECT_NE(a.ToString().substr(0, 8), b.ToString().substr(0, 8));
  EXPECT_NE(a.ToString().substr(8, 16), b.ToString().substr(8, 16));
  EXPECT_NE(a.ToString().substr(24), b.ToString().substr(24));
  for (TMemoryStream* s : {&a, &b}) {
    TMemoryStream back;
    ASSERT_TRUE(AesDecryptStream(*s, back, "key", 0));
    EXPECT_EQ(back.ToString(), Plain(100));
  }
}

TEST_F(CryptRoutines, AesStreamAppendsAndReadsFromThePosition) {
  // The packet exchange: a 32-character digest text, then the encrypted form.
  TMemoryStream in(Plain(50)), wire;
  wire.WriteBuffer(std::string(32, 'd'));
  ASSERT_TRUE(AesEncryptStream(in, wire, "clé", 0));
  EXPECT_EQ(wire.Size(), 32 + 24 + 50);

  wire.SetPosition(32);
  TMemoryStream back;
  back.WriteBuffer(std::string("prefix"));
  ASSERT_TRUE(AesDecryptStream(wire, back, "clé", wire.Size() - 32));
  EXPECT_EQ(back.ToString(), "prefix" + Plain(50));

  // A non-zero Size encrypts from the current position.
  in.SetPosition(10);
  TMemoryStream part;
  ASSERT_TRUE(AesEncryptStream(in, part, "clé", 20));
  TMemoryStream partBack;
  ASSERT_TRUE(AesDecryptStream(part, partBack, "clé", 0));
  EXPECT_EQ(partBack.ToString(), Plain(50).substr(10, 20));
}

TEST_F(CryptRoutines, AesStreamWrongKeyGivesOtherBytesOfTheSameLength) {
  TMemoryStream in(Plain(77)), out, back;
  ASSERT_TRUE(AesEncryptStream(in, out, "right", 0));
  ASSERT_TRUE(AesDecryptStream(out, back, "wrong", 0));
  EXPECT_EQ(back.Size(), 77);
  EXPECT_NE(back.ToString(), Plain(77));
}

class TReadOnlyFailing : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  int64_t Write(const void*, int64_t) override { throw EWriteError(); }
};

class TBrokenReads : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  int64_t Read(void* Buffer, int64_t Count) override {
    if (Position() >= 30) throw EReadError();
    return TMemoryStream::Read(Buffer, std::min<int64_t>(Count, 30 - Position()));
  }
};

TEST_F(CryptRoutines, AesStreamFailuresReturnFalse) {
  TMemoryStream out;
  // Fewer than 24 bytes cannot hold the salt and the IV.
  for (size_t n : {0, 8, 23}) {
    TMemoryStream in(Plain(n));
    EXPECT_FALSE(AesDecryptStream(in, out, "key", 0)) << n;
  }
  TMemoryStream in20(Plain(20));
  EXPECT_FALSE(AesDecryptStream(in20, out, "key", 20));
  // Less data than Size announces, either way.
  TMemoryStream in40(Plain(40));
  EXPECT_FALSE(AesDecryptStream(in40, out, "key", 60));
  in40.SetPosition(0);
  EXPECT_FALSE(AesEncryptStream(in40, out, "key", 41));
  // Stream errors.
  TReadOnlyFailing noWrite;
  in40.SetPosition(0);
  EXPECT_FALSE(AesEncryptStream(in40, noWrite, "key", 0));
  TBrokenReads broken(Plain(100));
  EXPECT_FALSE(AesEncryptStream(broken, out, "key", 0));
  broken.SetPosition(0);
  EXPECT_FALSE(AesDecryptStream(broken, out, "key", 0));
  EXPECT_FALSE(AesEncryptStream(in40, out, "key", -1));
}

}  // namespace
