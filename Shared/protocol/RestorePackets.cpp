/*
 * Turns the packets of a restore session into bytes and back: the catalogue sent at its start, the
 * request naming a backup and file numbers, and the exchange that fetches a file chunk by chunk.
 * SaveToStream and LoadFromStream of a class form a pair that must keep the same field order and
 * widths, because nothing on the wire names a field; both start with the base class's part.
 * Catalogue counts are tested against the bytes left before memory is reserved for their items. A
 * load that throws leaves the packet partly filled, so its content must not be used.
 */
#include "RestorePackets.h"

#include "StreamEncoding.h"

namespace {

// The fewest bytes each catalogue item takes on the wire, to refuse a count that the bytes
// left could not hold before anything is reserved for it.
constexpr int64_t kMinBackupWireSize = 4 + 4 + 8 + 8 + 4 + 4 + 4 + 4;
// An empty name still costs its 4-byte length; five integers follow, the last being the version
// count, so a file without versions takes 24 bytes.
constexpr int64_t kMinFileWireSize = 4 + 4 + 4 + 4 + 4 + 4;
// A version has no variable part: 40 bytes is its exact size, not just a minimum.
constexpr int64_t kMinVersionWireSize = 8 + 16 + 4 + 4 + 4 + 4;

// Reads an item count and accepts it only if that many items of the smallest size could still
// follow. It is a lower bound: a count that passes can still run out of bytes while its items are
// read. Zero passes.
int32_t ReadCount(TStream& Stream, int64_t MinItemSize) {
  const int32_t n = StreamReadInteger(Stream);
  if (n < 0) throw EListError::Capacity(n);
  // The product is computed in 64 bits, so a huge count cannot wrap round to a small one. With 100
  // bytes left, 2 versions pass (80) and 3 are refused (120).
  if (n * MinItemSize > Stream.Remaining()) throw EReadError();
  return n;
}

// The folder table holds parts of names: its lines keep the wire's bytes, unconverted.
// The folder texts travel as one trimmed text list followed by one number per line: a table
// whose text would come back as other lines (an empty or blank-edged folder at either end, a
// line break or NUL in a folder) would put the reader out of step with the numbers and with
// everything after them, so it is refused before anything is written.
void WriteFolderTable(TStream& Stream, const TStringList& Dirs) {
  const std::string text = JoinTextLines(Dirs);
  TStringList back;
  SplitTextLines(text, back);
  bool same = back.Count() == Dirs.Count();
  // The counts are compared first, which keeps the index valid in both lists. Only the texts are
  // checked, as the folder numbers travel outside the text.
  for (int i = 0; same && i < Dirs.Count(); ++i) same = back.Strings(i) == Dirs.Strings(i);
  if (!same) throw EWriteError("Table des dossiers du catalogue impossible à transmettre");
  StreamWriteString(Stream, text);
  // No count precedes the numbers: the reader takes as many as it found lines in the text.
  for (const auto& item : Dirs) StreamWriteInteger(Stream, item.Object);
}

// A folder is in the table for the files in it: the lines are counted first, and a table of
// more folders than the catalogue has files, or of more than the numbers after it, is refused
// before any line is built.
void ReadFolderTable(TStream& Stream, TStringList& Dirs, int32_t Files) {
  Dirs.Clear();
  const std::string text = StreamReadString(Stream);
  const TTextLines lines = CountedTextLines(text);
  // Each line needs a 4-byte number after the text: 5 folders need 20 bytes, so 16 left is
  // refused. What follows the table also counts as remaining, so this too is only a lower bound.
  if (int64_t{4} * static_cast<int64_t>(lines.Count) > Stream.Remaining()) throw EReadError();
  SplitTextLines(lines, Dirs, static_cast<size_t>(Files));
  // Numbers are matched to folders by position alone, so Dirs must keep the order of the text
  // until this loop ends.
  for (int i = 0; i < Dirs.Count(); ++i) Dirs.SetObject(i, StreamReadInteger(Stream));
}

}  // namespace

// ---- TRestoreInitPacket ------------------------------------------------------------------

void TRestoreInitPacket::Clear() {
  TAbstractPacketQuery::Clear();
  FClientVersion.clear();
  FdKeyHash.clear();
}

void TRestoreInitPacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteString(Stream, FClientVersion);
  StreamWriteString(Stream, FdKeyHash);
}

void TRestoreInitPacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FClientVersion = StreamReadString(Stream);
  FdKeyHash = StreamReadString(Stream);
}

// ---- TRestoreInitPacketResponse ----------------------------------------------------------

void TRestoreInitPacketResponse::Clear() {
  TAbstractPacketResponse::Clear();
  // Without this, SaveToStream would go on sending the old prepared bytes whatever the lists hold.
  FPreparedContent.reset();
  FBackups.Clear();
  FFiles.Clear();
  FDirs.Clear();
  FClientExeFile.Clear();
}

void TRestoreInitPacketResponse::SaveToStream(TStream& Stream) {
  TAbstractPacketResponse::SaveToStream(Stream);
  // Prepared bytes stand in for the backups, files, folder table and client program, and the lists
  // are then not looked at. They must have the layout SaveContentToStream produces, since the
  // reader cannot tell the two apart. The base class's part is written afresh either way.
  if (FPreparedContent)
    Stream.WriteBuffer(FPreparedContent->data(), static_cast<int64_t>(FPreparedContent->size()));
  else
    SaveContentToStream(Stream);
}

void TRestoreInitPacketResponse::SaveContentToStream(TStream& Stream) {
  StreamWriteInteger(Stream, FBackups.Count());
  for (int i = 0; i < FBackups.Count(); ++i) {
    const TRestoreBackup& b = FBackups.GetItem(i);
    StreamWriteInteger(Stream, b.FID);
    StreamWriteString(Stream, b.FName);
    StreamWriteDateTime(Stream, b.FStartTime);
    StreamWriteDateTime(Stream, b.FEndTime);
    StreamWriteString(Stream, b.FOwnerUser);
    StreamWriteInteger(Stream, b.FDoneSuccessfully ? 1 : 0);
    // The two flags must equal those LoadFromStream passes for the same lists.
    StreamWriteStringList(Stream, b.FIgnoredFiles, false, false);
    StreamWriteStringList(Stream, b.FLog, false, false);
  }
  StreamWriteInteger(Stream, FFiles.Count());
  for (int i = 0; i < FFiles.Count(); ++i) {
    const TRestoreFile& f = FFiles.GetItem(i);
    // Only the name without its folder is sent; the folder is given by FDirIndex and the table at
    // the end, so its text is not repeated for each file.
    StreamWriteString(Stream, f.Name());
    StreamWriteInteger(Stream, f.FDirIndex);
    StreamWriteInteger(Stream, f.FFileIndex);
    StreamWriteInteger(Stream, f.FRootPathLen);
    StreamWriteInteger(Stream, f.FDeletedInBackupID);
    StreamWriteInteger(Stream, f.Versions().Count());
    for (const TRestoreFileVersion& v : f.Versions()) {
      StreamWriteInt64(Stream, v.FFileSize);
      StreamWriteDigest(Stream, v.FFileMd5);
      StreamWriteInteger(Stream, v.FFileDate);
      StreamWriteInteger(Stream, v.FFileLastAccessDate);
      StreamWriteInteger(Stream, v.FFileCreationDate);
      StreamWriteInteger(Stream, v.FBackupID);
    }
  }
  // The table comes after the files because the reader limits its lines by the file count. If it
  // is refused, the backups and files are already in Stream.
  WriteFolderTable(Stream, FDirs);
  StreamWriteSized32(Stream, FClientExeFile);
}

