/*
 * Turns packet objects into bytes and back, and resets them to their defaults. A save or load
 * first lets the base class handle the common header, then goes through the packet's own fields in
 * sequence; no field name or tag is written here, so both sides must keep the same order and use
 * matching helper pairs. File lists take other routes: the start reply reads its entries in
 * compact form and expands them on demand, and a check packet can write entries that its caller
 * still owns. The client's date travels as text, made by the calendar helpers at the top.
 */
#include "BackupPackets.h"

#include <cmath>
#include <stdexcept>

#include "DateUtils.h"
#include "StreamEncoding.h"

namespace {

// Date-times count days from 30 December 1899, which is day -25569 of the Unix calendar.
constexpr int64_t kOleToUnixDays = -25569;
constexpr TDateTime kFirstDate = -693593.0;  // 1 January 0001
constexpr TDateTime kLastDate = 2958465.0;   // 31 December 9999

// The calendar date of a Unix day number (proleptic Gregorian).
struct TCivilDate {
  int Year, Month, Day;
};

// Works in 400-year eras of 146097 days, with years that begin in March. Unix day 0 becomes
// 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, month index 10.
// That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
TCivilDate CivilFromUnixDays(int64_t Days) {
  // Moves day 0 to 1 March of year 0, which puts the leap day at the end of a year, where it
  // shifts no later month.
  Days += 719468;
  // Division truncates toward zero, so negative days are lowered first to round down: day -1
  // belongs to era -1, not era 0.
  const int64_t era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const int64_t doe = Days - era * 146097;
  // Takes out the leap days passed so far before dividing by 365, which gives a year from 0 to
  // 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March as 0; five months in a row from March hold 153 days.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {static_cast<int>(yoe + era * 400 + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Holds for values from 0 to 99 only; 7 gives "07".
std::string TwoDigits(int Value) { return {static_cast<char>('0' + Value / 10), static_cast<char>('0' + Value % 10)}; }

// "dd/mm/yyyy" of the date part; this system's date separator is the slash. A date outside
// the calendar (the missing date among them) is written as an empty text, which reads back as
// the missing date.
std::string FormatClientDate(TDateTime Value) {
  // The negated test also refuses NaN, for which both comparisons are false. The upper bound is
  // one day past kLastDate so that times during that last day still pass.
  if (!(Value >= kFirstDate && Value < kLastDate + 1)) return {};
  // The whole part is the day on both sides of zero, because the fraction is a time of day even in
  // a negative value: -1.25 is day -1. For example 45000.75 gives Unix day 19431, which is
  // 15/03/2023.
  const auto date = CivilFromUnixDays(static_cast<int64_t>(std::trunc(Value)) + kOleToUnixDays);
  std::string year = std::to_string(date.Year);
  // The range check above keeps the year between 1 and 9999, so the count of zeros cannot go below
  // zero; year 33 becomes "0033".
  year.insert(0, 4 - year.size(), '0');
  return TwoDigits(date.Day) + "/" + TwoDigits(date.Month) + "/" + year;
}

}  // namespace

void TStartBackupPacket::Clear() {
  TAbstractPacketQuery::Clear();
  FBackupName.clear();
  FClientVersion.clear();
  FType = TStartBackupPacketType::sbptNormal;
  FCheckFileDateMode = true;
  FdKeyHash.clear();
  FServerIpPort.clear();
  FClientDate = kNoDateTime;
  FVssBackup = false;
  FSyncPaths.clear();
}

void TStartBackupPacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteString(Stream, FBackupName);
  StreamWriteString(Stream, FClientVersion);
  StreamWriteInteger(Stream, static_cast<int32_t>(FType));
  StreamWriteInteger(Stream, FCheckFileDateMode ? 1 : 0);
  StreamWriteString(Stream, FdKeyHash);
  StreamWriteString(Stream, FServerIpPort);
  StreamWriteString(Stream, FormatClientDate(FClientDate));
  // Written as a byte, unlike FCheckFileDateMode, which goes as an integer; the load reads them
  // with the same two widths.
  StreamWriteByte(Stream, FVssBackup ? 1 : 0);
  StreamWriteString(Stream, FSyncPaths);
}

void TStartBackupPacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FBackupName = StreamReadString(Stream);
  FClientVersion = StreamReadString(Stream);
  FType = static_cast<TStartBackupPacketType>(StreamReadInteger(Stream));
  FCheckFileDateMode = WireBool(StreamReadInteger(Stream));
  FdKeyHash = StreamReadString(Stream);
  FServerIpPort = StreamReadString(Stream);
  FClientDate = ParseDateTime("dd/mm/yyyy", StreamReadString(Stream));
  FVssBackup = WireBool(StreamReadByte(Stream));
  // When the text is absent FSyncPaths keeps its earlier value, so a packet that is loaded again
  // needs a Clear first.
  if (Stream.Remaining() > 1) FSyncPaths = StreamReadString(Stream);
}

