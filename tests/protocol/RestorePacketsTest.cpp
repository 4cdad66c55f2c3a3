/*
 * Pins down the byte layout of the restore packets. Packets are filled through their setters,
 * saved, and compared with bytes put together by hand; the same bytes then go through
 * CreateFromStream, which picks the class from the name at the front, and the fields are checked
 * again. The sample table drives both the round trip and the truncation test, while the later
 * tests feed hand-made streams with odd counts, flags and sizes to the readers. Two things are
 * shared between tests: the static client file and the code page, which has to be set before a
 * packet with accented text is saved or loaded.
 */
#include "RestorePackets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "StreamEncoding.h"
#include "TestSupport.h"
#include "WireBuilder.h"

using testsupport::ToHex;

namespace {

// A query starts with its class name and one more string, empty in these tests. Str returns a
// reference to the temporary, so std::move lets the result be moved out before the temporary ends
// instead of copied.
TWire QueryHeader(std::string_view Name) { return std::move(TWire().Str(Name).Str("")); }
// A response has two strings after its class name, the next key and the error message. The texts
// must stay equal to those in NewResponse and CheckResponseHeader, or the byte comparisons fail.
TWire ResponseHeader(std::string_view Name) { return std::move(TWire().Str(Name).Str("cle").Str("erreur")); }

// Takes the eight bytes as they lie in memory, so the result follows the byte order of the machine
// running the test.
std::string F64(double V) { return std::string(reinterpret_cast<const char*>(&V), 8); }

// Casts a packet to the class a test expects. The result refers into the packet and is valid only
// while that packet lives.
template <class T>
T& As(TAbstractPacket& P) {
  auto* t = dynamic_cast<T*>(&P);
  // A pointer cast gives null on a mismatch; throwing here ends the test with the class that was
  // really found instead of using a null pointer.
  if (!t) throw std::runtime_error("wrong class " + std::string(P.ClassName()));
  return *t;
}

// Makes a response whose header fields are already set, so that a sample only fills its own
// content. Both texts differ from each other, which would reveal swapped header fields.
template <class T>
std::unique_ptr<T> NewResponse() {
  auto r = std::make_unique<T>();
  r->SetNextCryptKey("cle");
  r->SetErrorMsg("erreur");
  return r;
}

void CheckResponseHeader(TAbstractPacket& P) {
  auto& r = As<TAbstractPacketResponse>(P);
  EXPECT_EQ(r.NextCryptKey(), "cle");
  EXPECT_EQ(r.ErrorMsg(), "erreur");
}

// The client file of a chunk query: owned by the test, outliving every packet.
TBaseClientFile& LocalCopy() {
  // The object is static because the packets are given its address or a reference to it, and they
  // leave the lambda that built them.
  static TBaseClientFile f;
  // An empty name marks the first call. Later calls skip the filling, so the two chunks are not
  // added again and the count stays at 2.
  if (f.FileName().empty()) {
    f.SetFileName("/restore/home/a.txt");
    f.SetRootPathLen(1);
    // 600000 bytes make two chunks: a full one of 524288 and a rest of 75712, the size used in the
    // chunk answer sample.
    f.SetFileSize(600000);
    f.SetFileDate(7);
    f.SetFileScanned(true);
    // The second part has four different bytes, so a change of byte order would show in the
    // comparison.
    f.Setmd5({DigestOf(0x41), 0x01020304});
    f.Setmd5OfChunksOriginalMd5(DigestOf(0x42));
    f.Chunks().AddChunk(DigestOf(0x43));
    f.Chunks().AddChunk(DigestOf(0x44));
  }
  return f;
}

// The whole catalogue of the sample: two backups, two files in two folders.
void FillCatalogue(TRestoreInitPacketResponse& R) {
  // The values set here are repeated by hand in the expected bytes and in the check of the
  // catalogue sample; a change has to be made in all three places.
  TRestoreBackup& b1 = *R.Backups().AddBackup();
  b1.FID = 1;
  b1.FName = "poste - user";
  b1.FStartTime = 46370.25;
  b1.FEndTime = 46370.5;
  b1.FOwnerUser = "user";
  b1.FDoneSuccessfully = true;
  b1.IgnoredFiles().Add("/home/x.tmp");
  b1.Log().Add("ligne 1");
  // Held as text and converted on saving: with Windows-1252 set, it leaves as the three bytes e9
  // 74 e9.
  b1.Log().Add("été");
  // Owner, success flag and both line lists stay at their defaults, which the expected bytes show
  // as an empty string, 0 and two empty strings.
  TRestoreBackup& b2 = *R.Backups().AddBackup();
  b2.FID = 2;
  b2.FName = "b2";
  b2.FStartTime = 46371.0;
  b2.FEndTime = 46371.0;

  // File names go out as bare bytes and are linked to a folder by number; FDirIndex 2 means the
  // folder added with number 2, not the one at position 2.
  TRestoreFile& f1 = *R.Files().AddFile("a.txt");
  f1.FDirIndex = 2;
  f1.FFileIndex = 10;
  f1.FRootPathLen = 5;
  f1.FDeletedInBackupID = -1;
  *R.Files().AddVersion(f1) = {600000, DigestOf(0x51), 100, 101, 102, 1};
  *R.Files().AddVersion(f1) = {3, DigestOf(0x52), 200, 201, 202, 2};
  TRestoreFile& f2 = *R.Files().AddFile(std::string("\xe9t\xe9", 3));  // "été" in the code page
  f2.FDirIndex = 1;
  f2.FFileIndex = 11;
  f2.FRootPathLen = 0;
  // This file has no versions but a deletion backup, so its entry ends with a version count of 0.
  f2.FDeletedInBackupID = 2;

  // The numbers run against the order of the lines, which shows that the table is sent as it
  // stands, without sorting.
  R.Dirs().Add("/home/u/", 2);
  R.Dirs().Add("/home/", 1);
  R.ClientExeFile().WriteBuffer("EXE");
}

// One packet class with the means to test it: Make builds a fresh, filled packet on each call,
// Bytes is its full expected stream including the header, and Check looks at the packet read back
// from it.
struct Sample {
  std::string Name;
  std::function<std::unique_ptr<TAbstractPacket>()> Make;
  std::string Bytes;
  std::function<void(TAbstractPacket&)> Check;
};

// Builds the table with one entry per restore class, queries and responses in turn. The expected
// bytes are written out by hand rather than taken from a saved packet, so a matching mistake in
// writer and reader cannot hide.
std::vector<Sample> Samples() {
  std::vector<Sample> out;
  out.push_back({"TRestoreInitPacket",
                 [] {
                   auto p = std::make_unique<TRestoreInitPacket>();
                   p->SetClientVersion("2.1");
                   // The length is given because the first byte is zero; a plain literal would end
                   // there and give an empty string.
                   p->SetdKeyHash(std::string("\x00\xff\x10", 3));
                   return p;
                 },
                 QueryHeader("TRestoreInitPacket").Str("2.1").Str(std::string("\x00\xff\x10", 3)).str(),
                 [](TAbstractPacket& p) {
                   auto& q = As<TRestoreInitPacket>(p);
                   EXPECT_EQ(q.ClientVersion(), "2.1");
                   EXPECT_EQ(q.dKeyHash(), std::string("\x00\xff\x10", 3));
                 }});

  out.push_back({"TRestoreInitPacketResponse",
                 [] {
                   auto r = NewResponse<TRestoreInitPacketResponse>();
                   FillCatalogue(*r);
                   return r;
                 },
                 ResponseHeader("TRestoreInitPacketResponse")
                     .I32(2)
                     .I32(1).Str("poste - user").Bytes(F64(46370.25)).Bytes(F64(46370.5)).Str("user").I32(1)
                     .Str("/home/x.tmp").Str("ligne 1\r\n\xe9t\xe9")
                     .I32(2).Str("b2").Bytes(F64(46371.0)).Bytes(F64(46371.0)).Str("").I32(0).Str("").Str("")
                     .I32(2)
                     .Str("a.txt").I32(2).I32(10).I32(5).I32(-1).I32(2)
                     .I64(600000).Fill(0x51, 16).I32(100).I32(101).I32(102).I32(1)
                     .I64(3).Fill(0x52, 16).I32(200).I32(201).I32(202).I32(2)
                     .Str("\xe9t\xe9").I32(1).I32(11).I32(0).I32(2).I32(0)
                     .Str("/home/u/\r\n/home/").I32(2).I32(1)
                     .I32(3).Bytes("EXE")
                     .str(),
                 [](TAbstractPacket& p) {
                   auto& r = As<TRestoreInitPacketResponse>(p);
                   CheckResponseHeader(p);
                   ASSERT_EQ(r.Backups().Count(), 2);
                   const TRestoreBackup& b = r.Backups().GetItem(0);
                   EXPECT_EQ(b.FID, 1);
                   EXPECT_EQ(b.FName, "poste - user");
                   EXPECT_EQ(b.FStartTime, 46370.25);
                   EXPECT_EQ(b.FEndTime, 46370.5);
                   EXPECT_EQ(b.FOwnerUser, "user");
                   EXPECT_TRUE(b.FDoneSuccessfully);
                   EXPECT_EQ(b.IgnoredFiles().Count(), 1);
                   ASSERT_EQ(b.Log().Count(), 2);
                   // The line was sent in the code page and is converted back on reading, unlike
                   // the file name below.
                   EXPECT_EQ(b.Log().Strings(1), "été");
                   EXPECT_FALSE(r.Backups().GetItem(1).FDoneSuccessfully);
                   ASSERT_EQ(r.Files().Count(), 2);
                   const TRestoreFile& f = r.Files().GetItem(0);
                   EXPECT_EQ(f.FileName(), "a.txt");
                   EXPECT_EQ(f.FDirIndex, 2);
                   EXPECT_EQ(f.FFileIndex, 10);
                   EXPECT_EQ(f.FRootPathLen, 5);
                   EXPECT_EQ(f.FDeletedInBackupID, -1);
                   ASSERT_EQ(f.Versions().Count(), 2);
                   const TRestoreFileVersion& v = f.Versions().GetItem(1);
                   EXPECT_EQ(v.FFileSize, 3);
                   EXPECT_EQ(v.FFileMd5, DigestOf(0x52));
                   EXPECT_EQ(v.FFileDate, 200);
                   EXPECT_EQ(v.FFileLastAccessDate, 201);
                   EXPECT_EQ(v.FFileCreationDate, 202);
                   EXPECT_EQ(v.FBackupID, 2);
                   // Names keep the wire's bytes.
                   EXPECT_EQ(r.Files().GetItem(1).FileName(), "\xe9t\xe9");
                   EXPECT_EQ(r.Files().GetItem(1).Versions().Count(), 0);
                   ASSERT_EQ(r.Dirs().Count(), 2);
                   EXPECT_EQ(r.Dirs().Strings(0), "/home/u/");
                   // The folder's number comes from the list after the text, paired with the line
                   // by position.
                   EXPECT_EQ(r.Dirs().Objects(0), 2);
                   EXPECT_EQ(r.ClientExeFile().ToString(), "EXE");
                 }});

  out.push_back({"TRestoreStartPacket",
                 [] {
                   auto p = std::make_unique<TRestoreStartPacket>();
                   // The list splits the full name on writing: the entry carries a.txt and the
                   // folder /restore/home/ goes into a table behind the entries.
                   p->PresentFileList().Add(LocalCopy());
                   p->RestoreFileIndexList() = {10, 11};
                   p->SetBackupID(2);
                   return p;
                 },
                 [] {
                   TWire w = QueryHeader("TRestoreStartPacket");
                   // The header's size is needed because the number that follows it counts from
                   // the start of the stream, not from the start of the list.
                   const size_t at = w.size();
                   const std::string item = TWire()
                                                .I32(1).Str("a.txt").I32(1).I64(600000).I32(7).I32(1)
                                                .Fill(0x41, 16).I32(0x01020304).Fill(0x42, 16).I32(0).I32(2)
                                                .Fill(0x43, 16).Fill(0x44, 16).str();
                   // The first number is where the folder table begins. The header takes 27 bytes,
                   // this number and the entry count 8, the entry 109, so it is 27 + 8 + 109 =
                   // 144. A longer class name or entry moves it.
                   w.I32(static_cast<int32_t>(at + 8 + item.size())).I32(1).Bytes(item).Str("/restore/home/").I32(1);
                   return w.I32(2).I32(10).I32(11).I32(2).str();
                 }(),
                 [](TAbstractPacket& p) {
                   auto& q = As<TRestoreStartPacket>(p);
                   ASSERT_EQ(q.PresentFileList().Count(), 1);
                   const TBaseClientFile& f = q.PresentFileList().GetItem(0);
                   // The full name is put together again from the folder table and the bare name.
                   EXPECT_EQ(f.FileName(), "/restore/home/a.txt");
                   EXPECT_EQ(f.Chunks().Count(), 2);
                   EXPECT_EQ(q.RestoreFileIndexList(), (std::vector<int32_t>{10, 11}));
                   EXPECT_EQ(q.BackupID(), 2);
                 }});

  out.push_back({"TRestoreStartPacketResponse",
                 [] {
                   auto r = NewResponse<TRestoreStartPacketResponse>();
                   // Neither sorted nor unique on purpose: the list has to come back in the same
                   // order with its repeated 10.
                   r->FilesChangedIndexList() = {11, 10, 10};
                   return r;
                 },
                 ResponseHeader("TRestoreStartPacketResponse").I32(3).I32(11).I32(10).I32(10).str(),
                 [](TAbstractPacket& p) {
                   CheckResponseHeader(p);
                   EXPECT_EQ(As<TRestoreStartPacketResponse>(p).FilesChangedIndexList(),
                             (std::vector<int32_t>{11, 10, 10}));
                 }});

  out.push_back({"TRestoreGetFileChunkPacket",
                 [] {
                   auto p = std::make_unique<TRestoreGetFileChunkPacket>();
                   // Only the address is handed over; the entry stays with the test and must live
                   // until the packet has been saved.
                   p->SetClientFile(&LocalCopy());
                   p->SetFileIndex(10);
                   p->SetChunkIndex(1);
                   return p;
                 },
                 QueryHeader("TRestoreGetFileChunkPacket")
                     .I32(1)
                     .Str("a.txt").I32(1).I64(600000).I32(7).I32(1).Fill(0x41, 16).I32(0x01020304).Fill(0x42, 16)
                     .I32(0).I32(2).Fill(0x43, 16).Fill(0x44, 16)
                     .I32(10).I32(1)
                     .str(),
                 [](TAbstractPacket& p) {
                   auto& q = As<TRestoreGetFileChunkPacket>(p);
                   ASSERT_NE(q.ClientFile(), nullptr);
                   // The packet read from a stream makes an entry of its own instead of pointing
                   // at the one that was sent.
                   EXPECT_NE(q.ClientFile(), &LocalCopy());
                   EXPECT_EQ(q.ClientFile()->FileName(), "a.txt");  // written without its folder
                   EXPECT_EQ(q.ClientFile()->Chunks().Count(), 2);
                   EXPECT_EQ(q.FileIndex(), 10);
                   EXPECT_EQ(q.ChunkIndex(), 1);
                 }});

  out.push_back({"TRestoreGetFileChunkPacketResponse",
                 [] {
                   auto r = NewResponse<TRestoreGetFileChunkPacketResponse>();
                   r->SetPresentChunkOK(false);
                   r->SetHasNextChunk(true);
                   r->SetFilename("/home/u/a.txt");
                   r->SetChunkIndex(1);
                   r->SetChunkOriginalSize(75712);
                   r->SetChunkOriginalMd5(DigestOf(0x61));
                   // Plain text will do as payload, since the packet carries these bytes as they
                   // are: the 7 written before them is their own length and has no tie to the
                   // original size of 75712.
                   r->CompressedData().WriteBuffer("chiffre");
                   // This stream ends with the lambda, before the packet is saved, so the packet
                   // must keep the descriptor's content itself.
                   TMemoryStream sd("SD");
                   r->AddSecurityDescriptor(sd);
                   return r;
                 },
                 ResponseHeader("TRestoreGetFileChunkPacketResponse")
                     .I32(0).I32(1).Str("/home/u/a.txt").I32(1).I32(75712).Fill(0x61, 16)
                     .I64(7).Bytes("chiffre").U8(1).I64(2).Bytes("SD")
                     .str(),
                 [](TAbstractPacket& p) {
                   auto& r = As<TRestoreGetFileChunkPacketResponse>(p);
                   CheckResponseHeader(p);
                   EXPECT_FALSE(r.PresentChunkOK());
                   EXPECT_TRUE(r.HasNextChunk());
                   EXPECT_EQ(r.Filename(), "/home/u/a.txt");
                   EXPECT_EQ(r.ChunkIndex(), 1);
                   EXPECT_EQ(r.ChunkOriginalSize(), 75712);
                   EXPECT_EQ(r.ChunkOriginalMd5(), DigestOf(0x61));
                   EXPECT_EQ(r.CompressedData().ToString(), "chiffre");
                   ASSERT_NE(r.SecurityDescriptor(), nullptr);
                   EXPECT_EQ(r.SecurityDescriptor()->ToString(), "SD");
                 }});

  // A terminate query has no content of its own: its bytes end with the header, and the check is
  // only that the right class comes back.
  out.push_back({"TRestoreTerminatePacket", [] { return std::make_unique<TRestoreTerminatePacket>(); },
                 QueryHeader("TRestoreTerminatePacket").str(),
                 [](TAbstractPacket& p) { As<TRestoreTerminatePacket>(p); }});
  out.push_back({"TRestoreTerminatePacketResponse",
                 [] { return NewResponse<TRestoreTerminatePacketResponse>(); },
                 ResponseHeader("TRestoreTerminatePacketResponse").str(), [](TAbstractPacket& p) {
                   As<TRestoreTerminatePacketResponse>(p);
                   CheckResponseHeader(p);
                 }});
  return out;
}

TEST(RestorePacketsTest, RegistryHoldsTheRestoreClassesAtTheirPositions) {
  const char* order[] = {"TRestoreInitPacket",         "TRestoreInitPacketResponse",
                         "TRestoreStartPacket",        "TRestoreStartPacketResponse",
                         "TRestoreGetFileChunkPacket", "TRestoreGetFileChunkPacketResponse",
                         "TRestoreTerminatePacket",    "TRestoreTerminatePacketResponse"};
  const auto& list = PacketClassList();
  // The restore classes take the last eight of 29 places, 21 to 28. A class put in or removed
  // before them shifts the positions, and both numbers here have to follow.
  ASSERT_EQ(list.Count(), 29);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(list.GetItem(21 + i).Name, order[i]);
    // Creating the packet as well shows that the factory in an entry matches the name beside it.
    EXPECT_EQ(list.GetItem(21 + i).Create()->ClassName(), order[i]);
  }
}

