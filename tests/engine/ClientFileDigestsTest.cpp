// The entry works some digests out from its chunks instead of holding them: whatever kind of
// file it is, its getters, its copies and its wire form must give what a scan computed.
#include <gtest/gtest.h>

#include <functional>
#include <malloc.h>

#include "ClientFile.h"
#include "EngineTestFiles.h"
#include "StreamEncoding.h"
#include "TestSupport.h"

using namespace enginetest;
using testsupport::TempDir;
using testsupport::ToHex;

namespace {

// The digests computed here without the entry: the content's MD5 and CRC-32, each chunk's
// MD5, and the MD5 of the chunk digests' hexadecimal lines.
struct TExpected {
  TDigestCRC Md5{};
  TDigest ChunksMd5{};
  std::vector<TDigest> Chunks;
};

TExpected DigestsOf(const std::string& Bytes) {
  TExpected e;
  e.Md5.MD5 = MD5OfString(Bytes);
  e.Md5.CRC32 = UpdateCRC32(0, reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
  std::string lines;
  for (size_t at = 0; at < Bytes.size(); at += static_cast<size_t>(kChunkSize)) {
    e.Chunks.push_back(MD5OfString(std::string_view(Bytes).substr(at, static_cast<size_t>(kChunkSize))));
    lines += MD5DigestToStr(e.Chunks.back()) + "\r\n";
  }
  e.ChunksMd5 = MD5OfString(lines);
  return e;
}

// The fields after the name as the wire carries them, from the expected values.
std::string WireFields(const TBaseClientFile& F, const TExpected& E) {
  TMemoryStream s;
  StreamWriteInteger(s, F.RootPathLen());
  StreamWriteInt64(s, F.FileSize());
  StreamWriteInteger(s, F.FileDate());
  StreamWriteInteger(s, F.FileScanned() ? 1 : 0);
  s.WriteBuffer(E.Md5.MD5.data(), 16);
  StreamWriteInteger(s, static_cast<int32_t>(E.Md5.CRC32));
  s.WriteBuffer(E.ChunksMd5.data(), 16);
  StreamWriteInteger(s, F.ErrorCode());
  StreamWriteInteger(s, static_cast<int32_t>(E.Chunks.size()));
  for (const TDigest& d : E.Chunks) s.WriteBuffer(d.data(), 16);
  return s.ToString();
}

void ExpectDigests(const TBaseClientFile& F, const TExpected& E) {
  EXPECT_EQ(MD5DigestToStr(F.md5().MD5), MD5DigestToStr(E.Md5.MD5));
  EXPECT_EQ(F.md5().CRC32, E.Md5.CRC32);
  EXPECT_EQ(MD5DigestToStr(F.md5OfChunksOriginalMd5()), MD5DigestToStr(E.ChunksMd5));
  ASSERT_EQ(F.Chunks().Count(), static_cast<int>(E.Chunks.size()));
  for (size_t k = 0; k < E.Chunks.size(); ++k)
    EXPECT_EQ(F.Chunks().GetItem(static_cast<int>(k)).OriginalMd5(), E.Chunks[k]) << k;
}

// Every way an entry's digests are read back: getters, a copy, the wire form (the bare name
// then the fields), an entry read from that form, and Clear, which keeps the digests.
void ExpectEverywhere(TClientFile& F, const TExpected& E) {
  {
    SCOPED_TRACE("getters");
    ExpectDigests(F, E);
  }
  TMemoryStream wire;
  F.SaveToStream(wire, nullptr);
  TMemoryStream name;
  StreamWriteString(name, std::string(F.Path().Name()));
  EXPECT_EQ(ToHex(wire.ToString()), ToHex(name.ToString() + WireFields(F, E)));
  {
    SCOPED_TRACE("read back");
    wire.SetPosition(0);
    TBaseClientFile back;
    back.LoadFromStream(wire, nullptr);
    ExpectDigests(back, E);
    TMemoryStream again;
    back.SaveToStream(again, nullptr);
    EXPECT_EQ(ToHex(again.ToString()), ToHex(wire.ToString()));
  }
  {
    SCOPED_TRACE("copy");
    TBaseClientFile copy;
    copy.Assign(F);
    ExpectDigests(copy, E);
    copy.Clear();
    EXPECT_EQ(copy.Chunks().Count(), 0);
    EXPECT_EQ(copy.md5(), E.Md5);
    EXPECT_EQ(copy.md5OfChunksOriginalMd5(), E.ChunksMd5);
  }
}

TEST(ClientFileDigestsTest, EveryKindOfFileGivesTheDigestsOfItsScan) {
  const TExpected none{};  // never read: every digest zero
  struct TCase {
    const char* Kind;
    int64_t Size;
    // Makes the entry and does to it what the case says; returns the expected digests.
    std::function<TExpected(TClientFileList&, const std::string& Path, TClientFile*&)> Make;
  };
  const auto scanned = [](TClientFileList& List, const std::string& Path, TClientFile*& F, int64_t Size) {
    testsupport::WriteFile(Path, Content(Size));
    F = TClientFile::CreateFile(List, Path, Path, 3, 0x12345678, 0, true);
    F->ScanFile(false);
    EXPECT_FALSE(F->HasError());
    return DigestsOf(Content(Size));
  };
  const std::vector<TCase> cases = {
      {"never scanned", 0,
       [&](TClientFileList& L, const std::string& P, TClientFile*& F) {
         F = TClientFile::CreateFile(L, P, P, 3, 7, 0, true);
         return none;
       }},
      {"empty", 0, [&](TClientFileList& L, const std::string& P, TClientFile*& F) { return scanned(L, P, F, 0); }},
      {"one byte", 1, [&](TClientFileList& L, const std::string& P, TClientFile*& F) { return scanned(L, P, F, 1); }},
      {"one chunk", kChunkSize,
       [&](TClientFileList& L, const std::string& P, TClientFile*& F) { return scanned(L, P, F, kChunkSize); }},
      {"two chunks", kChunkSize + 1,
       [&](TClientFileList& L, const std::string& P, TClientFile*& F) { return scanned(L, P, F, kChunkSize + 1); }},
      {"three chunks", 3 * kChunkSize,
       [&](TClientFileList& L, const std::string& P, TClientFile*& F) { return scanned(L, P, F, 3 * kChunkSize); }},
      {"scanned twice", 2 * kChunkSize,
       [&](TClientFileList& L, const std::string& P, TClientFile*& F) {
         TExpected e = scanned(L, P, F, 2 * kChunkSize);
         F->ScanFile(false);
         return e;
       }},
      {"not opened", 0,
       [&](TClientFileList& L, const std::string& P, TClientFile*& F) {
         F = TClientFile::CreateFile(L, P + ".absent", P + ".absent", 3, 7, 10, true);
         F->ScanFile(false);
         EXPECT_EQ(F->ErrorCode(), 2);
         return none;
       }},
      {"read error", 2 * kChunkSize,
       [&](TClientFileList& L, const std::string&, TClientFile*& F) {
         F = L.Add(std::make_unique<TFailingFile>(Content(2 * kChunkSize), kChunkSize + 5, 23));
         F->SetFileName("/d/lu mal");
         F->ScanFile(false);
         EXPECT_TRUE(F->ReadFailed());
         return none;
       }},
      // A second scan that fails leaves the digests of the first, without its chunks.
      {"read error after a scan", 2 * kChunkSize,
       [&](TClientFileList& L, const std::string&, TClientFile*& F) {
         F = L.Add(std::make_unique<TFailingFile>(Content(2 * kChunkSize), kChunkSize + 5, 23, 2));
         F->SetFileName("/d/relu mal");
         F->ScanFile(false);
         EXPECT_FALSE(F->HasError());
         F->ScanFile(false);
         EXPECT_TRUE(F->ReadFailed());
         TExpected e = DigestsOf(Content(2 * kChunkSize));
         e.Chunks.clear();
         return e;
       }},
      // The same for a file of one chunk, whose whole-file MD5 is that of its chunk.
      {"one chunk, read error after a scan", 100,
       [&](TClientFileList& L, const std::string&, TClientFile*& F) {
         F = L.Add(std::make_unique<TFailingFile>(Content(100), 50, 5, 2));
         F->SetFileName("/d/un");
         F->ScanFile(false);
         EXPECT_FALSE(F->HasError());
         F->ScanFile(false);
         EXPECT_TRUE(F->ReadFailed());
         TExpected e = DigestsOf(Content(100));
         e.Chunks.clear();
         return e;
       }},
  };
  TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    TClientFileList list;
    TClientFile* file = nullptr;
    const TExpected expected = c.Make(list, (dir / (std::string("f ") + c.Kind)).string(), file);
    ASSERT_NE(file, nullptr);
    ExpectEverywhere(*file, expected);
  }
}

// Digests given from outside are held as given, whatever the chunks say or become.
TEST(ClientFileDigestsTest, GivenDigestsAreKeptAsGiven) {
  const TDigest one = MD5OfString("un");
  struct TCase {
    const char* Kind;
    TDigest Md5;
    TDigest ChunksMd5;
    int Chunks;
  };
  for (const TCase& c : {TCase{"the first chunk's", one, one, 1}, TCase{"nothing's", MD5OfString(""), MD5OfString(""), 0},
                         TCase{"other", MD5OfString("x"), MD5OfString("y"), 2}, TCase{"zero", TDigest{}, TDigest{}, 1}}) {
    SCOPED_TRACE(c.Kind);
    TBaseClientFile f;
    for (int k = 0; k < c.Chunks; ++k) f.Chunks().AddChunk(one);
    f.Setmd5({c.Md5, 0xABCD});
    f.Setmd5OfChunksOriginalMd5(c.ChunksMd5);
    f.Chunks().AddChunk(MD5OfString("deux"));  // given digests do not follow the chunks
    EXPECT_EQ(f.md5(), (TDigestCRC{c.Md5, 0xABCD}));
    EXPECT_EQ(f.md5OfChunksOriginalMd5(), c.ChunksMd5);
    // Read from a list, the same values.
    TMemoryStream s;
    f.SaveToStream(s, nullptr);
    s.SetPosition(0);
    TBaseClientFile back;
    back.LoadFromStream(s, nullptr);
    EXPECT_EQ(back.md5(), f.md5());
    EXPECT_EQ(back.md5OfChunksOriginalMd5(), f.md5OfChunksOriginalMd5());
  }
}

// Once the digests are worked out from the chunks, the chunks cannot change under them.
TEST(ClientFileDigestsTest, TheChunksOfAScannedEntryCannotChange) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  testsupport::WriteFile(path, Content(1000));
  TClientFileList list;
  TClientFile* file = TClientFile::CreateFile(list, path, path, 0, 0, 0, true);
  file->ScanFile(false);
  const TExpected expected = DigestsOf(Content(1000));
  EXPECT_THROW(file->Chunks().AddChunk(TDigest{}), std::logic_error);
  EXPECT_THROW(file->Chunks().Clear(), std::logic_error);
  EXPECT_THROW(file->Chunks() = TClientChunkList(), std::logic_error);
  TClientChunkList moved(std::move(file->Chunks()));  // a copy: the entry keeps its chunks
  EXPECT_EQ(moved.Count(), 1);
  ExpectDigests(*file, expected);
  // Given digests free the chunks again.
  file->Setmd5(expected.Md5);
  file->Setmd5OfChunksOriginalMd5(expected.ChunksMd5);
  file->Chunks().Clear();
  EXPECT_EQ(file->md5(), expected.Md5);
  EXPECT_EQ(file->md5OfChunksOriginalMd5(), expected.ChunksMd5);
}

