// The packets of a restore session as the server sends them (and the client's own, which the
// test server reads). The first input byte picks one of the restore classes, whose name is put
// in front of the rest. A packet that reads must write again and read back to the same bytes.
// A catalogue that reads is then completed and searched the way the restore client does it:
// every file is found again by its number and by its name, and the version picked for a
// backup is one of the file's own, stored at or before that backup.
//
// A count or size that claims more than the input holds must be refused before it is
// allocated: libFuzzer's memory limit (-rss_limit_mb, which also bounds one allocation) turns
// such an allocation into a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "Paths.h"
#include "Packet.h"
#include "RestoreCatalogue.h"
#include "RestorePackets.h"
#include "StreamEncoding.h"

namespace {

constexpr std::string_view kRestoreClasses[] = {
    "TRestoreInitPacket",          "TRestoreInitPacketResponse",         "TRestoreStartPacket",
    "TRestoreStartPacketResponse", "TRestoreGetFileChunkPacket",         "TRestoreGetFileChunkPacketResponse",
    "TRestoreTerminatePacket",     "TRestoreTerminatePacketResponse"};

bool IsVersionOf(const TRestoreFile& File, const TRestoreFileVersion* Version) {
  for (int v = 0; v < File.Versions().Count(); ++v)
    if (&File.Versions().GetItem(v) == Version) return true;
  return false;
}

// What the restore client does with the catalogue once it has it.
void UseCatalogue(TRestoreInitPacketResponse& Catalogue, size_t InputSize) {
  TRestoreFileList& files = Catalogue.Files();
  FUZZ_CHECK(static_cast<size_t>(files.Count()) <= InputSize);
  FUZZ_CHECK(static_cast<size_t>(Catalogue.Backups().Count()) <= InputSize);
  for (int i = 0; i < files.Count(); ++i) {
    const TRestoreFile& f = files.GetItem(i);
    FUZZ_CHECK(f.RootPath().size() <= f.FileName().size());
    for (int b = 0; b < Catalogue.Backups().Count(); ++b) {
      const int32_t id = Catalogue.Backups().GetItem(b).FID;
      const TRestoreFileVersion* v = f.VersionInBackup(id);
      if (v) FUZZ_CHECK(IsVersionOf(f, v) && v->FBackupID <= id);
    }
  }
  try {
    CompleteRestoreFileNames(files, Catalogue.Dirs());
  } catch (const std::runtime_error&) {
    return;  // a file in a folder the table does not hold
  }
  files.SortByFileIndex();
  for (int i = 0; i < files.Count(); ++i) {
    int at = -1;
    FUZZ_CHECK(files.IndexOfFileIndex(files.GetItem(i).FFileIndex, at));
    FUZZ_CHECK(at >= 0 && at <= i && files.GetItem(at).FFileIndex == files.GetItem(i).FFileIndex);
  }
  files.SortByFileName();
  for (int i = 0; i < files.Count(); ++i) {
    const std::string key = RestoreNameKey(files.GetItem(i).FileName());
    int at = -1;
    FUZZ_CHECK(files.IndexOfFileName(key, at));
    FUZZ_CHECK(at >= 0 && at <= i && RestoreNameKey(files.GetItem(at).FileName()) == key);
  }
}

void Rebuild(std::string_view Bytes) {
  std::unique_ptr<TAbstractPacket> packet;
  try {
    TBytesViewStream stream(Bytes);
    packet = TAbstractPacket::CreateFromStream(stream, true);
  } catch (const std::runtime_error&) {
    return;  // refused with the stream's, list's or packet's error
  }
  if (!packet) return;

  TMemoryStream again;
  try {
    packet->SaveToStream(again);
  } catch (const std::runtime_error&) {
    return;  // a value that cannot travel back
  }
  auto back = TAbstractPacket::CreateFromStream(again, true);
  FUZZ_CHECK(back && back->ClassName() == packet->ClassName());
  FUZZ_CHECK(again.Position() == again.Size());
  TMemoryStream third;
  back->SaveToStream(third);
  FUZZ_CHECK(third.View() == again.View());

  if (auto* catalogue = dynamic_cast<TRestoreInitPacketResponse*>(packet.get())) UseCatalogue(*catalogue, Bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(Data), Size);
  TMemoryStream framed;
  StreamWriteString(framed, kRestoreClasses[Data[0] % std::size(kRestoreClasses)]);
  framed.WriteBuffer(input.substr(1));
  Rebuild(framed.View());
  return 0;
}
