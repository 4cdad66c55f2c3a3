// The framework's digests: published values, block boundaries, pieces and the life cycle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CryptHashes.h"
#include "OpenSslOracle.h"
#include "TestSupport.h"

using testsupport::ToHex;

namespace {

// Hashes Data in one go with a fresh object. kHashSize counts bits, so SHA-512 gets 512 / 8 = 64
// bytes. The string must have its full size beforehand, because Final writes straight into its
// buffer.
template <class THash>
std::string DigestOf(std::string_view Data) {
  THash h;
  h.Init();
  h.UpdateStr(Data);
  std::string d(THash::kHashSize / 8, '\0');
  h.Final(d.data());
  return d;
}

// 112 bytes: they fit in one 128-byte block, but the padding and length after them need a second.
const std::string kTwoBlock512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(CryptHash, PublishedValues) {
  EXPECT_EQ(ToHex(DigestOf<TCrypt_sha512>("")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_sha512>("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_sha512>(kTwoBlock512)),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
            "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_md5>("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_md5>("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_md5>("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_sha1>("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(DigestOf<TCrypt_sha256>("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(TCrypt_sha1::SelfTest());
  EXPECT_TRUE(TCrypt_sha256::SelfTest());
  EXPECT_TRUE(TCrypt_sha512::SelfTest());
  EXPECT_TRUE(TCrypt_md5::SelfTest());
}

// SHA-512 adds one padding byte and a 16-byte length to the data: 111 + 1 + 16 = 128 just fills a
// block, and 112 spills into another. For MD5 the length takes 8 bytes, so 55 + 1 + 8 = 64 is the
// limit. The larger sizes lie around the full block itself.
TEST(CryptHash, LengthFieldBoundaries) {
  // 111/112 bytes for SHA-512 and 55/56 for MD5 straddle the room left for the length.
  for (size_t n : {111, 112, 127, 128, 129}) {
    const std::string data(n, 'q');
    EXPECT_EQ(DigestOf<TCrypt_sha512>(data), oracle::Digest("SHA512", data)) << n;
  }
  for (size_t n : {55, 56, 63, 64, 65}) {
    const std::string data(n, 'q');
    EXPECT_EQ(DigestOf<TCrypt_md5>(data), oracle::Digest("MD5", data)) << n;
  }
}

TEST(CryptHash, PiecesEqualOneUpdate) {
  std::string data(1000, '\0');
  // The values wrap at 256 and neighbours differ, so a piece lost or put in the wrong place would
  // show in the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  TCrypt_sha512 h;
  h.Init();
  size_t pos = 0;
  // Chosen around the 128-byte block: an empty piece, 1 + 127 filling a block exactly, a whole
  // block with nothing pending, then 3 + 500 running over several blocks and leaving 119 bytes for
  // the last piece to join.
  for (size_t n : {0, 1, 127, 128, 3, 500, 241}) {
    h.Update(data.data() + pos, static_cast<uint32_t>(n));
    pos += n;
  }
  ASSERT_EQ(pos, data.size());
  std::string d(64, '\0');
  h.Final(d.data());
  EXPECT_EQ(d, DigestOf<TCrypt_sha512>(data));
}

TEST(CryptHash, UpdateStreamAndWideText) {
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 3);
  TMemoryStream s(data);
  // The range covers bytes 100 to 19099 of 20000, so it touches neither end: hashing from the
  // start or to the end would give another digest.
  s.SetPosition(100);
  TCrypt_md5 h;
  h.Init();
  h.UpdateStream(s, 19000);
  std::string d(16, '\0');
  h.Final(d.data());
  EXPECT_EQ(d, oracle::Digest("MD5", data.substr(100, 19000)));

  h.Init();
  h.UpdateStr(std::u16string_view(u"é€"));
  h.Final(d.data());
  // Each unit goes in low byte first, 00E9 as E9 00 and 20AC as AC 20. The length is explicit
  // because the second byte is zero.
  EXPECT_EQ(d, oracle::Digest("MD5", std::string_view("\xe9\x00\xac\x20", 4)));
}

TEST(CryptHash, UseWithoutInitRaises) {
  TCrypt_md5 h;
  std::string d(16, '\0');
  EXPECT_THROW(h.Update("a", 1), ECrypt_hash);
  h.Init();
  h.Update("a", 1);
  h.Final(d.data());
  // Final ends the calculation and returns the object to the state before Init, so both Update and
  // a second Final must fail until Init is called again.
  EXPECT_FALSE(h.Initialized());
  try {
    h.Final(d.data());
    ADD_FAILURE() << "second Final accepted";
  } catch (const ECrypt_hash& e) {
    EXPECT_STREQ(e.what(), "Hash not initialized");
  }
  EXPECT_THROW(h.Update("a", 1), ECrypt_hash);
  // Init starts afresh.
  h.Init();
  h.UpdateStr("abc");
  h.Final(d.data());
  EXPECT_EQ(ToHex(d), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptHash, ClassFacts) {
  // Held through base pointers, so the answers must come from the actual class of each object.
  const std::unique_ptr<TCrypt_hash> hashes[] = {std::make_unique<TCrypt_sha512>(), std::make_unique<TCrypt_md5>(),
                                                 std::make_unique<TCrypt_hash>()};
  EXPECT_EQ(hashes[0]->GetId(), 30);
  EXPECT_EQ(hashes[0]->GetAlgorithm(), "SHA512");
  EXPECT_EQ(hashes[0]->GetHashSize(), 512);
  EXPECT_EQ(hashes[1]->GetId(), 16);
  EXPECT_EQ(hashes[1]->GetAlgorithm(), "MD5");
  EXPECT_EQ(hashes[1]->GetHashSize(), 128);
  // The plain base class answers -1 for id and size, so code that turns the size into a byte count
  // must expect a negative value.
  EXPECT_EQ(hashes[2]->GetId(), -1);
  EXPECT_EQ(hashes[2]->GetHashSize(), -1);
  EXPECT_EQ(hashes[2]->GetAlgorithm(), "");
  EXPECT_FALSE(TCrypt_hash::SelfTest());
}

}  // namespace
