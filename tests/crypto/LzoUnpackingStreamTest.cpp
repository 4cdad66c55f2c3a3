// The unpacking stream must give UnpackStream's bytes, and refuse what it refuses with the same
// message, however it is read, while holding only its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "LzoPack.h"
#include "LzoTestData.h"

namespace {

using lzotest::Unpack;
using lzotest::UnpackError;

std::string PackWith(std::string_view Plain, TLzoEffort Effort) {
  TMemoryStream src(Plain), dst;
  PackStream(src, dst, Effort);
  return dst.ToString();
}

// Reads the whole stream in pieces whose sizes go round Pieces, checking each count.
std::string ReadInPieces(TLzoUnpackingStream& Stream, const std::vector<size_t>& Pieces) {
  std::string out;
  std::vector<char> buf;
  const auto total = static_cast<size_t>(Stream.Size());
  for (size_t i = 0; out.size() < total; ++i) {
    const size_t want = Pieces[i % Pieces.size()];
    buf.resize(want);
    const int64_t got = Stream.Read(buf.data(), static_cast<int64_t>(want));
    EXPECT_EQ(got, static_cast<int64_t>(std::min(want, total - out.size())));
    if (got <= 0) break;
    out.append(buf.data(), static_cast<size_t>(got));
    EXPECT_EQ(Stream.Position(), static_cast<int64_t>(out.size()));
  }
  char c;
  EXPECT_EQ(Stream.Read(&c, 1), 0) << "nothing after the end";
  return out;
}

// Runs of one byte, of lengths from 1 to a few thousand: long matches at distance 1.
std::string Runs(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s.append(1 + (i * 2654435761u) % 5000, static_cast<char>('a' + i % 26));
  s.resize(n);
  return s;
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Header(size_t L) {
  if (L < 32768) return std::string{static_cast<char>(L), static_cast<char>(L >> 8)};
  const size_t w0 = (L & 0x7FFF) | 0x8000, w1 = L >> 15;
  return std::string{static_cast<char>(w0), static_cast<char>(w0 >> 8), static_cast<char>(w1),
                     static_cast<char>(w1 >> 8)};
}

// A count beyond its field, as the writer puts it.
std::string ZeroRun(size_t Rest) {
  std::string s;
  for (; Rest > 255; Rest -= 255) s += '\0';
  s += static_cast<char>(Rest);
  return s;
}

// A body written by hand, instruction by instruction, with the plain bytes it stands for.
struct THandBody {
  std::string Body;
  std::string Plain;

  // A literal run of 4 bytes or more (at the start, or after a match without trailing bytes).
  THandBody& Literals(std::string_view Bytes) {
    const size_t n = Bytes.size();
    Body += n <= 18 ? std::string(1, static_cast<char>(n - 3)) : std::string(1, '\0') + ZeroRun(n - 18);
    Body += Bytes;
    Plain += Bytes;
    return *this;
  }
  // A match of the middle form (distance up to 16384), no trailing literals.
  THandBody& Match(size_t Dist, size_t Len) {
    Body += Len <= 33 ? std::string(1, static_cast<char>(32 | (Len - 2))) : std::string(1, '\x20') + ZeroRun(Len - 33);
    const size_t w = (Dist - 1) << 2;
    Body += static_cast<char>(w);
    Body += static_cast<char>(w >> 8);
    // A distance before the start stands for bytes no reader can make.
    for (size_t i = 0; i < Len; ++i) Plain += Dist <= Plain.size() ? Plain[Plain.size() - Dist] : '?';
    return *this;
  }
  THandBody& Raw(std::string_view Bytes) {
    Body += Bytes;
    return *this;
  }
};

// The frame of a hand-made body stating plain length L, its block check right; the plain
// check is that of Plain, or the one given.
std::string HandFrame(const THandBody& B, size_t L, std::optional<uint32_t> PlainCheck = std::nullopt) {
  const std::string block = Header(L) + B.Body;
  const uint32_t plain = PlainCheck ? *PlainCheck : Checksum32(B.Plain.data(), B.Plain.size());
  return Le32(plain) + Le32(Checksum32(block.data(), block.size())) + block;
}

// A frame whose block was changed: its block check made right again, so that the decoder
// meets the change.
std::string Reblocked(std::string Frame) {
  const std::string check = Le32(Checksum32(Frame.data() + 8, Frame.size() - 8));
  Frame.replace(4, 4, check);
  return Frame;
}

// A prefix that takes the decoding well past the first window: random literals, a long run
// of one byte and more literals, ending after literals.
THandBody DeepPrefix() {
  THandBody b;
  b.Literals(lzotest::Random(300, 5)).Match(1, 400000).Literals(lzotest::Random(100, 6));
  return b;
}


// The error text of the unpacking stream read whole in odd pieces (Stop 0), or read for
// Stop bytes and then finished; "" when it gives no error.
std::string StreamError(std::string_view Frame, size_t Stop) {
  try {
    TLzoUnpackingStream stream(Frame.data(), Frame.size());
    if (Stop == 0) {
      ReadInPieces(stream, {4093, 17});
    } else {
      std::string head(std::min<size_t>(Stop, static_cast<size_t>(stream.Size())), '\0');
      stream.ReadBuffer(head.data(), static_cast<int64_t>(head.size()));
    }
    stream.Finish();
    return "";
  } catch (const ELzoError& e) {
    return e.what();
  }
}

TEST(LzoUnpackingStreamTest, GivesUnpackStreamsBytesForEveryKindOfFrameHoweverItIsRead) {
  const size_t sizes[] = {0, 1, 3, 13, 14, 32767, 32768, 32769, 49151, 49152, 262143, 262144, 262145, 3u << 20};
  const std::vector<std::vector<size_t>> readings = {{1}, {7, 13, 4093, 1}, {size_t{1} << 20}};
  for (int kind = 0; kind < 4; ++kind) {
    for (const size_t n : sizes) {
      const std::string plain = kind == 0   ? lzotest::Text(n, 11)
                                : kind == 1 ? lzotest::Random(n, 12)
                                : kind == 2 ? Runs(n)
                                            : lzotest::Records(n, 13);
      for (const TLzoEffort effort : {TLzoEffort::Search, TLzoEffort::Store}) {
        const std::string frame = PackWith(plain, effort);
        ASSERT_EQ(Unpack(frame), plain);
        for (size_t r = 0; r < readings.size(); ++r) {
          if (r == 0 && n > 300000) continue;  // byte by byte up to the window and a little more
          SCOPED_TRACE(::testing::Message() << "kind " << kind << " size " << n << " effort "
                                            << static_cast<int>(effort) << " reading " << r);
          TLzoUnpackingStream stream(frame.data(), frame.size());
          EXPECT_EQ(stream.Size(), static_cast<int64_t>(n));
          EXPECT_EQ(stream.PlainLength(), static_cast<int64_t>(n));
          EXPECT_TRUE(ReadInPieces(stream, readings[r]) == plain);
          EXPECT_NO_THROW(stream.Finish());
          EXPECT_LE(stream.WindowCapacity(), size_t{256} * 1024);
        }
      }
    }
  }
}

TEST(LzoUnpackingStreamTest, HoldsOnlyItsWindowOfALargeFrame) {
  const std::string plain = lzotest::Mixed(6u << 20, 21);
  const std::string frame = PackWith(plain, TLzoEffort::Search);
  TLzoUnpackingStream stream(frame.data(), frame.size());
  std::string head(1000, '\0');
  stream.ReadBuffer(head.data(), 1000);
  stream.Finish();  // the rest made through the window and checked
  EXPECT_EQ(head, plain.substr(0, 1000));
  EXPECT_EQ(stream.WindowCapacity(), size_t{256} * 1024);
  // A small frame takes no more than its plain length.
  const std::string small = PackWith("a small frame", TLzoEffort::Search);
  TLzoUnpackingStream tiny(small.data(), small.size());
  EXPECT_EQ(tiny.WindowCapacity(), 13u);
}

TEST(LzoUnpackingStreamTest, SeeksBackAndForthAndHidesATrailer) {
  const std::string plain = lzotest::Text(1u << 20, 31);
  const std::string frame = PackWith(plain, TLzoEffort::Search);
  TLzoUnpackingStream stream(frame.data(), frame.size());
  const auto at = [&](int64_t Pos, size_t N) {
    EXPECT_EQ(stream.Seek(Pos, TSeekOrigin::soBeginning), Pos);
    std::string got(N, '\0');
    stream.ReadBuffer(got.data(), static_cast<int64_t>(N));
    return got;
  };
  EXPECT_EQ(at(600000, 100), plain.substr(600000, 100));
  // Back a little (a reader peeking at a size), within the window.
  EXPECT_EQ(stream.Seek(-8, TSeekOrigin::soCurrent), 600092);
  EXPECT_EQ(at(600092, 8), plain.substr(600092, 8));
  // Far back: the decoding starts again, and its bytes are not counted twice in the check.
  EXPECT_EQ(at(10, 100), plain.substr(10, 100));
  EXPECT_EQ(at(900000, 5000), plain.substr(900000, 5000));
  EXPECT_NO_THROW(stream.Finish());
  EXPECT_EQ(at(20, 10), plain.substr(20, 10));
  // Past the end: nothing to read.
  char c;
  EXPECT_EQ(stream.Seek(10, TSeekOrigin::soEnd), static_cast<int64_t>(plain.size()) + 10);
  EXPECT_EQ(stream.Read(&c, 1), 0);
  EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soBeginning), -1);

