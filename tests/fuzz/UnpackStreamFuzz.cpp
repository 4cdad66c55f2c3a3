// Unpacking hostile frames: never a crash, an out-of-bounds access or an allocation that the
// input does not justify; whatever unpacks must pack and unpack back to itself, and the
// unpacking stream must give the same bytes or the same message.
//
// The input is taken as a whole frame, and also as a bare block wrapped in a frame with the
// right block check, so that the fuzzer reaches the body decoder past the check value.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "LzoPack.h"

namespace {

// The unpacking stream, read in pieces of a size the input decides: its bytes, or its message.
std::string ReadThroughWindow(const std::string& Frame, std::string& Bytes) {
  try {
    TLzoUnpackingStream stream(Frame.data(), Frame.size());
    char piece[1024];
    const int64_t size = 1 + static_cast<int64_t>(Frame.size() % sizeof piece);
    for (int64_t n; (n = stream.Read(piece, size)) > 0;) Bytes.append(piece, static_cast<size_t>(n));
    stream.Finish();
    return "";
  } catch (const ELzoError& e) {
    return e.what();
  }
}

void TryUnpack(const std::string& Frame) {
  TMemoryStream src(Frame), dst;
  std::string error;
  try {
    UnpackStream(src, dst);
  } catch (const ELzoError& e) {
    error = e.what();
  }
  // Both readers accept and refuse the same frames, with the same message.
  std::string bytes;
  FUZZ_CHECK(ReadThroughWindow(Frame, bytes) == error);
  if (error.empty()) FUZZ_CHECK(bytes == dst.View());
  // The second check leaves the decoded bytes: still worth the round trip.
  if (!error.empty() && error != kLzoCorrupted2) return;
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
