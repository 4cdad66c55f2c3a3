// The registry's content: every packet class of the protocol, in the protocol's order. The
// order is part of the protocol's definition; keep each class at its position.
#include "BackupPackets.h"
#include "GroupedPacket.h"
#include "Packet.h"
#include "RestorePackets.h"

namespace {

// Add makes a temporary of each class to ask its ClassName, so each must be default-constructible.
// Those constructors run while the registry is still being built and must not call
// PacketClassList(), which would re-enter the initialisation of its static.
TPacketClassList BuildPacketClassList() {
  TPacketClassList list;
  // The numbers at the line ends count from 1, while GetItem counts from 0: TGroupedPacket, number
  // 6, is GetItem(5). Find returns the first match, so a later class with the same name would
  // never be created.
  list.Add<TAbstractPacketResponse>();               // 1
  list.Add<TClientErrorPacket>();                    // 2
  list.Add<TClientErrorPacketResponse>();            // 3
  list.Add<TStartBackupPacket>();                    // 4
  list.Add<TStartBackupPacketResponse>();            // 5
  // Being registered, a group nested in a group is recognised by name; its own LoadFromStream then
  // refuses it.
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
  list.Add<TRestoreInitPacket>();                    // 22
  list.Add<TRestoreInitPacketResponse>();            // 23
  list.Add<TRestoreStartPacket>();                   // 24
  list.Add<TRestoreStartPacketResponse>();           // 25
  list.Add<TRestoreGetFileChunkPacket>();            // 26
  list.Add<TRestoreGetFileChunkPacketResponse>();    // 27
  list.Add<TRestoreTerminatePacket>();               // 28
  list.Add<TRestoreTerminatePacketResponse>();       // 29
  return list;
}

}  // namespace

const TPacketClassList& PacketClassList() {
  // Built by the first caller; the language makes other threads wait until it is complete, and
  // afterwards the const list is read without a lock.
  static const TPacketClassList list = BuildPacketClassList();
  return list;
}
