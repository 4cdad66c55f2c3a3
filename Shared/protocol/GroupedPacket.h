// The grouped packet: many small file-transfer queries sent as one, so that each chunk does
// not cost an exchange of its own. The server answers the whole group with one
// TGroupedPacketsResponse.
//
// Wire form after the query header: i32 count, then each query serialised in full (class name
// first), one after another, with no separator.
#pragma once

#include <cstdint>
#include <memory>

#include "Packet.h"

// The most bytes the queries of a group take when it is read. A sender flushes its group once
// 512000 bytes are pending, so a real one holds less than that and one more query (a chunk's
// query takes some 600 KB at most); the bound leaves room to spare.
inline constexpr int64_t kMaxGroupedPacketBytes = 4 * 1024 * 1024;

class TGroupedPacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TGroupedPacket"; }
  // Empties the client error lines, the rebuilt packets and the pending queries.
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // Rebuilds the queries into the packet list; an unregistered class name gives a nil entry
  // (the rest of the group cannot be read then and stays unread). Refused (EReadError): a
  // count that the bytes left cannot hold, queries of more than kMaxGroupedPacketBytes, a
  // group inside the group, and a packet that carries a file list.
  void LoadFromStream(TStream& Stream) override;

  // Appends the query's serialised form to the pending queries; the query is not kept. A
  // packet that carries a file list is refused (std::logic_error).
  void AddPacket(TAbstractPacket& Query);
  // Rebuilds the pending queries into the packet list (emptied first), then empties them.
  void PrepareToPeek();
  // Takes the first packet out of the list (the caller owns it); nullptr when it is empty.
  std::unique_ptr<TAbstractPacket> PeekPacket();

  int64_t PendingSize() const { return static_cast<int64_t>(FPendingPacketsStream.View().size()); }
  int32_t PendingCount() const { return FPendingPacketsCount; }
  int PacketCount() const { return FPacketList.Count(); }
  // The packets rebuilt by LoadFromStream or PrepareToPeek; nil entries stand for unknown classes.
  const TPacketList& PacketList() const { return FPacketList; }

 private:
  TPacketList FPacketList;
  TMemoryStream FPendingPacketsStream;
  int32_t FPendingPacketsCount = 0;
};

class TGroupedPacketsResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TGroupedPacketsResponse"; }
};
