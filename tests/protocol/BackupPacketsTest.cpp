/*
 * Holds the backup packet classes to a wire layout spelled out byte by byte. Samples() pairs a
 * factory for a filled packet with bytes built by hand through TWire, so writer and reader are
 * each measured against that layout and not just against one another. One test writes each sample,
 * reads it back through TAbstractPacket::CreateFromStream and writes it again; another cuts the
 * bytes at each offset. The other tests build single packets for the edge cases: truth values,
 * optional tails, dates, text bounds, empty blocks, and who owns a file list. Several helpers come
 * in pairs that hold the same values, one as an object and one as bytes, so a change to one needs
 * the same change in the other.
 */
#include "BackupPackets.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "StreamEncoding.h"
#include "TestSupport.h"
#include "WireBuilder.h"

using testsupport::ToHex;

namespace {

// The start of a query on the wire: class name, then the client's error text, empty by default. It
// returns the builder by value, so callers go on appending the fields of their own class.
TWire QueryHeader(std::string_view Name, std::string_view ErrorText = "") {
  return std::move(TWire().Str(Name).Str(ErrorText));
}

// The start of a response: class name, next key, error text. The two fixed texts must stay those
// that NewResponse sets.
TWire ResponseHeader(std::string_view Name) { return std::move(TWire().Str(Name).Str("cle").Str("erreur")); }

// The key is set explicitly because a new response already has one of 32 characters (see
// ClearKeepsTheDocumentedFields), which would not match the bytes of ResponseHeader.
template <class T>
std::unique_ptr<T> NewResponse() {
  auto r = std::make_unique<T>();
  r->SetNextCryptKey("cle");
  r->SetErrorMsg("erreur");
  return r;
}

// A file list of one folder written at offset At of the packet's stream: items, then the table.
std::string ListBytes(size_t At, int32_t Count, const std::string& Items, std::string_view Folder) {
  // The first number is the position of the folder table, counted from the start of the whole
  // packet and not of the list, hence At. The 8 is the size of this number and the count after it.
  // With At = 71 and 13 bytes of items the table is at 71 + 8 + 13 = 92. The table is the folder's
  // name and the number 1, the same number each item starts with.
  return TWire().I32(static_cast<int32_t>(At + 8 + Items.size())).I32(Count).str() + Items +
         TWire().Str(Folder).I32(1).str();
}

// The numbers differ from one another, so two fields written in the wrong order show up in the
// bytes. Name must be a full path: the list splits it into folder and file name when it is
// written.
std::unique_ptr<TBaseClientFile> ClientEntry(const std::string& Name) {
  auto f = std::make_unique<TBaseClientFile>();
  f->SetFileName(Name);
  f->SetRootPathLen(3);
  f->SetFileSize(10);
  f->SetFileDate(20);
  f->SetFileScanned(true);
  f->Setmd5({DigestOf(0x11), 0xCAFE});
  f->Setmd5OfChunksOriginalMd5(DigestOf(0x22));
  f->Chunks().AddChunk(DigestOf(0x33));
  return f;
}

// What follows the file name in a list item for the entry made by ClientEntry, 80 bytes in all.
// The file name is not included, because the callers put it before these fields.
std::string ClientEntryFields() {
  return TWire().I32(3).I64(10).I32(20).I32(1).Fill(0x11, 16).I32(0xCAFE).Fill(0x22, 16).I32(0).I32(1).Fill(0x33, 16).str();
}

// The entries that a referencing check packet points at; they outlive every packet.
TBaseClientFileList& Inventory() {
  // A function static, so the entry lives until the program ends and a packet can still point at
  // it after the lambda that filled it has returned. The test for an empty list keeps it at one
  // entry however often it is called.
  static TBaseClientFileList list;
  if (list.Empty()) list.Add(ClientEntry("/inv/a"));
  return list;
}

// One packet of each backup class with fields away from their defaults, its exact bytes, and
// the typed check of what a reader rebuilds. OptionalTail lists the cuts (counted from the
// end) at which a shorter packet is still valid.
struct Sample {
  // Also the class name at the head of Bytes, by which CreateFromStream picks the class to create.
  std::string Name;
  // Makes a new packet at each call, so no test sees one that another has changed.
  std::function<std::unique_ptr<TAbstractPacket>()> Make;
  std::string Bytes;
  std::function<void(TAbstractPacket&)> Check;
  // A value of 13 means that the packet without its last 13 bytes must still load. Every cut that
  // is not listed must fail.
  std::set<size_t> OptionalTail;
};

// Throws instead of using an EXPECT, since it has to return a reference and has none to give for a
// wrong class. GoogleTest reports the exception as a failure of the running test.
template <class T>
T& As(TAbstractPacket& P) {
  auto* t = dynamic_cast<T*>(&P);
  if (!t) throw std::runtime_error("wrong class " + std::string(P.ClassName()));
  return *t;
}

void CheckResponseHeader(TAbstractPacket& P) {
  auto& r = As<TAbstractPacketResponse>(P);
  EXPECT_EQ(r.NextCryptKey(), "cle");
  EXPECT_EQ(r.ErrorMsg(), "erreur");
}

// For queries with no fields beyond the header. The two error lines travel as one text joined by
// CR LF, with none after the last line, and the reader must split them into two again.
template <class T>
Sample BareQuery(std::string Name) {
  return {Name,
          [] {
            auto q = std::make_unique<T>();
            q->ClientError().Add("ligne 1");
            q->ClientError().Add("ligne 2");
            return q;
          },
          QueryHeader(Name, "ligne 1\r\nligne 2").str(),
          [](TAbstractPacket& p) {
            auto& q = As<T>(p);
            // An ASSERT leaves only this lambda, not the test that called it, but it does keep
            // Strings(1) from being asked of a shorter list.
            ASSERT_EQ(q.ClientError().Count(), 2);
            EXPECT_EQ(q.ClientError().Strings(1), "ligne 2");
          },
          {}};
}

template <class T>
Sample BareResponse(std::string Name) {
  return {Name, [] { return NewResponse<T>(); }, ResponseHeader(Name).str(),
          [](TAbstractPacket& p) {
            // Called for its exception alone: it proves the class, as there are no fields to
            // compare.
            As<T>(p);
            CheckResponseHeader(p);
          },
          {}};
}

// Eighteen samples, one for each class named in the registry test except TAbstractPacketResponse.
// A new packet class needs an entry here, and the count in
// EveryClassWritesItsBytesAndReadsBackTyped must follow.
std::vector<Sample> Samples() {
  std::vector<Sample> out;
  out.push_back(BareQuery<TClientErrorPacket>("TClientErrorPacket"));
  out.push_back(BareResponse<TClientErrorPacketResponse>("TClientErrorPacketResponse"));

  out.push_back({"TStartBackupPacket",
                 [] {
                   auto p = std::make_unique<TStartBackupPacket>();
                   p->SetBackupName("Sauvegarde PC");
                   p->SetClientVersion("2.1.0");
                   p->SetsbpType(TStartBackupPacketType::sbptTestParams);
                   // False because a new packet has true here; a reader that skipped the field
                   // would otherwise go unnoticed. It travels as four bytes, while VssBackup takes
                   // a single one.
                   p->SetCheckFileDateMode(false);
                   // The length is given because the text holds a zero byte, at which a plain
                   // literal would end. The field must carry any byte, 0xFF included.
                   p->SetdKeyHash(std::string("\x01\x00\xff", 3));
                   p->SetServerIpPort("127.0.0.1:443");
                   p->SetClientDate(46370.0);  // 14 December 2026
                   p->SetVssBackup(true);
                   p->SetSyncPaths("/cloud/a<");
                   return p;
                 },
                 QueryHeader("TStartBackupPacket")
                     .Str("Sauvegarde PC")
                     .Str("2.1.0")
                     .I32(1)
                     .I32(0)
                     .Str(std::string("\x01\x00\xff", 3))
                     .Str("127.0.0.1:443")
                     .Str("14/12/2026")
                     .U8(1)
                     .Str("/cloud/a<")
                     .str(),
                 [](TAbstractPacket& p) {
                   // SyncPaths is not compared here; it is covered when the packet read back is
                   // written again and its bytes are compared.
                   auto& q = As<TStartBackupPacket>(p);
                   EXPECT_EQ(q.BackupName(), "Sauvegarde PC");
                   EXPECT_EQ(q.ClientVersion(), "2.1.0");
                   EXPECT_EQ(q.sbpType(), TStartBackupPacketType::sbptTestParams);
                   EXPECT_FALSE(q.CheckFileDateMode());
                   EXPECT_EQ(q.dKeyHash(), std::string("\x01\x00\xff", 3));
                   EXPECT_EQ(q.ServerIpPort(), "127.0.0.1:443");
                   EXPECT_EQ(q.ClientDate(), 46370.0);
                   EXPECT_TRUE(q.VssBackup());
                 },
                 // Without SyncPaths, or with a single byte after VssBackup.
                 {4 + 9, 4 + 9 - 1}});

  {
    // Built apart from the rest because the list after it needs its length. Here that is 30 + 7 +
    // 10 for the header, 4 for TestOK, 13 for the name and 7 for the program: 71 bytes.
    const std::string head = ResponseHeader("TStartBackupPacketResponse").I32(1).Str("support-1").Str("MZ\x90").str();
    // One item of 13 bytes: folder number 1, the name without its folder, and the date 9. AddFile
    // below gets the whole path "/s/f", so the writer has to do the split.
    const std::string items = TWire().I32(1).Str("f").I32(9).str();
    out.push_back({"TStartBackupPacketResponse",
                   [] {
                     auto r = NewResponse<TStartBackupPacketResponse>();
                     r->SetTestOK(true);
                     r->SetSupportName("support-1");
                     r->ClientExeFile().WriteBuffer("MZ\x90");
                     r->FileList().AddFile("/s/f", 9);
                     // Not the default mode, and written as 1 after the list.
                     r->SetBackupMode(TBackupMode::bmMinimizeClientUpload);
                     // Needs more than 32 bits: cut to its low four bytes, it would read as 0.
                     r->SetSupportTotalSize(int64_t{1} << 40);
                     return r;
                   },
                   head + ListBytes(head.size(), 1, items, "/s/") + TWire().I32(1).I64(int64_t{1} << 40).str(),
                   [](TAbstractPacket& p) {
                     CheckResponseHeader(p);
                     auto& r = As<TStartBackupPacketResponse>(p);
                     EXPECT_TRUE(r.TestOK());
                     EXPECT_EQ(r.SupportName(), "support-1");
                     EXPECT_EQ(r.ClientExeFile().ToString(), "MZ\x90");
                     ASSERT_EQ(r.FileList().Count(), 1);
                     EXPECT_EQ(r.FileList().GetItem(0).FileName(), "/s/f");
                     EXPECT_EQ(r.FileList().GetItem(0).FileDate(), 9);
                     EXPECT_EQ(r.BackupMode(), TBackupMode::bmMinimizeClientUpload);
                     EXPECT_EQ(r.SupportTotalSize(), int64_t{1} << 40);
                   },
                   {}});
  }

  {
    const std::string head = QueryHeader("TCheckPacketMinimizeServerUL", "x").str();
    out.push_back({"TCheckPacketMinimizeServerUL",
                   [] {
                     auto q = std::make_unique<TCheckPacketMinimizeServerUL>();
                     q->ClientError().Add("x");
                     // Adds a reference to an entry that stays in the inventory; the packet does
                     // not own it. TCheckPacketMinimizeClientUL below is given a unique_ptr
                     // instead and does own its entry.
                     q->FileList().Add(Inventory().GetItem(0));
                     return q;
                   },
                   head + ListBytes(head.size(), 1, TWire().I32(1).Str("a").str() + ClientEntryFields(), "/inv/"),
                   [](TAbstractPacket& p) {
                     auto& q = As<TCheckPacketMinimizeServerUL>(p);
                     ASSERT_EQ(q.FileList().Count(), 1);
                     EXPECT_NE(&q.FileList().GetItem(0), &Inventory().GetItem(0));  // the reader's own entry
                     EXPECT_EQ(q.FileList().GetItem(0).FileName(), "/inv/a");
                     EXPECT_EQ(q.FileList().ChunkCount(), 1);
                   },
                   {}});
  }
  {
    const std::string head = ResponseHeader("TCheckPacketMinimizeServerULResponse").str();
    out.push_back({"TCheckPacketMinimizeServerULResponse",
                   [] {
                     auto r = NewResponse<TCheckPacketMinimizeServerULResponse>();
                     auto f = std::make_unique<TFileWithChunkIndexes>();
                     f->SetFileName("/w/f");
                     // Travels as a count of 2 followed by the indexes 1 and 3. The gap between
                     // them tells a list of indexes from a mere range.
                     f->ChunkIndexList() = {1, 3};
                     r->FileList().Add(std::move(f));
                     return r;
                   },
                   head + ListBytes(head.size(), 1, TWire().I32(1).Str("f").I32(2).I32(1).I32(3).str(), "/w/"),
                   [](TAbstractPacket& p) {
                     CheckResponseHeader(p);
                     auto& r = As<TCheckPacketMinimizeServerULResponse>(p);
                     ASSERT_EQ(r.FileList().Count(), 1);
                     EXPECT_EQ(r.FileList().GetItem(0).FileName(), "/w/f");
                     EXPECT_EQ(r.FileList().GetItem(0).ChunkIndexList(), (std::vector<int32_t>{1, 3}));
                   },
                   {}});
  }
  {
    const std::string head = QueryHeader("TCheckPacketMinimizeClientUL", "y").str();
    out.push_back({"TCheckPacketMinimizeClientUL",
                   [] {
                     auto q = std::make_unique<TCheckPacketMinimizeClientUL>();
                     q->ClientError().Add("y");
                     // This packet takes ownership, so a fresh entry is made at each call.
                     q->FileList().Add(ClientEntry("/c/a"));
                     return q;
                   },
                   head + ListBytes(head.size(), 1, TWire().I32(1).Str("a").str() + ClientEntryFields(), "/c/"),
                   [](TAbstractPacket& p) {
                     auto& q = As<TCheckPacketMinimizeClientUL>(p);
                     ASSERT_EQ(q.FileList().Count(), 1);
                     EXPECT_EQ(q.FileList().GetItem(0).FileName(), "/c/a");
                     EXPECT_EQ(q.FileList().GetItem(0).md5().CRC32, 0xCAFEu);
                   },
                   {}});
  }
  {
    const std::string head = ResponseHeader("TCheckPacketMinimizeClientULResponse").str();
    out.push_back({"TCheckPacketMinimizeClientULResponse",
                   [] {
                     auto r = NewResponse<TCheckPacketMinimizeClientULResponse>();
                     r->FileList().Add(ClientEntry("/c/b"));
                     return r;
                   },
                   head + ListBytes(head.size(), 1, TWire().I32(1).Str("b").str() + ClientEntryFields(), "/c/"),
                   [](TAbstractPacket& p) {
                     CheckResponseHeader(p);
                     auto& r = As<TCheckPacketMinimizeClientULResponse>(p);
                     ASSERT_EQ(r.FileList().Count(), 1);
                     EXPECT_EQ(r.FileList().GetItem(0).Chunks().GetItem(0).OriginalMd5(), DigestOf(0x33));
                   },
                   {}});
  }

  out.push_back({"TStartBackupFilePacket",
                 [] {
                   auto q = std::make_unique<TStartBackupFilePacket>();
                   q->SetFilename("/home/u/f.doc");
                   q->SetRootPathLen(8);
                   // Beyond 32 bits, so a size narrowed anywhere on the way fails the comparison.
                   q->SetFileSize(5000000000);
                   q->SetFileDate(100);
                   q->SetFileLastAccessDate(200);
                   q->SetFileCreationDate(300);
                   // Four different bytes in the CRC, so a wrong byte order cannot pass.
                   q->SetFileMd5({DigestOf(0x44), 0x01020304});
                   q->Setmd5OfChunksOriginalMd5(DigestOf(0x55));
                   q->SetFileInfo("info");
                   // Fits the file size above with the 524288-byte chunk of the
                   // TFileChunkDataPacket sample: 5000000000 bytes make 9536 whole chunks and a
                   // rest of 389632 bytes, so 9537.
                   q->SetChunkCount(9537);
                   q->SetChunkChangedCount(2);
                   q->SecurityDescriptor().WriteBuffer("SD");
                   return q;
                 },
                 QueryHeader("TStartBackupFilePacket")
                     .Str("/home/u/f.doc")
                     .I32(8)
                     .I64(5000000000)
                     .I32(100)
                     .I32(200)
                     .I32(300)
                     .Fill(0x44, 16)
                     .I32(0x01020304)
                     .Fill(0x55, 16)
                     .Str("info")
                     .I32(9537)
                     .I32(2)
                     .Str("SD")
                     .str(),
                 [](TAbstractPacket& p) {
                   auto& q = As<TStartBackupFilePacket>(p);
                   EXPECT_EQ(q.Filename(), "/home/u/f.doc");
                   EXPECT_EQ(q.RootPathLen(), 8);
                   EXPECT_EQ(q.FileSize(), 5000000000);
                   EXPECT_EQ(q.FileDate(), 100);
                   EXPECT_EQ(q.FileLastAccessDate(), 200);
                   EXPECT_EQ(q.FileCreationDate(), 300);
                   EXPECT_EQ(q.FileMd5(), (TDigestCRC{DigestOf(0x44), 0x01020304}));
                   EXPECT_EQ(q.md5OfChunksOriginalMd5(), DigestOf(0x55));
                   EXPECT_EQ(q.FileInfo(), "info");
                   EXPECT_EQ(q.ChunkCount(), 9537);
                   EXPECT_EQ(q.ChunkChangedCount(), 2);
                   EXPECT_EQ(q.SecurityDescriptor().ToString(), "SD");
                 },
                 {}});
  out.push_back(BareResponse<TStartBackupFilePacketResponse>("TStartBackupFilePacketResponse"));

  out.push_back({"TFileChunkDataPacket",
                 [] {
                   auto q = std::make_unique<TFileChunkDataPacket>();
                   q->SetFilename("/home/u/f.doc");
                   q->SetChunkIndex(4);
                   q->SetOriginalSize(524288);
                   q->SetOriginalMd5(DigestOf(0x66));
                   // The 3 travels twice: here as a four-byte field of its own, and again as the
                   // eight-byte length before the data. The security descriptor of
                   // TStartBackupFilePacket has a four-byte length instead.
                   q->SetCompressedSize(3);
                   q->SetCompressedMd5(DigestOf(0x77));
                   q->SetReadErrorCode(33);
                   q->CompressedData().WriteBuffer("zzz");
                   return q;
                 },
                 QueryHeader("TFileChunkDataPacket")
                     .Str("/home/u/f.doc")
                     .I32(4)
                     .I32(524288)
                     .Fill(0x66, 16)
                     .I32(3)
                     .Fill(0x77, 16)
                     .I32(33)
                     .I64(3)
                     .Bytes("zzz")
                     .str(),
                 [](TAbstractPacket& p) {
                   auto& q = As<TFileChunkDataPacket>(p);
                   EXPECT_EQ(q.Filename(), "/home/u/f.doc");
                   EXPECT_EQ(q.ChunkIndex(), 4);
                   EXPECT_EQ(q.OriginalSize(), 524288);
                   EXPECT_EQ(q.OriginalMd5(), DigestOf(0x66));
                   EXPECT_EQ(q.CompressedSize(), 3);
                   EXPECT_EQ(q.CompressedMd5(), DigestOf(0x77));
                   EXPECT_EQ(q.ReadErrorCode(), 33);
                   EXPECT_EQ(q.CompressedData().ToString(), "zzz");
                 },
                 {}});
  out.push_back(BareResponse<TFileChunkDataPacketResponse>("TFileChunkDataPacketResponse"));

  out.push_back({"TCommitFilePacket",
                 [] {
                   auto q = std::make_unique<TCommitFilePacket>();
                   q->SetFilename("/home/u/f.doc");
                   return q;
                 },
                 QueryHeader("TCommitFilePacket").Str("/home/u/f.doc").str(),
                 [](TAbstractPacket& p) { EXPECT_EQ(As<TCommitFilePacket>(p).Filename(), "/home/u/f.doc"); },
                 {}});
  out.push_back(BareResponse<TCommitFilePacketResponse>("TCommitFilePacketResponse"));

  // Carries the file's digests and chunk counts at the commit, whereas TCommitFilePacket carries
  // the name alone.
  out.push_back({"TCommitFilePacketMinimizeClientUL",
                 [] {
                   auto q = std::make_unique<TCommitFilePacketMinimizeClientUL>();
                   q->SetFilename("/home/u/g");
                   q->SetFileMd5({DigestOf(0x88), 7});
                   q->Setmd5OfChunksOriginalMd5(DigestOf(0x99));
                   q->SetChunkCount(5);
                   q->SetChunkChangedCount(1);
                   return q;
                 },
                 QueryHeader("TCommitFilePacketMinimizeClientUL")
                     .Str("/home/u/g")
                     .Fill(0x88, 16)
                     .I32(7)
                     .Fill(0x99, 16)
                     .I32(5)
                     .I32(1)
                     .str(),
                 [](TAbstractPacket& p) {
                   auto& q = As<TCommitFilePacketMinimizeClientUL>(p);
                   EXPECT_EQ(q.Filename(), "/home/u/g");
                   EXPECT_EQ(q.FileMd5(), (TDigestCRC{DigestOf(0x88), 7}));
                   EXPECT_EQ(q.md5OfChunksOriginalMd5(), DigestOf(0x99));
                   EXPECT_EQ(q.ChunkCount(), 5);
                   EXPECT_EQ(q.ChunkChangedCount(), 1);
                 },
                 {}});

  out.push_back(BareQuery<TTerminateBackupPacket>("TTerminateBackupPacket"));
  {
    std::set<size_t> tail;
    // The two sizes are read together or not at all. Cutting 1 to 16 bytes leaves 15 to 0 after
    // the header, and each of these loads; cutting 17 reaches into the error text and must fail.
    for (size_t i = 1; i <= 16; ++i) tail.insert(i);  // fewer than 16 bytes after the header
    out.push_back({"TTerminateBackupPacketResponse",
                   [] {
                     auto r = NewResponse<TTerminateBackupPacketResponse>();
                     r->SetSupportUsedSize(123456789012);
                     r->SetSupportTotalSize(int64_t{1} << 41);
                     return r;
                   },
                   ResponseHeader("TTerminateBackupPacketResponse").I64(123456789012).I64(int64_t{1} << 41).str(),
                   [](TAbstractPacket& p) {
                     CheckResponseHeader(p);
                     auto& r = As<TTerminateBackupPacketResponse>(p);
                     EXPECT_EQ(r.SupportUsedSize(), 123456789012);
                     EXPECT_EQ(r.SupportTotalSize(), int64_t{1} << 41);
                   },
                   tail});
  }
  out.push_back(BareQuery<TKeepAlivePacket>("TKeepAlivePacket"));
  return out;
}

TEST(BackupPacketsTest, RegistryHoldsEveryBackupClassInProtocolOrder) {
  // The order counts, not just the presence. The test asks for rising positions only, so a class
  // registered between two of these does not break it.
  const char* order[] = {"TAbstractPacketResponse",
                         "TClientErrorPacket",
                         "TClientErrorPacketResponse",
                         "TStartBackupPacket",
                         "TStartBackupPacketResponse",
                         "TCheckPacketMinimizeServerUL",
                         "TCheckPacketMinimizeServerULResponse",
                         "TCheckPacketMinimizeClientUL",
                         "TCheckPacketMinimizeClientULResponse",
                         "TStartBackupFilePacket",
                         "TStartBackupFilePacketResponse",
                         "TFileChunkDataPacket",
                         "TFileChunkDataPacketResponse",
                         "TCommitFilePacket",
                         "TCommitFilePacketResponse",
                         "TCommitFilePacketMinimizeClientUL",
                         "TTerminateBackupPacket",
                         "TTerminateBackupPacketResponse",
                         "TKeepAlivePacket"};
  const auto& list = PacketClassList();
  EXPECT_EQ(list.GetItem(0).Name, "TAbstractPacketResponse");
  // One below the first index, so that position 0 passes the comparison.
  int last = -1;
  for (const char* name : order) {
    const auto* cls = list.Find(name);
    ASSERT_NE(cls, nullptr) << name;
    // Find must return a pointer into the list itself, and the entries must lie in one block, for
    // this difference to be the index.
    const int pos = static_cast<int>(cls - &list.GetItem(0));
    EXPECT_GT(pos, last) << name;
    last = pos;
    // Catches a name registered with the factory of another class.
    EXPECT_EQ(cls->Create()->ClassName(), name);
  }
}

TEST(BackupPacketsTest, EveryClassWritesItsBytesAndReadsBackTyped) {
  const auto samples = Samples();
  // Keeps a sample from being dropped unnoticed, since the loop below would pass without it.
  EXPECT_EQ(samples.size(), 18u);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.Name);
    auto packet = s.Make();
    EXPECT_EQ(packet->ClassName(), s.Name);
    TMemoryStream stream;
    packet->SaveToStream(stream);
    EXPECT_EQ(ToHex(stream.ToString()), ToHex(s.Bytes));

