#include "SerializableFileList.h"

#include <gtest/gtest.h>

#include "BaseClientFile.h"
#include "CodePage.h"
#include "CompactFileList.h"
#include "StreamEncoding.h"
#include "TestSupport.h"
#include "WireBuilder.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

using TPlainList = TOwnedFileList<TSerializableFile>;

void AddNames(TPlainList& List, std::initializer_list<const char*> Names) {
  for (const char* name : Names) {
    auto item = std::make_unique<TSerializableFile>();
    item->SetFileName(name);
    List.Add(std::move(item));
  }
}

std::string Save(const TSerializableFileList& List) {
  TMemoryStream s;
  List.SaveToStream(s);
  return s.ToString();
}

std::vector<std::string> Names(const TSerializableFileList& List) {
  std::vector<std::string> out;
  for (int i = 0; i < List.Count(); ++i) out.push_back(List.GetItem(i).FileName());
  return out;
}

template <class L>
std::vector<std::string> RoundTrip(const TSerializableFileList& List) {
  TMemoryStream s;
  List.SaveToStream(s);
  s.SetPosition(0);
  L back;
  back.LoadFromStream(s);
  EXPECT_EQ(s.Remaining(), 0);
  return Names(back);
}

// The table as the wire carries it: lines joined by CR LF, then one number per line.
std::string Table(std::initializer_list<std::pair<const char*, int32_t>> Lines) {
  std::string text;
  for (const auto& l : Lines) text += std::string(text.empty() ? "" : "\r\n") + l.first;
  TWire w;
  w.Str(text);
  for (const auto& l : Lines) w.I32(l.second);
  return w.str();
}

TEST(SerializableFileListTest, DateListOfTwoFilesIsTheDocumentedBytes) {
  TFileDateList list;
  list.AddFile("/A/B/x", 0x12345678);
  list.AddFile("/A/B/y", 1);
  const std::string bytes = Save(list);
  EXPECT_EQ(bytes.size(), 47u);
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("22 00 00 00  02 00 00 00"
                                    "01 00 00 00 01 00 00 00 78 78 56 34 12"
                                    "01 00 00 00 01 00 00 00 79 01 00 00 00"
                                    "05 00 00 00 2F 41 2F 42 2F 01 00 00 00")));

  TMemoryStream s(bytes);
  TFileDateList back;
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.GetItem(0).FileName(), "/A/B/x");
  EXPECT_EQ(back.GetItem(0).FileDate(), 0x12345678);
  EXPECT_EQ(back.GetItem(1).FileName(), "/A/B/y");
  EXPECT_EQ(back.GetItem(1).FileDate(), 1);
}

// Folders are numbered in the order first met; the table is written in folder order.
struct FolderCase {
  const char* Title;
  std::vector<const char*> Files;
  std::vector<int32_t> Numbers;
  std::string Table;
};

TEST(SerializableFileListTest, FoldersAreNumberedWhenFirstMetAndListedInOrder) {
  const FolderCase cases[] = {
      {"numbering", {"/A/x", "/B/y", "/A/z"}, {1, 2, 1}, Table({{"/A/", 1}, {"/B/", 2}})},
      {"table order", {"/b/x", "/a/y"}, {1, 2}, Table({{"/a/", 2}, {"/b/", 1}})},
      // Two folders differing only in case are two folders here.
      {"case", {"/Data/x", "/DATA/y"}, {1, 2}, Table({{"/DATA/", 2}, {"/Data/", 1}})},
      {"root", {"/x", "/home/u/y", "/z"}, {1, 2, 1}, Table({{"/", 1}, {"/home/u/", 2}})},
  };
  for (const auto& c : cases) {
    TPlainList list;
    for (const char* f : c.Files) AddNames(list, {f});
    TWire items;
    for (size_t i = 0; i < c.Files.size(); ++i) {
      const std::string path = c.Files[i];
      items.I32(c.Numbers[i]).Str(path.substr(path.rfind('/') + 1));
    }
    const std::string expected =
        TWire().I32(static_cast<int32_t>(8 + items.size())).I32(static_cast<int32_t>(c.Files.size())).str() +
        items.str() + c.Table;
    EXPECT_EQ(ToHex(Save(list)), ToHex(expected)) << c.Title;
    EXPECT_EQ(RoundTrip<TPlainList>(list), Names(list)) << c.Title;
  }
}

