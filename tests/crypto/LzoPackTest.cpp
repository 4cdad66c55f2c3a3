#include "LzoPack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "LzoTestData.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

using lzotest::Pack;
using lzotest::Unpack;
using lzotest::UnpackError;

std::string Block(std::string_view Plain) { return Pack(Plain).substr(8); }

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A frame around a hand-made block, with both check values right (or the plain one given).
std::string FrameOf(std::string_view Block, std::optional<uint32_t> PlainCheck = std::nullopt,
                    std::string_view Plain = {}) {
  const uint32_t plain = PlainCheck ? *PlainCheck : Checksum32(Plain.data(), Plain.size());
  return Le32(plain) + Le32(Checksum32(Block.data(), Block.size())) + std::string(Block);
}


TEST(Checksum32Test, KnownValues) {
  EXPECT_EQ(Checksum32("", 0), 0u);
  EXPECT_EQ(Checksum32("abc", 3), 0x62026261u);
  // One whole word: s1 = w, s2 = w + w.
  EXPECT_EQ(Checksum32("\x01\x00\x00\x00", 4), 1u ^ (2u << 16));
}

TEST(Checksum32Test, AgreesWithTheWordByWordDefinitionAtEveryTailLength) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t n = 0; n <= data.size(); ++n) {
    uint32_t s1 = 0, s2 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      uint32_t w;
      std::memcpy(&w, data.data() + i, 4);
      s1 += w;
      s2 += s1;
    }
    uint32_t rest = 0;
    for (size_t k = 0; i + k < n; ++k) rest |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + k])) << (8 * k);
    s1 += rest;
    s2 += s1;
    ASSERT_EQ(Checksum32(data.data(), n), s1 ^ (s2 << 16)) << n;
  }
}

TEST(LzoPackTest, KnownFramesAndBlocks) {
  EXPECT_EQ(ToHex(Pack("abc")), ToHex(Hex("61 62 02 62 65 63 7C 02 03 00 14 61 62 63")));
  EXPECT_EQ(ToHex(Block("abcabcabcabcabcabc")), ToHex(Hex("12 00 04 61 62 63 61 62 63 61 29 08 00")));
  EXPECT_EQ(ToHex(Block(std::string(100, '\0'))), ToHex(Hex("64 00 02 00 00 00 00 00 20 3E 00 00")));
  EXPECT_EQ(ToHex(Block(std::string(14, 'x'))), ToHex(Hex("0E 00 0B") + std::string(14, 'x')));
  EXPECT_EQ(ToHex(Block(std::string(13, 'x'))), ToHex(Hex("0D 00 1E") + std::string(13, 'x')));
  EXPECT_EQ(ToHex(Block("a")), ToHex(Hex("01 00 12 61")));
  EXPECT_EQ(ToHex(Block(std::string(40000, 'q')).substr(0, 4)), "409c0100");
  EXPECT_EQ(Pack(""), "");
}

TEST(LzoPackTest, HeaderFormAtTheLongBoundary) {
  const std::string a = lzotest::Random(32767, 1), b = lzotest::Random(32768, 2);
  EXPECT_EQ(ToHex(Block(a).substr(0, 2)), "ff7f");
  EXPECT_EQ(ToHex(Block(b).substr(0, 4)), "00800100");
  EXPECT_EQ(Unpack(Pack(a)), a);
  EXPECT_EQ(Unpack(Pack(b)), b);
  // The largest length the long header can state.
  EXPECT_EQ(SynLZODecompressedLength(Hex("FF FF FF FF").data(), 4), 0x7FFFFFFF);
  EXPECT_EQ(SynLZODecompressedLength(Hex("FF").data(), 1), -1);
  EXPECT_EQ(SynLZODecompressedLength(Hex("00 80 01").data(), 3), -1);
}

TEST(LzoPackTest, LiteralRunLengthForms) {
  // Random bytes hold no match, so the whole block is one final run of n bytes.
  const std::pair<size_t, std::string> cases[] = {
      {14, "0b"}, {18, "0f"}, {19, "0001"}, {273, "00ff"}, {274, "000001"}, {528, "0000ff"}, {529, "00000001"},
  };
  for (const auto& [n, code] : cases) {
    SCOPED_TRACE(n);
    const std::string data = lzotest::Random(n, static_cast<uint32_t>(n));
    const std::string block = Block(data);
    EXPECT_EQ(ToHex(block.substr(2, code.size() / 2)), code);
    EXPECT_EQ(block.substr(2 + code.size() / 2), data);
  }
}

