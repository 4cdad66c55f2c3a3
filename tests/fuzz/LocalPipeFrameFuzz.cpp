// The frames of the local pipe between the engine and the nvVss helper. The input is a frame
// body as it arrives after the header; a body that decodes is a message that encodes to that
// very frame (the encoding has one form per message), and the frame decodes to it again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "LocalPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view body(reinterpret_cast<const char*>(Data), Size);
  if (body.size() > kPipeMaxFrame) return 0;  // the reader refuses it before decoding
  TPipeMessage message;
  try {
    message = DecodePipeBody(body);
  } catch (const EPipeError&) {
    return 0;
  }
  FUZZ_CHECK(message.Values().size() <= kPipeMaxValues && message.Id.size() <= kPipeMaxName);
  const std::string frame = EncodePipeMessage(message);
  FUZZ_CHECK(frame.size() == body.size() + 8 && frame.compare(0, 4, "ULPM") == 0);
  const uint32_t length = static_cast<uint8_t>(frame[4]) | static_cast<uint32_t>(static_cast<uint8_t>(frame[5])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(frame[6])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(frame[7])) << 24;
  FUZZ_CHECK(length == body.size());
  FUZZ_CHECK(std::string_view(frame).substr(8) == body);
  const TPipeMessage back = DecodePipeBody(std::string_view(frame).substr(8));
  FUZZ_CHECK(back.Id == message.Id && back.Values() == message.Values());
  return 0;
}
