// The exclusion editor and the extension picker: the items of both modes, the entry forms,
// adding, changing and deleting, the checks of what was typed and of what was picked, and the
// known extensions of [PROFIL] "ListExt".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackupSet.h"
#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "ExceptionManagerPresenter.h"
#include "IniFile.h"
#include "PopupExtPresenter.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;
using TEntries = std::vector<std::string>;
using TKind = TShownDialog::TKind;

// Answers the file dialog from a script; an unscripted pick raises.
class TScriptedFiles : public IFilePicker {
 public:
  void PickNext(std::vector<std::string> Files) { FPicks.push_back({true, std::move(Files)}); }
  void CancelNext() { FPicks.push_back({false, {}}); }
  bool PickFiles(const std::string&, const std::string& Folder, std::vector<std::string>& Files) override {
    Folders.push_back(Folder);
    if (FPicks.empty()) throw std::logic_error("file pick without a scripted answer");
    auto [ok, files] = FPicks.front();
    FPicks.pop_front();
    Files = files;
    return ok;
  }
  std::vector<std::string> Folders;

 private:
  std::deque<std::pair<bool, std::vector<std::string>>> FPicks;
};

class ExcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    Docs = (Dir / "src" / "Docs").string();
    fs::create_directories(Docs + "/Sub/Deeper");
    testsupport::WriteFile(fs::path(Docs) / "Sub" / "a.txt", "a");
    testsupport::WriteFile(fs::path(Docs) / "b.txt", "b");
    E.SaveSelection = [this] {
      ++Saves;
      SaveSelectionFile(SelectionFileOf(G.UserFolder()), G.ConnectSettings.PathSauvegarde);
    };
    E.OnOpenExtensionPicker = [this](int Id, const std::string* Text) {
      Picker.Open(Id, Text);
    };
    Picker.OnAddExt = [this](const std::string& Text, int Id) { E.AddExt(Text, Id); };
  }
  void Selection(TEntries Entries) { G.ConnectSettings.PathSauvegarde = std::move(Entries); }
  TEntries Saved() { return LoadSelectionFile(SelectionFileOf(G.UserFolder())); }
  std::vector<std::pair<TExcKind, std::string>> Items() {
    std::vector<std::pair<TExcKind, std::string>> items;
    for (const TExcItem& i : E.State().Items) items.emplace_back(i.Kind, i.Title);
    return items;
  }
  int IndexOf(const std::string& Title) {
    for (size_t i = 0; i < E.State().Items.size(); ++i)
      if (E.State().Items[i].Title == Title) return static_cast<int>(i);
    return -1;
  }
  void Type(const std::string& Text) {
    Picker.TextChanged(Text);
    Picker.OKClick();
  }

  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  TScriptedDialogs Dialogs;
  TScriptedFiles Files;
  TExcManagerPresenter E{G, Dialogs, Files};
  TPopupExtPresenter Picker{G, Dialogs};
  std::string Docs;
  int Saves = 0;
};

TEST_F(ExcManagerTest, FolderModeListsTheFoldersOwnExclusionsByKind) {
  const std::string d = Docs;
  Selection({d, d + "2", "@Exclude " + d + "/*.mp3", "@Exclude " + d + "/Sub/*", "@Exclude " + d + "/Sub/a.txt",
             "@Exclude " + d + "2/*.avi", "@Exclude *.iso", "@Exclude " + d + "/*/cache/*",
             "@Exclude " + d + "/we[[]ird]/*"});
  E.InitWindow(d);
  using K = TExcKind;
  EXPECT_EQ(Items(), (std::vector<std::pair<TExcKind, std::string>>{{K::Extension, "mp3"},
                                                                    {K::SubFolder, "Sub/"},
                                                                    {K::File, "Sub/a.txt"},
                                                                    {K::File, "*/cache/*"},
                                                                    {K::SubFolder, "we[ird]/"}}));
  EXPECT_EQ(E.State().Path, d);
  EXPECT_TRUE(E.State().FolderMenusEnabled);
  EXPECT_TRUE(E.State().EditEnabled);
  EXPECT_EQ(E.State().Caption, "Gestion des éléments à exclures");

  // General mode: what belongs to no listed folder, cloud folders included.
  Selection({"@" + d, "@Exclude " + d + "/*.mp3", "@Exclude *.iso", "@Exclude Thumbs.db", "@Exclude /elsewhere/x/*",
             "@Exclude " + d + "2/*.avi"});
  E.InitWindow("");
  EXPECT_EQ(Items(), (std::vector<std::pair<TExcKind, std::string>>{{K::Extension, "iso"},
                                                                    {K::File, "Thumbs.db"},
                                                                    {K::SubFolder, "/elsewhere/x/"},
                                                                    {K::File, d + "2/*.avi"}}));
  EXPECT_FALSE(E.State().FolderMenusEnabled);
  EXPECT_FALSE(E.State().EditEnabled);
}