  // The last 32 bytes hidden from a reader, then read.
  stream.SetVisibleSize(stream.PlainLength() - 32);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(plain.size()) - 32);
  stream.SetPosition(stream.Size() - 4);
  std::string tail(10, '\0');
  EXPECT_EQ(stream.Read(tail.data(), 10), 4);
  EXPECT_EQ(tail.substr(0, 4), plain.substr(plain.size() - 36, 4));
  EXPECT_THROW(stream.SetVisibleSize(stream.PlainLength() + 1), EStreamError);
  stream.SetVisibleSize(stream.PlainLength());
  EXPECT_EQ(at(static_cast<int64_t>(plain.size()) - 32, 32), plain.substr(plain.size() - 32));

  EXPECT_FALSE(stream.CanSeekBack());
  EXPECT_THROW(stream.Write("x", 1), EStreamError);
  EXPECT_THROW(stream.SetSize(0), EStreamError);
}

// Frames whose fault lies in the body, the block check recomputed so that the decoder meets
// it, or in the checks themselves: both readers refuse them, with the same message, and the
// stream refuses them wherever its reader stops.
// A frame may state up to 255 plain bytes per body byte, but no more than a message: one of
// 1 MB whose header states 256 MiB and a byte more is refused before anything is decoded or
// made room for, by both readers.
TEST(LzoUnpackingStreamTest, AFrameStatingMoreThanAMessageIsRefusedBeforeDecoding) {
  // "abcd", then the last byte repeated up to L: a body of L / 255 bytes.
  const auto run = [](size_t L) {
    return HandFrame(THandBody{}.Literals("abcd").Raw(std::string(1, '\x20') + ZeroRun(L - 4 - 33) + std::string(2, '\0')), L);
  };
  const std::string atLimit = run(kLzoMaxUnpackedLength);
  const std::string over = run(kLzoMaxUnpackedLength + 1);
  EXPECT_LT(over.size(), size_t{2} << 20);
  TLzoUnpackingStream stream(atLimit.data(), atLimit.size());
  EXPECT_EQ(stream.PlainLength(), static_cast<int64_t>(kLzoMaxUnpackedLength));
  std::string head(8, '\0');
  stream.ReadBuffer(head.data(), 8);
  EXPECT_EQ(head, "abcddddd");
  EXPECT_EQ(StreamError(over, 1), kLzoTooLarge);
  EXPECT_EQ(UnpackError(over), kLzoTooLarge);
  TMemoryStream dest(std::string("old"));
  EXPECT_THROW(UnpackFrame(over.data(), over.size(), dest), ELzoError);
  EXPECT_EQ(dest.Size(), 0);
}