TEST(LzoPackTest, PositionsAndWholeContent) {
  TMemoryStream src(std::string_view("abcabcabcabcabcabc")), dst;
  src.SetPosition(5);
  dst.WriteBuffer("stale bytes");
  PackStream(src, dst);
  EXPECT_EQ(src.Position(), src.Size());
  EXPECT_EQ(dst.Position(), dst.Size());
  EXPECT_EQ(dst.ToString().substr(8), Hex("12 00 04 61 62 63 61 62 63 61 29 08 00"));

  TMemoryStream out;
  out.WriteBuffer("stale");
  dst.SetPosition(3);
  UnpackStream(dst, out);
  EXPECT_EQ(out.ToString(), "abcabcabcabcabcabc");
  EXPECT_EQ(out.Position(), out.Size());
  EXPECT_EQ(dst.Position(), dst.Size());
}

TEST(LzoUnpackTest, EmptyShortAndZeroLengthFrames) {
  TMemoryStream src, dst;
  dst.WriteBuffer("stale");
  UnpackStream(src, dst);
  EXPECT_EQ(dst.Size(), 0);

  EXPECT_EQ(UnpackError(std::string(7, '\0')), kLzoCorrupted);
  // A zero-length header ends the work before the plain check is looked at.
  EXPECT_EQ(Unpack(FrameOf(Hex("00 00"), 0xDEADBEEF)), "");
}

// Every single-byte change of the abc frame is caught, and by the right check.
TEST(LzoUnpackTest, CorruptionTableOfTheAbcFrame) {
  const std::string frame = Pack("abc");
  ASSERT_EQ(frame.size(), 14u);
  for (size_t i = 0; i < frame.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string bad = frame;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(flip));
      EXPECT_EQ(UnpackError(bad), i < 4 ? kLzoCorrupted2 : kLzoCorrupted);
    }
  }
  // Cut at every length, and one byte too many.
  for (size_t n = 1; n < frame.size(); ++n) EXPECT_EQ(UnpackError(frame.substr(0, n)), kLzoCorrupted) << n;
  EXPECT_EQ(UnpackError(frame + "x"), kLzoCorrupted);
}

TEST(LzoUnpackTest, FailureLeavesDestAsDocumented) {
  TMemoryStream dst;
  std::string bad = Pack("abcdefgh");
  bad[0] ^= 1;
  TMemoryStream src(bad);
  EXPECT_THROW(UnpackStream(src, dst), ELzoError);
  EXPECT_EQ(dst.ToString(), "abcdefgh");  // the second check leaves the decoded bytes

  bad = Pack("abcdefgh");
  bad[9] ^= 1;
  TMemoryStream src2(bad);
  EXPECT_THROW(UnpackStream(src2, dst), ELzoError);
  EXPECT_EQ(dst.Size(), 0);
}

