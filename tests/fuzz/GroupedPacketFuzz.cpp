// The grouped packet as the server reads it, and its response as the client does. Whatever
// group reads must write again (each packet it rebuilt, in order), and the group written must
// read back to the same packets, byte for byte once written.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GroupedPacket.h"
#include "StreamEncoding.h"

namespace {

// Each packet of the list as it writes itself; an unknown class (a nil entry) as "".
std::vector<std::string> Written(const TPacketList& List) {
  std::vector<std::string> out;
  for (const auto& p : List) {
    TMemoryStream s;
    if (p) p->SaveToStream(s);
    out.push_back(s.ToString());
  }
  return out;
}

// A packet with a file list records its folder table's position in the stream it is written
// to, and a group copies the packet's bytes elsewhere: such packets never travel in a group.
// Every packet a group gives back must write the same bytes wherever it is written.
bool PositionIndependent(TAbstractPacket& Packet) {
  TMemoryStream atStart, shifted;
  Packet.SaveToStream(atStart);
  StreamWriteByte(shifted, 0);
  Packet.SaveToStream(shifted);
  return shifted.View().substr(1) == atStart.View();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
  TGroupedPacket group;
  try {
    TBytesViewStream stream(bytes);
    group.LoadFromStream(stream);
  } catch (const std::runtime_error&) {
    return 0;  // a truncated group, or a packet in it that its reader refused
  }

  // Groups never nest (a message of nested groups would overflow the reader's stack), and
  // never hold a file list.
  for (const auto& p : group.PacketList()) {
    FUZZ_CHECK(!dynamic_cast<TGroupedPacket*>(p.get()));
    FUZZ_CHECK(!p || !p->CarriesFileList());
  }

  // A new group of the packets that were rebuilt, as the client makes one.
  TGroupedPacket again;
  again.ClientError() = group.ClientError();
  std::vector<std::string> first;
  try {
    for (const auto& p : group.PacketList())
      if (p) FUZZ_CHECK(PositionIndependent(*p));
    for (const auto& p : group.PacketList())
      if (p) again.AddPacket(*p);
    first = Written(group.PacketList());
  } catch (const std::runtime_error&) {
    return 0;  // a packet holding a name that cannot travel back
  }
  TMemoryStream wire;
  again.SaveToStream(wire);
  wire.SetPosition(0);
  auto back = TAbstractPacket::CreateFromStream(wire, true);
  auto* backGroup = dynamic_cast<TGroupedPacket*>(back.get());
  FUZZ_CHECK(backGroup != nullptr);
  FUZZ_CHECK(wire.Position() == wire.Size());
  FUZZ_CHECK(backGroup->PacketCount() == again.PendingCount());
  const std::vector<std::string> second = Written(backGroup->PacketList());
  // Known packets only: the group written holds no unknown class.
  std::vector<std::string> known;
  for (const auto& w : first)
    if (!w.empty()) known.push_back(w);
  FUZZ_CHECK(second.size() == known.size());
  for (size_t i = 0; i < known.size(); ++i) {
    // A packet's first write may settle its fields (a class name in another case, trimmed
    // text lists); from then on it writes the same bytes.
    TMemoryStream s(known[i]);
    auto settled = TAbstractPacket::CreateFromStream(s, true);
    FUZZ_CHECK(settled != nullptr);
    TMemoryStream w;
    settled->SaveToStream(w);
    FUZZ_CHECK(w.View() == second[i]);
  }

  // The client side: the pending queries rebuilt one by one.
  again.PrepareToPeek();
  FUZZ_CHECK(again.PacketCount() == static_cast<int>(known.size()));
  FUZZ_CHECK(again.PendingCount() == 0);
  int peeked = 0;
  while (again.PeekPacket()) ++peeked;
  FUZZ_CHECK(peeked == static_cast<int>(known.size()));

  // The response to a group, read from the same bytes as the client would.
  try {
    TGroupedPacketsResponse response;
    TBytesViewStream stream(bytes);
    response.LoadFromStream(stream);
    TMemoryStream w;
    response.SaveToStream(w);
    TGroupedPacketsResponse read;
    w.SetPosition(0);
    (void)StreamReadString(w);  // the class name
    read.LoadFromStream(w);
    FUZZ_CHECK(read.NextCryptKey() == response.NextCryptKey() && read.ErrorMsg() == response.ErrorMsg());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
