// Differential tests against liblzo2, used here as an independent reader and writer of the
// LZO1X body: our blocks must decode there to the same bytes, and its LZO1X-1 output (with
// the end instruction swapped for our length header) must decode here.
#include <lzo/lzo1x.h>

#include <gtest/gtest.h>

#include <vector>

#include "LzoPack.h"
#include "LzoTestData.h"

namespace {

// The explicit length 3 keeps the two zero bytes, which a plain C string would drop.
const std::string kEndInstruction("\x11\x00\x00", 3);

// Builds the length header little-endian. From 32768 on, the first word holds the low 15 bits with
// its top bit set as the long-form mark, and the second holds the rest: 70000 gives 70 91 02 00.
std::string Header(size_t L) {
  std::string h;
  if (L < 32768) {
    h += static_cast<char>(L);
    h += static_cast<char>(L >> 8);
  } else {
    const size_t w0 = (L & 0x7FFF) | 0x8000, w1 = L >> 15;
    h += static_cast<char>(w0);
    h += static_cast<char>(w0 >> 8);
    h += static_cast<char>(w1);
    h += static_cast<char>(w1 >> 8);
  }
  return h;
}

class LzoOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(lzo_init(), LZO_E_OK); }

  static std::vector<std::string> Samples() {
    std::vector<std::string> out;
    uint32_t seed = 1;
    // Each size meets all four generators, each time with a new seed, so these loops give 56
    // samples.
    for (size_t n : {1, 3, 4, 13, 14, 15, 40, 238, 239, 1000, 4096, 49152, 70000, 524288}) {
      for (int kind = 0; kind < 4; ++kind) out.push_back(lzotest::Generate(kind, n, seed++));
    }
    out.push_back(std::string(300000, '\0'));
    out.push_back(lzotest::Mixed(3 * 1024 * 1024, 77));
    return out;
  }
};

TEST_F(LzoOracleTest, OurBlocksDecodeInTheReferenceReader) {
  for (const std::string& data : Samples())
  for (const TLzoEffort effort : {TLzoEffort::Search, TLzoEffort::Store}) {
    SCOPED_TRACE(::testing::Message() << data.size() << (effort == TLzoEffort::Store ? " stored" : ""));
    std::string block(SynLZOCompressBound(data.size()), '\0');
    block.resize(SynLZOCompress(data.data(), data.size(), block.data(), effort));
    // The reference reader knows no length header but needs an end instruction, so "abc", packed
    // as 03 00 14 61 62 63, goes in as 14 61 62 63 11 00 00.
    const size_t header = data.size() < 32768 ? 2 : 4;
    const std::string stream = block.substr(header) + kEndInstruction;
    std::string out(data.size() + 64, '\0');
    // Capacity going in, decoded length coming out. The 64 spare bytes let a slightly overlong
    // result reach the comparison below.
    lzo_uint outLen = out.size();
    ASSERT_EQ(lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                                    reinterpret_cast<unsigned char*>(out.data()), &outLen, nullptr),
              LZO_E_OK);
    out.resize(outLen);
    // A plain bool, so a failure does not print megabytes of data.
    ASSERT_TRUE(out == data);
  }
}

TEST_F(LzoOracleTest, ReferenceBlocksDecodeHere) {
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  for (const std::string& data : Samples()) {
    SCOPED_TRACE(data.size());
    // The compressor is told no output capacity, so the buffer must cover its worst growth: 1129
    // bytes for 1000.
    std::string stream(data.size() + data.size() / 16 + 64 + 3, '\0');
    lzo_uint len = 0;
    ASSERT_EQ(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               reinterpret_cast<unsigned char*>(stream.data()), &len, work.data()),
              LZO_E_OK);
    stream.resize(len);
    // Below 3 bytes, the unsigned subtraction that follows would wrap.
    ASSERT_GE(stream.size(), 3u);
    ASSERT_EQ(stream.substr(stream.size() - 3), kEndInstruction);
    const std::string block = Header(data.size()) + stream.substr(0, stream.size() - 3);

    std::string out(data.size(), '\0');
    ASSERT_EQ(SynLZODecompress(block.data(), block.size(), out.data(), out.size()), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(out == data);

    // And through the frame, with both check values.
    TMemoryStream frame, plain;
    const uint32_t plainCheck = Checksum32(data.data(), data.size());
    // This check covers the length header as well as the body.
    const uint32_t blockCheck = Checksum32(block.data(), block.size());
    frame.WriteBuffer(&plainCheck, 4);
    frame.WriteBuffer(&blockCheck, 4);
    frame.WriteBuffer(block);
    // The frame needs no rewind, as unpacking takes the whole content whatever the position.
    UnpackStream(frame, plain);
    ASSERT_TRUE(plain.View() == data);
  }
}

}  // namespace