TEST(SerializableFileListTest, EmptyListIsTwelveBytes) {
  TPlainList list;
  const std::string bytes = Save(list);
  EXPECT_EQ(ToHex(bytes), "080000000000000000000000");
  EXPECT_TRUE(RoundTrip<TPlainList>(list).empty());
}

TEST(SerializableFileListTest, TablePositionCountsFromTheStartOfTheStream) {
  TPlainList list;
  AddNames(list, {"/srv/a", "/srv/b"});
  TMemoryStream s;
  s.WriteBuffer(std::string(100, 'j'));
  list.SaveToStream(s);
  s.WriteBuffer("tail");

  s.SetPosition(100);
  EXPECT_EQ(StreamReadInteger(s), 100 + 8 + 2 * (4 + 4 + 1));

  s.SetPosition(100);
  TPlainList back;
  back.LoadFromStream(s);
  EXPECT_EQ(Names(back), Names(list));
  EXPECT_EQ(s.Remaining(), 4);  // just after the folder table
}

TEST(SerializableFileListTest, NamesTheCodePageCannotHoldAreRefusedNotReplaced) {
  TPlainList ok;
  AddNames(ok, {"/données/€uro.txt"});
  const std::string bytes = Save(ok);
  EXPECT_NE(bytes.find("\x80uro.txt"), std::string::npos);  // Windows-1252 on the wire
  EXPECT_EQ(RoundTrip<TPlainList>(ok), Names(ok));

  for (const char* bad : {"/docs/日本.txt", "/日本/a.txt"}) {
    TPlainList list;
    AddNames(list, {"/docs/a.txt", bad});
    TMemoryStream s;
    try {
      list.SaveToStream(s);
      ADD_FAILURE() << bad << " was written";
    } catch (const EFileNameError& e) {
      EXPECT_EQ(e.FileName(), bad);
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
    EXPECT_FALSE(CanWriteFileName(bad));
  }
  EXPECT_TRUE(CanWriteFileName("/docs/a.txt"));
}

TEST(SerializableFileListTest, UnderTheUtf8CodePageEveryNameTravels) {
  SetAnsiCodePage(TCodePage::Utf8);
  TPlainList list;
  AddNames(list, {"/docs/日本.txt", "/日本/a.txt"});
  EXPECT_EQ(RoundTrip<TPlainList>(list), Names(list));
  SetAnsiCodePage(TCodePage::Windows1252);
}

TEST(SerializableFileListTest, FoldersTheTableCannotCarryAreRefused) {
  // No folder, a leading blank (trimmed away) or a line break would put the table's lines out
  // of step with its numbers.
  for (const char* bad : {"x.txt", " rel/x.txt", "/a\nb/x.txt", "/a\rb/x.txt"}) {
    TPlainList list;
    AddNames(list, {"/ok/a", bad});
    TMemoryStream s;
    EXPECT_THROW(list.SaveToStream(s), EFileNameError) << bad;
    EXPECT_FALSE(CanWriteFileName(bad)) << bad;
  }
  // A line break in the name itself is only bytes of a str.
  TPlainList list;
  AddNames(list, {"/ok/a\r\nb"});
  EXPECT_EQ(RoundTrip<TPlainList>(list), Names(list));
}

TEST(SerializableFileListTest, ANameReadThatCouldNotBeWrittenBackIsRefused) {
  // A "/" in the bare name moves the split: the folder it makes must fit the table too, as
  // it must when the list is written again (by a server answering with it, say).
  for (const std::string& name : {std::string("a\n/b"), std::string("a\r/b"), std::string("a\0/b", 5)}) {
    const std::string items = TWire().I32(1).Str("ok").I32(1).Str(name).str();
    const std::string bytes =
        TWire().I32(static_cast<int32_t>(8 + items.size())).I32(2).str() + items + Table({{"/d/", 1}});
    TMemoryStream s(bytes);
    TPlainList list;
    try {
      list.LoadFromStream(s);
      FAIL() << "no error for " << ToHex(name);
    } catch (const EFileNameError& e) {
      EXPECT_EQ(e.FileName(), "/d/" + name);
      EXPECT_EQ(std::string(e.what()).rfind("Le nom de fichier reçu \"/d/a", 0), 0u) << e.what();
    }
    EXPECT_EQ(list.GetItem(0).FileName(), "/d/ok");
  }
  // What the writer takes, the reader takes: a line break in the bare name, a deeper folder.
  const std::string items = TWire().I32(1).Str("a\r\nb").I32(1).Str("sub/c").str();
  const std::string bytes =
      TWire().I32(static_cast<int32_t>(8 + items.size())).I32(2).str() + items + Table({{"/d/", 1}});
  TMemoryStream s(bytes);
  TPlainList list;
  list.LoadFromStream(s);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"/d/a\r\nb", "/d/sub/c"}));
}

