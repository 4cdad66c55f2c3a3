#include "MD5.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "TestSupport.h"

namespace {

TEST(MD5Test, Rfc1321Suite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MD5DigestToStr(MD5OfString(text)), hex);
  }
}

TEST(MD5Test, PaddingBoundaries) {
  // 55, 56 and 64 bytes straddle the length field of the last block.
  const std::pair<size_t, std::string> cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {64, "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& [len, hex] : cases) {
    SCOPED_TRACE(len);
    EXPECT_EQ(MD5DigestToStr(MD5OfString(std::string(len, 'a'))), hex);
  }
}

TEST(MD5Test, ReadingTheDigestDoesNotEndTheComputation) {
  TMD5 md5;
  md5.Add("a");
  EXPECT_EQ(md5.DigestStr(), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(md5.DigestStr(), "0cc175b9c0f1b6a831c399e269772661");  // cached, unchanged
  md5.Add("bc");
  EXPECT_EQ(md5.DigestStr(), "900150983cd24fb0d6963f7d28e17f72");
  md5.Reset();
  EXPECT_EQ(md5.DigestStr(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Test, TypedAddsUseLittleEndianBytes) {
  TMD5 a, b;
  a.Add(uint32_t{0x64636261});  // "abcd"
  a.Add(uint16_t{0x6665});      // "ef"
  a.Add(char16_t{u'g'});        // "g\0"
  a.Add(uint8_t{'h'});
  b.Add(std::string_view("abcdefg\0h", 9));
  EXPECT_EQ(a.DigestStr(), b.DigestStr());
}

TEST(MD5Test, StreamsAndFiles) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const TDigest expected = MD5OfString(data);

  TMemoryStream mem(data);
  mem.Seek(0, TSeekOrigin::soEnd);  // positioned at its end: still the whole block
  EXPECT_TRUE(SameMD5Digest(MD5OfStream(mem), expected));
  EXPECT_EQ(mem.Position(), mem.Size());

  mem.SetPosition(0);
  TMD5 fromStream;
  fromStream.AddStream(mem);
  EXPECT_EQ(fromStream.Digest(), expected);

  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f.bin", data);
  TMD5 fromFile;
  fromFile.AddFile((dir / "f.bin").string());
  EXPECT_EQ(fromFile.Digest(), expected);

  TMD5 missing;
  EXPECT_THROW(
      {
        try {
          missing.AddFile((dir / "none").string());
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()), "Impossible d'ouvrir le fichier " + (dir / "none").string());
          throw;
        }
      },
      std::exception);
}

TEST(MD5Test, SameDigestComparesEveryByte) {
  TDigest a = MD5OfString("x");
  TDigest b = a;
  EXPECT_TRUE(SameMD5Digest(a, b));
  b[15] ^= 1;
  EXPECT_FALSE(SameMD5Digest(a, b));
}

TEST(MD5Test, Crc32CheckValueAndDigestCrcWireForm) {
  EXPECT_EQ(UpdateCRC32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(UpdateCRC32(UpdateCRC32(0, "1234", 4), "56789", 5), 0xCBF43926u);

  TDigestCRC v{MD5OfString("abc"), 0x11223344};
  TMemoryStream mem;
  WriteDigestCRC(mem, v);
  ASSERT_EQ(mem.Size(), 20);
  EXPECT_EQ(testsupport::ToHex(mem.ToString()), "900150983cd24fb0d6963f7d28e17f72" "44332211");
  mem.SetPosition(0);
  EXPECT_EQ(ReadDigestCRC(mem), v);
}

// A stream of Size zero bytes that exist nowhere: a digest of more than 4 GiB without the
// memory or the disk for it.
class TZeroStream : public TStream {
 public:
  explicit TZeroStream(int64_t Size) : FSize(Size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::min(Count, FSize - FPosition);
    if (n <= 0) return 0;
    std::memset(Buffer, 0, static_cast<size_t>(n));
    FPosition += n;
    BytesRead += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? FPosition : FSize;
    if (base + Offset < 0 || base + Offset > FSize) return -1;
    return FPosition = base + Offset;
  }
  void SetSize(int64_t) override { throw EStreamError("read only"); }
  int64_t Size() override { return FSize; }
  int64_t BytesRead = 0;

 private:
  int64_t FSize;
  int64_t FPosition = 0;
};

TEST(MD5Test, AStreamOfMoreThanFourGibibytesIsDigestedWhole) {
  // 2^32 + 3 zero bytes: a 32-bit size would digest 3 of them. The digest is md5sum's of
  // the same bytes (head -c 4294967299 /dev/zero | md5sum).
  TZeroStream stream((int64_t{1} << 32) + 3);
  stream.Seek(100, TSeekOrigin::soBeginning);  // the whole stream all the same
  EXPECT_EQ(MD5DigestToStr(MD5OfStream(stream)), "4ca27e0aa2e7592739ca3de160d1c3a6");
  EXPECT_EQ(stream.BytesRead, (int64_t{1} << 32) + 3);
  EXPECT_EQ(stream.Position(), stream.Size());
}

}  // namespace