TEST(RestorePacketsTest, EveryClassWritesItsBytesAndReadsBackTyped) {
  // Needed before the first save: the catalogue's log holds an accented line, and its bytes depend
  // on this setting.
  SetAnsiCodePage(TCodePage::Windows1252);
  const auto samples = Samples();
  EXPECT_EQ(samples.size(), 8u);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.Name);
    auto packet = s.Make();
    EXPECT_EQ(packet->ClassName(), s.Name);
    TMemoryStream stream;
    packet->SaveToStream(stream);
    EXPECT_EQ(ToHex(stream.ToString()), ToHex(s.Bytes));

    auto back = TAbstractPacket::CreateFromStream(stream, true);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ClassName(), s.Name);
    // A reader that stopped early would still give a packet of the right class; the leftover bytes
    // give it away.
    EXPECT_EQ(stream.Remaining(), 0);
    s.Check(*back);

    TMemoryStream again;
    // Saving happens for the two skipped classes too, so an exception there still fails the test;
    // only their bytes are not compared.
    back->SaveToStream(again);
    if (s.Name == "TRestoreGetFileChunkPacket" || s.Name == "TRestoreStartPacket") continue;  // bare names read back
    EXPECT_EQ(ToHex(again.ToString()), ToHex(s.Bytes));
  }
}