TEST(SerializableFileListTest, MissingFolderNumberFailsKeepingTheItemsRead) {
  const std::string items = TWire().I32(1).Str("a").I32(7).Str("b").str();
  const std::string bytes =
      TWire().I32(static_cast<int32_t>(8 + items.size())).I32(2).str() + items + Table({{"/d/", 1}});
  TMemoryStream s(bytes);
  TPlainList list;
  try {
    list.LoadFromStream(s);
    FAIL() << "no error";
  } catch (const EFileListError& e) {
    EXPECT_STREQ(e.what(), "Répertoire non trouvé. Erreur interne n°23439314.");
  }
  ASSERT_EQ(list.Count(), 2);  // the failing item was added before it was read
  EXPECT_EQ(list.GetItem(0).FileName(), "/d/a");
}

TEST(SerializableFileListTest, EqualFolderNumbersResolveToTheFirstLine) {
  // Two items, as many as the table has folders.
  const std::string items = TWire().I32(1).Str("a").I32(1).Str("b").str();
  const std::string bytes = TWire().I32(static_cast<int32_t>(8 + items.size())).I32(2).str() + items +
                            Table({{"/p/", 1}, {"/q/", 1}});
  TMemoryStream s(bytes);
  TPlainList list;
  list.LoadFromStream(s);
  EXPECT_EQ(list.GetItem(0).FileName(), "/p/a");
  EXPECT_EQ(list.GetItem(1).FileName(), "/p/b");
}

TEST(SerializableFileListTest, MalformedHeadersFailCleanly) {
  struct Case {
    const char* Title;
    std::string Bytes;
    const char* Message;
  };
  const std::string table = Table({});
  const Case cases[] = {
      {"count above the bytes left", TWire().I32(8).I32(1000000).str() + table, "Erreur de lecture du flux"},
      {"huge count", TWire().I32(8).I32(INT32_MAX).str() + table, "Erreur de lecture du flux"},
      {"negative count", TWire().I32(8).I32(-1).str() + table, "Capacité de liste hors limites (-1)"},
      {"table after the end", TWire().I32(1000).I32(0).str(), "Erreur de lecture du flux"},
      {"negative table position", TWire().I32(-8).I32(0).str(), "Erreur de lecture du flux"},
      {"table with more lines than numbers", TWire().I32(8).I32(0).Str("/a/\r\n/b/").I32(1).str(),
       "Erreur de lecture du flux"},
      // A folder is in the table for its items: 16 M line breaks and their numbers make no
      // list of no item.
      {"table with more folders than items",
       TWire().I32(8).I32(0).Str("/a/" + std::string(1 << 24, '\n') + "/b/").Fill(0, size_t{4} << 24).I32(0).str(),
       "Trop de lignes dans une liste reçue (16777217, au plus 0)."},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.Bytes);
    TPlainList list;
    try {
      list.LoadFromStream(s);
      ADD_FAILURE() << c.Title << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.Title;
    }
  }
}

