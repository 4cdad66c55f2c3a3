/*
 * Runs entries of a file list through scanning, opening and creation, and checks the state each
 * leaves behind. A test writes known content to a temporary folder, has CreateFile append an entry
 * to a list, then calls ScanFile or OpenFile and reads the getters. Digests are compared with
 * fixed values, so a mistake in the engine's own hashing cannot cancel itself out. The entry
 * pointers belong to the list, which must stay alive while they are used. A read failure comes
 * from an in-memory entry that breaks at a chosen offset.
 */
#include <gtest/gtest.h>

#include "ClientFile.h"
#include "EngineTestFiles.h"
#include "FileStream.h"
#include "TestSupport.h"

using namespace enginetest;
using testsupport::TempDir;

namespace {

// Digests computed independently (Python hashlib and zlib) for Content(Size).
struct TScanCase {
  int64_t Size;
  const char* Md5;
  uint32_t Crc;
  const char* ChunksMd5;
  std::vector<const char*> Chunks;
};

// The sizes sit on the chunk boundaries: nothing, one full chunk of 524288 bytes, one byte more,
// and exactly three chunks (3 * 524288 = 1572864). With a single chunk the whole-file MD5 equals
// the chunk's. With none, the MD5 of the chunk digests is that of an empty text, hence the same
// value twice in the first row.
const TScanCase kScanCases[] = {
    {0, "d41d8cd98f00b204e9800998ecf8427e", 0x00000000, "d41d8cd98f00b204e9800998ecf8427e", {}},
    {524288,
     "7c60aa030b0323b75928efef9d821d3e",
     0x8f7aea57,
     "81ef16c53a43ee34501526d622b7da77",
     {"7c60aa030b0323b75928efef9d821d3e"}},
    {524289,
     "5555cd60bc8a1a805e40cd966a8ed9b7",
     0x6f30677b,
     "aae7c0037baf1c2c9a4457e563742e2f",
     {"7c60aa030b0323b75928efef9d821d3e", "6b2b98fea11e51af3043b192f719bd69"}},
    {1572864,
     "c1fe2d2332a6b456dbef960a509f1113",
     0xb5654415,
     "0e8b71fabc005f299843cc0487a10f5b",
     {"7c60aa030b0323b75928efef9d821d3e", "7eb2a653a3f4f7970e505f4f8dc7ba06", "2c091dbac24353c43a35b41c98307b79"}},
};

TEST(ClientFileScanTest, DigestsMatchIndependentValues) {
  TempDir dir;
  for (const TScanCase& c : kScanCases) {
    SCOPED_TRACE(c.Size);
    const std::string path = (dir / ("f" + std::to_string(c.Size))).string();
    testsupport::WriteFile(path, Content(c.Size));
    TClientFileList list;
    // Created with size 0, so the size checked after the scan has to come from what was read.
    TClientFile* file = TClientFile::CreateFile(list, path, path, 5, 0x12345678, 0, true);
    ASSERT_NE(file, nullptr);
    std::vector<std::pair<int64_t, int64_t>> calls;
    file->ScanFile(false, [&](TClientFile& Sender, const std::string& Name, int64_t Done, int64_t Total) {
      EXPECT_EQ(&Sender, file);
      EXPECT_EQ(Name, path);
      calls.emplace_back(Done, Total);
    });
    EXPECT_FALSE(file->IsOpen());
    EXPECT_TRUE(file->FileScanned());
    EXPECT_EQ(file->ErrorCode(), 0);
    EXPECT_EQ(file->FileSize(), c.Size);
    EXPECT_EQ(MD5DigestToStr(file->md5().MD5), c.Md5);
    EXPECT_EQ(file->md5().CRC32, c.Crc);
    EXPECT_EQ(MD5DigestToStr(file->md5OfChunksOriginalMd5()), c.ChunksMd5);
    ASSERT_EQ(file->Chunks().Count(), static_cast<int>(c.Chunks.size()));
    for (size_t k = 0; k < c.Chunks.size(); ++k)
      EXPECT_EQ(MD5DigestToStr(file->Chunks().GetItem(static_cast<int>(k)).FOriginalMd5), c.Chunks[k]);
    // One report per read, the last one after the read that found the end.
    const size_t reads = static_cast<size_t>(c.Size / kChunkSize) + 1;
    // 524288 bytes take 524288 / 524288 + 1 = 2 reads, the second finding nothing; 524289 bytes
    // also take 2, the second returning one byte. An empty file still gives one report.
    ASSERT_EQ(calls.size(), reads);
    EXPECT_EQ(calls.back(), std::make_pair(c.Size, c.Size));
    EXPECT_EQ(file->FileDate(), 0x12345678);  // the scanner's date is kept
  }
}

TEST(ClientFileScanTest, LockFileKeepsTheFileOpenAndSharedForReadingOnly) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  testsupport::WriteFile(path, "abc");
  TClientFileList list;
  TClientFile* file = TClientFile::CreateFile(list, path, path, 0, 0, 0, true);
  file->ScanFile(true);
  EXPECT_TRUE(file->IsOpen());
  // This second opening denies nothing itself, so the refusal can only come from the share mode
  // the entry still holds.
  EXPECT_THROW(TvlkFileStream(path, fmOpenWrite | fmShareDenyNone), EFOpenErrorCode);
  file->CloseFile();
  EXPECT_NO_THROW(TvlkFileStream(path, fmOpenWrite | fmShareDenyNone));
}

