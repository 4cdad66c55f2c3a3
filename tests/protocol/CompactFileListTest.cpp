// The compact lists against the item lists on the same bytes: what they read, in which order,
// what a look-up finds, what they refuse, and what goes back on the wire.
#include "CompactFileList.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "BackupPackets.h"
#include "CodePage.h"
#include "StreamEncoding.h"
#include "WireBuilder.h"

namespace {

std::string Save(const TSerializableFileList& List) {
  TMemoryStream s;
  List.SaveToStream(s);
  return s.ToString();
}

// Sent as the other end reads it, after checking that what was read writes the same bytes.
std::unique_ptr<TAbstractPacket> ReadBack(TAbstractPacket& Sent) {
  TMemoryStream wire;
  Sent.SaveToStream(wire);
  wire.SetPosition(0);
  std::unique_ptr<TAbstractPacket> read = TAbstractPacket::CreateFromStream(wire, true);
  TMemoryStream again;
  read->SaveToStream(again);
  EXPECT_EQ(again.ToString(), wire.ToString());
  return read;
}

// The outcome of reading Bytes: "" when read to the end, else the exception's class (and,
// for a refused name, the file it names).
std::string Outcome(const std::function<void(TStream&)>& Read, const std::string& Bytes) {
  TMemoryStream s(Bytes);
  try {
    Read(s);
    return s.Remaining() == 0 ? "" : "left " + std::to_string(s.Remaining());
  } catch (const EFileNameError& e) {
    return std::string("EFileNameError ") + e.FileName();
  } catch (const std::exception& e) {
    return typeid(e).name();
  }
}

// Date lists in wire order: names that need the code page, a file in the root folder,
// duplicates with their own dates, folders whose whole paths sort otherwise than their parts
// ("/a/b/c" < "/a/b0" while "/a/" < "/a/b/"), and no order at all.
const std::vector<std::vector<std::pair<std::string, int32_t>>>& DateCases() {
  static const std::vector<std::vector<std::pair<std::string, int32_t>>> cases = {
      {},
      {{"/racine.txt", 7}},
      {{"/d/été.txt", 1}, {"/d/Œuvre ½.doc", 2}, {"/é/à.txt", 3}, {"/d/ete.txt", 4}},
      {{"/a/b0", 1}, {"/a/b/c", 2}, {"/a/b-x", 3}, {"/a/b/", 4}, {"/a/b/c/d", 5}, {"/a/", 6}, {"/a/b/c", 7}},
      {{"/z/2", 1}, {"/z/1", 2}, {"/y/9", 3}, {"/z/1", 4}, {"/x", 5}, {"/z/1", 6}, {"/y/10", 7}},
  };
  return cases;
}

void FillDates(TFileDateList& List, const std::vector<std::pair<std::string, int32_t>>& Files) {
  for (const auto& [name, date] : Files) List.AddFile(name, date);
}

std::unique_ptr<TFileDateList> DateList(const std::vector<std::pair<std::string, int32_t>>& Files) {
  auto list = std::make_unique<TFileDateList>();
  FillDates(*list, Files);
  return list;
}

// The names looked up: every one of the list, and some that are not there.
std::vector<std::string> Queries(const TFileDateList& List) {
  std::vector<std::string> out = {"", "/", "/a", "/a/b", "/d/", "/d/zzz", "/zz", "\xff"};
  for (int i = 0; i < List.Count(); ++i) {
    out.push_back(List.GetItem(i).FileName());
    out.push_back(List.GetItem(i).FileName() + "x");
    out.push_back(List.GetItem(i).FileName().substr(0, List.GetItem(i).FileName().size() - 1));
  }
  return out;
}

class CompactFileListTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAnsiCodePage(TCodePage::Windows1252); }
};

