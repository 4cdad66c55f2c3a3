// The packing stream must write PackStream's frame byte for byte, however the bytes are cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "LzoPack.h"
#include "LzoTestData.h"

namespace {

using lzotest::Pack;
using lzotest::Unpack;

// How a test cuts the plain bytes and how often the stream scans.
struct TCut {
  const char* Name;
  size_t MaxPiece;  // pieces of 1 to MaxPiece bytes (0: one write)
  size_t ScanStep;  // 0: the default
};

// The frame written through the stream after a room of Room bytes, which must survive.
std::string PackInPieces(std::string_view Plain, const TCut& Cut, std::mt19937& Rng, size_t Room) {
  TMemoryStream dest;
  const std::string room(Room, 'R');
  dest.WriteBuffer(room);
  TLzoPackingStream packer(dest, static_cast<int64_t>(Room));
  if (Cut.ScanStep != 0) packer.SetScanStep(Cut.ScanStep);
  size_t pos = 0;
  while (pos < Plain.size()) {
    size_t n = Plain.size() - pos;
    if (Cut.MaxPiece != 0) {
      const size_t piece = 1 + Rng() % Cut.MaxPiece;
      n = std::min(n, piece);
    }
    EXPECT_EQ(packer.Write(Plain.data() + pos, static_cast<int64_t>(n)), static_cast<int64_t>(n));
    pos += n;
    EXPECT_EQ(packer.Position(), static_cast<int64_t>(pos));
  }
  const int64_t frame = packer.Finish();
  EXPECT_EQ(dest.Size(), static_cast<int64_t>(Room) + frame);
  EXPECT_EQ(dest.View().substr(0, Room), room);
  return std::string(dest.View().substr(Room));
}

// Data whose one repeat lies Dist bytes back: random bytes, then their start again.
std::string RepeatBack(size_t Dist, size_t RepeatLen, uint32_t Seed) {
  const std::string r = lzotest::Random(Dist, Seed);
  return r + r.substr(0, RepeatLen) + lzotest::Random(100, Seed + 1);
}

std::string Pattern(std::string_view Unit, size_t n) {
  std::string s;
  while (s.size() < n) s += Unit;
  s.resize(n);
  return s;
}

TEST(LzoPackingStreamTest, WritesPackStreamsFrameHoweverTheBytesAreCut) {
  struct TInput {
    std::string Name;
    std::string Data;
  };
  std::vector<TInput> inputs = {
      {"random", lzotest::Random(200000, 1)},
      {"text", lzotest::Text(300000, 2)},
      {"records", lzotest::Records(200000, 3)},
      {"mixed", lzotest::Mixed(400000, 4)},
      // Matches far longer than any piece and than the window.
      {"zeros", std::string(300000, '\0')},
      {"pattern", Pattern("motif-7", 250000)},
      {"text then zeros to the end", lzotest::Text(20000, 5) + std::string(70000, '\0')},
      {"zeros then text", std::string(70000, '\0') + lzotest::Text(20000, 6)},
      // Repeats at the farthest distances, on both sides of the limit.
      {"repeat at 2048", RepeatBack(2048, 300, 7)},
      {"repeat at 16384", RepeatBack(16384, 300, 8)},
      {"repeat at 49151", RepeatBack(49151, 300, 9)},
      {"repeat at 49152", RepeatBack(49152, 300, 10)},
      {"repeat at 49151 to the end", RepeatBack(49151, 5000, 11).substr(0, 49151 + 5000)},
      {"period 49151", Pattern(lzotest::Random(49151, 12), 200000)},
      {"period 49152", Pattern(lzotest::Random(49152, 13), 200000)},
      {"period 30000 of text", Pattern(lzotest::Text(30000, 14), 200000)},
  };
  // Around the tiny block, the 9-byte tail and the long header.
  for (size_t n : {0, 1, 4, 12, 13, 14, 15, 18, 22, 23, 24, 25, 26, 40}) {
    inputs.push_back({"text " + std::to_string(n), lzotest::Text(n, 20)});
    inputs.push_back({"zeros " + std::to_string(n), std::string(n, '\0')});
  }
  for (size_t n : {32766, 32767, 32768, 32769}) {
    inputs.push_back({"text " + std::to_string(n), lzotest::Text(n, 21)});
    inputs.push_back({"random " + std::to_string(n), lzotest::Random(n, 22)});
  }
  // A repeat ending 0 to 12 bytes before the end: matches near the last 9 bytes.
  for (size_t tail = 0; tail <= 12; ++tail) {
    const std::string t = lzotest::Random(3000, 23);
    inputs.push_back({"repeat with tail " + std::to_string(tail), t + t.substr(0, 500) + t.substr(1000, tail)});
  }

  const TCut cuts[] = {
      {"one write", 0, 0},
      {"one write, scan every byte", 0, 1},
      {"pieces up to 70000", 70000, 0},
      {"pieces up to 5000, scan every 100", 5000, 100},
      {"pieces up to 40", 40, 7},
      {"1-byte pieces, scan every byte", 1, 1},
      {"1-byte pieces", 1, 0},
  };
  std::mt19937 rng(2026);
  for (const TInput& input : inputs) {
    const std::string expected = Pack(input.Data);
    for (const TCut& cut : cuts) {
      SCOPED_TRACE(input.Name + ", " + cut.Name);
      const size_t room = rng() % 2 == 0 ? 0 : 56;
      const std::string frame = PackInPieces(input.Data, cut, rng, room);
      ASSERT_EQ(frame.size(), expected.size());
      ASSERT_TRUE(frame == expected);
    }
    if (!expected.empty()) {
      EXPECT_EQ(Unpack(expected), input.Data) << input.Name;
    }
  }
}

TEST(LzoPackingStreamTest, OnlyWritesForward) {
  TMemoryStream dest;
  TLzoPackingStream packer(dest);
  EXPECT_FALSE(packer.CanSeekBack());
  EXPECT_TRUE(dest.CanSeekBack());
  packer.WriteBuffer("abcdef");
  EXPECT_EQ(packer.Position(), 6);
  EXPECT_EQ(packer.Size(), 6);
  EXPECT_EQ(packer.Seek(0, TSeekOrigin::soEnd), 6);
  EXPECT_EQ(packer.Seek(6, TSeekOrigin::soBeginning), 6);
  EXPECT_EQ(packer.Seek(0, TSeekOrigin::soBeginning), -1);
  EXPECT_THROW(packer.SetPosition(2), EStreamError);
  char c;
  EXPECT_THROW(packer.Read(&c, 1), EStreamError);
  EXPECT_THROW(packer.SetSize(0), EStreamError);
  packer.Finish();
  EXPECT_EQ(dest.ToString(), Pack("abcdef"));
  EXPECT_THROW(packer.WriteBuffer("x"), EStreamError);
}

}  // namespace