// An inventory entry is one block of 80 bytes plus its bare name, whose length sets the rest.
TEST(ClientFileDigestsTest, AnEntryAndItsNameShareOneBlock) {
  TClientFileList list;
  TClientFile* file = TClientFile::CreateFile(list, "/home/u/rapport.txt", "/home/u/rapport.txt", 8, 1, 2, true);
  ASSERT_NE(file, nullptr);
  const char* block = reinterpret_cast<const char*>(file);
  const std::string_view name = file->Path().Name();
  EXPECT_EQ(name, "rapport.txt");
  EXPECT_GE(name.data(), block + sizeof(TClientFile));
  EXPECT_LE(name.data() + name.size(), block + malloc_usable_size(file));
  EXPECT_LE(sizeof(TClientFile), 80u);
  // Renamed, the entry's name moves to a block of its own and the list still finds it.
  file->SetFileName("/home/u/un nom bien plus long que la place qu'avait le premier.txt");
  EXPECT_EQ(file->FileName(), "/home/u/un nom bien plus long que la place qu'avait le premier.txt");
  TClientFile::CreateFile(list, "/home/u/a", "/home/u/a", 8, 1, 2, true);
  TClientFile::CreateFile(list, "sans dossier", "sans dossier", 0, 1, 2, true);
  list.SortByFileName();
  ASSERT_NE(list.SearchFile("/home/u/a"), nullptr);
  EXPECT_EQ(list.SearchFile("/home/u/a")->Path().Name(), "a");
  ASSERT_NE(list.SearchFile("sans dossier"), nullptr);
  EXPECT_EQ(list.SearchFile("sans dossier")->Path().Folder(), "");
}

}  // namespace