TEST_F(CompactFileListTest, DateListReadsOrdersAndFindsAsTheItemList) {
  for (const auto& files : DateCases()) {
    SCOPED_TRACE(files.empty() ? std::string("empty") : files.front().first);
    const std::string bytes = Save(*DateList(files));
    TMemoryStream a(bytes), b(bytes);
    TFileDateList items;
    items.LoadFromStream(a);
    TCompactFileDateList compact;
    compact.LoadFromStream(b);
    EXPECT_EQ(a.Position(), b.Position());

    // Wire order, names and dates as read.
    ASSERT_EQ(compact.Count(), items.Count());
    for (int i = 0; i < items.Count(); ++i) {
      EXPECT_EQ(compact.FileName(i), items.GetItem(i).FileName());
      EXPECT_EQ(compact.FileDate(i), items.GetItem(i).FileDate());
    }
    // Back into items, then onto the wire: the same bytes.
    TFileDateList back;
    compact.AppendTo(back);
    EXPECT_EQ(Save(back), bytes);

    // Sorted, the same order and the same answers.
    int index = 0;
    EXPECT_THROW(compact.IndexOfFileName("/x", index), EFileListError);
    items.SortByFileName();
    compact.SortByFileName();
    for (int i = 0; i < items.Count(); ++i) EXPECT_EQ(compact.FileName(i), items.GetItem(i).FileName()) << i;
    for (const std::string& name : Queries(items)) {
      int at = -1, compactAt = -2;
      const bool found = items.IndexOfFileName(name, at);
      EXPECT_EQ(compact.IndexOfFileName(name, compactAt), found) << name;
      EXPECT_EQ(compactAt, at) << name;
      int32_t date = -1;
      EXPECT_EQ(compact.DateOf(name, date), found) << name;
      if (!found) {
        EXPECT_EQ(date, -1) << name;
        continue;
      }
      // Of duplicates, the one read first.
      for (const auto& [file, first] : files)
        if (file == name) {
          EXPECT_EQ(date, first) << name;
          break;
        }
    }
  }
}

TEST_F(CompactFileListTest, ItemsAddedOrAppendedJoinTheListAsRead) {
  const auto& files = DateCases()[3];
  TCompactFileDateList compact;
  compact.Append(*DateList(files));
  compact.AddFile("/a/b/e", 9);
  ASSERT_EQ(compact.Count(), static_cast<int>(files.size()) + 1);
  EXPECT_EQ(compact.FileName(2), "/a/b-x");
  EXPECT_EQ(compact.FileName(compact.Count() - 1), "/a/b/e");
  compact.SortByFileName();
  int32_t date = 0;
  EXPECT_TRUE(compact.DateOf("/a/b/e", date));
  EXPECT_EQ(date, 9);
  EXPECT_TRUE(compact.DateOf("/a/b/c", date));
  EXPECT_EQ(date, 2);
  compact.AddFile("/0", 1);
  EXPECT_FALSE(compact.Sorted());
  compact.Clear();
  EXPECT_EQ(compact.Count(), 0);
}

// Every cut and every altered byte of a list is read to the same end by both: the same items,
// or the same failure (the same file named when a name is refused).
TEST_F(CompactFileListTest, DateListRefusesWhatTheItemListRefuses) {
  std::vector<std::string> inputs;
  const std::string bytes = Save(*DateList(DateCases()[2]));
  for (size_t n = 0; n < bytes.size(); ++n) inputs.push_back(bytes.substr(0, n));
  for (size_t i = 0; i < bytes.size(); ++i)
    for (const char x : {'\x01', '\x80', '\xff', '/', '\n'}) {
      std::string altered = bytes;
      altered[i] = static_cast<char>(altered[i] ^ x);
      inputs.push_back(altered);
    }
  // A path whose folder does not end with "/" or whose name holds one.
  inputs.push_back(TWire().I32(36).I32(2).I32(1).Str("a/b").I32(5).I32(2).Str("c").I32(6).Str("/d\r\n/e").I32(1).I32(2).str());
  // A name with a line break, a folder number the table lacks, a negative count.
  inputs.push_back(TWire().I32(23).I32(1).I32(1).Str("a\nb").I32(5).Str("/d/").I32(1).str());
  inputs.push_back(TWire().I32(21).I32(1).I32(7).Str("a").I32(5).Str("/d/").I32(1).str());
  inputs.push_back(TWire().I32(8).I32(-1).Str("").str());

  for (const std::string& input : inputs) {
    TFileDateList items;
    TCompactFileDateList compact;
    const std::string itemsEnd = Outcome([&](TStream& s) { items.LoadFromStream(s); }, input);
    const std::string compactEnd = Outcome([&](TStream& s) { compact.LoadFromStream(s); }, input);
    ASSERT_EQ(compactEnd, itemsEnd) << testing::PrintToString(input);
    if (!itemsEnd.empty()) continue;
    ASSERT_EQ(compact.Count(), items.Count());
    for (int i = 0; i < items.Count(); ++i) {
      EXPECT_EQ(compact.FileName(i), items.GetItem(i).FileName());
      EXPECT_EQ(compact.FileDate(i), items.GetItem(i).FileDate());
    }
  }
}

