// The compact forms that lists of a million files are held in: interned folders, paths split
// into folder and name, chunk lists with one digest in place. Each must behave exactly as the
// plain string and vector it replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "BaseClientFile.h"
#include "FilePath.h"
#include "Paths.h"

namespace {

TEST(FilePathTest, SplitsAtTheLastSlashAndGivesThePathBackWhole) {
  struct TCase {
    std::string Path, Folder, Name;
  };
  const TCase cases[] = {
      {"/home/anna/doc.txt", "/home/anna/", "doc.txt"},
      {"doc.txt", "", "doc.txt"},
      {"/home/anna/", "/home/anna/", ""},
      {"/", "/", ""},
      {"", "", ""},
      {"/a/b c/é à.txt", "/a/b c/", "é à.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TFilePath p(c.Path);
    EXPECT_EQ(p.Str(), c.Path);
    EXPECT_EQ(p.Folder(), c.Folder);
    EXPECT_EQ(p.Name(), c.Name);
    EXPECT_EQ(p.Size(), c.Path.size());
    EXPECT_EQ(p.Empty(), c.Path.empty());
    EXPECT_TRUE(p.Equals(c.Path));
    EXPECT_FALSE(p.Equals(c.Path + "x"));
  }
}

TEST(FilePathTest, OrdersAsTheWholePathsCompare) {
  // Folders that are prefixes of one another, names that run into the next folder's text:
  // the order must be the byte order of the joined paths, never folder first.
  const std::vector<std::string> paths = {"/a/b",   "/a/b/c", "/a/b0",  "/a/", "/a/b/",   "/a/bc/d", "/a/b!/x",
                                          "/a/b/a", "b",      "/a/bc",  "",    "/a/b/c/", "/z",      "/a/b/c/d"};
  for (const std::string& a : paths)
    for (const std::string& b : paths) {
      SCOPED_TRACE(a + " | " + b);
      EXPECT_EQ(TFilePath(a).Compare(TFilePath(b)), CompareFileNames(a, b));
      EXPECT_EQ(TFilePath(a).Compare(b), CompareFileNames(a, b));
      EXPECT_EQ(TFilePath(a).Equals(b), a == b);
    }
}

TEST(FilePathTest, CopiesAndMovesKeepTheirOwnNames) {
  TFilePath a("/home/anna/un.txt");
  TFilePath b(a);
  b.Assign("/home/anna/deux.txt");
  EXPECT_EQ(a.Str(), "/home/anna/un.txt");
  EXPECT_EQ(b.Str(), "/home/anna/deux.txt");
  EXPECT_TRUE(a.FolderRef() == b.FolderRef());  // one folder text for both
  TFilePath c(std::move(b));
  EXPECT_EQ(c.Str(), "/home/anna/deux.txt");
  a = c;
  EXPECT_EQ(a.Str(), "/home/anna/deux.txt");
  a = TFilePath("/tmp/x");
  EXPECT_EQ(a.Str(), "/tmp/x");
  a.Clear();
  EXPECT_TRUE(a.Empty());
}

TEST(FolderRefTest, AFolderIsKeptOnceWhileReferencedAndFreedAfter) {
  const std::string folder = "/ulvo-test/" + std::to_string(reinterpret_cast<uintptr_t>(&folder)) + "/";
  // The thread's last folder stays interned: make it one this test holds, so that the count
  // does not depend on the tests that ran before on this thread.
  const TFilePath held(folder + "tenu/x");
  const size_t before = TFolderRef::InternedCount();
  {
    std::vector<TFilePath> files;
    for (int i = 0; i < 1000; ++i) files.emplace_back(folder + "f" + std::to_string(i));
    EXPECT_EQ(TFolderRef::InternedCount(), before + 1);
    for (const TFilePath& f : files) EXPECT_TRUE(f.FolderRef() == files.front().FolderRef());
    TFilePath other("/ulvo-test/autre/x");  // one more folder, then the first again
    TFilePath again(folder + "y");
    EXPECT_TRUE(again.FolderRef() == files.front().FolderRef());
  }
  // The thread's last folder stays interned until the thread ends; the others go.
  EXPECT_LE(TFolderRef::InternedCount(), before + 1);
  TFilePath unrelated("/ulvo-test/encore une autre/z");
  EXPECT_EQ(TFolderRef(folder).Text(), folder);
}

TEST(FolderRefTest, ThreadsInternAndDropTheSameFoldersSafely) {
  const size_t before = TFolderRef::InternedCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int round = 0; round < 200; ++round) {
        std::vector<TFilePath> files;
        for (int i = 0; i < 50; ++i)
          files.emplace_back("/ulvo-threads/" + std::to_string((round + i) % 7) + "/f" + std::to_string(t));
        for (const TFilePath& f : files) ASSERT_EQ(f.Folder().substr(0, 14), "/ulvo-threads/");
      }
    });
  for (std::thread& t : threads) t.join();
  // The threads' own last folders went with them.
  EXPECT_LE(TFolderRef::InternedCount(), before + 1);
}

TEST(ClientChunkListTest, HoldsOneDigestInPlaceAndMoreInABlock) {
  auto digest = [](int i) {
    TDigest d{};
    d[0] = static_cast<uint8_t>(i);
    d[15] = static_cast<uint8_t>(255 - i);
    return d;
  };
  for (const int count : {0, 1, 2, 3, 17}) {
    SCOPED_TRACE(count);
    TClientChunkList list;
    for (int i = 0; i < count; ++i) list.AddChunk(digest(i));
    ASSERT_EQ(list.Count(), count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(list.GetItem(i).FOriginalMd5, digest(i));
    EXPECT_THROW(list.GetItem(count), std::out_of_range);
    EXPECT_EQ(std::distance(list.begin(), list.end()), count);

    TClientChunkList copy(list);
    TClientChunkList assigned;
    assigned.AddChunk(digest(99));
    assigned.AddChunk(digest(98));
    assigned = list;
    TClientChunkList moved(std::move(copy));
    for (const TClientChunkList* l : {&assigned, &moved}) {
      ASSERT_EQ(l->Count(), count);
      for (int i = 0; i < count; ++i) EXPECT_EQ(l->GetItem(i).FOriginalMd5, digest(i));
    }
    EXPECT_EQ(copy.Count(), 0);

    TMemoryStream wire;
    list.SaveToStream(wire);
    EXPECT_EQ(wire.Size(), 16 * count);
    wire.SetPosition(0);
    TClientChunkList back;
    back.AddChunk(digest(50));
    back.LoadFromStream(wire, count);
    ASSERT_EQ(back.Count(), count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(back.GetItem(i).FOriginalMd5, digest(i));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
  }
}

}  // namespace
