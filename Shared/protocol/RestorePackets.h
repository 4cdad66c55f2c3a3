// The packets of a restore session: opening it (the answer is the support's whole catalogue),
// announcing which files of one backup the client wants and which it already holds, fetching
// a file chunk by chunk, and closing the session. The client sends the init once, then per
// restore the start and one chunk query per chunk, and the terminate at the end.
//
// Each class writes the common header of its kind (Packet.h), then its own fields in the order
// they are declared here. Truth values travel as 1 or 0 (an i32, or a u8 where said) and read
// as true only for exactly 1. Dates of backups are f64 (OLE Automation dates); dates of
// versions are MS-DOS date-times. Text fields hold the wire's 8-bit text as sent.
//
// Every count, size and length read from the server is checked before anything is allocated
// or read for it: a count that claims more items than the bytes left could hold fails with the
// stream's read error, a negative count with the list's capacity error, and a chunk whose
// size lies outside 0..kChunkSize is refused before its payload is read. Line lists are
// counted before they are built: the catalogue's folder table holds no more folders than the
// catalogue has files, a backup's lists no more lines than their text can carry
// (MaxTextListLines, StreamEncoding.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseClientFile.h"
#include "MD5.h"
#include "Packet.h"
#include "RestoreCatalogue.h"

// The largest packed and encrypted payload of one chunk that a reader accepts: LZO's worst
// case for a chunk of incompressible bytes, the cipher's header and padding, with room to spare.
constexpr int64_t kMaxChunkPayloadSize = kChunkSize + kChunkSize / 8 + 4096;

// Opens a restore session.
class TRestoreInitPacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TRestoreInitPacket"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  // The client's version text; the console leaves it empty.
  const std::string& ClientVersion() const { return FClientVersion; }
  void SetClientVersion(std::string Value) { FClientVersion = std::move(Value); }
  // The raw SHA-512 digest text of the user's data key, as in the backup start.
  const std::string& dKeyHash() const { return FdKeyHash; }
  void SetdKeyHash(std::string Value) { FdKeyHash = std::move(Value); }

 private:
  std::string FClientVersion;
  std::string FdKeyHash;
};

// The catalogue. Wire form after the header:
//   i32 B; B times: FID i32, FName str, FStartTime f64, FEndTime f64, FOwnerUser str,
//     FDoneSuccessfully i32, FIgnoredFiles text list, FLog text list
//   i32 F; F times: FFileName str (without folder), FDirIndex i32, FFileIndex i32,
//     FRootPathLen i32, FDeletedInBackupID i32, i32 V; V times: FFileSize i64, the MD5 of
//     FFileMd5 (16 bytes), FFileDate i32, FFileLastAccessDate i32, FFileCreationDate i32,
//     FBackupID i32
//   the folder table: text list of folder texts (kept in the wire's code page), then one
//     i32 folder number per line
//   FClientExeFile sized32
// The reader refuses a negative file size or root length. The names stay as received,
// without their folder: CompleteRestoreFileNames joins them.
class TRestoreInitPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TRestoreInitPacketResponse"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  // Writes what follows the common header: the lists above, as the wire carries them.
  void SaveContentToStream(TStream& Stream);
  // Content written once (by SaveContentToStream) and sent as it is in place of the lists,
  // so that a server answers every session from one copy of a large catalogue.
  void SetPreparedContent(std::shared_ptr<const std::string> Content) { FPreparedContent = std::move(Content); }

  TRestoreBackupList& Backups() { return FBackups; }
  TRestoreFileList& Files() { return FFiles; }
  // Folder texts with their numbers.
  TStringList& Dirs() { return FDirs; }
  // A file the server may hand over; kept, not used.
  TMemoryStream& ClientExeFile() { return FClientExeFile; }

 private:
  TRestoreBackupList FBackups;
  TRestoreFileList FFiles{true};
  TStringList FDirs;
  TMemoryStream FClientExeFile;
  std::shared_ptr<const std::string> FPreparedContent;
};

// The files of one backup to restore, and the files the destination already holds.
class TRestoreStartPacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TRestoreStartPacket"; }
  bool CarriesFileList() const override { return true; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  // The files already in the restore folder with their chunk digests (named by their
  // catalogue names, as UTF-8). Refers to entries the sender owns and keeps alive until the
  // packet is sent; a packet read from a stream owns the entries it read.
  TBaseClientFileRefList& PresentFileList() { return FPresentFileList; }
  // The catalogue file numbers (FFileIndex) of the files to restore.
  std::vector<int32_t>& RestoreFileIndexList() { return FRestoreFileIndexList; }
  int32_t BackupID() const { return FBackupID; }
  void SetBackupID(int32_t Value) { FBackupID = Value; }

 private:
  TBaseClientFileRefList FPresentFileList;
  std::vector<int32_t> FRestoreFileIndexList;
  int32_t FBackupID = -1;
};