std::unique_ptr<TFileWithChunkIndexesList> ChunkList() {
  auto list = std::make_unique<TFileWithChunkIndexesList>();
  const std::vector<std::pair<std::string, std::vector<int32_t>>> files = {
      {"/w/un", {0}}, {"/w/aucun", {}}, {"/w/trois é", {4, 0, 2}}, {"/racine", {7}}, {"/w/sous/un", {-1}}, {"/w/un", {1}}};
  for (const auto& [name, indexes] : files) {
    auto item = std::make_unique<TFileWithChunkIndexes>();
    item->SetFileName(name);
    item->ChunkIndexList() = indexes;
    list->Add(std::move(item));
  }
  return list;
}

std::vector<int32_t> Numbers(std::span<const int32_t> Span) { return {Span.begin(), Span.end()}; }

TEST_F(CompactFileListTest, ChunkIndexesReadAsTheItemList) {
  const std::string bytes = Save(*ChunkList());
  TMemoryStream a(bytes), b(bytes);
  TFileWithChunkIndexesList items;
  items.LoadFromStream(a);
  TCompactChunkIndexesList compact;
  compact.LoadFromStream(b);
  EXPECT_EQ(b.Remaining(), 0);
  ASSERT_EQ(compact.Count(), items.Count());
  for (int i = 0; i < items.Count(); ++i) {
    EXPECT_EQ(compact.FileName(i), items.GetItem(i).FileName());
    EXPECT_EQ(Numbers(compact.ChunkIndexes(i)), items.GetItem(i).ChunkIndexList());
  }
  TFileWithChunkIndexesList back;
  compact.AppendTo(back);
  EXPECT_EQ(Save(back), bytes);

  TCompactChunkIndexesList appended;
  appended.Append(items);
  appended.AddFile("/w/deux", std::vector<int32_t>{5, 6});
  ASSERT_EQ(appended.Count(), items.Count() + 1);
  EXPECT_EQ(Numbers(appended.ChunkIndexes(2)), (std::vector<int32_t>{4, 0, 2}));
  EXPECT_EQ(Numbers(appended.ChunkIndexes(items.Count())), (std::vector<int32_t>{5, 6}));
  // The names go, the numbers stay.
  appended.ReleasePaths();
  for (int i = 0; i < items.Count(); ++i)
    EXPECT_EQ(Numbers(appended.ChunkIndexes(i)), items.GetItem(i).ChunkIndexList());

  for (size_t n = 0; n < bytes.size(); ++n) {
    TFileWithChunkIndexesList cutItems;
    TCompactChunkIndexesList cutCompact;
    const std::string cut = bytes.substr(0, n);
    EXPECT_EQ(Outcome([&](TStream& s) { cutCompact.LoadFromStream(s); }, cut),
              Outcome([&](TStream& s) { cutItems.LoadFromStream(s); }, cut))
        << n;
  }
  const std::string negative = TWire().I32(21).I32(1).I32(1).Str("a").I32(-2).Str("/d/").I32(1).str();
  TFileWithChunkIndexesList negItems;
  TCompactChunkIndexesList negCompact;
  EXPECT_EQ(Outcome([&](TStream& s) { negCompact.LoadFromStream(s); }, negative),
            Outcome([&](TStream& s) { negItems.LoadFromStream(s); }, negative));
}

