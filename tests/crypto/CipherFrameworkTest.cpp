// The cipher framework: key set-up, the chaining value's life, errors, string and stream forms.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "CodePage.h"
#include "CryptHashes.h"
#include "CryptRc6.h"
#include "CryptRijndael.h"
#include "OpenSslOracle.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

// 32 bytes. Init takes the key size in bits, so this key is passed with 256, and kIV below is
// exactly one 16-byte block.
const std::string kKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::string kIV = Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

// Runs Fn and compares only the message: the handler takes std::exception, so the class of the
// error is not checked here, and a test that cares about it needs its own catch or EXPECT_THROW.
// ADD_FAILURE records the failure without throwing, so it does not land in the handler below it.
template <class TFn>
void ExpectError(TFn Fn, const char* Text) {
  try {
    Fn();
    ADD_FAILURE() << "no exception, expected " << Text;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), Text);
  }
}

TEST(CipherInit, InvalidKeySizes) {
  // 256 bytes are 2048 bits, the longest size accepted below.
  const std::string key(256, 'k');
  struct TCase {
    bool Rc6;
    uint32_t Bits;
    bool Valid;
  };
  // Refused are zero, sizes that are not a multiple of 4 (6, 257) and sizes over the cipher's
  // limit (264 for AES, 2052 for RC6). The accepted 4 and 36 show that a key need not be a whole
  // number of bytes. Only the first entry names TCase; the list takes its element type from it.
  for (const TCase& t : {TCase{false, 0, false}, {false, 6, false}, {false, 264, false}, {false, 257, false},
                         {false, 4, true}, {false, 256, true}, {true, 0, false}, {true, 2052, false},
                         {true, 2048, true}, {true, 36, true}}) {
    SCOPED_TRACE(testing::Message() << (t.Rc6 ? "RC6 " : "AES ") << t.Bits);
    std::unique_ptr<TCrypt_blockcipher128> c;
    if (t.Rc6)
      c = std::make_unique<TCrypt_rc6>();
    else
      c = std::make_unique<TCrypt_rijndael>();
    c->Init(key.data(), 128, nullptr);  // a valid key first: a failed Init must burn it
    if (t.Valid) {
      EXPECT_NO_THROW(c->Init(key.data(), t.Bits, nullptr));
      EXPECT_TRUE(c->Initialized());
      continue;
    }
    // Handlers are tried in order, so the block cipher class has to come first to be told apart. A
    // bad size must raise ECrypt_cipher, not the ECrypt_blockcipher that using a cipher without a
    // key raises.
    try {
      c->Init(key.data(), t.Bits, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const ECrypt_blockcipher&) {
      ADD_FAILURE() << "wrong class";
    } catch (const ECrypt_cipher& e) {
      EXPECT_STREQ(e.what(), "Invalid key size");
    }
    EXPECT_FALSE(c->Initialized());
    std::string block(16, '\0');
    ExpectError([&] { c->EncryptECB(block.data(), block.data()); }, "Cipher not initialized");
  }
}

// Two ways into the same state: an object that never had a key, and one whose key was burnt. Both
// must refuse every call below in the same way.
TEST(CipherInit, NotInitializedBeforeInitAndAfterBurn) {
  TCrypt_rijndael fresh;
  TCrypt_rc6 burnt;
  burnt.Init(kKey.data(), 256, nullptr);
  burnt.Burn();
  for (TCrypt_blockcipher128* c : {static_cast<TCrypt_blockcipher128*>(&fresh), static_cast<TCrypt_blockcipher128*>(&burnt)}) {
    // One buffer serves as input, output and vector for all the calls, so the comparison at the
    // end shows that the key check comes before the first write, in GetIV too.
    std::string buf(32, 'x');
    const std::string before = buf;
    ExpectError([&] { c->EncryptECB(buf.data(), buf.data()); }, "Cipher not initialized");
    ExpectError([&] { c->DecryptECB(buf.data(), buf.data()); }, "Cipher not initialized");
    ExpectError([&] { c->Reset(); }, "Cipher not initialized");
    ExpectError([&] { c->SetIV(buf.data()); }, "Cipher not initialized");
    ExpectError([&] { c->GetIV(buf.data()); }, "Cipher not initialized");
    for (auto mode : {TCrypt_ciphermode::cmCBC, TCrypt_ciphermode::cmCFB8bit, TCrypt_ciphermode::cmCFBblock,
                      TCrypt_ciphermode::cmOFB, TCrypt_ciphermode::cmCTR}) {
      // Choosing a mode needs no key: this call stands outside ExpectError, so a throw here would
      // fail the test. The 20 bytes below are one whole block and 4 bytes more.
      c->SetCipherMode(mode);
      ExpectError([&] { c->Encrypt(buf.data(), buf.data(), 20); }, "Cipher not initialized");
      ExpectError([&] { c->Decrypt(buf.data(), buf.data(), 20); }, "Cipher not initialized");
    }
    EXPECT_EQ(buf, before) << "nothing written";
    // ExpectError looks only at the text, so the class is pinned here.
    EXPECT_THROW(c->Reset(), ECrypt_blockcipher);
  }
}

TEST(CipherInit, ChainingValueLife) {
  // Without an initial vector, IV is E(0); GetIV gives the running chaining value.
  TCrypt_rijndael c;
  c.Init(kKey.data(), 256, nullptr);
  const std::string ivNone = oracle::AesBlock(kKey, std::string(16, '\0'));
  std::string cv(16, '\0');
  c.GetIV(cv.data());
  EXPECT_EQ(cv, ivNone);

  std::string data = Plain(32);
  c.Encrypt(data.data(), data.data(), 32);
  c.GetIV(cv.data());
  EXPECT_EQ(cv, data.substr(16)) << "the last ciphertext block";

  // Reset goes back to the IV that Init worked out, E(0) here, and not to sixteen zero bytes.
  c.Reset();
  c.GetIV(cv.data());
  EXPECT_EQ(cv, ivNone);

  // SetIV takes effect at once: GetIV returns the new vector before anything is encrypted, and the
  // next Encrypt chains from it rather than from E(0).
  c.SetIV(kIV.data());
  c.GetIV(cv.data());
  EXPECT_EQ(cv, kIV);
  std::string again = Plain(32);
  c.Encrypt(again.data(), again.data(), 32);
  EXPECT_EQ(again, oracle::Aes("CBC", kKey, kIV, Plain(32), true));
}

TEST(CipherInit, InitStrUsesTheDigestCutToTheKeySize) {
  const std::string text = "clé du conteneur";
  const std::string sha512 = oracle::Digest("SHA512", text);
  const std::string md5 = oracle::Digest("MD5", text);
  const std::string plain = Plain(16);
  struct TCase {
    TCrypt_hashclass Hash;
    std::string Key;
  };
  // AES takes the first 256 bits of SHA-512 and all 128 of MD5.
  for (const TCase& t : {TCase{HashClassOf<TCrypt_sha512>, sha512.substr(0, 32)}, {HashClassOf<TCrypt_md5>, md5}}) {
    TCrypt_rijndael fromText, fromKey;
    fromText.InitStr(text, t.Hash);
    fromKey.Init(t.Key.data(), static_cast<uint32_t>(t.Key.size() * 8), nullptr);
    // The key cannot be read back, so equal ciphertext stands for equal keys. Neither object is
    // given a vector, so both chain from the value their own key produces.
    std::string a = plain, b = plain;
    fromText.Encrypt(a.data(), a.data(), 16);
    fromKey.Encrypt(b.data(), b.data(), 16);
    EXPECT_EQ(a, b);
  }
  // RC6 takes all 512 bits.
  TCrypt_rc6 fromText, fromKey;
  fromText.InitStr(text, HashClassOf<TCrypt_sha512>);
  fromKey.Init(sha512.data(), 512, nullptr);
  std::string a = plain, b = plain;
  fromText.Encrypt(a.data(), a.data(), 16);
  fromKey.Encrypt(b.data(), b.data(), 16);
  EXPECT_EQ(a, b);
}

TEST(CipherInit, InitStrOfUtf16HashesTheLittleEndianUnits) {
  TCrypt_rijndael wide, narrow;
  wide.InitStr(std::u16string_view(u"Aé"), HashClassOf<TCrypt_sha512>);
  // The units 0041 and 00E9 become the bytes 41 00 E9 00. The length 4 must be given, since a view
  // made from the bare literal would end at the first zero byte, after "A".
  narrow.InitStr(std::string_view("A\0\xe9\0", 4), HashClassOf<TCrypt_sha512>);
  std::string a = Plain(16), b = Plain(16);
  wide.EncryptECB(a.data(), a.data());
  narrow.EncryptECB(b.data(), b.data());
  EXPECT_EQ(a, b);
}

TEST(CipherInit, InitStrReportsEveryFailureAsTheDigestError) {
  // The factory itself throws, and InitStr must replace the bad_alloc with its own message. The
  // valid key set first shows that this failure also clears the old key.
  const TCrypt_hashclass failing{512, []() -> std::unique_ptr<TCrypt_hash> { throw std::bad_alloc(); }};
  TCrypt_rijndael c;
  c.Init(kKey.data(), 256, nullptr);
  ExpectError([&] { c.InitStr("key", failing); }, "Unable to allocate sufficient memory for hash digest");
  EXPECT_FALSE(c.Initialized());
  // A digest too short for the key rule (a base hash gives no size) fails the same way.
  const TCrypt_hashclass empty{0, []() { return std::make_unique<TCrypt_hash>(); }};
  ExpectError([&] { c.InitStr("key", empty); }, "Unable to allocate sufficient memory for hash digest");
}

TEST(CipherStrings, EncryptStringIsBase64OfCfb8WhateverTheMode) {
  const std::string text = "Le texte à chiffrer, un peu plus long qu'un bloc.";
  TCrypt_rijndael c;
  c.Init(kKey.data(), 256, kIV.data());
  ASSERT_EQ(c.CipherMode(), TCrypt_ciphermode::cmCBC);
  const std::string encrypted = c.EncryptString(text);

  const std::string cfb8 = oracle::Aes("CFB8", kKey, kIV, text, true);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero, hence the + 1: 50 bytes need 4 * 17 + 1 = 69. The returned count leaves the
  // zero out, so the resize drops it.
  std::string b64(4 * ((cfb8.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(cfb8.data()), static_cast<int>(cfb8.size()));
  b64.resize(static_cast<size_t>(n));
  EXPECT_EQ(encrypted, b64);

  // Encrypting moved the chaining value on. Without this Reset decryption would start from the
  // wrong value, and in CFB8 the first 16 bytes would come out garbled.
  c.Reset();
  EXPECT_EQ(c.DecryptString(encrypted), text);
}

TEST(CipherStrings, Base64Forms) {
  // Lengths 0 to 4 go through both kinds of padding and none. The last entry gives "/" from high
  // bytes and ends in a zero byte, so its length is given explicitly.
  for (const auto& [bytes, text] : std::initializer_list<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar") << "characters outside the alphabet are skipped";
  // The last two characters would be enough for the byte "b", but without padding up to four they
  // are not decoded.
  EXPECT_EQ(Base64Decode("Zm9vYm"), "foo") << "an incomplete last group is dropped";
}

TEST(CipherStrings, Utf16FormsRoundTrip) {
  const std::u16string text = u"Données privées €";
  TCrypt_rc6 c;
  c.InitStr("k", HashClassOf<TCrypt_sha512>);
  const std::u16string encrypted = c.EncryptString(std::u16string_view(text));
  // The narrow call below must start from the same chaining value as the wide one, or the two
  // texts could not be compared; the decryption needs the same before it.
  c.Reset();
  // The wide form encrypts the UTF-16LE bytes.
  std::string bytes;
  // Low byte first: U+20AC gives AC 20.
  for (char16_t ch : text) bytes += {static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
  EXPECT_EQ(Utf16ToUtf8(encrypted), c.EncryptString(bytes));
  c.Reset();
  EXPECT_EQ(c.DecryptString(std::u16string_view(encrypted)), text);
}

// A stream that hands out at most a few bytes per read, like a pipe or a socket.
class TTrickleStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // 1000 bytes are 62 blocks and 8 bytes. In CBC a partial block ends the chain differently, so
  // EncryptStream must not encrypt each short read as it comes, or the result would differ from
  // one pass.
  int64_t Read(void* Buffer, int64_t Count) override { return TMemoryStream::Read(Buffer, std::min<int64_t>(Count, 1000)); }
};

class TFailingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // Fails on the first read, whatever data the stream was built with.
  int64_t Read(void*, int64_t) override { throw EReadError(); }
};

TEST(CipherStreams, StreamEqualsOnePassAcrossPieces) {
  // 20000 bytes: two full pieces of 8192 and one of 3616, the last ending in a partial block.
  const std::string plain = Plain(20000);
  std::string whole = plain;
  TCrypt_rijndael one;
  one.Init(kKey.data(), 256, kIV.data());
  one.Encrypt(whole.data(), whole.data(), 20000);

  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "short reads" : "full reads");
    TCrypt_rijndael c;
    c.Init(kKey.data(), 256, kIV.data());
    std::unique_ptr<TMemoryStream> in = trickle ? std::make_unique<TTrickleStream>(plain)
                                                : std::make_unique<TMemoryStream>(plain);
    TMemoryStream out;
    // Leaves the position at 4, behind the text, which is where the output must begin; the
    // decryption below skips the same 4 bytes.
    out.WriteBuffer(std::string("head"));  // appended after what is there
    EXPECT_EQ(c.EncryptStream(*in, out, 20000), 20000);
    EXPECT_EQ(out.ToString(), "head" + whole);
    EXPECT_EQ(out.Position(), out.Size());

    // A second object with the same key and vector, since c's chaining value now stands at the end
    // of the data.
    TCrypt_rijndael d;
    d.Init(kKey.data(), 256, kIV.data());
    out.SetPosition(4);
    TMemoryStream back;
    EXPECT_EQ(d.DecryptStream(out, back, 20000), 20000);
    EXPECT_EQ(back.ToString(), plain);
  }
}

TEST(CipherStreams, SizeZeroShortInputAndErrors) {
  TCrypt_rijndael c;
  c.Init(kKey.data(), 256, kIV.data());
  TMemoryStream in(Plain(100)), out;
  // A size of 0 means no bytes, not the rest of the stream: nothing is read and nothing written.
  EXPECT_EQ(c.EncryptStream(in, out, 0), 0);
  EXPECT_EQ(out.Size(), 0);
  EXPECT_EQ(in.Position(), 0);

  // Fewer bytes than asked: the result says how many were read.
  EXPECT_EQ(c.EncryptStream(in, out, 500), 100);
  EXPECT_EQ(out.Size(), 100);

  TFailingStream failing(Plain(10));
  // A read error passes through with its own class, unlike the failures InitStr turns into its own
  // message.
  EXPECT_THROW(c.EncryptStream(failing, out, 10), EReadError);
}

TEST(CipherStreams, ReadsFromTheCurrentPosition) {
  const std::string plain = Plain(64);
  TMemoryStream in(plain), out;
  in.SetPosition(16);
  TCrypt_rijndael c;
  c.Init(kKey.data(), 256, kIV.data());
  EXPECT_EQ(c.EncryptStream(in, out, 32), 32);
  EXPECT_EQ(out.ToString(), oracle::Aes("CBC", kKey, kIV, plain.substr(16, 32), true));
  // 16 + 32: only the bytes asked for are consumed, and the last 16 stay unread.
  EXPECT_EQ(in.Position(), 48);
}

}  // namespace
