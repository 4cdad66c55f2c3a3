// The registry's content: every packet class of the protocol, in the protocol's order.
#include "Packet.h"

namespace {

TPacketClassList BuildPacketClassList() {
  TPacketClassList list;
  list.Add<TAbstractPacketResponse>();
  return list;
}

}  // namespace

const TPacketClassList& PacketClassList() {
  static const TPacketClassList list = BuildPacketClassList();
  return list;
}