// Packets read from a stream hold their list compactly, give it as items when asked, and
// write the bytes they read.
TEST_F(CompactFileListTest, PacketsReadCompactlyAndGiveItemsOnDemand) {
  TStartBackupPacketResponse start;
  start.SetSupportName("support");
  FillDates(start.FileList(), DateCases()[4]);
  TMemoryStream wire;
  start.SaveToStream(wire);
  const std::string startBytes = wire.ToString();

  const auto readStart = [&] {
    TMemoryStream s(startBytes);
    return std::unique_ptr<TAbstractPacket>(TAbstractPacket::CreateFromStream(s, true));
  };
  {
    const auto packet = readStart();
    auto& read = dynamic_cast<TStartBackupPacketResponse&>(*packet);
    TCompactFileDateList taken = read.TakeFileDates();
    EXPECT_EQ(taken.Count(), 7);
    EXPECT_EQ(taken.FileName(0), "/z/2");
    EXPECT_EQ(read.FileList().Count(), 0);
  }
  {
    const auto packet = readStart();
    auto& read = dynamic_cast<TStartBackupPacketResponse&>(*packet);
    ASSERT_EQ(read.FileList().Count(), 7);
    EXPECT_EQ(read.FileList().GetItem(3).FileDate(), 4);
    TMemoryStream again;
    read.SaveToStream(again);
    EXPECT_EQ(again.ToString(), startBytes);
    std::unique_ptr<TFileDateList> moved;
    read.MoveFileListInstance(moved);
    EXPECT_EQ(moved->Count(), 7);
    EXPECT_TRUE(read.TakeFileDates().Empty());
  }

  TCheckPacketMinimizeServerULResponse answer;
  answer.FileList().Assign(*ChunkList());
  const auto packet = ReadBack(answer);
  auto& read = dynamic_cast<TCheckPacketMinimizeServerULResponse&>(*packet);
  const TCompactChunkIndexesList taken = read.TakeFileList();
  ASSERT_EQ(taken.Count(), 6);
  EXPECT_EQ(Numbers(taken.ChunkIndexes(2)), (std::vector<int32_t>{4, 0, 2}));
  EXPECT_EQ(read.FileList().Count(), 0);
}


std::unique_ptr<TBaseClientFile> ClientEntry(const std::string& Name, int32_t Date) {
  auto f = std::make_unique<TBaseClientFile>();
  f->SetFileName(Name);
  f->SetFileDate(Date);
  f->SetFileSize(1234);
  f->SetRootPathLen(3);
  f->SetFileScanned(true);
  f->Chunks().AddChunk(DigestOf(0x5A));
  return f;
}