// The catalogue file numbers that the client then fetches chunk by chunk, in that order.
class TRestoreStartPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TRestoreStartPacketResponse"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  std::vector<int32_t>& FilesChangedIndexList() { return FFilesChangedIndexList; }

 private:
  std::vector<int32_t> FFilesChangedIndexList;
};

// Asks for one chunk of a file. Wire form after the header: i32 presence of the client file
// (1 or 0); the client file written on its own (its bare name, then its fields) when present;
// FFileIndex i32; FChunkIndex i32.
class TRestoreGetFileChunkPacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TRestoreGetFileChunkPacket"; }
  // Drops the client file (destroyed only when the packet read it itself).
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // A client file is read only when the presence value is exactly 1.
  void LoadFromStream(TStream& Stream) override;

  // The local copy of the file with its chunk digests, so that the server can tell which
  // chunks the client holds; nullptr when there is none. The packet refers to the caller's
  // entry, which must outlive it.
  TBaseClientFile* ClientFile() const { return FClientFile; }
  void SetClientFile(TBaseClientFile* Value);
  int32_t FileIndex() const { return FFileIndex; }
  void SetFileIndex(int32_t Value) { FFileIndex = Value; }
  int32_t ChunkIndex() const { return FChunkIndex; }
  void SetChunkIndex(int32_t Value) { FChunkIndex = Value; }

 private:
  TBaseClientFile* FClientFile = nullptr;
  std::unique_ptr<TBaseClientFile> FReadClientFile;  // the entry a reader made
  int32_t FFileIndex = -1;
  int32_t FChunkIndex = -1;
};

// One chunk of a file, or the word that the client's copy of it is current. Wire form after
// the header: FPresentChunkOK i32, FHasNextChunk i32, FFilename str, FChunkIndex i32,
// FChunkOriginalSize i32, FChunkOriginalMd5 (16 bytes), FCompressedData stream64, u8 presence
// of the security descriptor, FSecurityDescriptor stream64 when present.
class TRestoreGetFileChunkPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TRestoreGetFileChunkPacketResponse"; }
  // Keeps ChunkOriginalMd5; empties the descriptor when there is one.
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // Refuses (EReadError) a chunk size outside 0..kChunkSize and a payload count below 0 or
  // above kMaxChunkPayloadSize before the payload is read.
  void LoadFromStream(TStream& Stream) override;

  // The client's copy of this chunk is current: no data follow, the client moves on.
  bool PresentChunkOK() const { return FPresentChunkOK; }
  void SetPresentChunkOK(bool Value) { FPresentChunkOK = Value; }
  bool HasNextChunk() const { return FHasNextChunk; }
  void SetHasNextChunk(bool Value) { FHasNextChunk = Value; }
  // The file's name as the server holds it.
  const std::string& Filename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }
  int32_t ChunkIndex() const { return FChunkIndex; }
  void SetChunkIndex(int32_t Value) { FChunkIndex = Value; }
  // The chunk's size and digest before packing.
  int32_t ChunkOriginalSize() const { return FChunkOriginalSize; }
  void SetChunkOriginalSize(int32_t Value) { FChunkOriginalSize = Value; }
  const TDigest& ChunkOriginalMd5() const { return FChunkOriginalMd5; }
  void SetChunkOriginalMd5(const TDigest& Value) { FChunkOriginalMd5 = Value; }
  // The chunk packed and encrypted under the user's data key, as the backup sent it.
  TMemoryStream& CompressedData() { return FCompressedData; }
  // The file's security descriptor, nullptr until one is read or added.
  TMemoryStream* SecurityDescriptor() const { return FSecurityDescriptor.get(); }
  // Writer side: the descriptor becomes a copy of the whole of Source.
  void AddSecurityDescriptor(TStream& Source);

 private:
  bool FPresentChunkOK = false;
  bool FHasNextChunk = false;
  std::string FFilename;
  int32_t FChunkIndex = 0;
  int32_t FChunkOriginalSize = 0;
  TDigest FChunkOriginalMd5{};
  TMemoryStream FCompressedData;
  std::unique_ptr<TMemoryStream> FSecurityDescriptor;
};

// Closes a restore session.
class TRestoreTerminatePacket : public TAbstractPacketQuery {
 public:
  TRestoreTerminatePacket() = default;
  std::string_view ClassName() const override { return "TRestoreTerminatePacket"; }
};

class TRestoreTerminatePacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TRestoreTerminatePacketResponse"; }
};
