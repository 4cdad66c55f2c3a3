// The packets of a backup session and of the connection test: the start (which is also the
// connection test), the two ways of agreeing with the server what must travel, the transfer
// of one file (header, chunks, commit), the report of a client-side failure and the end.
//
// Each class writes the common header of its kind (Packet.h), then its own fields in the order
// they are declared here. Truth values travel as 1 or 0 and read as true only for exactly 1.
// Text fields hold the wire's 8-bit text in the ANSI code page, as sent: the sender converts
// (file names with TryUtf8ToAnsi, so that a name the code page cannot hold is refused, never
// replaced). The file lists convert their own names.
// A new packet holds the Clear defaults (its member initialisers); fields documented as kept
// by Clear hold zero in a new packet and are left alone by Clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BaseClientFile.h"
#include "CompactFileList.h"
#include "DateUtils.h"
#include "MD5.h"
#include "Packet.h"

enum class TStartBackupPacketType : int32_t { sbptNormal = 0, sbptTestParams = 1, sbptCreateWebSession = 2 };

// Who decides which chunks travel: the server (it answers the check with chunk numbers) or the
// client (the server answers with its chunk digests and the client sends what differs).
enum class TBackupMode : int32_t { bmMinimizeServerUpload = 0, bmMinimizeClientUpload = 1 };

// A client-side failure that stops the run; the lines travel in ClientError.
class TClientErrorPacket : public TAbstractPacketQuery {
 public:
  TClientErrorPacket() = default;
  std::string_view ClassName() const override { return "TClientErrorPacket"; }
};

class TClientErrorPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TClientErrorPacketResponse"; }
};

// Opens a backup (type sbptNormal) or tests the connection parameters (sbptTestParams).
class TStartBackupPacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TStartBackupPacket"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // SyncPaths is read only when more than one byte remains after VssBackup (older writers
  // end there).
  void LoadFromStream(TStream& Stream) override;

  const std::string& BackupName() const { return FBackupName; }
  void SetBackupName(std::string Value) { FBackupName = std::move(Value); }
  const std::string& ClientVersion() const { return FClientVersion; }
  void SetClientVersion(std::string Value) { FClientVersion = std::move(Value); }
  TStartBackupPacketType sbpType() const { return FType; }
  void SetsbpType(TStartBackupPacketType Value) { FType = Value; }
  bool CheckFileDateMode() const { return FCheckFileDateMode; }
  void SetCheckFileDateMode(bool Value) { FCheckFileDateMode = Value; }
  // The raw (not hexadecimal) SHA-512 digest text of the user's data key.
  const std::string& dKeyHash() const { return FdKeyHash; }
  void SetdKeyHash(std::string Value) { FdKeyHash = std::move(Value); }
  // "address:port" as the client's socket sees the server.
  const std::string& ServerIpPort() const { return FServerIpPort; }
  void SetServerIpPort(std::string Value) { FServerIpPort = std::move(Value); }
  // Travels as "dd/mm/yyyy" (the date part only). kNoDateTime by default, written as an empty
  // text, which reads back as kNoDateTime.
  TDateTime ClientDate() const { return FClientDate; }
  void SetClientDate(TDateTime Value) { FClientDate = Value; }
  bool VssBackup() const { return FVssBackup; }
  void SetVssBackup(bool Value) { FVssBackup = Value; }
  // The cloud folders, each followed by "<".
  const std::string& SyncPaths() const { return FSyncPaths; }
  void SetSyncPaths(std::string Value) { FSyncPaths = std::move(Value); }

 private:
  std::string FBackupName;
  std::string FClientVersion;
  TStartBackupPacketType FType = TStartBackupPacketType::sbptNormal;
  bool FCheckFileDateMode = true;
  std::string FdKeyHash;
  std::string FServerIpPort;
  TDateTime FClientDate = kNoDateTime;
  bool FVssBackup = false;
  std::string FSyncPaths;
};

class TStartBackupPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TStartBackupPacketResponse"; }
  bool CarriesFileList() const override { return true; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // Refuses a support name of more than kMaxResponseTextBytes.
  void LoadFromStream(TStream& Stream) override;

  bool TestOK() const { return FTestOK; }
  void SetTestOK(bool Value) { FTestOK = Value; }
  const std::string& SupportName() const { return FSupportName; }
  void SetSupportName(std::string Value) { FSupportName = std::move(Value); }
  // A file the server may hand over; kept, not used.
  TMemoryStream& ClientExeFile() { return FClientExeFile; }
  // The files already on the support with their DOS dates. A packet read from a stream holds
  // them compactly until they are asked for here.
  TFileDateList& FileList();
  // Hands the files over in compact form (the packet keeps an empty list): the backup
  // client's way, which never makes an item per file.
  TCompactFileDateList TakeFileDates();
  TBackupMode BackupMode() const { return FBackupMode; }
  void SetBackupMode(TBackupMode Value) { FBackupMode = Value; }
  int64_t SupportTotalSize() const { return FSupportTotalSize; }
  void SetSupportTotalSize(int64_t Value) { FSupportTotalSize = Value; }

  // Hands the file list over to OldInstance (whose previous list is freed); the packet keeps
  // an empty list.
  void MoveFileListInstance(std::unique_ptr<TFileDateList>& OldInstance);

 private:
  bool FTestOK = false;
  std::string FSupportName;
  TMemoryStream FClientExeFile;
  std::unique_ptr<TFileDateList> FFileList = std::make_unique<TFileDateList>();
  TCompactFileDateList FCompactList;  // what LoadFromStream read, until FileList is asked for
  TBackupMode FBackupMode = TBackupMode::bmMinimizeServerUpload;
  int64_t FSupportTotalSize = 0;
};

// A packet whose only field of its own is a file list (the check packets and their answers).
template <class TParent, class TList>
class TFileListPacket : public TParent {
 public:
  bool CarriesFileList() const override { return true; }
  void Clear() override {
    TParent::Clear();
    FFileList.Clear();
  }
  void SaveToStream(TStream& Stream) override {
    TParent::SaveToStream(Stream);
    FFileList.SaveToStream(Stream);
  }
  void LoadFromStream(TStream& Stream) override {
    TParent::LoadFromStream(Stream);
    FFileList.LoadFromStream(Stream);
  }

  TList& FileList() { return FFileList; }

 protected:
  TList FFileList;
};

// A packet whose only field of its own is a file list that the backup client reads in
// compact form (TCompact): a packet read from a stream makes the items (TList) only when
// FileList asks for them.
template <class TParent, class TList, class TCompact>
class TCompactFileListPacket : public TParent {
 public:
  bool CarriesFileList() const override { return true; }
  void Clear() override {
    TParent::Clear();
    FFileList.Clear();
    FCompact.Clear();
  }
  void SaveToStream(TStream& Stream) override {
    TParent::SaveToStream(Stream);
    FileList().SaveToStream(Stream);
  }
  void LoadFromStream(TStream& Stream) override {
    TParent::LoadFromStream(Stream);
    FCompact.LoadFromStream(Stream);
  }

  TList& FileList() {
    if (!FCompact.Empty()) {
      FCompact.AppendTo(FFileList);
      FCompact.Clear();
    }
    return FFileList;
  }
  // Hands the files over in compact form, in their order; the packet keeps an empty list.
  TCompact TakeFileList() {
    TCompact files = std::move(FCompact);
    FCompact.Clear();
    files.Append(FFileList);
    FFileList.Clear();
    return files;
  }

 private:
  TList FFileList;
  TCompact FCompact;
};

// The check of mode bmMinimizeServerUpload: the inventory's entries with their chunk digests.
// The list refers to entries that the sender owns and keeps alive until the packet is sent;
// a packet read from a stream owns the entries it read.
class TCheckPacketMinimizeServerUL : public TFileListPacket<TAbstractPacketQuery, TBaseClientFileRefList> {
 public:
  std::string_view ClassName() const override { return "TCheckPacketMinimizeServerUL"; }
};

// For each file the server wants, the numbers of the chunks to send.
class TCheckPacketMinimizeServerULResponse
    : public TCompactFileListPacket<TAbstractPacketResponse, TFileWithChunkIndexesList, TCompactChunkIndexesList> {
 public:
  std::string_view ClassName() const override { return "TCheckPacketMinimizeServerULResponse"; }
};