TEST(RestorePacketsTest, TruncationAtEveryOffsetFailsWithTheReadError) {
  SetAnsiCodePage(TCodePage::Windows1252);
  for (const auto& s : Samples()) {
    SCOPED_TRACE(s.Name);
    // The cut runs from an empty stream up to one byte short of the whole, so the complete packet,
    // which must load, is left out. A field that could be missing at the end would make one of
    // these cuts succeed.
    for (size_t cut = 0; cut < s.Bytes.size(); ++cut) {
      // The stream is laid over a part of the sample's bytes, which live as long as the loop over
      // the samples.
      TBytesViewStream stream(std::string_view(s.Bytes).substr(0, cut));
      EXPECT_THROW(TAbstractPacket::CreateFromStream(stream, true), EReadError) << cut;
    }
  }
}

TEST(RestorePacketsTest, NewPacketsHoldTheirDefaults) {
  // In the queries -1 stands for a number not yet set, because 0 could be a real one. The chunk
  // index of the answer below starts at 0 instead.
  EXPECT_EQ(TRestoreStartPacket().BackupID(), -1);
  TRestoreGetFileChunkPacket q;
  EXPECT_EQ(q.FileIndex(), -1);
  EXPECT_EQ(q.ChunkIndex(), -1);
  EXPECT_EQ(q.ClientFile(), nullptr);
  TRestoreGetFileChunkPacketResponse r;
  EXPECT_EQ(r.SecurityDescriptor(), nullptr);
  EXPECT_EQ(r.ChunkIndex(), 0);
  EXPECT_FALSE(r.PresentChunkOK());
}