void TStartBackupPacketResponse::Clear() {
  TAbstractPacketResponse::Clear();
  FTestOK = false;
  FSupportName.clear();
  FClientExeFile.Clear();
  FFileList->Clear();
  FCompactList.Clear();
  FBackupMode = TBackupMode::bmMinimizeServerUpload;
  FSupportTotalSize = 0;
}

void TStartBackupPacketResponse::SaveToStream(TStream& Stream) {
  TAbstractPacketResponse::SaveToStream(Stream);
  StreamWriteInteger(Stream, FTestOK ? 1 : 0);
  StreamWriteString(Stream, FSupportName);
  StreamWriteSized32(Stream, FClientExeFile);
  // Goes through FileList() so that entries still held in compact form are written too; a packet
  // that was loaded can thus be saved again.
  FileList().SaveToStream(Stream);
  StreamWriteInteger(Stream, static_cast<int32_t>(FBackupMode));
  StreamWriteInt64(Stream, FSupportTotalSize);
}

void TStartBackupPacketResponse::LoadFromStream(TStream& Stream) {
  TAbstractPacketResponse::LoadFromStream(Stream);
  FTestOK = WireBool(StreamReadInteger(Stream));
  FSupportName = StreamReadString(Stream, kMaxResponseTextBytes);
  StreamReadSized32(Stream, FClientExeFile);
  // FFileList is not touched here; entries it already holds stay and are joined with these when
  // the list is asked for.
  FCompactList.LoadFromStream(Stream);
  FBackupMode = static_cast<TBackupMode>(StreamReadInteger(Stream));
  FSupportTotalSize = StreamReadInt64(Stream);
}

TFileDateList& TStartBackupPacketResponse::FileList() {
  if (!FCompactList.Empty()) {
    FCompactList.AppendTo(*FFileList);
    // Emptying the compact list keeps a second call from appending the same entries again.
    FCompactList.Clear();
  }
  return *FFileList;
}

TCompactFileDateList TStartBackupPacketResponse::TakeFileDates() {
  TCompactFileDateList dates = std::move(FCompactList);
  // A moved-from object need not be empty, so it is cleared explicitly.
  FCompactList.Clear();
  // Adds entries that were set directly or already expanded by FileList(), so nothing is lost
  // whichever form they were in.
  dates.Append(*FFileList);
  FFileList->Clear();
  return dates;
}

void TStartBackupPacketResponse::MoveFileListInstance(std::unique_ptr<TFileDateList>& OldInstance) {
  // Called for its effect: compact entries must be in FFileList before the pointer leaves, or they
  // would stay behind in this packet.
  FileList();
  OldInstance = std::move(FFileList);
  // The other methods dereference FFileList without a test, so it must never stay null.
  FFileList = std::make_unique<TFileDateList>();
}

void TCheckPacketMinimizeClientUL::Clear() {
  TFileListPacket::Clear();
  FReferred.Clear();
  FReferred.ZeroDates = false;
  FRefers = false;
}

void TCheckPacketMinimizeClientUL::SaveToStream(TStream& Stream) {
  if (!FRefers) {
    TFileListPacket::SaveToStream(Stream);
    return;
  }
  // Checked before the first write, so a refused packet leaves the stream untouched.
  if (!FFileList.Empty()) throw std::logic_error("TCheckPacketMinimizeClientUL: entries both copied and referred to");
  // Calls the query base directly, because TFileListPacket would also write the empty FFileList
  // ahead of the referred entries.
  TAbstractPacketQuery::SaveToStream(Stream);
  FReferred.SaveToStream(Stream);
}

void TCheckPacketMinimizeClientUL::ReferTo(const TSerializableFileList& Entries, bool ZeroDates) {
  FReferred.Assign(Entries);
  FReferred.ZeroDates = ZeroDates;
  // Stays set until Clear, so even an empty Entries is sent by way of FReferred.
  FRefers = true;
}

void TCheckPacketMinimizeClientUL::TReferredList::SaveItem(const TSerializableFile& Item, TStream& Stream,
                                                          TFolderTableWriter& DirList) const {
  // The cast is not checked at run time; ReferTo must be given TBaseClientFile items only.
  const auto& file = static_cast<const TBaseClientFile&>(Item);
  // The extra argument 0 is the date to write in place of the item's own; the caller's entry is
  // const and stays as it was.
  if (ZeroDates)
    file.SaveToStream(Stream, &DirList, 0);
  else
    file.SaveToStream(Stream, &DirList);
}

void TStartBackupFilePacket::Clear() {
  TAbstractPacketQuery::Clear();
  FFileName.clear();
  FRootPathLen = 0;
  FFileSize = 0;
  FFileDate = 0;
  FFileInfo.clear();
  FChunkCount = 0;
  FChunkChangedCount = 0;
  FSecurityDescriptor.Clear();
}