TEST_F(ExcManagerTest, ThreeExtensionsGiveThreeEntriesAndOneSaveInEitherMode) {
  Selection({Docs});
  E.InitWindow(Docs);
  E.MenuItemExtClick();
  EXPECT_TRUE(Picker.State().Visible);
  Type(" mp3, avi ,,jpg, ");
  EXPECT_EQ(Saves, 1);
  EXPECT_FALSE(Picker.State().Visible);
  EXPECT_EQ(Saved(), (TEntries{Docs, "@Exclude " + Docs + "/*.mp3", "@Exclude " + Docs + "/*.avi",
                               "@Exclude " + Docs + "/*.jpg"}));
  EXPECT_EQ(Items().size(), 3u);

  E.InitWindow("");
  E.MenuItemExtClick();
  Type("mp3,avi,jpg");
  EXPECT_EQ(Saves, 2);
  const TEntries saved = Saved();
  EXPECT_EQ(TEntries(saved.end() - 3, saved.end()),
            (TEntries{"@Exclude *.mp3", "@Exclude *.avi", "@Exclude *.jpg"}));
  // Typed again in other letters: nothing twice.
  E.MenuItemExtClick();
  Type("MP3");
  EXPECT_EQ(Saved().size(), 7u);
  EXPECT_EQ(Items().size(), 3u);
  EXPECT_TRUE(Dialogs.Shown().empty());
}

TEST_F(ExcManagerTest, TheFolderOfTheEntriesIsQuotedSoItsNameIsTakenLiterally) {
  const std::string odd = (Dir / "src" / "a[1]*").string();
  fs::create_directories(odd + "/s?b");
  Selection({odd});
  E.InitWindow(odd);
  E.AddExt("tmp", -1);
  Dialogs.PickNext({odd + "/s?b"});
  E.AddFolder(-1);
  const std::string q = (Dir / "src").string() + "/a[[]1][*]";
  EXPECT_EQ(Saved(), (TEntries{odd, "@Exclude " + q + "/*.tmp", "@Exclude " + q + "/s[?]b/*"}));
  using K = TExcKind;
  EXPECT_EQ(Items(), (std::vector<std::pair<TExcKind, std::string>>{{K::Extension, "tmp"}, {K::SubFolder, "s?b/"}}));
  E.InitWindow(odd);
  EXPECT_EQ(Items().size(), 2u);
}

TEST_F(ExcManagerTest, TheRootFolderTakesItsExclusionsWithOneSlash) {
  const std::string base = Dir.str();
  Selection({"/"});
  E.InitWindow("/");
  E.AddExt("mp3", -1);
  Dialogs.PickNext({base + "/src"});
  E.AddFolder(-1);
  EXPECT_EQ(Saved(), (TEntries{"/", "@Exclude /*.mp3", "@Exclude " + base + "/src/*"}));
  E.InitWindow("/");
  using K = TExcKind;
  EXPECT_EQ(Items(),
            (std::vector<std::pair<TExcKind, std::string>>{{K::Extension, "mp3"}, {K::SubFolder, base.substr(1) + "/src/"}}));
}