TEST(RestorePacketsTest, EmptyCatalogueReadsAsEmptyLists) {
  // Without NewResponse the header keeps its defaults, and one of its two strings is then 32 bytes
  // long. With the name that makes 30 + 36 + 4 bytes, and four empty parts of 4 bytes bring the
  // total to 86.
  TRestoreInitPacketResponse r;
  TMemoryStream s;
  r.SaveToStream(s);
  // Header, no backup, no file, an empty folder table, no client file.
  EXPECT_EQ(s.Size(), static_cast<int64_t>(4 + 26 + 4 + 32 + 4 + 4 + 4 + 4 + 4));
  auto back = TAbstractPacket::CreateFromStream(s, true);
  auto& c = As<TRestoreInitPacketResponse>(*back);
  EXPECT_EQ(c.Backups().Count(), 0);
  EXPECT_EQ(c.Files().Count(), 0);
  EXPECT_EQ(c.Dirs().Count(), 0);
  EXPECT_EQ(c.ClientExeFile().Size(), 0);
}

// The folder table is one trimmed text followed by a number per line: a table that would come
// back as other lines is refused rather than sent out of step with its numbers.
TEST(RestorePacketsTest, FolderTableThatWouldNotComeBackIsRefused) {
  // Trimming would eat an empty first or last line and spaces at either end, and a line break
  // inside a name would make two lines out of one. Each case would leave the numbers paired with
  // the wrong folders or change a name.
  const std::vector<std::vector<std::string>> refused = {
      {"/home/", ""}, {"", "/home/"}, {" /home/"}, {"/home/ "}, {"/ho\r\nme/"}, {std::string("/a\0b", 4)}};
  for (const auto& dirs : refused) {
    TRestoreInitPacketResponse r;
    for (size_t i = 0; i < dirs.size(); ++i) r.Dirs().Add(dirs[i], static_cast<int>(i) + 1);
    TMemoryStream s;
    // The refusal comes while writing, so the sender learns of it and not the receiver.
    EXPECT_THROW(r.SaveToStream(s), EWriteError) << dirs.front();
  }
  TRestoreInitPacketResponse r;
  r.Dirs().Add("/home/", 1);
  r.Dirs().Add("", 2);  // an empty folder inside the table travels
  r.Dirs().Add("/home/u/", 3);
  // The reader accepts no more folder lines than there are files; with fewer than three files this
  // table would be refused on loading.
  for (int32_t dir = 1; dir <= 3; ++dir) r.Files().AddFile("f")->FDirIndex = dir;  // a file in each
  TMemoryStream s;
  r.SaveToStream(s);
  auto back = TAbstractPacket::CreateFromStream(s, true);
  EXPECT_EQ(As<TRestoreInitPacketResponse>(*back).Dirs(), r.Dirs());
  EXPECT_EQ(s.Position(), s.Size());
}