// Blocks whose block check is right but whose body lies: each is refused with the first
// message, never read or written out of bounds (the sanitizer build checks the latter).
TEST(LzoUnpackTest, MalformedBlocksWithValidBlockCheck) {
  struct Case {
    const char* What;
    std::string Block;
  };
  const Case cases[] = {
      {"header cut", Hex("05")},
      {"long header cut", Hex("00 80 01")},
      {"length with no body", Hex("05 00")},
      {"header claims more than the body can give", Hex("FF FF FF FF 14 61 62 63")},
      {"header claims 255x + 1", Hex("00 01 20 00")},
      {"first run beyond the body", Hex("05 00 16 61 62")},
      {"first run beyond L", Hex("02 00 14 61 62 63")},
      {"literal run beyond L", Hex("03 00 01 61 62 63 64")},
      {"run count cut in its zero bytes", Hex("20 00 00 00 00")},
      {"short match before the start", Hex("08 00 01 61 62 63 64 7C 00")},
      {"middle match before the start", Hex("10 00 01 61 62 63 64 2A 10 00")},
      {"far match at the start", Hex("10 00 11 04 00")},
      {"end instruction of the outer format", Hex("04 00 15 61 62 63 64 11 00 00")},
      {"short instruction after literals", Hex("08 00 15 61 62 63 64 01 00")},
      {"match cut before its distance", Hex("08 00 15 61 62 63 64 20")},
      {"match cut in its zero run", Hex("40 00 15 61 62 63 64 20 00")},
      {"trailing literals cut", Hex("07 00 15 61 62 63 64 61 00 78")},
      {"output short of L", Hex("09 00 15 61 62 63 64 40 00")},
      {"bytes left after L", Hex("04 00 15 61 62 63 64 40 00")},
      {"free-position start with a match", Hex("03 00 40 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(UnpackError(FrameOf(c.Block)), kLzoCorrupted);
    std::vector<uint8_t> out(1024);
    const int64_t L = SynLZODecompressedLength(c.Block.data(), c.Block.size());
    if (L >= 0 && L <= 1024) {
      EXPECT_EQ(SynLZODecompress(c.Block.data(), c.Block.size(), out.data(), static_cast<size_t>(L)), -1);
    }
  }
}

TEST(LzoUnpackTest, WellFormedHandMadeBlocks) {
  // A match longer than the rest of the data is cut at L; distance 1 repeats one byte; the
  // first-byte literal form may carry more than the writer's 13 bytes.
  EXPECT_EQ(Unpack(FrameOf(Hex("06 00 15 61 62 63 64 23 00 00"), std::nullopt, "abcddd")), "abcddd");
  EXPECT_EQ(Unpack(FrameOf(Hex("0A 00 15 61 62 63 64 6C 00 40 00"), std::nullopt, "abcdabcddd")), "abcdabcddd");
  const std::string lits(200, 'z');
  EXPECT_EQ(Unpack(FrameOf(Hex("C8 00 D9") + lits, std::nullopt, lits)), lits);
  // A long header may state a short length.
  EXPECT_EQ(Unpack(FrameOf(Hex("03 80 00 00 14 61 62 63"), std::nullopt, "abc")), "abc");
}

// The instructions of a body, to check which form the writer chose at each boundary.
struct TOp {
  char Kind;  // 'L' literals, 'S' short, 'M' middle, 'F' far match
  size_t Len;
  size_t Dist;
};

std::vector<TOp> Disassemble(std::string_view Block) {
  std::vector<TOp> ops;
  const auto* p = reinterpret_cast<const uint8_t*>(Block.data());
  const auto* e = p + Block.size();
  p += (p[1] & 0x80) ? 4 : 2;
  auto zeroRun = [&](size_t base) {
    size_t z = 0;
    while (*p == 0) ++z, ++p;
    return base + 255 * z + *p++;
  };
  if (p < e && *p >= 18) {
    ops.push_back({'L', *p - 17u, 0});
    p += 1 + (*p - 17u);
  }
  while (p < e) {
    const size_t t = *p++;
    size_t trail;
    if (t < 16) {
      const size_t n = t == 0 ? zeroRun(18) : t + 3;
      ops.push_back({'L', n, 0});
      p += n;
      continue;
    }
    if (t >= 64) {
      ops.push_back({'S', (t >> 5) + 1, ((t >> 2) & 7) + (*p++ << 3) + 1u});
      trail = t & 3;
    } else if (t >= 32) {
      const size_t len = (t & 31) ? (t & 31) + 2 : zeroRun(33);
      const size_t w = p[0] | (p[1] << 8);
      p += 2;
      ops.push_back({'M', len, (w >> 2) + 1});
      trail = w & 3;
    } else {
      const size_t len = (t & 7) ? (t & 7) + 2 : zeroRun(9);
      const size_t w = p[0] | (p[1] << 8);
      p += 2;
      ops.push_back({'F', len, 16384 + ((t & 8) << 11) + (w >> 2)});
      trail = w & 3;
    }
    if (trail) {
      ops.push_back({'L', trail, 0});
      p += trail;
    }
  }
  return ops;
}

const TOp* FindMatchAt(const std::vector<TOp>& Ops, size_t Dist) {
  for (const auto& op : Ops)
    if (op.Kind != 'L' && op.Dist == Dist) return &op;
  return nullptr;
}

// Data whose only repeat is RepeatLen bytes at distance Dist: a marker, zeros (which pack as
// one long match and so leave the marker alone in the dictionary), then the marker again.
std::string RepeatAt(size_t Dist, size_t RepeatLen) {
  std::string marker = lzotest::Random(RepeatLen, 99);
  for (auto& c : marker) {
    if (c == 0) c = 1;
  }
  const std::string data = "ABCDEFGH" + marker + std::string(Dist - RepeatLen, '\0') + marker + "tail-of-the-data";
  return data;
}

TEST(LzoPackTest, DistanceBoundariesChooseTheRightForm) {
  struct Case {
    size_t Dist, RepeatLen;
    char Kind;  // 0: no match at that distance
  };
  const Case cases[] = {
      {2048, 6, 'S'},  {2049, 6, 'M'},  {16384, 6, 'M'}, {16385, 6, 'F'},
      {49151, 6, 'F'}, {49152, 6, 0},   {2048, 20, 'M'}, {16384, 40, 'M'},
      {16385, 9, 'F'}, {16385, 30, 'F'}, {49151, 300, 'F'}, {49152, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "distance " << c.Dist << " length " << c.RepeatLen);
    const std::string data = RepeatAt(c.Dist, c.RepeatLen);
    const std::string block = Block(data);
    const std::vector<TOp> ops = Disassemble(block);
    const TOp* m = FindMatchAt(ops, c.Dist);
    if (c.Kind == 0) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Kind, c.Kind);
      EXPECT_EQ(m->Len, c.RepeatLen);
    }
    EXPECT_EQ(Unpack(Pack(data)), data);
  }
}

