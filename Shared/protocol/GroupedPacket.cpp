#include "GroupedPacket.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "StreamEncoding.h"

namespace {

// The fewest bytes a packet of a registered class takes: its class name (count and letters)
// and the count of the first field of its kind's header.
int64_t MinPacketWireSize() {
  static const int64_t size = [] {
    size_t shortest = SIZE_MAX;
    const auto& classes = PacketClassList();
    for (int i = 0; i < classes.Count(); ++i) shortest = std::min(shortest, classes.GetItem(i).Name.size());
    return 4 + static_cast<int64_t>(shortest) + 4;
  }();
  return size;
}

// Rebuilds Count packets from Stream's position into List. A class that is not registered
// ends the reading with a nil entry: the bytes after its name cannot be told apart.
// A count that the bytes left cannot hold is refused before anything is read (the last
// packet may be an unknown name of no letters, 4 bytes); so is a packet that carries a file
// list, whose folder table position would not count from its own first byte.
void ReadPackets(TStream& Stream, int32_t Count, TPacketList& List) {
  if (Count > 0 && int64_t{Count - 1} * MinPacketWireSize() + 4 > Stream.Remaining()) throw EReadError();
  for (int32_t i = 0; i < Count; ++i) {
    std::unique_ptr<TAbstractPacket> packet = TAbstractPacket::CreateForClassName(Stream);
    if (!packet) {
      List.Add(nullptr);
      return;
    }
    if (packet->CarriesFileList()) throw EReadError();
    packet->LoadFromStream(Stream);
    List.Add(std::move(packet));
  }
}

}  // namespace

void TGroupedPacket::Clear() {
  TAbstractPacketQuery::Clear();
  FPacketList.Clear();
  FPendingPacketsStream.Clear();
  FPendingPacketsCount = 0;
}

void TGroupedPacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteInteger(Stream, FPendingPacketsCount);
  Stream.WriteBuffer(FPendingPacketsStream.View());
}

void TGroupedPacket::LoadFromStream(TStream& Stream) {
  // Groups are never sent inside a group. Read as any other packet, groups nested in a
  // message would recurse as deep as its size allows and overflow the stack: refused.
  static thread_local bool readingGroup = false;
  if (readingGroup) throw EReadError();
  readingGroup = true;
  struct TDone {
    ~TDone() { readingGroup = false; }
  } done;
  TAbstractPacketQuery::LoadFromStream(Stream);
  const int32_t count = StreamReadInteger(Stream);
  // A group holds what its sender queued before it flushed: bytes of a size that packs to
  // almost nothing (millions of empty queries) would otherwise cost a packet object each.
  if (Stream.Remaining() > kMaxGroupedPacketBytes)
    throw EReadError("Paquet groupé de " + std::to_string(Stream.Remaining()) + " octets, au plus " +
                     std::to_string(kMaxGroupedPacketBytes) + " attendus.");
  ReadPackets(Stream, count, FPacketList);
}

void TGroupedPacket::AddPacket(TAbstractPacket& Query) {
  if (Query.CarriesFileList())
    throw std::logic_error("Un paquet portant une liste de fichiers ne peut pas voyager dans un paquet groupé.");
  Query.SaveToStream(FPendingPacketsStream);
  ++FPendingPacketsCount;
}

void TGroupedPacket::PrepareToPeek() {
  FPacketList.Clear();
  FPendingPacketsStream.SetPosition(0);
  ReadPackets(FPendingPacketsStream, FPendingPacketsCount, FPacketList);
  FPendingPacketsStream.Clear();
  FPendingPacketsCount = 0;
}

std::unique_ptr<TAbstractPacket> TGroupedPacket::PeekPacket() {
  if (FPacketList.Count() == 0) return nullptr;
  return FPacketList.Extract(0);
}
