#include "GroupedPacket.h"

#include "StreamEncoding.h"

namespace {

// Rebuilds Count packets from Stream's position into List. A class that is not registered
// ends the reading with a nil entry: the bytes after its name cannot be told apart.
void ReadPackets(TStream& Stream, int32_t Count, TPacketList& List) {
  for (int32_t i = 0; i < Count; ++i) {
    std::unique_ptr<TAbstractPacket> packet = TAbstractPacket::CreateFromStream(Stream, false);
    const bool known = packet != nullptr;
    List.Add(std::move(packet));
    if (!known) return;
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
  ReadPackets(Stream, count, FPacketList);
}

void TGroupedPacket::AddPacket(TAbstractPacket& Query) {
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
