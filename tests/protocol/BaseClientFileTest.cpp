/*
 * Checks how file entries and lists of them are written to a stream, read back, copied and
 * searched. Expected bytes are built by hand with TWire and compared as hex with what SaveToStream
 * wrote; the same stream is then rewound and loaded into a fresh object. SampleFile and
 * EntryFields are two views of one entry, so a value changed in either must be changed in the
 * other. An entry saved alone carries just its bare name, while a list also writes a folder table
 * from which loading rebuilds the full paths.
 */
#include "BaseClientFile.h"

#include <gtest/gtest.h>

#include "StreamEncoding.h"
#include "TestSupport.h"
#include "WireBuilder.h"

using testsupport::ToHex;

namespace {

std::unique_ptr<TBaseClientFile> SampleFile(const std::string& Name, int Chunks) {
  auto f = std::make_unique<TBaseClientFile>();
  f->SetFileName(Name);
  f->SetRootPathLen(6);
  f->SetFileSize(1048577);
  f->SetFileDate(0x5A2B3C4D);
  f->SetFileLastAccessDate(111);
  f->SetFileCreationDate(222);
  f->SetFileScanned(true);
  f->SetErrorCode(32);
  f->Setmd5({DigestOf(0xAA), 0x01020304});
  f->Setmd5OfChunksOriginalMd5(DigestOf(0xBB));
  // Each chunk gets a different digest (0xC0, 0xC1, ...), so lost or reordered chunks show up in
  // the comparisons.
  for (int i = 0; i < Chunks; ++i) f->Chunks().AddChunk(DigestOf(static_cast<uint8_t>(0xC0 + i)));
  return f;
}

// The entry's fields after the base part, as the wire carries them.
TWire EntryFields(int Chunks) {
  TWire w;
  // The order here is the wire order. The fixed part takes 64 bytes, ending in the chunk count,
  // and each chunk adds a 16-byte digest: two chunks make 96 bytes.
  w.I32(6).I64(1048577).I32(0x5A2B3C4D).I32(1).Fill(0xAA, 16).I32(0x01020304).Fill(0xBB, 16).I32(32).I32(Chunks);
  for (int i = 0; i < Chunks; ++i) w.Fill(static_cast<uint8_t>(0xC0 + i), 16);
  return w;
}

TEST(BaseClientFileTest, WireFormWithoutFolderTable) {
  for (int chunks : {0, 2}) {
    const auto f = SampleFile("/home/u/doc.txt", chunks);
    TMemoryStream s;
    f->SaveToStream(s, nullptr);
    // The bare name, then the fields; the last-access and creation dates do not travel.
    EXPECT_EQ(ToHex(s.ToString()), ToHex(TWire().Str("doc.txt").str() + EntryFields(chunks).str())) << chunks;

    // Saving leaves the position at the end, so the stream must be rewound before loading.
    s.SetPosition(0);
    TBaseClientFile back;
    // A value set beforehand shows that loading resets the field to 0 rather than leaving it
    // alone.
    back.SetFileLastAccessDate(9);
    back.LoadFromStream(s, nullptr);
    EXPECT_EQ(s.Remaining(), 0);
    EXPECT_EQ(back.FileName(), "doc.txt");
    EXPECT_EQ(back.RootPathLen(), 6);
    EXPECT_EQ(back.FileSize(), 1048577);
    EXPECT_EQ(back.FileDate(), 0x5A2B3C4D);
    EXPECT_EQ(back.FileLastAccessDate(), 0);
    EXPECT_EQ(back.FileCreationDate(), 0);
    EXPECT_TRUE(back.FileScanned());
    EXPECT_EQ(back.ErrorCode(), 32);
    EXPECT_TRUE(back.HasError());
    EXPECT_EQ(back.md5(), f->md5());
    EXPECT_EQ(back.md5OfChunksOriginalMd5(), DigestOf(0xBB));
    ASSERT_EQ(back.Chunks().Count(), chunks);
    for (int i = 0; i < chunks; ++i) EXPECT_EQ(back.Chunks().GetItem(i).OriginalMd5(), f->Chunks().GetItem(i).OriginalMd5());
  }
}

TEST(BaseClientFileTest, ScannedFlagIsTrueOnlyForOne) {
  for (int32_t flag : {0, 1, 2, -1}) {
    TWire w;
    // The 20 zero bytes cover the first digest and the 32-bit number stored with it; the next 16
    // are the second digest.
    w.Str("f").I32(0).I64(0).I32(0).I32(flag).Fill(0, 20).Fill(0, 16).I32(0).I32(0);
    TMemoryStream s(w.str());
    TBaseClientFile f;
    f.LoadFromStream(s, nullptr);
    EXPECT_EQ(f.FileScanned(), flag == 1) << flag;
  }
}

TEST(BaseClientFileTest, BadChunkCountsFail) {
  struct Case {
    int32_t Count;
    const char* Message;
  };
  // A negative count is rejected as a list capacity. Counts of 3 and INT32_MAX both end in a read
  // error, because the data runs out after two digests.
  for (const Case& c : {Case{-1, "Capacité de liste hors limites (-1)"}, Case{3, "Erreur de lecture du flux"},
                        Case{INT32_MAX, "Erreur de lecture du flux"}}) {
    TWire w;
    w.Str("f").I32(0).I64(0).I32(0).I32(0).Fill(0, 36).I32(0).I32(c.Count).Fill(1, 32);  // two digests only
    TMemoryStream s(w.str());
    TBaseClientFile f;
    try {
      f.LoadFromStream(s, nullptr);
      ADD_FAILURE() << c.Count;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.Count;
    }
  }
}

TEST(BaseClientFileTest, AssignCopiesOnlyWhatBothKindsHave) {
  const auto source = SampleFile("/s/a", 3);
  TBaseClientFile copy;
  copy.Assign(*source);
  EXPECT_EQ(copy.FileName(), "/s/a");
  EXPECT_EQ(copy.FileLastAccessDate(), 111);
  EXPECT_EQ(copy.FileCreationDate(), 222);
  EXPECT_EQ(copy.md5(), source->md5());
  ASSERT_EQ(copy.Chunks().Count(), 3);
  source->Chunks().Clear();  // the copy has chunks of its own
  EXPECT_EQ(copy.Chunks().GetItem(2).OriginalMd5(), DigestOf(0xC2));

  TFileDate date;
  date.SetFileName("/s/b");
  date.SetFileDate(77);
  // Assigning from another kind of entry keeps the name and resets the rest: even the date 77,
  // which the source does have, becomes 0, and the three earlier chunks go.
  copy.Assign(date);
  EXPECT_EQ(copy.FileName(), "/s/b");
  EXPECT_EQ(copy.FileDate(), 0);
  EXPECT_EQ(copy.FileSize(), 0);
  EXPECT_EQ(copy.FileLastAccessDate(), 0);
  EXPECT_FALSE(copy.FileScanned());
  EXPECT_EQ(copy.Chunks().Count(), 0);

  TFileDate back;
  back.Assign(date);
  EXPECT_EQ(back.FileDate(), 77);

  TFileWithChunkIndexes idx;
  idx.SetFileName("/s/c");
  idx.ChunkIndexList() = {4, 5};
  TFileWithChunkIndexes idxCopy;
  idxCopy.Assign(idx);
  EXPECT_EQ(idxCopy.ChunkIndexList(), (std::vector<int32_t>{4, 5}));
}

TEST(BaseClientFileTest, ChunkCountSumsTheEntries) {
  TBaseClientFileList list;
  EXPECT_EQ(list.ChunkCount(), 0);
  list.Add(SampleFile("/a/x", 3));
  list.Add(SampleFile("/a/y", 2));
  EXPECT_EQ(list.ChunkCount(), 5);
  TBaseClientFileRefList refs;
  refs.Assign(list);
  EXPECT_EQ(refs.ChunkCount(), 5);
}

TEST(BaseClientFileTest, ClientFileListRoundTripsWithFolderTable) {
  TBaseClientFileList list;
  list.Add(SampleFile("/data/a.bin", 2));
  list.Add(SampleFile("/data/b.bin", 0));
  TMemoryStream s;
  list.SaveToStream(s);
  const std::string items = TWire().I32(1).Str("a.bin").str() + EntryFields(2).str() +
                            TWire().I32(1).Str("b.bin").str() + EntryFields(0).str();
  // The leading number counts itself and the entry count (8 bytes) plus the items, so it is the
  // offset at which the folder table starts. Both files share "/data/", which is written once.
  EXPECT_EQ(ToHex(s.ToString()), ToHex(TWire().I32(static_cast<int32_t>(8 + items.size())).I32(2).str() + items +
                                       TWire().Str("/data/").I32(1).str()));
  s.SetPosition(0);
  TBaseClientFileList back;
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.GetItem(0).FileName(), "/data/a.bin");
  EXPECT_EQ(back.GetItem(0).Chunks().Count(), 2);
  EXPECT_EQ(back.GetItem(1).FileName(), "/data/b.bin");
}