TEST_F(ExcManagerTest, SubFoldersAndFilesMustLieInsideTheFolder) {
  Selection({Docs});
  E.InitWindow(Docs);
  // The folder itself, then a sibling sharing its first letters, are refused; the picker opens again.
  Dialogs.PickNext({Docs});
  Dialogs.PickNext({Docs + "/Sub", Docs + "2/x"});
  Dialogs.PickNext({Docs + "/Sub", Docs + "/Sub/Deeper/"});
  E.MenuItemFolderClick();
  EXPECT_EQ(Dialogs.Shown()[1],
            (TShownDialog{TKind::Error, "Erreur: le dossier que vous avez selectionné n'est pas dans le dossier " + Docs + "\n"}));
  EXPECT_EQ(Dialogs.Shown()[3],
            (TShownDialog{TKind::Error,
                          "Erreur: les dossiers que vous avez selectionnés ne sont pas dans le dossier " + Docs + "\n"}));
  EXPECT_EQ(Saved(), (TEntries{Docs, "@Exclude " + Docs + "/Sub/*", "@Exclude " + Docs + "/Sub/Deeper/*"}));
  EXPECT_EQ(Saves, 1);

  // Files: a folder among them is refused, then a file of a sub-folder is taken.
  Files.PickNext({Docs + "/Sub"});
  Files.PickNext({Docs + "/Sub/a.txt", Docs + "/b.txt"});
  E.MenuItemFileClick();
  EXPECT_EQ(Dialogs.Shown().back(),
            (TShownDialog{TKind::Error, "Erreur: vous avez selectionné le dossier" + Docs +
                                            "\nVeuillez selectionner uniquement des  fichiers."}));
  EXPECT_EQ(Files.Folders, (std::vector<std::string>{Docs, Docs}));
  using K = TExcKind;
  EXPECT_EQ(Items(), (std::vector<std::pair<TExcKind, std::string>>{
                         {K::SubFolder, "Sub/"}, {K::SubFolder, "Sub/Deeper/"}, {K::File, "Sub/a.txt"}, {K::File, "b.txt"}}));
  Files.CancelNext();
  E.MenuItemFileClick();
  EXPECT_EQ(Saved().size(), 5u);
  EXPECT_TRUE(Dialogs.Scripted());
}

TEST_F(ExcManagerTest, ChangingAnItemReplacesItsEntryOnlyWhenSomethingNewCameIn) {
  Selection({Docs, "@Exclude " + Docs + "/*.mp3", "@Exclude " + Docs + "/*.avi", "@Exclude " + Docs + "/b.txt"});
  E.InitWindow(Docs);
  // Into an extension already excluded: nothing changes.
  E.SelectionChanged({0}, 0);
  E.btneditClick();
  EXPECT_EQ(Picker.State().Text, "mp3");
  Type("AVI");
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde.size(), 4u);
  EXPECT_EQ(Items().size(), 3u);
  // Into new ones: they come in, the old entry goes.
  E.SelectionChanged({0}, 0);
  E.btneditClick();
  Type("ogg,flac");
  EXPECT_EQ(Saved(), (TEntries{Docs, "@Exclude " + Docs + "/*.avi", "@Exclude " + Docs + "/b.txt",
                               "@Exclude " + Docs + "/*.ogg", "@Exclude " + Docs + "/*.flac"}));
  EXPECT_EQ(IndexOf("mp3"), -1);
  // Typed again with a new one, the old extension stays.
  E.SelectionChanged({IndexOf("ogg")}, IndexOf("ogg"));
  E.btneditClick();
  Type("ogg,wav");
  EXPECT_NE(IndexOf("ogg"), -1);
  EXPECT_NE(IndexOf("wav"), -1);
  // A file item is changed through the file dialog.
  E.SelectionChanged({IndexOf("b.txt")}, IndexOf("b.txt"));
  Files.PickNext({Docs + "/Sub/a.txt"});
  E.btneditClick();
  EXPECT_EQ(IndexOf("b.txt"), -1);
  EXPECT_NE(IndexOf("Sub/a.txt"), -1);
  const TEntries saved = Saved();
  EXPECT_EQ(std::count(saved.begin(), saved.end(), "@Exclude " + Docs + "/b.txt"), 0);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), "@Exclude " + Docs + "/Sub/a.txt"), 1);
}