// The check of mode bmMinimizeClientUpload: copies of the inventory's entries, owned by the
// packet (the sender may change them, for example zero their dates), or the entries
// themselves (ReferTo).
class TCheckPacketMinimizeClientUL : public TFileListPacket<TAbstractPacketQuery, TBaseClientFileList> {
 public:
  std::string_view ClassName() const override { return "TCheckPacketMinimizeClientUL"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;

  // Sends Entries (TBaseClientFile items that the caller keeps alive and unchanged until the
  // packet is written) in place of FileList(), which must stay empty: the bytes of a copy of
  // them, without the copy. With ZeroDates every date travels as 0, as in a copy whose dates
  // were zeroed.
  void ReferTo(const TSerializableFileList& Entries, bool ZeroDates);

 private:
  class TReferredList : public TBaseClientFileRefList {
   public:
    bool ZeroDates = false;

   protected:
    void SaveItem(const TSerializableFile& Item, TStream& Stream, TFolderTableWriter& DirList) const override;
  };
  TReferredList FReferred;
  bool FRefers = false;
};

// For each file the server wants, the chunk digests of the version it holds.
class TCheckPacketMinimizeClientULResponse
    : public TCompactFileListPacket<TAbstractPacketResponse, TBaseClientFileList, TCompactClientFileList> {
 public:
  std::string_view ClassName() const override { return "TCheckPacketMinimizeClientULResponse"; }
};

// The header of one file transfer (sent inside a grouped packet).
class TStartBackupFilePacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TStartBackupFilePacket"; }
  // Keeps FileLastAccessDate, FileCreationDate and both digests.
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  const std::string& Filename() const { return FFileName; }
  void SetFilename(std::string Value) { FFileName = std::move(Value); }
  int32_t RootPathLen() const { return FRootPathLen; }
  void SetRootPathLen(int32_t Value) { FRootPathLen = Value; }
  int64_t FileSize() const { return FFileSize; }
  void SetFileSize(int64_t Value) { FFileSize = Value; }
  int32_t FileDate() const { return FFileDate; }
  void SetFileDate(int32_t Value) { FFileDate = Value; }
  int32_t FileLastAccessDate() const { return FFileLastAccessDate; }
  void SetFileLastAccessDate(int32_t Value) { FFileLastAccessDate = Value; }
  int32_t FileCreationDate() const { return FFileCreationDate; }
  void SetFileCreationDate(int32_t Value) { FFileCreationDate = Value; }
  const TDigestCRC& FileMd5() const { return FFileMd5; }
  void SetFileMd5(const TDigestCRC& Value) { FFileMd5 = Value; }
  const TDigest& md5OfChunksOriginalMd5() const { return Fmd5OfChunksOriginalMd5; }
  void Setmd5OfChunksOriginalMd5(const TDigest& Value) { Fmd5OfChunksOriginalMd5 = Value; }
  const std::string& FileInfo() const { return FFileInfo; }
  void SetFileInfo(std::string Value) { FFileInfo = std::move(Value); }
  int32_t ChunkCount() const { return FChunkCount; }
  void SetChunkCount(int32_t Value) { FChunkCount = Value; }
  int32_t ChunkChangedCount() const { return FChunkChangedCount; }
  void SetChunkChangedCount(int32_t Value) { FChunkChangedCount = Value; }
  TMemoryStream& SecurityDescriptor() { return FSecurityDescriptor; }

 private:
  std::string FFileName;
  int32_t FRootPathLen = 0;
  int64_t FFileSize = 0;
  int32_t FFileDate = 0;
  int32_t FFileLastAccessDate = 0;
  int32_t FFileCreationDate = 0;
  TDigestCRC FFileMd5{};
  TDigest Fmd5OfChunksOriginalMd5{};
  std::string FFileInfo;
  int32_t FChunkCount = 0;
  int32_t FChunkChangedCount = 0;
  TMemoryStream FSecurityDescriptor;
};

class TStartBackupFilePacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TStartBackupFilePacketResponse"; }
};