// The fields that Clear keeps are written as well, so a reused packet needs its access date,
// creation date and digests set anew for each file.
void TStartBackupFilePacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteString(Stream, FFileName);
  StreamWriteInteger(Stream, FRootPathLen);
  StreamWriteInt64(Stream, FFileSize);
  StreamWriteInteger(Stream, FFileDate);
  StreamWriteInteger(Stream, FFileLastAccessDate);
  StreamWriteInteger(Stream, FFileCreationDate);
  WriteDigestCRC(Stream, FFileMd5);
  StreamWriteDigest(Stream, Fmd5OfChunksOriginalMd5);
  StreamWriteString(Stream, FFileInfo);
  StreamWriteInteger(Stream, FChunkCount);
  StreamWriteInteger(Stream, FChunkChangedCount);
  StreamWriteSized32(Stream, FSecurityDescriptor);
}

void TStartBackupFilePacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FFileName = StreamReadString(Stream);
  FRootPathLen = StreamReadInteger(Stream);
  FFileSize = StreamReadInt64(Stream);
  FFileDate = StreamReadInteger(Stream);
  FFileLastAccessDate = StreamReadInteger(Stream);
  FFileCreationDate = StreamReadInteger(Stream);
  FFileMd5 = ReadDigestCRC(Stream);
  Fmd5OfChunksOriginalMd5 = StreamReadDigest(Stream);
  FFileInfo = StreamReadString(Stream);
  FChunkCount = StreamReadInteger(Stream);
  FChunkChangedCount = StreamReadInteger(Stream);
  StreamReadSized32(Stream, FSecurityDescriptor);
}

void TFileChunkDataPacket::Clear() {
  TAbstractPacketQuery::Clear();
  FFilename.clear();
  FChunkIndex = 0;
  FOriginalSize = 0;
  FCompressedSize = 0;
  FReadErrorCode = 0;
  FCompressedData.Clear();
}

void TFileChunkDataPacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteString(Stream, FFilename);
  StreamWriteInteger(Stream, FChunkIndex);
  StreamWriteInteger(Stream, FOriginalSize);
  StreamWriteDigest(Stream, FOriginalMd5);
  // Sent as the caller set it, not derived from the length of FCompressedData.
  StreamWriteInteger(Stream, FCompressedSize);
  StreamWriteDigest(Stream, FCompressedMd5);
  StreamWriteInteger(Stream, FReadErrorCode);
  StreamWriteStream(Stream, FCompressedData);
}

void TFileChunkDataPacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FFilename = StreamReadString(Stream);
  FChunkIndex = StreamReadInteger(Stream);
  FOriginalSize = StreamReadInteger(Stream);
  FOriginalMd5 = StreamReadDigest(Stream);
  FCompressedSize = StreamReadInteger(Stream);
  FCompressedMd5 = StreamReadDigest(Stream);
  FReadErrorCode = StreamReadInteger(Stream);
  StreamReadStream(Stream, FCompressedData);
}

void TCommitFilePacket::Clear() {
  TAbstractPacketQuery::Clear();
  FFilename.clear();
}

void TCommitFilePacket::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteString(Stream, FFilename);
}

void TCommitFilePacket::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FFilename = StreamReadString(Stream);
}

void TCommitFilePacketMinimizeClientUL::Clear() {
  TAbstractPacketQuery::Clear();
  FFilename.clear();
  FChunkCount = 0;
  FChunkChangedCount = 0;
}

void TCommitFilePacketMinimizeClientUL::SaveToStream(TStream& Stream) {
  TAbstractPacketQuery::SaveToStream(Stream);
  StreamWriteString(Stream, FFilename);
  // The two digests have different types and each needs its own helper pair, here and in the load.
  WriteDigestCRC(Stream, FFileMd5);
  StreamWriteDigest(Stream, Fmd5OfChunksOriginalMd5);
  StreamWriteInteger(Stream, FChunkCount);
  StreamWriteInteger(Stream, FChunkChangedCount);
}

void TCommitFilePacketMinimizeClientUL::LoadFromStream(TStream& Stream) {
  TAbstractPacketQuery::LoadFromStream(Stream);
  FFilename = StreamReadString(Stream);
  FFileMd5 = ReadDigestCRC(Stream);
  Fmd5OfChunksOriginalMd5 = StreamReadDigest(Stream);
  FChunkCount = StreamReadInteger(Stream);
  FChunkChangedCount = StreamReadInteger(Stream);
}

void TTerminateBackupPacketResponse::Clear() {
  TAbstractPacketResponse::Clear();
  FSupportUsedSize = 0;
  FSupportTotalSize = 0;
}

void TTerminateBackupPacketResponse::SaveToStream(TStream& Stream) {
  TAbstractPacketResponse::SaveToStream(Stream);
  StreamWriteInt64(Stream, FSupportUsedSize);
  StreamWriteInt64(Stream, FSupportTotalSize);
}

void TTerminateBackupPacketResponse::LoadFromStream(TStream& Stream) {
  TAbstractPacketResponse::LoadFromStream(Stream);
  // Two 8-byte sizes make 16 bytes, and they are read both or not at all: with 8 bytes left, both
  // keep their earlier values, which are zero in a new or cleared packet.
  if (Stream.Remaining() < 16) return;
  FSupportUsedSize = StreamReadInt64(Stream);
  FSupportTotalSize = StreamReadInt64(Stream);
}