// The client-side answer: every field of every file, chunk digests in order, refused input.
TEST_F(CompactFileListTest, ClientFilesReadAsTheItemList) {
  TBaseClientFileList items;
  items.Add(ClientEntry("/c/un", 1));
  auto none = ClientEntry("/c/aucun é", 2);
  none->Chunks().Clear();
  none->SetErrorCode(32);
  none->SetFileScanned(false);
  none->Setmd5(TDigestCRC{DigestOf(7), 0xCAFE});
  none->Setmd5OfChunksOriginalMd5(DigestOf(9));
  items.Add(std::move(none));
  auto three = ClientEntry("/racine", 3);
  three->SetFileSize(int64_t{5} << 32);
  three->Chunks().AddChunk(DigestOf(1));
  three->Chunks().AddChunk(DigestOf(2));
  items.Add(std::move(three));
  const std::string bytes = Save(items);

  TCompactClientFileList compact;
  TMemoryStream s(bytes);
  compact.LoadFromStream(s);
  EXPECT_EQ(s.Remaining(), 0);
  ASSERT_EQ(compact.Count(), 3);
  EXPECT_EQ(compact.FileName(1), "/c/aucun é");
  EXPECT_EQ(compact.Fields(1).ErrorCode, 32);
  EXPECT_EQ(compact.Fields(2).FileSize, int64_t{5} << 32);
  ASSERT_EQ(compact.Chunks(2).size(), 3u);
  EXPECT_EQ(compact.Chunks(2)[2].FOriginalMd5, DigestOf(2));
  EXPECT_TRUE(compact.Chunks(1).empty());
  TBaseClientFileList back;
  compact.AppendTo(back);
  EXPECT_EQ(Save(back), bytes);
  TCompactClientFileList appended;
  appended.Append(items);
  TBaseClientFileList again;
  appended.AppendTo(again);
  EXPECT_EQ(Save(again), bytes);

  std::vector<std::string> inputs;
  for (size_t n = 0; n < bytes.size(); ++n) inputs.push_back(bytes.substr(0, n));
  // A scanned flag other than 1, a negative chunk count.
  const size_t scanned = bytes.find("un") + 2 + 4 + 8 + 4;
  for (const char x : {'\x02', '\x80'}) {
    std::string altered = bytes;
    altered[scanned] = x;
    inputs.push_back(altered);
  }
  std::string negative = bytes;
  negative[scanned + 4 + 20 + 16 + 4 + 3] = '\x80';
  inputs.push_back(negative);
  for (const std::string& input : inputs) {
    TBaseClientFileList itemsRead;
    TCompactClientFileList compactRead;
    const std::string itemsEnd = Outcome([&](TStream& st) { itemsRead.LoadFromStream(st); }, input);
    ASSERT_EQ(Outcome([&](TStream& st) { compactRead.LoadFromStream(st); }, input), itemsEnd) << input.size();
    if (!itemsEnd.empty()) continue;
    TBaseClientFileList made;
    compactRead.AppendTo(made);
    EXPECT_EQ(Save(made), Save(itemsRead));
  }

  // The packet reads compactly and gives items on demand.
  TCheckPacketMinimizeClientULResponse answer;
  answer.FileList().Assign(items);
  const auto packet = ReadBack(answer);
  auto& read = dynamic_cast<TCheckPacketMinimizeClientULResponse&>(*packet);
  EXPECT_EQ(read.TakeFileList().Count(), 3);
}

// The client check that refers to the inventory writes what a copy of it wrote, dates zeroed
// or not, and leaves the inventory's dates alone.
TEST_F(CompactFileListTest, ClientCheckReferringToTheInventoryWritesTheCopysBytes) {
  TBaseClientFileList inventory;
  inventory.Add(ClientEntry("/i/a", 20));
  inventory.Add(ClientEntry("/i/sous/é", 21));
  inventory.Add(ClientEntry("/racine", 22));
  for (const bool zero : {false, true}) {
    TCheckPacketMinimizeClientUL copy;
    copy.ClientError().Add("ligne");
    copy.FileList().Assign(inventory);
    if (zero)
      for (int i = 0; i < copy.FileList().Count(); ++i) copy.FileList().GetItem(i).SetFileDate(0);
    TMemoryStream expected;
    copy.SaveToStream(expected);

    TCheckPacketMinimizeClientUL referring;
    referring.ClientError().Add("ligne");
    referring.ReferTo(inventory, zero);
    TMemoryStream actual;
    referring.SaveToStream(actual);
    EXPECT_EQ(actual.ToString(), expected.ToString()) << zero;
    EXPECT_EQ(inventory.GetItem(0).FileDate(), 20);

    // Cleared, it is the empty packet again.
    referring.Clear();
    TCheckPacketMinimizeClientUL empty;
    TMemoryStream a, b;
    referring.SaveToStream(a);
    empty.SaveToStream(b);
    EXPECT_EQ(a.ToString(), b.ToString());
  }
}

}  // namespace