// The folder table follows the items. One placed before them, or one the items run into or
// stop short of, is refused: reading back to it could end a list where it began, and a
// packet of such lists would read the same bytes again and again. Both date list readers.
TEST(SerializableFileListTest, AFolderTableThatDoesNotFollowTheItemsIsRefused) {
  const std::string table = Table({{"/d/", 1}});                            // 11 bytes
  const std::string item = TWire().I32(1).Str("a").I32(0x5A3C1E20).str();  // 13 bytes
  const auto load = [](auto& List, const std::string& Bytes, size_t Start) {
    TMemoryStream s(Bytes);
    s.SetPosition(static_cast<int64_t>(Start));
    List.LoadFromStream(s);
    return s.Position();
  };

  // The well-formed list: its table right after the item; the reading ends after the table.
  const std::string good = TWire().I32(8 + 13).I32(1).str() + item + table;
  TFileDateList items;
  EXPECT_EQ(load(items, good, 0), static_cast<int64_t>(good.size()));
  ASSERT_EQ(items.Count(), 1);
  EXPECT_EQ(items.GetItem(0).FileName(), "/d/a");
  TCompactFileDateList compact;
  EXPECT_EQ(load(compact, good, 0), static_cast<int64_t>(good.size()));
  ASSERT_EQ(compact.Count(), 1);
  EXPECT_EQ(compact.FileName(0), "/d/a");

  struct Case {
    const char* Title;
    std::string Bytes;
    size_t Start;  // where the list starts
  };
  const Case cases[] = {
      {"table before the list", table + TWire().I32(0).I32(1).str() + item, table.size()},
      {"empty list ending where it began", table + TWire().I32(0).I32(0).str(), table.size()},
      {"table the item runs into", TWire().I32(8 + 9).I32(1).I32(1).Str("a").str() + table, 0},
      {"table after a gap", TWire().I32(8 + 13 + 4).I32(1).str() + item + "junk" + table, 0},
  };
  for (const auto& c : cases) {
    TFileDateList list;
    EXPECT_THROW(load(list, c.Bytes, c.Start), EReadError) << c.Title;
    TCompactFileDateList compactList;
    EXPECT_THROW(load(compactList, c.Bytes, c.Start), EReadError) << c.Title;
  }
}

TEST(SerializableFileListTest, TruncatedListFailsAtEveryOffset) {
  TBaseClientFileList list;
  for (const char* name : {"/a/x", "/b/y"}) {
    auto f = std::make_unique<TBaseClientFile>();
    f->SetFileName(name);
    f->Chunks().AddChunk(TDigest{1});
    list.Add(std::move(f));
  }
  const std::string bytes = Save(list);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TBytesViewStream s(std::string_view(bytes).substr(0, cut));
    TBaseClientFileList back;
    EXPECT_THROW(back.LoadFromStream(s), EReadError) << cut;
  }
}