// "Modifier" on a sub-folder or file exclusion that chooses the same item again keeps it (it
// was skipped as already there, so it must not be deleted either); chosen again beside a new
// one, both stay; only something new in its place replaces it.
TEST_F(ExcManagerTest, ChangingASubFolderOrFileIntoItselfKeepsItsExclusion) {
  const struct {
    bool Folders;
    std::string Item, Other, Title;
  } cases[] = {
      {true, Docs + "/Sub", Docs + "/Sub/Deeper", "Sub/"},
      {false, Docs + "/b.txt", Docs + "/Sub/a.txt", "b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Item);
    const auto pick = [&](std::vector<std::string> Chosen) {
      if (c.Folders) Dialogs.PickNext(std::move(Chosen));
      else Files.PickNext(std::move(Chosen));
    };
    const auto choose = [&](const std::string& Title) { E.SelectionChanged({IndexOf(Title)}, IndexOf(Title)); };
    Selection({Docs});
    E.InitWindow(Docs);
    pick({c.Item});
    if (c.Folders) E.MenuItemFolderClick();
    else E.MenuItemFileClick();
    const TEntries excluded = Saved();
    ASSERT_EQ(excluded.size(), 2u);
    ASSERT_NE(IndexOf(c.Title), -1);

    choose(c.Title);
    pick({c.Item});
    E.btneditClick();
    EXPECT_EQ(G.ConnectSettings.PathSauvegarde, excluded);
    EXPECT_EQ(Saved(), excluded);
    EXPECT_NE(IndexOf(c.Title), -1);

    choose(c.Title);
    pick({c.Item, c.Other});
    E.btneditClick();
    EXPECT_EQ(Saved().size(), 3u);
    EXPECT_EQ(Saved()[1], excluded[1]);
    EXPECT_NE(IndexOf(c.Title), -1);
    EXPECT_EQ(E.State().Items.size(), 2u);
    EXPECT_TRUE(Dialogs.Scripted());
  }
}

TEST_F(ExcManagerTest, DeletingRemovesTheSelectedItemsEntriesInBothModes) {
  Selection({Docs, "@Exclude " + Docs + "/*.mp3", "@Exclude *.iso", "@Exclude " + Docs + "/b.txt",
             "@Exclude " + Docs + "/*.mp3", "@Exclude Thumbs.db"});
  E.InitWindow(Docs);
  E.btnDeleteClick();  // nothing selected
  EXPECT_EQ(Saves, 0);
  E.SelectionChanged({0, 1, 2}, 2);
  E.btnDeleteClick();
  EXPECT_EQ(Saved(), (TEntries{Docs, "@Exclude *.iso", "@Exclude Thumbs.db"}));
  EXPECT_TRUE(Items().empty());
  E.InitWindow("");
  E.SelectionChanged({1}, 1);
  E.btnDeleteClick();
  EXPECT_EQ(Saved(), (TEntries{Docs, "@Exclude *.iso"}));
  bool closed = false;
  E.OnClosed = [&] { closed = true; };
  E.FormClose();
  EXPECT_TRUE(closed);
}

// The editor is not modal: what it shows belongs to the user and the folder it was opened
// for. Once that folder has left the list, or another user is open, every change is refused
// with its reason and the window asked to close; nothing reaches the selection in memory or
// on disk, and no picker opens.
TEST_F(ExcManagerTest, NoChangeOnceTheFolderLeftTheListOrAnotherUserIsOpen) {
  std::unique_ptr<testsupport::TestAccount> other;
  if (::geteuid() == 0) {
    other = std::make_unique<testsupport::TestAccount>("e");
    ::chmod(Dir.str().c_str(), 0755);  // the account reaches its own folder
  }
  const std::string gone = "Le dossier \"" + Docs + "\" n'est plus dans la liste de sauvegarde : ses exclusions ne sont "
                           "pas modifiées.";
  const struct {
    const char* Name;
    std::function<void()> Change;
    std::string Message;
  } cases[] = {
      {"the folder removed from the list", [&] { G.RemoveSelectionEntry(Docs); }, gone},
      {"the folder taken in by its parent", [&] { Selection({(Dir / "src").string()}); }, gone},
      {"another user opened",
       [&] {
         G.SetUser(other->Name());
         G.SaveSelection();  // its list, empty
       },
       "L'utilisateur a changé depuis l'ouverture de cette fenêtre : les exclusions ne sont pas modifiées."},
  };
  int closes = 0;
  E.OnCloseRequested = [&] { ++closes; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (std::string(c.Name) == "another user opened" && !(other && other->Made())) continue;
    G.SetUser(ConsoleUserName());
    Selection({Docs, "@Exclude " + Docs + "/*.mp3", "@Exclude " + Docs + "/b.txt"});
    E.SaveSelection();
    E.InitWindow(Docs);
    E.SelectionChanged({0, 1}, 0);
    c.Change();
    const TEntries inMemory = G.ConnectSettings.PathSauvegarde;
    const TEntries onDisk = Saved();
    const int saves = Saves;
    const size_t shown = Dialogs.Shown().size();
    closes = 0;

    E.AddExt("avi", -1);
    E.MenuItemExtClick();
    E.AddFolder(-1);  // an unscripted pick would fail the test
    E.AddFile(-1);
    E.btnDeleteClick();
    E.btneditClick();
    EXPECT_EQ(G.ConnectSettings.PathSauvegarde, inMemory);
    EXPECT_EQ(Saved(), onDisk);
    EXPECT_EQ(Saves, saves);
    EXPECT_FALSE(Picker.State().Visible);
    EXPECT_EQ(std::vector<TShownDialog>(Dialogs.Shown().begin() + static_cast<std::ptrdiff_t>(shown), Dialogs.Shown().end()),
              std::vector<TShownDialog>(6, TShownDialog{TKind::Error, c.Message}));
    EXPECT_EQ(closes, 6);
    // Closed, the window asks nothing more.
    E.FormClose();
    E.AddExt("avi", -1);
    EXPECT_EQ(Dialogs.Shown().size(), shown + 6);
    EXPECT_EQ(closes, 6);
  }
}

TEST_F(ExcManagerTest, AnOpenEditorIsAskedToCloseOnceItNoLongerMatches) {
  int closes = 0;
  E.OnCloseRequested = [&] { ++closes; };
  Selection({Docs});
  E.InitWindow(Docs);
  E.Revalidate();
  EXPECT_EQ(closes, 0);
  Selection({"@" + Docs + "/"});  // put in the cloud, with its slash: still the same folder
  E.Revalidate();
  EXPECT_EQ(closes, 0);
  E.AddExt("mp3", -1);
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde.size(), 2u);
  Selection({Docs + "2"});
  E.Revalidate();
  EXPECT_EQ(closes, 1);
  E.FormClose();
  E.Revalidate();
  EXPECT_EQ(closes, 1);
  // The general exclusions belong to no folder: the list may change under them.
  E.InitWindow("");
  Selection({});
  E.Revalidate();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(Dialogs.Shown().empty());
}