// A chunk query without a client file, with the presence value given.
std::string ChunkQuery(int32_t Presence) {
  // After the presence value come file index 4 and chunk index 9 directly. That layout fits only
  // values for which no client file is read.
  return QueryHeader("TRestoreGetFileChunkPacket").I32(Presence).I32(4).I32(9).str();
}

TEST(RestorePacketsTest, ChunkQueryReadsAClientFileOnlyForPresenceOne) {
  TRestoreGetFileChunkPacket p;
  TMemoryStream written;
  p.SetFileIndex(4);
  p.SetChunkIndex(9);
  p.SaveToStream(written);
  // A packet without a client file writes 0 as its presence value.
  EXPECT_EQ(ToHex(written.ToString()), ToHex(ChunkQuery(0)));

  // For 2 and -1 the reader must not look for an entry either; if it did, it would take the two
  // indexes for the start of one and they would not come out as 4 and 9.
  for (int32_t presence : {0, 2, -1}) {
    TMemoryStream s(ChunkQuery(presence));
    auto back = TAbstractPacket::CreateFromStream(s, true);
    auto& q = As<TRestoreGetFileChunkPacket>(*back);
    EXPECT_EQ(q.ClientFile(), nullptr) << presence;
    EXPECT_EQ(q.FileIndex(), 4);
    EXPECT_EQ(q.ChunkIndex(), 9);
  }
}

