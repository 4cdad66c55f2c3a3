// Rebuilds packets from arbitrary bytes. The first input byte picks a registered class whose
// name is put in front of the rest, so that every class's reader is reached; the other inputs
// are read as they are. A packet that reads must write again, what it writes must read as the
// same class, and that packet must write the very same bytes (one write settles every field).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "Packet.h"
#include "StreamEncoding.h"

namespace {

void Rebuild(std::string_view Bytes) {
  std::unique_ptr<TAbstractPacket> packet;
  try {
    TBytesViewStream stream(Bytes);
    packet = TAbstractPacket::CreateFromStream(stream, true);
  } catch (const std::runtime_error&) {
    return;  // malformed input is refused with the stream's, list's or file list's error
  }
  if (!packet) return;

  TMemoryStream again;
  try {
    packet->SaveToStream(again);
  } catch (const std::runtime_error&) {
    return;  // a name that cannot travel back (for example a folder with a line break)
  }
  auto back = TAbstractPacket::CreateFromStream(again, true);
  FUZZ_CHECK(back && back->ClassName() == packet->ClassName());
  FUZZ_CHECK(again.Position() == again.Size());
  TMemoryStream third;
  back->SaveToStream(third);
  FUZZ_CHECK(third.View() == again.View());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view input(reinterpret_cast<const char*>(Data), Size);
  if (Size == 0) return 0;
  const auto& classes = PacketClassList();
  const size_t pick = Data[0];
  if (pick < static_cast<size_t>(classes.Count()) * 4) {
    TMemoryStream framed;
    StreamWriteString(framed, classes.GetItem(static_cast<int>(pick % classes.Count())).Name);
    framed.WriteBuffer(input.substr(1));
    Rebuild(framed.View());
  } else {
    Rebuild(input);
  }
  return 0;
}