TEST_F(ExcManagerTest, ThePickerRefusesWhatIsNoExtension) {
  Picker.FormCreate();
  Selection({Docs});
  E.InitWindow(Docs);
  E.MenuItemExtClick();
  const struct {
    const char* Text;
    const char* Message;
  } refused[] = {
      {"", "Erreur\r\nVeuillez  entrer une extension valide"},
      {" , ,", "Erreur\r\nVeuillez  entrer une extension valide"},
      {".mp3", "Erreur\r\nL'extension ne doit pas commencer par un point"},
      {"mp3, .avi", "Erreur\r\nL'extension ne doit pas commencer par un point"},
      {"mp[3]", "Erreur\r\nLe nom d'extension n'est pas valide. Caractères interdits: > < : / \\ | ? * [ ] "},
      {"mp3,a]", nullptr},
      {"*", nullptr},
      {"a/b", nullptr},
      {"a\"b", nullptr},
      {"a\tb", nullptr},
      {"\xCE\xB1", nullptr},  // not in the code page
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Text);
    Type(r.Text);
    EXPECT_EQ(Dialogs.Shown().back().Kind, TKind::Error);
    EXPECT_EQ(Dialogs.Shown().back().Text,
              r.Message ? r.Message
                        : "Erreur\r\nLe nom d'extension n'est pas valide. Caractères interdits: > < : / \\ | ? * [ ] ");
    EXPECT_TRUE(Picker.State().Visible);
  }
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde, TEntries{Docs});
  EXPECT_EQ(Saves, 0);
  // The exclusion editor takes nothing that would widen a mask, whoever calls it.
  E.AddExt("a[b]c,*,x?", -1);
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde, TEntries{Docs});
}

TEST_F(ExcManagerTest, TheKnownExtensionsStartFromTheDefaultAndGrowByWhatWasTyped) {
  Picker.FormCreate();
  EXPECT_EQ(Picker.listExt().size(), 37u);
  EXPECT_EQ(Picker.State().Known.front(), "aac");
  EXPECT_TRUE(std::is_sorted(Picker.listExt().begin(), Picker.listExt().end()));
  EXPECT_EQ(G.IniRead("PROFIL", "ListExt", ""), std::string(kDefaultListExt));

  Selection({Docs});
  E.InitWindow(Docs);
  E.MenuItemExtClick();
  Type("MP3");  // known in small letters
  E.MenuItemExtClick();
  Type(" mkv2 , ogg2");
  const std::string stored = G.IniRead("PROFIL", "ListExt", "");
  EXPECT_TRUE(stored.ends_with(",mkv2,ogg2,")) << stored;
  EXPECT_EQ(stored.find("MP3"), std::string::npos);
  // The next start reads the typed line back as two extensions, and ignores the last ",".
  TPopupExtPresenter next(G, Dialogs);
  next.FormCreate();
  EXPECT_EQ(next.listExt().size(), 39u);
  EXPECT_EQ(std::count(next.listExt().begin(), next.listExt().end(), "ogg2"), 1);
  EXPECT_EQ(std::count(next.listExt().begin(), next.listExt().end(), ""), 0);
  // The picker keeps its last text for a new exclusion; a change brings the item's title.
  E.MenuItemExtClick();
  EXPECT_EQ(Picker.State().Text, " mkv2 , ogg2");
  EXPECT_EQ(Picker.itemToEdit(), -1);
}

}  // namespace