TEST(RestorePacketsTest, LoadingAChunkQueryLeavesTheCallersEntryAlone) {
  // The packet refers to the caller's entry: clearing or reloading it must not destroy it
  // (the sanitizer build sees a double free otherwise).
  TBaseClientFile mine;
  mine.SetFileName("/x/mine");
  TRestoreGetFileChunkPacket p;
  p.SetClientFile(&mine);
  TMemoryStream s(ChunkQuery(0));
  // LoadFromStream expects the class name to be read already, as CreateFromStream does. The name
  // is 26 bytes long behind its 4-byte length.
  s.SetPosition(4 + 26);
  p.LoadFromStream(s);
  // The old pointer must go when the stream brings no entry, or the packet would still offer a
  // file that the loaded query does not have.
  EXPECT_EQ(p.ClientFile(), nullptr);
  EXPECT_EQ(mine.FileName(), "/x/mine");
}

TEST(RestorePacketsTest, TruthValuesReadTrueOnlyForOne) {
  for (int32_t v : {0, 1, 2, -1}) {
    TWire w = ResponseHeader("TRestoreGetFileChunkPacketResponse");
    // The same value serves as both 32-bit flags and as the one-byte descriptor flag, where -1
    // becomes 255.
    w.I32(v).I32(v).Str("f").I32(0).I32(0).Fill(0, 16).I64(0).U8(static_cast<uint8_t>(v));
    // Only a flag of 1 is followed by a descriptor size. With 0 as size the descriptor exists but
    // is empty, which is why the check below asks for the pointer and not for content.
    if (v == 1) w.I64(0);
    TMemoryStream s(w.str());
    auto back = TAbstractPacket::CreateFromStream(s, true);
    auto& r = As<TRestoreGetFileChunkPacketResponse>(*back);
    EXPECT_EQ(r.PresentChunkOK(), v == 1) << v;
    EXPECT_EQ(r.HasNextChunk(), v == 1) << v;
    EXPECT_EQ(r.SecurityDescriptor() != nullptr, v == 1) << v;
    // Shows that for the other values no size was read and none was left behind.
    EXPECT_EQ(s.Remaining(), 0);

    TWire c = ResponseHeader("TRestoreInitPacketResponse");
    // A single backup with empty texts, then no files, no folders and no client program; v stands
    // in the place of the success flag.
    c.I32(1).I32(1).Str("").Bytes(F64(0)).Bytes(F64(0)).Str("").I32(v).Str("").Str("").I32(0).Str("").I32(0);
    TMemoryStream cs(c.str());
    auto cat = TAbstractPacket::CreateFromStream(cs, true);
    EXPECT_EQ(As<TRestoreInitPacketResponse>(*cat).Backups().GetItem(0).FDoneSuccessfully, v == 1) << v;
  }
}

// A chunk answer with the given size and payload count, then an 8-byte payload and no
// descriptor.
std::string ChunkAnswer(int32_t OriginalSize, int64_t PayloadCount) {
  // The payload is always 8 bytes, whatever count is announced, so a test can make the two
  // disagree.
  return ResponseHeader("TRestoreGetFileChunkPacketResponse")
      .I32(0).I32(0).Str("f").I32(0).I32(OriginalSize).Fill(0, 16).I64(PayloadCount).Bytes("12345678").U8(0)
      .str();
}