TEST(LzoPackTest, MatchLengthBoundaries) {
  // n zero bytes: 5 literals, then one match of n - 5 at distance 1.
  const std::pair<size_t, std::string> cases[] = {
      {5 + 33, "3f0000"}, {5 + 34, "20010000"}, {5 + 288, "20ff0000"}, {5 + 289, "2000010000"},
  };
  for (const auto& [n, code] : cases) {
    SCOPED_TRACE(n);
    const std::string data(n, '\0');
    EXPECT_EQ(ToHex(Block(data).substr(2 + 6)), code);
    EXPECT_EQ(Unpack(Pack(data)), data);
  }
}

TEST(LzoPackTest, RoundTripsOfGeneratedData) {
  for (size_t n : {1, 2, 3, 4, 12, 13, 14, 15, 22, 23, 100, 1000, 2047, 2048, 2049, 16383, 16384, 16385, 32767, 32768,
                   49151, 49152, 49153, 100000, 524288}) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(::testing::Message() << n << " kind " << kind);
      const std::string data = lzotest::Generate(kind, n, static_cast<uint32_t>(n * 4 + kind));
      const std::string frame = Pack(data);
      ASSERT_LE(frame.size(), 8 + SynLZOCompressBound(n));
      ASSERT_EQ(Unpack(frame), data);
    }
  }
}

// Stored blocks (one literal run) are what the writer makes for data without repeats: any
// reader decodes them, at every length form of the run.
TEST(LzoPackTest, StoredBlocksRoundTripAndHoldTheBytesAsTheyAre) {
  for (size_t n : {1, 3, 4, 13, 14, 17, 18, 19, 20, 273, 274, 1000, 32768, 524288}) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(::testing::Message() << n << " kind " << kind);
      const std::string data = lzotest::Generate(kind, n, static_cast<uint32_t>(n * 4 + kind));
      TMemoryStream src(data), frame;
      PackStream(src, frame, TLzoEffort::Store);
      ASSERT_LE(static_cast<size_t>(frame.Size()), 8 + SynLZOCompressBound(n));
      const std::string packed = frame.ToString();
      // The plain bytes ride whole at the block's end.
      ASSERT_EQ(packed.substr(packed.size() - n), data);
      ASSERT_EQ(Unpack(packed), data);
    }
  }
}

TEST(LzoPackTest, RefusesAliasedStreams) {
  TMemoryStream s(std::string_view("abc"));
  EXPECT_THROW(PackStream(s, s), std::invalid_argument);
  EXPECT_THROW(UnpackStream(s, s), std::invalid_argument);
}

}  // namespace