    // Nothing here moves the stream's position between writing and reading; the test relies on
    // these calls to start at the head of the packet.
    auto back = TAbstractPacket::CreateFromStream(stream, true);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ClassName(), s.Name);
    // A reader that stops early could still fill all the checked fields, so the bytes left over
    // are checked too.
    EXPECT_EQ(stream.Remaining(), 0);
    s.Check(*back);

    // Writing the packet read back also covers fields that Check does not compare.
    TMemoryStream again;
    back->SaveToStream(again);
    EXPECT_EQ(ToHex(again.ToString()), ToHex(s.Bytes));
  }
}

TEST(BackupPacketsTest, TruncationAtEveryOffsetFailsWithTheReadError) {
  for (const auto& s : Samples()) {
    SCOPED_TRACE(s.Name);
    // Here cut is the number of bytes kept, while OptionalTail counts the bytes removed, hence the
    // subtraction below. The TTerminateBackupPacketResponse sample has 67 bytes, 51 of them
    // header: keeping 51 removes 16, which is listed and loads; keeping 50 removes 17 and must
    // throw.
    for (size_t cut = 0; cut < s.Bytes.size(); ++cut) {
      TBytesViewStream stream(std::string_view(s.Bytes).substr(0, cut));
      if (s.OptionalTail.count(s.Bytes.size() - cut)) {
        EXPECT_NE(TAbstractPacket::CreateFromStream(stream, true), nullptr) << cut;
      } else {
        EXPECT_THROW(TAbstractPacket::CreateFromStream(stream, true), EReadError) << cut;
      }
    }
  }
}