TEST(SerializableFileListTest, SortAndBinarySearchFindTheFirstMatch) {
  TPlainList list;
  AddNames(list, {"/d/c", "/d/b", "/d/a", "/d/b"});
  list.SortByFileName();
  EXPECT_TRUE(list.Sorted());
  int index = -1;
  EXPECT_TRUE(list.IndexOfFileName("/d/b", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.IndexOfFileName("/d/ba", index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.IndexOfFileName("/d/0", index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(list.IndexOfFileName("/d/z", index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(list.SearchFile("/d/c"), &list.GetItem(3));
  EXPECT_EQ(list.SearchFile("/d/x"), nullptr);
}

TEST(SerializableFileListTest, NamesDifferingOnlyInCaseStayTwoFiles) {
  TPlainList list;
  AddNames(list, {"/d/Report.txt", "/d/report.txt"});
  EXPECT_EQ(RoundTrip<TPlainList>(list), Names(list));
  list.SortByFileName();
  ASSERT_NE(list.SearchFile("/d/report.txt"), nullptr);
  EXPECT_EQ(list.SearchFile("/d/report.txt")->FileName(), "/d/report.txt");
  EXPECT_EQ(list.SearchFile("/d/Report.txt")->FileName(), "/d/Report.txt");
  EXPECT_EQ(list.SearchFile("/d/REPORT.TXT"), nullptr);
}

TEST(SerializableFileListTest, SearchingAnUnsortedListFails) {
  const char* message =
      "Recherche dans TSerializableFileList alors que la liste n'est pas triée. Erreur interne n°103283929.";
  TPlainList list;
  AddNames(list, {"/d/a", "/d/b"});
  int index;
  auto expectUnsorted = [&](const TSerializableFileList& l) {
    try {
      l.IndexOfFileName("/d/a", index);
      ADD_FAILURE() << "no error";
    } catch (const EFileListError& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_THROW(l.SearchFile("/d/a"), EFileListError);
  };
  expectUnsorted(list);

  list.SortByFileName();
  list.Delete(0);  // removing keeps the order
  EXPECT_TRUE(list.Sorted());
  AddNames(list, {"/d/c"});  // adding loses it
  expectUnsorted(list);

  TMemoryStream s(Save(list));
  TPlainList loaded;
  loaded.LoadFromStream(s);
  expectUnsorted(loaded);
}

TEST(SerializableFileListTest, OwnedAssignCopiesReferencedAssignShares) {
  TBaseClientFileList source;
  auto f = std::make_unique<TBaseClientFile>();
  f->SetFileName("/s/a");
  f->SetFileDate(5);
  source.Add(std::move(f));

  TBaseClientFileList copies;
  copies.Assign(source);
  ASSERT_EQ(copies.Count(), 1);
  EXPECT_NE(&copies.GetItem(0), &source.GetItem(0));
  copies.GetItem(0).SetFileDate(0);
  EXPECT_EQ(source.GetItem(0).FileDate(), 5);

  {
    TBaseClientFileRefList refs;
    refs.Assign(source);
    ASSERT_EQ(refs.Count(), 1);
    EXPECT_EQ(&refs.GetItem(0), &source.GetItem(0));
    refs.Delete(0);  // only forgets it
  }
  EXPECT_EQ(source.GetItem(0).FileName(), "/s/a");  // still alive after the references went

  TFileDateList dates;
  dates.AddFile("/s/d", 1);
  TBaseClientFileRefList refs;
  EXPECT_THROW(refs.Assign(dates), std::invalid_argument);
}

TEST(SerializableFileListTest, ReferencedListKeepsWhatItReads) {
  TBaseClientFileList owner;
  auto f = std::make_unique<TBaseClientFile>();
  f->SetFileName("/r/a");
  TBaseClientFileRefList refs;
  refs.Add(*owner.Add(std::move(f)));
  TMemoryStream s;
  refs.SaveToStream(s);

  s.SetPosition(0);
  TBaseClientFileRefList loaded;
  loaded.LoadFromStream(s);
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(loaded.GetItem(0).FileName(), "/r/a");
  loaded.Clear();  // destroys the entry it read (the sanitizer checks for a leak)
}

TEST(SerializableFileListTest, ClassRegistryInItsFixedOrder) {
  const auto& classes = SerializableFileClassList();
  ASSERT_EQ(classes.Count(), 3);
  EXPECT_EQ(classes.GetItem(0).Name, "TSerializableFile");
  EXPECT_EQ(classes.GetItem(1).Name, "TBaseClientFile");
  EXPECT_EQ(classes.GetItem(2).Name, "TFileDate");
  const auto* cls = classes.GetClass("tfiledate");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->Create()->ClassName(), "TFileDate");
  EXPECT_EQ(classes.GetClass("TFileWithChunkIndexes"), nullptr);
}

}  // namespace
