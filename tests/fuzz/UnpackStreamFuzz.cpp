// Unpacking hostile frames: never a crash, an out-of-bounds access or an allocation that the
// input does not justify; whatever unpacks must pack and unpack back to itself.
//
// The input is taken as a whole frame, and also as a bare block wrapped in a frame with the
// right block check, so that the fuzzer reaches the body decoder past the check value.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "LzoPack.h"

namespace {

void TryUnpack(const std::string& Frame) {
  TMemoryStream src(Frame), dst;
  try {
    UnpackStream(src, dst);
  } catch (const ELzoError& e) {
    // The second check leaves the decoded bytes: still worth the round trip.
    if (std::string(e.what()) != kLzoCorrupted2) return;
  }
  TMemoryStream packed, again;
  PackStream(dst, packed);
  UnpackStream(packed, again);
  FUZZ_CHECK(again.View() == dst.View());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  TryUnpack(input);

  const uint32_t blockCheck = Checksum32(Data, Size);
  std::string frame(8, '\0');  // plain check left 0: the decoder runs anyway
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>(blockCheck >> (8 * i));
  TryUnpack(frame + input);
  return 0;
}