// A start packet up to VssBackup, with the given truth values and date text.
std::string StartPacketBytes(int32_t CheckMode, uint8_t Vss, std::string_view Date, std::string_view Tail = "") {
  // Tail is appended raw, without a length, so that callers can pass broken or partial ends as
  // well as a whole SyncPaths text.
  return QueryHeader("TStartBackupPacket").Str("n").Str("v").I32(0).I32(CheckMode).Str("").Str("").Str(Date).U8(Vss).str() +
         std::string(Tail);
}

// Hands the object from the base pointer to one of the real class. Release and the new pointer
// belong together: they keep a single owner.
std::unique_ptr<TStartBackupPacket> ReadStart(const std::string& Bytes) {
  TMemoryStream s(Bytes);
  auto p = TAbstractPacket::CreateFromStream(s, true);
  return std::unique_ptr<TStartBackupPacket>(&As<TStartBackupPacket>(*p.release()));
}

TEST(BackupPacketsTest, TruthValuesReadTrueOnlyForOne) {
  // The nonzero values 2 and -1 must read as false, unlike a C++ conversion to bool. As the single
  // byte of VssBackup, -1 becomes 255.
  for (int32_t v : {0, 1, 2, -1}) {
    const auto p = ReadStart(StartPacketBytes(v, static_cast<uint8_t>(v), ""));
    EXPECT_EQ(p->CheckFileDateMode(), v == 1) << v;
    EXPECT_EQ(p->VssBackup(), v == 1) << v;

    // Header, TestOK, name, empty exe file, empty list, mode, size.
    TWire w = ResponseHeader("TStartBackupPacketResponse");
    w.I32(v).Str("").I32(0);
    // Taken before the list is written, because its first number is an absolute position. Here at
    // is 59, so that number is 67, just past itself and the count, where the four zero bytes that
    // close the empty list stand. The last two values are the mode and the size.
    const size_t at = w.size();
    w.I32(static_cast<int32_t>(at + 8)).I32(0).I32(0).I32(0).I64(0);
    TMemoryStream rs(w.str());
    auto r = TAbstractPacket::CreateFromStream(rs, true);
    EXPECT_EQ(As<TStartBackupPacketResponse>(*r).TestOK(), v == 1) << v;
    EXPECT_EQ(rs.Remaining(), 0);
  }
}

