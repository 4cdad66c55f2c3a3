// The registry's content: every packet class of the protocol, in the protocol's order. The
// order is part of the protocol's definition; keep each class at its position.
#include "BackupPackets.h"
#include "GroupedPacket.h"
#include "Packet.h"

namespace {

TPacketClassList BuildPacketClassList() {
  TPacketClassList list;
  list.Add<TAbstractPacketResponse>();               // 1
  list.Add<TClientErrorPacket>();                    // 2
  list.Add<TClientErrorPacketResponse>();            // 3
  list.Add<TStartBackupPacket>();                    // 4
  list.Add<TStartBackupPacketResponse>();            // 5
  list.Add<TGroupedPacket>();                        // 6
  list.Add<TGroupedPacketsResponse>();               // 7
  list.Add<TCheckPacketMinimizeServerUL>();          // 8
  list.Add<TCheckPacketMinimizeServerULResponse>();  // 9
  list.Add<TCheckPacketMinimizeClientUL>();          // 10
  list.Add<TCheckPacketMinimizeClientULResponse>();  // 11
  list.Add<TStartBackupFilePacket>();                // 12
  list.Add<TStartBackupFilePacketResponse>();        // 13
  list.Add<TFileChunkDataPacket>();                  // 14
  list.Add<TFileChunkDataPacketResponse>();          // 15
  list.Add<TCommitFilePacket>();                     // 16
  list.Add<TCommitFilePacketResponse>();             // 17
  list.Add<TCommitFilePacketMinimizeClientUL>();     // 18
  list.Add<TTerminateBackupPacket>();                // 19
  list.Add<TTerminateBackupPacketResponse>();        // 20
  list.Add<TKeepAlivePacket>();                      // 21
  // 22-29: the restore packets go here (TRestoreInitPacket, TRestoreInitPacketResponse,
  // TRestoreStartPacket, TRestoreStartPacketResponse, TRestoreGetFileChunkPacket,
  // TRestoreGetFileChunkPacketResponse, TRestoreTerminatePacket, TRestoreTerminatePacketResponse).
  return list;
}

}  // namespace

const TPacketClassList& PacketClassList() {
  static const TPacketClassList list = BuildPacketClassList();
  return list;
}