// Items are appended, so FBackups and FFiles must be empty by the time the loops start, and FFiles
// must own its items or AddFile throws. Folder numbers are not looked up here:
// CompleteRestoreFileNames does that later and fails on an unknown one.
void TRestoreInitPacketResponse::LoadFromStream(TStream& Stream) {
  TAbstractPacketResponse::LoadFromStream(Stream);
  const int32_t backups = ReadCount(Stream, kMinBackupWireSize);
  FBackups.Reserve(static_cast<size_t>(backups));
  for (int32_t i = 0; i < backups; ++i) {
    TRestoreBackup& b = *FBackups.AddBackup();
    b.FID = StreamReadInteger(Stream);
    b.FName = StreamReadString(Stream);
    b.FStartTime = StreamReadDateTime(Stream);
    b.FEndTime = StreamReadDateTime(Stream);
    b.FOwnerUser = StreamReadString(Stream);
    b.FDoneSuccessfully = WireBool(StreamReadInteger(Stream));
    StreamReadStringList(Stream, b.FIgnoredFiles, false, false);
    StreamReadStringList(Stream, b.FLog, false, false);
  }
  const int32_t files = ReadCount(Stream, kMinFileWireSize);
  FFiles.Reserve(static_cast<size_t>(files));
  for (int32_t i = 0; i < files; ++i) {
    TRestoreFile& f = *FFiles.AddFile(StreamReadString(Stream));
    f.FDirIndex = StreamReadInteger(Stream);
    f.FFileIndex = StreamReadInteger(Stream);
    f.FRootPathLen = StreamReadInteger(Stream);
    // Only a negative length is refused; one longer than the full name is accepted, and RootPath
    // cuts it to the name's length.
    if (f.FRootPathLen < 0) throw EReadError("Longueur de racine négative dans le catalogue");
    f.FDeletedInBackupID = StreamReadInteger(Stream);
    const int32_t versions = ReadCount(Stream, kMinVersionWireSize);
    // One call reserves the whole run, so the versions lie side by side without being moved as
    // they would be by repeated AddVersion calls. For a count of 0 it returns nullptr, which the
    // loop never touches.
    TRestoreFileVersion* v = FFiles.AddVersions(f, static_cast<uint32_t>(versions));
    for (int32_t k = 0; k < versions; ++k, ++v) {
      v->FFileSize = StreamReadInt64(Stream);
      if (v->FFileSize < 0) throw EReadError("Taille de fichier négative dans le catalogue");
      v->FFileMd5 = StreamReadDigest(Stream);
      v->FFileDate = StreamReadInteger(Stream);
      v->FFileLastAccessDate = StreamReadInteger(Stream);
      v->FFileCreationDate = StreamReadInteger(Stream);
      v->FBackupID = StreamReadInteger(Stream);
    }
  }
  ReadFolderTable(Stream, FDirs, files);
  StreamReadSized32(Stream, FClientExeFile);
}

// ---- TRestoreStartPacket -----------------------------------------------------------------

void TRestoreStartPacket::Clear() {
  TAbstractPacketQuery::Clear();
  FPresentFileList.Clear();
  FRestoreFileIndexList.clear();
  FBackupID = -1;
}

void TRestoreStartPacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  FPresentFileList.SaveToStream(Stream);
  StreamWriteIntList(Stream, FRestoreFileIndexList);
  StreamWriteInteger(Stream, FBackupID);
}

void TRestoreStartPacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FPresentFileList.LoadFromStream(Stream);
  StreamReadIntList(Stream, FRestoreFileIndexList);
  FBackupID = StreamReadInteger(Stream);
}

// ---- TRestoreStartPacketResponse ---------------------------------------------------------

void TRestoreStartPacketResponse::Clear() {
  TAbstractPacketResponse::Clear();
  FFilesChangedIndexList.clear();
}

void TRestoreStartPacketResponse::SaveToStream(TStream& Stream) {
  TAbstractPacketResponse::SaveToStream(Stream);
  StreamWriteIntList(Stream, FFilesChangedIndexList);
}

void TRestoreStartPacketResponse::LoadFromStream(TStream& Stream) {
  TAbstractPacketResponse::LoadFromStream(Stream);
  StreamReadIntList(Stream, FFilesChangedIndexList);
}

// ---- TRestoreGetFileChunkPacket ----------------------------------------------------------

void TRestoreGetFileChunkPacket::Clear() {
  TAbstractPacketQuery::Clear();
  // Both go together, since FClientFile may point at the object FReadClientFile owns. A file
  // supplied by the caller is merely forgotten, not deleted.
  FClientFile = nullptr;
  FReadClientFile.reset();
  FFileIndex = -1;
  FChunkIndex = -1;
}

void TRestoreGetFileChunkPacket::SetClientFile(TBaseClientFile* Value) {
  // A file read from the wire is released once another takes its place, but kept when Value is
  // that very file, which would otherwise be left dangling. Any other Value stays the caller's and
  // must live as long as the packet uses it.
  if (Value != FReadClientFile.get()) FReadClientFile.reset();
  FClientFile = Value;
}

void TRestoreGetFileChunkPacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteInteger(Stream, FClientFile ? 1 : 0);
  if (FClientFile) FClientFile->SaveToStream(Stream, nullptr);
  StreamWriteInteger(Stream, FFileIndex);
  StreamWriteInteger(Stream, FChunkIndex);
}

void TRestoreGetFileChunkPacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  // A zero flag leaves FClientFile as it stands, so it must already be null for the packet to
  // count as having no file.
  if (WireBool(StreamReadInteger(Stream))) {
    FReadClientFile = std::make_unique<TBaseClientFile>();
    FClientFile = FReadClientFile.get();
    FClientFile->LoadFromStream(Stream, nullptr);
  }
  FFileIndex = StreamReadInteger(Stream);
  FChunkIndex = StreamReadInteger(Stream);
}

// ---- TRestoreGetFileChunkPacketResponse --------------------------------------------------

void TRestoreGetFileChunkPacketResponse::Clear() {
  TAbstractPacketResponse::Clear();
  FPresentChunkOK = false;
  FHasNextChunk = false;
  FFilename.clear();
  FChunkIndex = 0;
  FChunkOriginalSize = 0;
  FCompressedData.Clear();
  if (FSecurityDescriptor) FSecurityDescriptor->Clear();
}

void TRestoreGetFileChunkPacketResponse::SaveToStream(TStream& Stream) {
  TAbstractPacketResponse::SaveToStream(Stream);
  StreamWriteInteger(Stream, FPresentChunkOK ? 1 : 0);
  StreamWriteInteger(Stream, FHasNextChunk ? 1 : 0);
  StreamWriteString(Stream, FFilename);
  StreamWriteInteger(Stream, FChunkIndex);
  StreamWriteInteger(Stream, FChunkOriginalSize);
  StreamWriteDigest(Stream, FChunkOriginalMd5);
  StreamWriteStream(Stream, FCompressedData);
  // Presence follows the pointer, not the size: an empty descriptor is still announced with 1.
  // This flag is a single byte, unlike the integer flags above.
  StreamWriteByte(Stream, FSecurityDescriptor ? 1 : 0);
  if (FSecurityDescriptor) StreamWriteStream(Stream, *FSecurityDescriptor);
}

void TRestoreGetFileChunkPacketResponse::LoadFromStream(TStream& Stream) {
  TAbstractPacketResponse::LoadFromStream(Stream);
  FPresentChunkOK = WireBool(StreamReadInteger(Stream));
  FHasNextChunk = WireBool(StreamReadInteger(Stream));
  FFilename = StreamReadString(Stream);
  FChunkIndex = StreamReadInteger(Stream);
  FChunkOriginalSize = StreamReadInteger(Stream);
  // Both ends are allowed: 0 and kChunkSize pass, -1 and kChunkSize + 1 are refused.
  if (FChunkOriginalSize < 0 || FChunkOriginalSize > kChunkSize)
    throw EReadError("Taille de bloc invalide dans la réponse du serveur : " + std::to_string(FChunkOriginalSize));
  FChunkOriginalMd5 = StreamReadDigest(Stream);
  // The payload's size is looked at before the stream reader reserves anything for it.
  if (Stream.Remaining() >= 8) {
    int64_t size = 0;
    Stream.ReadBuffer(&size, 8);
    // Steps back over the 8 bytes just peeked at, because StreamReadStream reads the size again
    // itself. With fewer than 8 bytes left the peek is skipped and the short stream is left to
    // that call.
    Stream.Seek(-8, TSeekOrigin::soCurrent);
    if (size < 0 || size > kMaxChunkPayloadSize)
      throw EReadError("Taille de données invalide dans la réponse du serveur : " + std::to_string(size));
  }
  StreamReadStream(Stream, FCompressedData);
  if (WireBool(StreamReadByte(Stream))) {
    if (!FSecurityDescriptor) FSecurityDescriptor = std::make_unique<TMemoryStream>();
    StreamReadStream(Stream, *FSecurityDescriptor);
  }
}

// Keeps a copy in the packet's own stream, created on first use. A second call replaces the
// earlier descriptor instead of extending it, because the stream is emptied first.
void TRestoreGetFileChunkPacketResponse::AddSecurityDescriptor(TStream& Source) {
  if (!FSecurityDescriptor) FSecurityDescriptor = std::make_unique<TMemoryStream>();
  FSecurityDescriptor->Clear();
  FSecurityDescriptor->CopyFrom(Source, 0);
}