TEST(RestorePacketsTest, ChunkSizesOutsideTheirRangeAreRefusedBeforeThePayload) {
  // Both ends of the range are accepted: nothing at all and 512 * 1024 bytes. The size is not
  // compared with the payload, as 0 and 1 pass with 8 bytes behind them.
  for (int32_t size : {0, 1, 524288}) {
    TMemoryStream s(ChunkAnswer(size, 8));
    EXPECT_NO_THROW(TAbstractPacket::CreateFromStream(s, true)) << size;
  }
  for (int32_t size : {-1, 524289, INT32_MAX, INT32_MIN}) {
    TMemoryStream s(ChunkAnswer(size, 8));
    EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError) << size;
  }
  // A payload count beyond the bytes left, negative, or above the largest packed chunk.
  for (int64_t count : {int64_t{9}, int64_t{1} << 40, kMaxChunkPayloadSize + 1, INT64_MAX, int64_t{-5}, INT64_MIN}) {
    // The size is a valid 1, so the error must come from the count. With 9 the payload would take
    // in the descriptor flag as well, leaving no byte to read the flag from.
    TMemoryStream s(ChunkAnswer(1, count));
    EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError) << count;
  }
}

TEST(RestorePacketsTest, CatalogueCountsAreCheckedBeforeAnythingIsReserved) {
  const auto catalogue = [](int32_t Backups, int32_t Files, int32_t Versions) {
    TWire w = ResponseHeader("TRestoreInitPacketResponse");
    w.I32(Backups).I32(Files);
    // At most one file entry is written, however many are announced, so a large count has no data
    // to back it.
    if (Files > 0) w.Str("n").I32(1).I32(1).I32(0).I32(-1).I32(Versions);
    return w.Str("").I32(0).str();
  };
  struct Case {
    int32_t Backups, Files, Versions;
    bool Capacity;  // the list's capacity error, else the read error
  };
  // A negative count gives the list's error, a count too large for the stream the read error. A
  // version takes 8 + 16 + 4 * 4 = 40 bytes, so 1 << 30 of them would need about 43 GB from a
  // stream of a few dozen bytes.
  for (const Case& c : {Case{-1, 0, 0, true}, Case{INT32_MAX, 0, 0, false}, Case{0, -2, 0, true},
                        Case{0, 1 << 28, 0, false}, Case{0, 1, -1, true}, Case{0, 1, 1 << 30, false}}) {
    TMemoryStream s(catalogue(c.Backups, c.Files, c.Versions));
    SCOPED_TRACE(std::to_string(c.Backups) + " " + std::to_string(c.Files) + " " + std::to_string(c.Versions));
    if (c.Capacity)
      EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EListError);
    else
      EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError);
  }
  // Negative sizes and root lengths are refused.
  TWire bad = ResponseHeader("TRestoreInitPacketResponse");
  // The version's size of -1 is the one bad value. The folder table and the rest are complete, so
  // the error cannot come from a stream that ends too soon.
  bad.I32(0).I32(1).Str("n").I32(1).I32(1).I32(0).I32(-1).I32(1).I64(-1).Fill(0, 16).I32(0).I32(0).I32(0).I32(1);
  TMemoryStream s(bad.Str("/a/").I32(1).I32(0).str());
  EXPECT_THROW(TAbstractPacket::CreateFromStream(s, true), EReadError);
  TWire root = ResponseHeader("TRestoreInitPacketResponse");
  // The same idea with a root length of -3 and a file without versions.
  root.I32(0).I32(1).Str("n").I32(1).I32(1).I32(-3).I32(-1).I32(0);
  TMemoryStream rs(root.Str("/a/").I32(1).I32(0).str());
  EXPECT_THROW(TAbstractPacket::CreateFromStream(rs, true), EReadError);
}