TEST(LzoUnpackingStreamTest, RefusesHostileFramesAsUnpackStreamDoes) {
  const THandBody deep = DeepPrefix();
  const size_t D = deep.Plain.size();
  const std::string text = lzotest::Text(1u << 20, 41);
  const std::string packed = PackWith(text, TLzoEffort::Search);
  const auto flipped = [&](size_t FromEnd) {
    std::string f = packed;
    f[f.size() - FromEnd] = static_cast<char>(f[f.size() - FromEnd] ^ 0x5A);
    return Reblocked(f);
  };
  struct Case {
    const char* What;
    std::string Frame;
    const char* Message;  // nullptr: whatever UnpackStream says (it must refuse)
    bool Deep;            // the fault lies past the first window: the first bytes read well
  };
  const Case cases[] = {
      {"a distance before the start", HandFrame(THandBody{}.Literals("abcd").Match(100, 5), 9), kLzoCorrupted, false},
      {"a short instruction after literals", HandFrame(THandBody(deep).Raw("\x05\x00"), D + 10), kLzoCorrupted, true},
      {"the end instruction of the outer format", HandFrame(THandBody(deep).Raw("\x11\x00\x00"), D + 3), kLzoCorrupted,
       true},
      {"a literal run past the end", HandFrame(THandBody(deep).Match(1, 10).Literals(std::string(20, 'L')), D + 20),
       kLzoCorrupted, true},
      {"a literal run past the body",
       HandFrame(THandBody(deep).Match(1, 10).Raw(std::string(1, '\0') + ZeroRun(50 - 18) + std::string(20, 'L')),
                 D + 60),
       kLzoCorrupted, true},
      {"bytes left over", HandFrame(THandBody(deep).Raw("\x40\x00"), D), kLzoCorrupted, true},
      {"a body short of its length", HandFrame(deep, D + 5), kLzoCorrupted, true},
      {"a wrong plain check", HandFrame(deep, D, Checksum32(deep.Plain.data(), D) ^ 1), kLzoCorrupted2, true},
      {"a wrong block check", packed.substr(0, 4) + Le32(0) + packed.substr(8), kLzoCorrupted, false},
      {"a frame cut short", packed.substr(0, packed.size() / 2), kLzoCorrupted, false},
      {"a frame cut short, its block check made right", Reblocked(packed.substr(0, packed.size() - 3)), nullptr, true},
      {"a frame of 7 bytes", packed.substr(0, 7), kLzoCorrupted, false},
      {"a header claiming more than the body gives", HandFrame(THandBody{}.Literals("abcd"), 255 * 5 + 1),
       kLzoCorrupted, false},
      {"the last body byte flipped", flipped(1), nullptr, true},
      {"the second last body byte flipped", flipped(2), nullptr, true},
      {"a body byte flipped near the end", flipped(40), nullptr, true},
      {"a body byte flipped in the middle", flipped(packed.size() / 2), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string expected = UnpackError(c.Frame);
    if (c.Message) {
      EXPECT_EQ(expected, c.Message);
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(StreamError(c.Frame, 0), expected);
    EXPECT_EQ(StreamError(c.Frame, 1), expected);
    if (c.Deep) {
      // Nothing is refused before the decoder meets the fault, and a failure holds.
      TLzoUnpackingStream stream(c.Frame.data(), c.Frame.size());
      std::string head(1000, '\0');
      ASSERT_NO_THROW(stream.ReadBuffer(head.data(), 1000));
      EXPECT_THROW(stream.Finish(), ELzoError);
      EXPECT_THROW(stream.Read(head.data(), 1), ELzoError);
      EXPECT_THROW(stream.Finish(), ELzoError);
    }
  }
  // The same prefix, sound, is read whole.
  const std::string sound = HandFrame(deep, D);
  EXPECT_EQ(UnpackError(sound), "");
  EXPECT_EQ(StreamError(sound, 0), "");
}

}  // namespace