// One chunk of a file, packed and encrypted (sent inside a grouped packet).
class TFileChunkDataPacket : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TFileChunkDataPacket"; }
  // Keeps both digests.
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  const std::string& Filename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }
  // The chunk's offset in the file is ChunkIndex * kChunkSize.
  int32_t ChunkIndex() const { return FChunkIndex; }
  void SetChunkIndex(int32_t Value) { FChunkIndex = Value; }
  int32_t OriginalSize() const { return FOriginalSize; }
  void SetOriginalSize(int32_t Value) { FOriginalSize = Value; }
  const TDigest& OriginalMd5() const { return FOriginalMd5; }
  void SetOriginalMd5(const TDigest& Value) { FOriginalMd5 = Value; }
  int32_t CompressedSize() const { return FCompressedSize; }
  void SetCompressedSize(int32_t Value) { FCompressedSize = Value; }
  const TDigest& CompressedMd5() const { return FCompressedMd5; }
  void SetCompressedMd5(const TDigest& Value) { FCompressedMd5 = Value; }
  // 0, or why the chunk could not be read.
  int32_t ReadErrorCode() const { return FReadErrorCode; }
  void SetReadErrorCode(int32_t Value) { FReadErrorCode = Value; }
  TMemoryStream& CompressedData() { return FCompressedData; }

 private:
  std::string FFilename;
  int32_t FChunkIndex = 0;
  int32_t FOriginalSize = 0;
  TDigest FOriginalMd5{};
  int32_t FCompressedSize = 0;
  TDigest FCompressedMd5{};
  int32_t FReadErrorCode = 0;
  TMemoryStream FCompressedData;
};

class TFileChunkDataPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TFileChunkDataPacketResponse"; }
};

// Ends one file's transfer (sent inside a grouped packet).
class TCommitFilePacket : public TAbstractPacketQuery {
 public:
  TCommitFilePacket() = default;
  std::string_view ClassName() const override { return "TCommitFilePacket"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  const std::string& Filename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }

 private:
  std::string FFilename;
};

class TCommitFilePacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TCommitFilePacketResponse"; }
};

// Ends one file when the client decides what to send (sent inside a grouped packet; no
// response class of its own).
class TCommitFilePacketMinimizeClientUL : public TAbstractPacketQuery {
 public:
  std::string_view ClassName() const override { return "TCommitFilePacketMinimizeClientUL"; }
  // Keeps both digests.
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromStream(TStream& Stream) override;

  const std::string& Filename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }
  const TDigestCRC& FileMd5() const { return FFileMd5; }
  void SetFileMd5(const TDigestCRC& Value) { FFileMd5 = Value; }
  const TDigest& md5OfChunksOriginalMd5() const { return Fmd5OfChunksOriginalMd5; }
  void Setmd5OfChunksOriginalMd5(const TDigest& Value) { Fmd5OfChunksOriginalMd5 = Value; }
  int32_t ChunkCount() const { return FChunkCount; }
  void SetChunkCount(int32_t Value) { FChunkCount = Value; }
  int32_t ChunkChangedCount() const { return FChunkChangedCount; }
  void SetChunkChangedCount(int32_t Value) { FChunkChangedCount = Value; }

 private:
  std::string FFilename;
  TDigestCRC FFileMd5{};
  TDigest Fmd5OfChunksOriginalMd5{};
  int32_t FChunkCount = 0;
  int32_t FChunkChangedCount = 0;
};

// The end of a completed run; the run's error lines travel in ClientError.
class TTerminateBackupPacket : public TAbstractPacketQuery {
 public:
  TTerminateBackupPacket() = default;
  std::string_view ClassName() const override { return "TTerminateBackupPacket"; }
};

class TTerminateBackupPacketResponse : public TAbstractPacketResponse {
 public:
  std::string_view ClassName() const override { return "TTerminateBackupPacketResponse"; }
  void Clear() override;
  void SaveToStream(TStream& Stream) override;
  // The two sizes are read only when at least 16 bytes remain after the common header (older
  // servers end there). The stream must hold the packet's own bytes only: the exchange cuts
  // the session id that follows a reply on the wire before rebuilding the packet.
  void LoadFromStream(TStream& Stream) override;

  int64_t SupportUsedSize() const { return FSupportUsedSize; }
  void SetSupportUsedSize(int64_t Value) { FSupportUsedSize = Value; }
  int64_t SupportTotalSize() const { return FSupportTotalSize; }
  void SetSupportTotalSize(int64_t Value) { FSupportTotalSize = Value; }

 private:
  int64_t FSupportUsedSize = 0;
  int64_t FSupportTotalSize = 0;
};

// Registered but never sent: the session's keep-alive is a raw frame.
class TKeepAlivePacket : public TAbstractPacketQuery {
 public:
  TKeepAlivePacket() = default;
  std::string_view ClassName() const override { return "TKeepAlivePacket"; }
};