TEST(ClientFileOpenTest, TheDisplayPathIsOpenedWhenTheScanPathCannotBe) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  testsupport::WriteFile(path, Content(10));
  TClientFileList list;
  // The third argument is the path tried first; it names nothing on disk, so the 10 bytes found
  // below were reached through the second.
  TClientFile* file = TClientFile::CreateFile(list, path, (dir / "snapshot-gone").string(), 0, 0, 0, true);
  ASSERT_TRUE(file->OpenFile());
  EXPECT_EQ(file->FileSize(), 10);
  EXPECT_NE(file->FileLastAccessDate(), 0);
  EXPECT_NE(file->FileCreationDate(), 0);
}

TEST(ClientFileOpenTest, AFileThatCannotBeOpenedCarriesTheSystemCode) {
  TempDir dir;
  const std::string path = (dir / "missing").string();
  TClientFileList list;
  // The size of 1234 given here must not survive the failed opening: the entry ends with size 0
  // and no chunks. It still counts as scanned, and ReadFailed stays false, which tells a file that
  // never opened from one that broke while being read.
  TClientFile* file = TClientFile::CreateFile(list, path, path, 0, 0, 1234, true);
  file->ScanFile(false);
  EXPECT_EQ(file->ErrorCode(), 2);  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(file->FileSize(), 0);
  EXPECT_TRUE(file->FileScanned());
  EXPECT_FALSE(file->ReadFailed());
  EXPECT_EQ(file->Chunks().Count(), 0);
}

// A read error is not the end of the file: the entry keeps no partial digests.
TEST(ClientFileScanTest, AReadErrorMidFileLeavesAnErrorAndNoDigests) {
  TClientFileList list;
  // The list takes ownership and returns the same object, so the cast back to the derived type is
  // valid. Reading breaks with code 23 ten bytes into the second of three chunks.
  auto* file = static_cast<TFailingFile*>(
      list.Add(std::make_unique<TFailingFile>(Content(3 * kChunkSize), kChunkSize + 10, 23)));
  file->SetFileName("/data/f");
  file->SetFileDateChanged(true);
  std::vector<int64_t> done;
  file->ScanFile(true, [&](TClientFile&, const std::string&, int64_t D, int64_t) { done.push_back(D); });
  EXPECT_TRUE(file->ReadFailed());
  EXPECT_EQ(file->ErrorCode(), 23);
  EXPECT_EQ(file->Chunks().Count(), 0);
  EXPECT_EQ(file->FileSize(), 0);
  EXPECT_FALSE(file->IsOpen());  // even with LockFile
  EXPECT_NE(file->ReadErrorText().find("/EFReadErrorCode"), std::string::npos);
  // Only the first chunk was read whole, so there is one report; the read that fails gives none.
  EXPECT_EQ(done, std::vector<int64_t>{kChunkSize});
}

TEST(ClientFileScanTest, CreateFileAppendsAnEntryWithTheGivenFields) {
  TClientFileList list;
  // The two paths differ so that a mix-up between the display path and the scan path would show.
  // No scan runs here: the size stays the 1234 given, although no such file is opened.
  TClientFile* file = TClientFile::CreateFile(list, "/home/u/é.txt", "/snap/home/u/é.txt", 7, 99, 1234, true);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(&list.GetItem(0), file);
  EXPECT_EQ(file->FileName(), "/home/u/é.txt");
  EXPECT_EQ(file->VssFileName(), "/snap/home/u/é.txt");
  EXPECT_EQ(file->RootPathLen(), 7);
  EXPECT_EQ(file->FileDate(), 99);
  EXPECT_EQ(file->FileSize(), 1234);
  EXPECT_TRUE(file->FileDateChanged());
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(file->SecurityDescriptor().Size(), 0);
}

}  // namespace