// The catalogue's line lists are counted before any line is built: a backup's lists by their
// text, the folder table by the files it serves and the numbers after it.
TEST(RestorePacketsTest, CatalogueLineListsAreBoundBeforeTheyAreBuilt) {
  // 1 << 24 breaks between x and y make 16777217 lines, the count quoted in the messages. The
  // letters at both ends keep trimming from removing the breaks.
  const std::string breaks = "x" + std::string(1 << 24, '\n') + "y";  // 16 M + 1 lines
  const auto backup = [](TWire& W, const std::string& Ignored, const std::string& Log) {
    W.I32(1).Str("b").Bytes(F64(1)).Bytes(F64(2)).Str("u").I32(1).Str(Ignored).Str(Log);
  };
  // Returns the wire so that calls can be nested; the one number serves as folder number and as
  // file index.
  const auto file = [](TWire& W, int32_t Dir) -> TWire& { return W.Str("f").I32(Dir).I32(Dir).I32(0).I32(-1).I32(0); };
  struct Case {
    const char* Title;
    std::string Bytes;
    const char* Error;  // nullptr: read
  };
  TWire ignored = ResponseHeader("TRestoreInitPacketResponse");
  // I32 returns the wire itself, so the helper appends to the named object. The remaining empty
  // parts are added in the case table.
  backup(ignored.I32(1), breaks, "");
  TWire log = ResponseHeader("TRestoreInitPacketResponse");
  // The ignored files get one harmless line, so that only the log can cause the error.
  backup(log.I32(1), "/a/x", breaks);
  // A folder table of 16 M lines with all their numbers, for one file.
  TWire table = ResponseHeader("TRestoreInitPacketResponse");
  file(table.I32(0).I32(1), 1);
  // Four zero bytes per line break are 67108864 bytes of numbers, so a check against the bytes
  // left would not stop this table. The single file does: it allows one line.
  table.Str("/a/" + std::string(1 << 24, '\n') + "/b/").Fill(0, size_t{4} << 24).I32(0);
  // As many folders as files: read.
  TWire fits = ResponseHeader("TRestoreInitPacketResponse");
  backup(fits.I32(1), "/a/x\r\n/a/y", "ligne 1\r\n\r\nligne 3");
  // The inner call writes the file count and the first file, the outer one the second file behind
  // it.
  file(file(fits.I32(2), 1), 2);
  fits.Str("/a/\r\n/b/").I32(1).I32(2).I32(0);
  const Case cases[] = {
      {"ignored files of 16 M lines", ignored.I32(0).Str("").I32(0).str(),
       "Trop de lignes dans une liste reçue (16777217, au plus 2097156)."},
      {"log of 16 M lines", log.I32(0).Str("").I32(0).str(), "Trop de lignes dans une liste reçue (16777217, au plus 2097156)."},
      {"folder table of 16 M lines for one file", table.str(), "Trop de lignes dans une liste reçue (16777217, au plus 1)."},
      {"two folders for two files", fits.str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    TMemoryStream s(c.Bytes);
    // Only EReadError is caught; another exception fails the test by itself. A case that should
    // fail but loads is caught by the first assertion after the read.
    try {
      auto back = TAbstractPacket::CreateFromStream(s, true);
      ASSERT_EQ(c.Error, nullptr);
      auto& r = As<TRestoreInitPacketResponse>(*back);
      EXPECT_EQ(r.Backups().GetItem(0).IgnoredFiles().Count(), 2);
      // The empty line in the middle of the log counts as a line and is kept.
      EXPECT_EQ(r.Backups().GetItem(0).Log().Count(), 3);
      EXPECT_EQ(r.Dirs().Count(), 2);
    } catch (const EReadError& e) {
      ASSERT_NE(c.Error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.Error);
    }
  }
}

TEST(RestorePacketsTest, ChunkAnswerWithoutDescriptorKeepsTheOneItHas) {
  TRestoreGetFileChunkPacketResponse r;
  TMemoryStream sd("old");
  r.AddSecurityDescriptor(sd);
  TMemoryStream s(ChunkAnswer(1, 8));
  // Skips the class name and its length, 4 + 34 bytes, because the packet already exists and loads
  // only what follows.
  s.SetPosition(4 + static_cast<int64_t>(std::string("TRestoreGetFileChunkPacketResponse").size()));
  r.LoadFromStream(s);
  // A reused packet therefore has a descriptor object even if the answer brought none; only in a
  // new packet does null tell the two apart.
  ASSERT_NE(r.SecurityDescriptor(), nullptr);
  EXPECT_EQ(r.SecurityDescriptor()->Size(), 0);  // emptied by the reset, not read again
  EXPECT_EQ(r.CompressedData().ToString(), "12345678");
}

}  // namespace

// A server answers every session from one copy of the catalogue's content: the answer it
// sends must be the one the lists themselves would give, byte for byte.
TEST(RestorePacketsTest, APreparedCatalogueIsSentAsTheListsWouldBe) {
  // Has to come before the content is saved below, because the accented log line is turned into
  // bytes at that moment and the prepared text is not converted again.
  SetAnsiCodePage(TCodePage::Windows1252);
  auto filled = NewResponse<TRestoreInitPacketResponse>();
  FillCatalogue(*filled);
  TMemoryStream content;
  // Writes what follows the header, without the header itself. That is what lets the same content
  // serve answers with different keys and error messages.
  filled->SaveContentToStream(content);

  auto prepared = NewResponse<TRestoreInitPacketResponse>();
  // The string is a copy of the stream's bytes, and the shared pointer lets several responses use
  // it without copying it again.
  prepared->SetPreparedContent(std::make_shared<const std::string>(content.View()));
  TMemoryStream fromLists, fromContent;
  filled->SaveToStream(fromLists);
  // The lists of this packet are empty, so equal bytes can only come from the prepared content
  // placed behind its own header.
  prepared->SaveToStream(fromContent);
  EXPECT_EQ(ToHex(fromContent.ToString()), ToHex(fromLists.ToString()));

  auto back = TAbstractPacket::CreateFromStream(fromContent, true);
  ASSERT_NE(back, nullptr);
  // The receiver notices no difference: the two files come out of the content, although the
  // sending packet had none in its list.
  EXPECT_EQ(As<TRestoreInitPacketResponse>(*back).Files().Count(), 2);
}