TEST(BackupPacketsTest, SyncPathsAreReadOnlyWhenMoreThanOneByteFollows) {
  // The tails in turn: nothing, one stray byte that is ignored, a whole text, and two bytes. Two
  // are more than one, so the reader does start on the text, and fails because its length alone
  // takes four.
  EXPECT_EQ(ReadStart(StartPacketBytes(1, 0, ""))->SyncPaths(), "");
  EXPECT_EQ(ReadStart(StartPacketBytes(1, 0, "", "\x07"))->SyncPaths(), "");
  EXPECT_EQ(ReadStart(StartPacketBytes(1, 0, "", TWire().Str("/c<").str()))->SyncPaths(), "/c<");
  EXPECT_THROW(ReadStart(StartPacketBytes(1, 0, "", "ab")), EReadError);

  // Loading resets the packet first: a field the reader skips keeps its default.
  TStartBackupPacket p;
  p.SetSyncPaths("/old<");
  p.SetBackupName("old");
  TMemoryStream s(StartPacketBytes(1, 0, ""));
  // Skips the class name, a four-byte length and 18 characters, which LoadFromStream does not
  // expect: CreateFromStream reads it first to choose the class.
  s.SetPosition(4 + 18);
  p.LoadFromStream(s);
  EXPECT_EQ(p.SyncPaths(), "");
  EXPECT_EQ(p.BackupName(), "n");
}