TEST(BaseClientFileTest, ChunkIndexListsTravelAsIntLists) {
  TFileWithChunkIndexesList list;
  auto f = std::make_unique<TFileWithChunkIndexes>();
  f->SetFileName("/w/f");
  f->ChunkIndexList() = {0, 7, -1};
  list.Add(std::move(f));
  TMemoryStream s;
  list.SaveToStream(s);
  // After the name come the number of indexes and the indexes themselves, with none of the fields
  // a TBaseClientFile entry has.
  const std::string items = TWire().I32(1).Str("f").I32(3).I32(0).I32(7).I32(-1).str();
  EXPECT_EQ(ToHex(s.ToString()), ToHex(TWire().I32(static_cast<int32_t>(8 + items.size())).I32(1).str() + items +
                                       TWire().Str("/w/").I32(1).str()));
  s.SetPosition(0);
  TFileWithChunkIndexesList back;
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.GetItem(0).ChunkIndexList(), (std::vector<int32_t>{0, 7, -1}));
}

TEST(BaseClientFileTest, DateListLooksNamesUpExactlyOnceSorted) {
  TFileDateList list;
  list.AddFile("/Été/A.TXT", 3);
  list.AddFile("/d/b", 4);
  EXPECT_EQ(list.GetItem(0).FileName(), "/Été/A.TXT");  // kept as given: case matters here
  int32_t date = -1;
  // A lookup needs a sorted list and throws before SortByFileName, even for a name that is
  // present.
  EXPECT_THROW(list.DateOf("/d/b", date), EFileListError);
  list.SortByFileName();
  EXPECT_TRUE(list.DateOf("/Été/A.TXT", date));
  EXPECT_EQ(date, 3);
  // Set back to -1 so that the check after the failed lookup proves a miss leaves the output
  // untouched.
  date = -1;
  EXPECT_FALSE(list.DateOf("/été/a.txt", date));
  EXPECT_EQ(date, -1);
  EXPECT_TRUE(list.DateOf("/d/b", date));
  EXPECT_EQ(date, 4);
}

}  // namespace