TEST(BackupPacketsTest, ClientDateTravelsAsDayMonthYear) {
  struct Written {
    double Value;
    const char* Text;
  };
  // Values count days, with 2.0 as 1 January 1900. The fraction is a time of day and is dropped,
  // so 46370.75 gives the same text as 46370.0. The list also holds a leap day, both ends of the
  // four-digit years, and the value for no date, which is written as an empty text.
  for (const auto& c : {Written{46370.0, "14/12/2026"}, Written{46370.75, "14/12/2026"}, Written{45351.0, "29/02/2024"},
                        Written{-693593.0, "01/01/0001"}, Written{2958465.0, "31/12/9999"}, Written{2.0, "01/01/1900"},
                        Written{kNoDateTime, ""}}) {
    TStartBackupPacket p;
    p.SetBackupName("n");
    p.SetClientVersion("v");
    p.SetClientDate(c.Value);
    TMemoryStream s;
    p.SaveToStream(s);
    // The 1 is CheckFileDateMode, true in a new packet. The writer puts SyncPaths even when it is
    // empty, so four zero bytes must end the expected packet.
    EXPECT_EQ(ToHex(s.ToString()), ToHex(StartPacketBytes(1, 0, c.Text, TWire().Str("").str()))) << c.Value;
  }
  struct Read {
    const char* Text;
    double Value;
  };
  const double none = kNoDateTime;
  // The reader takes other separators than the slash but wants two digits for day and month. Text
  // that is malformed or names a day that does not exist gives no date rather than an error, so
  // the packet still loads.
  for (const auto& c : {Read{"14/12/2026", 46370.0}, Read{"14-12-2026", 46370.0}, Read{"29.02.2024", 45351.0},
                        Read{"1/2/2026", none}, Read{"", none}, Read{"31/02/2026", none}, Read{"00/01/2026", none},
                        Read{"14/13/2026", none}, Read{"ab/cd/efgh", none}}) {
    EXPECT_EQ(ReadStart(StartPacketBytes(1, 0, c.Text))->ClientDate(), c.Value) << c.Text;
  }
  EXPECT_EQ(TStartBackupPacket().ClientDate(), none);
}

// A response's short texts are as long as a real one needs: a next key, an error text or a
// support name of more than kMaxResponseTextBytes is refused before it is read (a 200 MB name,
// in a reply of under a megabyte, would be copied and converted on its way to the user).
TEST(BackupPacketsTest, AResponsesShortTextsAreBoundBeforeTheyAreRead) {
  // Builds a complete packet around texts of the given lengths. Since no byte is missing, a
  // failure to load can come only from the bounds and not from a short stream.
  const auto start = [](size_t Key, size_t Error, size_t Name) {
    TWire w;
    w.Str("TStartBackupPacketResponse").Str(std::string(Key, 'k')).Str(std::string(Error, 'e'));
    w.I32(1).Str(std::string(Name, 'n')).I32(0);
    const auto list = static_cast<int32_t>(w.size());
    return w.I32(list + 8).I32(0).Str("").I32(0).I64(0).str();  // no file, then the mode and the size
  };
  const size_t max = kMaxResponseTextBytes;
  struct Case {
    const char* Title;
    size_t Key, Error, Name;
    bool Read;
  };
  // The first case shows that the bound itself is allowed. Each of the others puts just one text a
  // single byte past it, so a missing check on one field is not hidden by another.
  const Case cases[] = {
      {"every text at the bound", max, max, max, true},
      {"a next key past it", max + 1, 0, 0, false},
      {"an error text past it", 32, max + 1, 0, false},
      {"a support name past it", 32, 0, max + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    TMemoryStream s(start(c.Key, c.Error, c.Name));
    if (c.Read) {
      auto back = TAbstractPacket::CreateFromStream(s, true);
      auto& r = dynamic_cast<TStartBackupPacketResponse&>(*back);
      EXPECT_EQ(r.NextCryptKey().size(), c.Key);
      EXPECT_EQ(r.SupportName().size(), c.Name);
      EXPECT_EQ(s.Remaining(), 0);
    } else {
      try {
        TAbstractPacket::CreateFromStream(s, true);
        // Reached only when the packet loads. It records the failure and lets the remaining cases
        // run.
        ADD_FAILURE() << "read";
      } catch (const EReadError& e) {
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with these words. It tells the refusal of a long text from any other
        // EReadError.
        EXPECT_EQ(std::string(e.what()).rfind("Texte de ", 0), 0u) << e.what();
      }
    }
  }
}

TEST(BackupPacketsTest, TerminateResponseReadsSizesOnlyWhenSixteenBytesRemain) {
  const std::string head = ResponseHeader("TTerminateBackupPacketResponse").str();
  struct Case {
    std::string Tail;
    int64_t Used, Total;
  };
  // Fifteen bytes would be enough for the first size, yet both must stay 0: the reader looks at
  // the room for the pair before it takes either.
  const Case cases[] = {
      {"", 0, 0},
      {std::string(15, '\x01'), 0, 0},
      {TWire().I64(5).I64(6).str(), 5, 6},
  };
  for (const auto& c : cases) {
    TMemoryStream s(head + c.Tail);
    auto p = TAbstractPacket::CreateFromStream(s, true);
    auto& r = As<TTerminateBackupPacketResponse>(*p);
    EXPECT_EQ(r.SupportUsedSize(), c.Used) << c.Tail.size();
    EXPECT_EQ(r.SupportTotalSize(), c.Total) << c.Tail.size();
  }
}

TEST(BackupPacketsTest, EmptyBlocksTravelAsZeroCounts) {
  TStartBackupFilePacket file;
  TMemoryStream s;
  file.SaveToStream(s);
  // The descriptor is the last field, so the final four bytes are its length.
  EXPECT_EQ(ToHex(s.ToString().substr(s.ToString().size() - 4)), "00000000");
  auto back = TAbstractPacket::CreateFromStream(s, true);
  EXPECT_EQ(As<TStartBackupFilePacket>(*back).SecurityDescriptor().Size(), 0);

  TFileChunkDataPacket chunk;
  TMemoryStream c;
  chunk.SaveToStream(c);
  // The data of a chunk has an eight-byte length, hence twice as many zeros as above.
  EXPECT_EQ(ToHex(c.ToString().substr(c.ToString().size() - 8)), "0000000000000000");
  back = TAbstractPacket::CreateFromStream(c, true);
  EXPECT_EQ(As<TFileChunkDataPacket>(*back).CompressedData().Size(), 0);

  // A negative block size reads as an empty block and consumes nothing more.
  TWire w = QueryHeader("TStartBackupFilePacket");
  // The 36 zero bytes are the file's digest, its CRC and the digest over the chunks: 16 + 4 + 16.
  // The -5 stands where the descriptor's length belongs, at the very end.
  w.Str("f").I32(0).I64(0).I32(0).I32(0).I32(0).Fill(0, 36).Str("").I32(0).I32(0).I32(-5);
  TMemoryStream n(w.str());
  back = TAbstractPacket::CreateFromStream(n, true);
  EXPECT_EQ(As<TStartBackupFilePacket>(*back).SecurityDescriptor().Size(), 0);
  EXPECT_EQ(n.Remaining(), 0);
}

TEST(BackupPacketsTest, ClearKeepsTheDocumentedFields) {
  TStartBackupFilePacket file;
  file.SetFileLastAccessDate(1);
  file.SetFileCreationDate(2);
  file.SetFileMd5({DigestOf(3), 4});
  file.SetFileSize(5);
  file.SecurityDescriptor().WriteBuffer("x");
  // Both dates and the digest outlast this call, so whoever reuses the packet for another file
  // must set them again; the size and the descriptor start afresh.
  file.Clear();
  EXPECT_EQ(file.FileLastAccessDate(), 1);
  EXPECT_EQ(file.FileCreationDate(), 2);
  EXPECT_EQ(file.FileMd5().CRC32, 4u);
  EXPECT_EQ(file.FileSize(), 0);
  EXPECT_EQ(file.SecurityDescriptor().Size(), 0);

  TStartBackupPacket start;
  EXPECT_TRUE(start.CheckFileDateMode());
  EXPECT_EQ(start.sbpType(), TStartBackupPacketType::sbptNormal);
  TStartBackupPacketResponse resp;
  EXPECT_EQ(resp.BackupMode(), TBackupMode::bmMinimizeServerUpload);
  // A new response already holds a key of this length, before anyone sets one.
  EXPECT_EQ(resp.NextCryptKey().size(), 32u);
}

TEST(BackupPacketsTest, MoveFileListInstanceHandsTheListOver) {
  TStartBackupPacketResponse r;
  r.FileList().AddFile("/s/new", 1);
  auto old = std::make_unique<TFileDateList>();
  old->AddFile("/s/old", 2);  // freed by the move (the sanitizer checks for a leak)
  // The pointer is passed by reference and changed: the caller ends up with the packet's list, and
  // the packet keeps an empty one, never a null, as the save below needs.
  r.MoveFileListInstance(old);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(old->Count(), 1);
  EXPECT_EQ(old->GetItem(0).FileName(), "/s/new");
  EXPECT_EQ(r.FileList().Count(), 0);
  TMemoryStream s;
  r.SaveToStream(s);  // still a whole packet

  // A null pointer is allowed on the way in and still comes back with a list.
  std::unique_ptr<TFileDateList> none;
  r.MoveFileListInstance(none);
  EXPECT_NE(none, nullptr);
}

TEST(BackupPacketsTest, CheckPacketsReferOrCopyTheInventory) {
  TBaseClientFileList inventory;
  inventory.Add(ClientEntry("/i/a"));
  inventory.Add(ClientEntry("/i/b"));
  {
    TCheckPacketMinimizeServerUL server;
    server.FileList().Assign(inventory);
    // The same address proves that Assign took a reference. The inventory must therefore outlive
    // this packet.
    EXPECT_EQ(&server.FileList().GetItem(1), &inventory.GetItem(1));
    server.Clear();  // forgets the entries, frees none
  }
  {
    TCheckPacketMinimizeClientUL client;
    client.FileList().Assign(inventory);
    // Changes the packet's entries only: the inventory must still show the 20 that ClientEntry
    // gave it, which proves that this Assign copied.
    for (int i = 0; i < client.FileList().Count(); ++i) client.FileList().GetItem(i).SetFileDate(0);
    EXPECT_EQ(inventory.GetItem(0).FileDate(), 20);
  }
  // Both blocks have ended by now, so the packets' destructors have run as well as the explicit
  // Clear.
  EXPECT_EQ(inventory.GetItem(1).FileName(), "/i/b");  // the inventory survived both packets

  // A name the code page cannot hold. Assign accepts it, and only writing the packet fails, with
  // an error that gives the full path so the file can be named.
  inventory.Add(ClientEntry("/i/日本"));
  TCheckPacketMinimizeServerUL server;
  server.FileList().Assign(inventory);
  TMemoryStream s;
  try {
    server.SaveToStream(s);
    FAIL() << "written";
  } catch (const EFileNameError& e) {
    EXPECT_EQ(e.FileName(), "/i/日本");
  }
}

}  // namespace
