// The backup folder list: items, sizes and totals from the folder-size file, the exclusion
// summary, adding (parent, nested, missing, listed), removing, the cloud toggle, the file
// manager, the recount and the one-second watch of "dirSize.txt".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BackupSet.h"
#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "DossierPresenter.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;
using TEntries = std::vector<std::string>;
using TKind = TShownDialog::TKind;

// The presenter runs here on a real store in a temporary folder, with scripted dialogs, a
// recording launcher and a fake clock. P refers to G, Dialogs and Launcher, so these must stay
// declared above it. Most tests fill the selection and the size file, call FormCreate, act as a
// user would, then compare the state shown, the files on disk and the boxes opened.
class DossierPresenterTest : public ::testing::Test {
 protected:
  // The code page is set first because the selection file and the log are written in it. The data
  // folders must exist before SetUser, which makes the user's folder inside them.
  void SetUp() override {
    SetAnsiCodePage(TCodePage::Windows1252);
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    Root = (Dir / "src").string();
    fs::create_directories(Root);
    P.OnChanged = [this](const TDossierState&) { ++Changes; };
  }
  // A folder on disk under the test's source folder; its path.
  std::string Folder(const std::string& Name) {
    fs::create_directories(Root + "/" + Name);
    return Root + "/" + Name;
  }
  // Sets the list in memory and in the file together, so that a later difference between the two
  // comes from the presenter and not from the set-up.
  void Selection(TEntries Entries) {
    G.ConnectSettings.PathSauvegarde = std::move(Entries);
    SaveSelectionFile(SelectionFileOf(G.UserFolder()), G.ConnectSettings.PathSauvegarde);
  }
  // Writes the file only. The sizes reach the presenter once LoadFolderSizes is called or a timer
  // tick notices the new file.
  void Sizes(const std::string& Lines) { testsupport::WriteFile(G.FolderSizes.FileName(), "\xEF\xBB\xBF" + Lines); }
  TEntries SavedSelection() { return LoadSelectionFile(SelectionFileOf(G.UserFolder())); }
  // The log is stored in the ANSI code page; it is turned into UTF-8 here so that accented text
  // can be searched for as it is written in this source.
  std::string UiLog() {
    return AnsiToUtf8(testsupport::ReadFile(DailyLogFileName(G.LogFolder, LogTypeConsole, std::chrono::system_clock::now())));
  }
  // Uses at(), so an index past the list throws and fails the test instead of reading outside it.
  // Take the item again after each action, as the list may have been rebuilt.
  const TDossierItem& Item(size_t I) { return P.State().Items.at(I); }

  testsupport::TempDir Dir;
  TFakeClock Clock;
  TConsoleGlobals G{Dir.str(), Clock};
  TScriptedDialogs Dialogs;
  TRecordingLauncher Launcher;
  TDossierPresenter P{G, Dialogs, Launcher};
  std::string Root;
  int Changes = 0;
};

TEST(DossierRoutines, FileCountsAndSummaries) {
  EXPECT_EQ(FormatFileCount(0), "0");
  EXPECT_EQ(FormatFileCount(999), "999");
  // Digits are grouped by three from the right: 1234 gives "1 234", and 999 needs no separator.
  EXPECT_EQ(FormatFileCount(1234), "1 234");
  EXPECT_EQ(FormatFileCount(1234567), "1 234 567");

  const TEntries entries = {"/d/Docs",
                            "@Exclude /d/Docs/sub/*",
                            "@Exclude /d/Docs/*.mp3",
                            "@Exclude /d/Docs2/*.avi",     // a sibling's
                            "@Exclude *.iso",              // a general one
                            "@Exclude /d/Docs",            // the folder itself: nothing to list
                            "@Exclude /d/a[[]1]/x[*].txt",  // quoted names are shown as they are
                            "@Exclude /d/a[1]/old.txt"};   // written before names were quoted
  EXPECT_EQ(ExclusionSummary(entries, "/d/Docs"), "Exceptions: *.mp3, sub/*,");
  EXPECT_EQ(ExclusionSummary(entries, "/d/Docs/"), "Exceptions: *.mp3, sub/*,");
  EXPECT_EQ(ExclusionSummary(entries, "/d/Docs2"), "Exceptions: *.avi,");
  // Both spellings of the folder match: "a[[]1]", where the bracket is quoted, and the bare
  // "a[1]". In the shown text the quoting is taken off, so "x[*].txt" reads "x*.txt".
  EXPECT_EQ(ExclusionSummary(entries, "/d/a[1]"), "Exceptions: old.txt, x*.txt,");
  EXPECT_EQ(ExclusionSummary(entries, "/d/Other"), "");
  // "/d/Doc" is only the beginning of "/d/Docs" as text. The match must end at a slash, or this
  // folder would show its neighbour's exclusions.
  EXPECT_EQ(ExclusionSummary(entries, "/d/Doc"), "");

  // Longer than 120 characters: cut there, "..." added, the last character dropped.
  TEntries many;
  // Numbers from 10 to 29 have two digits each, so sorting the names as text keeps them in numeric
  // order and the start of the summary can be predicted.
  for (int i = 0; i < 20; ++i) many.push_back("@Exclude /d/x/file" + std::to_string(10 + i) + ".txt");
  const std::string summary = ExclusionSummary(many, "/d/x");
  // Each name takes 12 characters with its separator, so twenty of them pass the limit. The text
  // is cut at 120, three dots make 123, and the dropped last character leaves 122. With the 12 of
  // the prefix that is 134.
  EXPECT_EQ(summary.size(), std::string("Exceptions: ").size() + 120 + 2);
  EXPECT_TRUE(summary.starts_with("Exceptions: file10.txt, file11.txt,"));
  EXPECT_TRUE(summary.ends_with("..")) << summary;
  EXPECT_FALSE(summary.ends_with("...")) << summary;
}

TEST_F(DossierPresenterTest, RefreshShowsEveryFolderWithItsSizeCountPictureAndTheTotals) {
  G.ConnectSettings.TailleMaxi = 10LL * 1024 * 1024 * 1024;
  // Besides five folders the list holds two exclusions, a service, an empty entry and "@/d/B" a
  // second time. None of these last five may produce an item.
  Selection({"/d/A", "@/d/B", "/d/C", "/d/D", "@/d/E", "@Exclude *.tmp", "@Exclude /d/A/*.bak", "@Service cups", "",
             "@/d/B"});
  // Negative sizes are states, not sizes: -1 is shown as still being counted and -3 as no access.
  // "/d/D" has no line here on purpose and is shown as not found.
  Sizes("/d/A>2048>1234>5:3:2024:09:07:03\r\n"
        "/d/B>3145728>10>5:3:2024:09:07:03\r\n"
        "/d/C>-1>0>5:3:2024:09:07:03\r\n"
        "/d/E>-3>0>\r\n");
  ASSERT_TRUE(G.FolderSizes.LoadFolderSizes());
  P.FormCreate();
  const struct {
    const char* Title;
    const char* Description;
    TDossierPicture Picture;
    // 1 for a folder shown with the cloud picture, 0 otherwise. "/d/E" is a cloud entry too, but
    // it cannot be read, so the missing picture is used and its tag stays 0.
    int Tag;
  } cases[] = {
      {"/d/A", "Taille : 2 Ko, 1 234 fichiers", TDossierPicture::Folder, 0},
      {"/d/B", "Taille : 3 Mo, 10 fichiers", TDossierPicture::Cloud, 1},
      {"/d/C", "Taille : Calcul en cours...", TDossierPicture::Folder, 0},
      {"/d/D", "Taille : Dossier introuvable.", TDossierPicture::Missing, 0},
      {"/d/E", "Taille : Accès au dossier impossible, veuillez vérifier la configuration du service.",
       TDossierPicture::Missing, 0},
  };
  ASSERT_EQ(P.State().Items.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Title);
    EXPECT_EQ(Item(i).Title, cases[i].Title);
    EXPECT_EQ(Item(i).Description, cases[i].Description);
    EXPECT_EQ(Item(i).Picture, cases[i].Picture);
    EXPECT_EQ(Item(i).Tag, cases[i].Tag);
  }
  EXPECT_EQ(Item(0).Subtitle, "Exceptions: *.bak,");
  EXPECT_EQ(Item(1).Subtitle, "");
  // A folder listed twice counts once.
  EXPECT_EQ(P.SelectionSize, 2048 + 3145728);
  // 1234 files of "/d/A" and 10 of "/d/B"; counting the repeated "/d/B" again would give 1254.
  EXPECT_EQ(P.SelectionFileCount, 1244);
  EXPECT_EQ(P.CloudSize, 3145728);
  EXPECT_EQ(P.State().TailleTotale, "3 Mo");
  EXPECT_EQ(P.State().NbFiles, "1 244 fichiers");
  EXPECT_EQ(P.State().TailleCloud, "3 Mo");
  EXPECT_EQ(P.State().VolToAlloue, "10 Go");
  // The remove and cloud buttons act on selected items, so they stay hidden while nothing is
  // selected, and the exclusion button then stands for the general exclusions.
  EXPECT_FALSE(P.State().SupprimerVisible);
  EXPECT_FALSE(P.State().CloudVisible);
  EXPECT_EQ(P.State().ExceptionText, "Élements généraux à exclure");
}

TEST_F(DossierPresenterTest, TheRootFolderIsAFolderWithItsOwnExclusions) {
  Selection({"/", "@Exclude /*.tmp", "@Exclude /tmp/*", "@Exclude *.iso"});
  P.FormCreate();
  ASSERT_EQ(P.State().Items.size(), 1u);
  EXPECT_EQ(Item(0).Title, "/");
  EXPECT_EQ(Item(0).Subtitle, "Exceptions: *.tmp, tmp/*,");
}

TEST_F(DossierPresenterTest, ClicksShowTheItemButtonsAndChooseTheExclusionMode) {
  G.ConnectSettings.UseOrsel = true;
  Selection({"/d/A", "@/d/B"});
  Sizes("/d/B>10>1>5:3:2024:09:07:03\r\n");
  G.FolderSizes.LoadFolderSizes();
  P.FormCreate();
  EXPECT_TRUE(P.State().CloudTotalVisible);
  std::vector<std::string> opened;
  P.OnOpenExclusions = [&](const std::string& F) { opened.push_back(F); };

  // The order matters: SelectionChanged gives the selected indexes and the current one, then
  // ItemClicked updates the buttons for them. The other tests call them in the same order.
  P.SelectionChanged({1}, 1);
  P.ItemClicked(1);
  EXPECT_TRUE(P.State().SupprimerVisible);
  EXPECT_TRUE(P.State().CloudVisible);
  // The text follows the current item: "/d/B" is in the cloud, so the button offers to take it
  // out.
  EXPECT_EQ(P.State().CloudText, "Sortir du Cloud");
  EXPECT_EQ(P.State().ExceptionText, "Élements à exclure");
  P.btExceptionClick();
  // Two items are selected and the current one, "/d/A", is not in the cloud. The cloud text
  // therefore changes to adding, although "/d/B" is in it, and the remove text turns plural.
  P.SelectionChanged({0, 1}, 0);
  P.ItemClicked(0);
  EXPECT_EQ(P.State().CloudText, "Ajouter au Cloud");
  EXPECT_EQ(P.State().SupprimerText, "Enlever ces dossiers");
  EXPECT_EQ(P.PopupTexts(), std::make_pair(std::string("Enlever ces dossiers"), std::string("Ajouter au Cloud")));
  // -1 is a click beside the items: it clears the selection, hides the buttons and returns the
  // texts to the singular.
  P.ItemClicked(-1);
  EXPECT_FALSE(P.State().SupprimerVisible);
  EXPECT_FALSE(P.State().CloudVisible);
  EXPECT_FALSE(P.State().Items[0].Selected);
  EXPECT_EQ(P.State().SupprimerText, "Enlever ce dossier");
  P.btExceptionClick();
  // The popup's item after a right click: the current folder's, whatever the button's mode.
  P.SelectionChanged({0}, 0);
  P.MenuItemFiltersClick();
  // One entry per opening, in order: the button with "/d/B" current, the button with nothing
  // selected, which passes an empty name for the general exclusions, and the popup with "/d/A".
  EXPECT_EQ(opened, (std::vector<std::string>{"/d/B", "", "/d/A"}));

  P.ButtonHelpSizeClick();
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_TRUE(Dialogs.Shown()[0].Text.starts_with("L'occupation est fonction"));
}

TEST_F(DossierPresenterTest, AddingAFolderSavesItLogsItAndCountsItAsNotCountedYet) {
  const std::string docs = Folder("Docs");
  P.FormCreate();
  // Picked with a slash at the end, which must be removed before storing. Otherwise the same
  // folder could be listed under two spellings.
  Dialogs.PickNext({docs + "/"});
  P.ButtonAjouterDirClick();
  EXPECT_EQ(SavedSelection(), TEntries{docs});
  ASSERT_EQ(P.State().Items.size(), 1u);
  EXPECT_EQ(Item(0).Description, "Taille : Calcul en cours...");
  EXPECT_NE(UiLog().find(" -> Le dossier \"" + docs + "\" a été ajouté à la sauvegarde par : " + ConsoleUserName()),
            std::string::npos);
  // The picker is the only box: an addition without a conflict neither asks nor informs. The
  // second pick, cancelled, must leave the saved list alone.
  EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{{TKind::PickFolders, "Selection de dossiers"}}));
  Dialogs.CancelNextPick();
  P.ButtonAjouterDirClick();
  EXPECT_EQ(SavedSelection(), TEntries{docs});
}

TEST_F(DossierPresenterTest, AddingRefusesAFolderInsideAListedOneAndOneListedAlready) {
  const std::string docs = Folder("Docs"), sub = Folder("Docs/Sub"), docs2 = Folder("Docs2");
  // The listed folder carries the cloud mark, so the comparisons must ignore the "@". The entry
  // further down is there to show that a refused folder does not remove what lies below it.
  Selection({"@" + docs, docs + "/Sub/Deep"});
  G.FolderSizes.LoadFolderSizes();
  P.FormCreate();
  // Three folders in one pick, each judged by itself: the first is inside "Docs", the second is
  // "Docs", and the third is free. A refusal must not stop the ones that follow.
  Dialogs.PickNext({sub, docs, docs2});
  P.ButtonAjouterDirClick();
  // Docs2 lies beside Docs, not in it; Docs is listed already (as a cloud folder), so the entry
  // below it stays and no question is asked.
  EXPECT_EQ(SavedSelection(), (TEntries{"@" + docs, docs + "/Sub/Deep", docs2}));
  EXPECT_EQ(Dialogs.Shown(),
            (std::vector<TShownDialog>{{TKind::PickFolders, "Selection de dossiers"},
                                       {TKind::Inform, "Le dossier " + sub + " est déjà inclus dans un autre !"},
                                       {TKind::Inform, "Le dossier " + docs +
                                                           " existe déjà dans votre liste de sauvegarde !"}}));
}

TEST_F(DossierPresenterTest, AddingAFolderAboveListedOnesAsksAndRemovesThemOnYesOnly) {
  const std::string docs = Folder("Docs");
  // Two entries lie below "Docs", one of them a cloud folder. "Docs2" is only a neighbour and the
  // last entry is a mask, so the question must speak of 2 folders.
  const TEntries nested = {docs + "/A", "@" + docs + "/B/C", docs + "2", "@Exclude " + docs + "/A/*.tmp"};
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    Selection(nested);
    P.FormCreate();
    Dialogs.PickNext({docs});
    Dialogs.AnswerNext(yes);
    P.ButtonAjouterDirClick();
    EXPECT_EQ(Dialogs.Shown().back().Text,
              "Attention 2 dossiers sont déjà inclus dans " + docs +
                  ". Ils seront toujours sauvegardés mais n'apparaîtront plus dans la liste. Voulez-vous continuer ? ");
    // On Yes the two nested folders go and the new one is added at the end, but the exclusion
    // stays, since it still applies to files below "Docs". On No the folder is not added either.
    if (yes) EXPECT_EQ(SavedSelection(), (TEntries{docs + "2", "@Exclude " + docs + "/A/*.tmp", docs}));
    else EXPECT_EQ(SavedSelection(), nested);
  }
  // A single nested folder has a wording of its own, in the singular. The two blanks after
  // "Attention" belong to the expected text.
  Selection({docs + "/A"});
  Dialogs.PickNext({docs});
  Dialogs.AnswerNext(true);
  P.ButtonAjouterDirClick();
  EXPECT_EQ(Dialogs.Shown().back().Text,
            "Attention  un dossier est inclus dans " + docs +
                ". Il sera toujours sauvegardé mais n'apparaîtra plus dans la liste. Voulez-vous continuer ? ");
  EXPECT_EQ(SavedSelection(), TEntries{docs});
}

TEST_F(DossierPresenterTest, AMissingFolderIsSkippedBeforeAnyNestedEntryIsRemoved) {
  const std::string gone = Root + "/Gone";
  Selection({gone + "/A", gone + "/B"});
  P.FormCreate();
  // The folder does not exist on disk, though two entries below it are listed. If the nested
  // entries were handled before the check, both would be removed with nothing added in their
  // place. An unscripted question would also throw.
  Dialogs.PickNext({gone});
  P.ButtonAjouterDirClick();  // no question: an answer would be missing
  EXPECT_TRUE(Dialogs.Scripted());
  EXPECT_EQ(SavedSelection(), (TEntries{gone + "/A", gone + "/B"}));
  // Memory is compared as well as the file: a list changed without being saved would only show
  // here.
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde, (TEntries{gone + "/A", gone + "/B"}));
}

// Root's console switched to another account adds for it only a folder the account reaches:
// a folder only root may reach is skipped as a missing one is.
TEST_F(DossierPresenterTest, RootAddsForAnotherAccountOnlyWhatTheAccountReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's folder needs root";
  testsupport::TestAccount other("d");
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  ::chmod(Dir.str().c_str(), 0755);
  // "Coffre" itself has ordinary rights; it is the mode 0700 set on its parent "Root" that keeps
  // the other account out. The check therefore has to cover the whole path and not just the last
  // folder.
  const std::string shared = Folder("Partage"), hidden = Folder("Root/Coffre");
  ::chmod((Root + "/Root").c_str(), 0700);
  G.SetUser(other.Name());
  G.SaveSelection();  // its list, empty
  P.FormCreate();
  // The folder out of reach comes first, to show that skipping it does not end the pick.
  Dialogs.PickNext({hidden, shared});
  P.ButtonAjouterDirClick();
  EXPECT_EQ(SavedSelection(), TEntries{shared});
  EXPECT_TRUE(Dialogs.Scripted());
}

TEST_F(DossierPresenterTest, AFolderTheSelectionCannotCarryIsRefusedByName) {
  // "?" is a wildcard in the exclusion masks, so a folder with this name cannot be kept in the
  // list.
  const std::string reserved = Folder("why?");
  const std::string greek = Folder("\xCE\xB1\xCE\xB2");  // no Windows-1252 byte for these
  P.FormCreate();
  Dialogs.PickNext({reserved, greek});
  P.ButtonAjouterDirClick();
  EXPECT_TRUE(G.ConnectSettings.PathSauvegarde.empty());
  // The picker, then one error for each folder. Each error must carry the folder's own name, as
  // several may be refused in one pick.
  ASSERT_EQ(Dialogs.Shown().size(), 3u);
  EXPECT_EQ(Dialogs.Shown()[1].Kind, TKind::Error);
  EXPECT_NE(Dialogs.Shown()[1].Text.find(reserved), std::string::npos);
  EXPECT_NE(Dialogs.Shown()[2].Text.find(greek), std::string::npos);
  // An accented name the code page holds is stored in it, and shown in UTF-8.
  const std::string accented = Folder("\xC3\xA9t\xC3\xA9");
  Dialogs.PickNext({accented});
  P.ButtonAjouterDirClick();
  // The list holds one byte, E9, for each accented letter, where the path on disk has the two
  // bytes C3 A9. The title is converted back, so it equals the name that was picked.
  EXPECT_EQ(SavedSelection(), TEntries{Root + "/\xE9t\xE9"});
  EXPECT_EQ(Item(0).Title, accented);
}

TEST_F(DossierPresenterTest, TheVolumeWarningDoesNotRefuse) {
  const std::string a = Folder("A"), b = Folder("B");
  G.ConnectSettings.TailleMaxi = 1024;
  Selection({a});
  // 4096 bytes are already counted against an allowance of 1024, so the warning is due whatever
  // the new folder holds. It only informs: "B" is added all the same.
  Sizes(a + ">4096>1>5:3:2024:09:07:03\r\n");
  G.FolderSizes.LoadFolderSizes();
  P.FormCreate();
  Dialogs.PickNext({b});
  P.ButtonAjouterDirClick();
  EXPECT_EQ(Dialogs.Shown().back(),
            (TShownDialog{TKind::Inform,
                          "Attention, vous risquez de dépasser votre volume alloué sur le serveur qui est de 1024 Octets !"}));
  EXPECT_EQ(SavedSelection(), (TEntries{a, b}));
}

TEST_F(DossierPresenterTest, RemovingAFolderTakesItsExclusionsAndSizeButKeepsASiblingsAndTheGeneralOnes) {
  Selection({"/d/Docs", "/d/Docs2", "@Exclude /d/Docs/*.tmp", "@Exclude /d/Docs2/*.tmp", "@Exclude *.iso",
             "@Service cups"});
  Sizes("/d/Docs>10>1>5:3:2024:09:07:03\r\n/d/Docs2>20>2>5:3:2024:09:07:03\r\n");
  G.FolderSizes.LoadFolderSizes();
  P.FormCreate();
  P.SelectionChanged({0}, 0);
  P.ItemClicked(0);
  // No comes first: the list must still have its six entries before the same removal is confirmed.
  Dialogs.AnswerNext(false);
  P.ButtonSupprimerDirClick();
  EXPECT_EQ(Dialogs.Shown().back().Text,
            "Voulez-vous réellement enlever le dossier : \"/d/Docs\" de la liste de sauvegarde?");
  EXPECT_EQ(SavedSelection().size(), 6u);
  Dialogs.AnswerNext(true);
  P.ButtonSupprimerDirClick();
  // The folder's own mask goes with it. The mask of "/d/Docs2", the general one and the service
  // stay, in their former order.
  const TEntries left = {"/d/Docs2", "@Exclude /d/Docs2/*.tmp", "@Exclude *.iso", "@Service cups"};
  EXPECT_EQ(SavedSelection(), left);
  // -2 is the answer for a folder without a line in the size file, unlike -1, which marks a folder
  // still to be counted.
  EXPECT_EQ(G.FolderSizes.FolderSizeOf("/d/Docs"), -2);
  EXPECT_NE(testsupport::ReadFile(G.FolderSizes.FileName()).find("/d/Docs2>20>2>"), std::string::npos);
  // The ">" closes the path in the search, so the remaining line of "/d/Docs2" cannot match.
  EXPECT_EQ(testsupport::ReadFile(G.FolderSizes.FileName()).find("/d/Docs>"), std::string::npos);
  EXPECT_NE(UiLog().find(" -> Le dossier \"/d/Docs\" a été enlevé de la sauvegarde par : "), std::string::npos);
  ASSERT_EQ(P.State().Items.size(), 1u);
  EXPECT_EQ(Item(0).Subtitle, "Exceptions: *.tmp,");
  EXPECT_FALSE(P.State().SupprimerVisible);
  EXPECT_EQ(P.State().ExceptionText, "Élements généraux à exclure");

  // The Delete key with nothing selected asks about an empty list, and Yes changes nothing.
  Dialogs.AnswerNext(true);
  // The removal has cleared the selection, so this call has no folder to name and uses the plural
  // text with an empty list. Even after Yes the saved list must be the same.
  P.ButtonSupprimerDirClick();
  EXPECT_EQ(Dialogs.Shown().back().Text, "Voulez-vous réellement enlever les dossiers : \n de la liste de sauvegarde?");
  EXPECT_EQ(SavedSelection(), left);
}

TEST_F(DossierPresenterTest, TheCloudToggleFollowsTheCurrentItem) {
  G.ConnectSettings.UseOrsel = true;
  Selection({"@/d/A", "/d/B", "@Exclude /d/A/*.tmp"});
  Sizes("/d/A>10>1>5:3:2024:09:07:03\r\n/d/B>10>1>5:3:2024:09:07:03\r\n");
  G.FolderSizes.LoadFolderSizes();
  P.FormCreate();
  // Both are selected and the first, a cloud folder, is current. The current item decides one
  // direction for the whole selection: "/d/A" goes out, and "/d/B", already out, is not switched
  // in.
  P.SelectionChanged({0, 1}, 0);
  P.ItemClicked(0);
  P.ButtonAjouterCloudClick();  // the current one is in the cloud: both go out
  EXPECT_EQ(SavedSelection(), (TEntries{"/d/A", "/d/B", "@Exclude /d/A/*.tmp"}));
  // The list is rebuilt after the toggle, yet the items must remain selected so that the user can
  // act on them again.
  EXPECT_TRUE(Item(0).Selected && Item(1).Selected);
  // Now the current item is outside the cloud, so both go in. The mask that begins with "@Exclude"
  // must not be taken for a cloud folder in either direction.
  P.SelectionChanged({0, 1}, 1);
  P.ItemClicked(1);
  P.ButtonAjouterCloudClick();
  EXPECT_EQ(SavedSelection(), (TEntries{"@/d/A", "@/d/B", "@Exclude /d/A/*.tmp"}));
  EXPECT_EQ(P.State().CloudText, "Sortir du Cloud");
  EXPECT_EQ(G.BuildCloudPathText(), "/d/A</d/B<");
}

TEST_F(DossierPresenterTest, TheFileManagerOpensTheFolderAsOneArgument) {
  // A shell would split this name at the blanks and run what follows the ";". The launch recorded
  // below must hold it whole, as one path.
  Selection({"/d/with space; rm -rf ~"});
  P.FormCreate();
  P.MenuItemExploreClick();  // nothing current: nothing opens
  P.SelectionChanged({0}, 0);
  P.MenuItemExploreClick();
  EXPECT_EQ(Launcher.Launches(),
            (std::vector<TRecordingLauncher::TLaunch>{{"/d/with space; rm -rf ~", {}, true}}));
  EXPECT_TRUE(Dialogs.Shown().empty());
  // No file manager can be opened: said, never nothing.
  Launcher.Succeed = false;
  P.MenuItemExploreClick();
  EXPECT_EQ(Dialogs.Shown(), (std::vector<TShownDialog>{{TShownDialog::TKind::Error,
                                                         "Impossible d'ouvrir le dossier \"/d/with space; rm -rf ~\" : " +
                                                             Launcher.FolderFailure}}));
}

TEST_F(DossierPresenterTest, TheTimerReloadsTheSizesOnlyWhenTheFileChanges) {
  Selection({"/d/A"});
  P.FormCreate();
  int settingsChanges = 0;
  P.OnSettingsFileChanged = [&] { ++settingsChanges; };
  Sizes("/d/A>10>1>5:3:2024:09:07:03\r\n");
  // The file did not exist at the start, so its appearance counts as a change. This first tick
  // also reports the settings file once; the later ones must not, as long as that file stays the
  // same.
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(Item(0).Description, "Taille : 10 Octets, 1 fichiers");
  EXPECT_EQ(settingsChanges, 1);
  const int changes = Changes;
  P.TimerMajSizeDirTimer();
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(Changes, changes) << "nothing reloaded while the file stays as it is";
  EXPECT_EQ(settingsChanges, 1);

  // Same modification time, other size: a change all the same.
  struct stat before {};
  ASSERT_EQ(::stat(G.FolderSizes.FileName().c_str(), &before), 0);
  Sizes("/d/A>2048>20>5:3:2024:09:07:03\r\n");
  // Puts back the exact time of the earlier file, so only the length can give the change away:
  // "2048>20" is three characters longer than "10>1". A watch on the time alone would miss this
  // write.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, G.FolderSizes.FileName().c_str(), times, 0), 0);
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(Item(0).Description, "Taille : 2 Ko, 20 fichiers");

  // A file that does not read is told once, not at every tick, and again after a good read.
  Sizes("/d/A>lots>1>5:3:2024:09:07:03\r\n");
  P.TimerMajSizeDirTimer();
  P.TimerMajSizeDirTimer();
  // The file has changed again but still does not read. No second box may open, as the failure was
  // already told and there was no good read in between.
  Sizes("/d/A>more>1>5:3:2024:09:07:03\r\n");
  P.TimerMajSizeDirTimer();
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0].Kind, TKind::Error);
  EXPECT_NE(Dialogs.Shown()[0].Text.find("illisible"), std::string::npos);
  // A good read shows the sizes again and also ends the silence, so the next unreadable file opens
  // a second box.
  Sizes("/d/A>30>3>5:3:2024:09:07:03\r\n");
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(Item(0).Description, "Taille : 30 Octets, 3 fichiers");
  Sizes("/d/A>bad>3>5:3:2024:09:07:03\r\n");
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(Dialogs.Shown().size(), 2u);

  // The settings file written by someone else (at another time than before, whatever the
  // clock's resolution).
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "2");
  // A time far in the past. The watch must react to a time that differs, not only to a later one,
  // as a restored or copied file can be older than the one it replaces.
  const timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, G.SettingsFileName().c_str(), old, 0), 0);
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(settingsChanges, 2);
}

TEST_F(DossierPresenterTest, TheRefreshButtonAsksForEveryFolderToBeCountedAgain) {
  Selection({"/d/A", "/d/B"});
  // Sizes of other lengths than the rewrite's, which may well keep the modification time.
  Sizes("/d/A>100>1>5:3:2024:09:07:03\r\n/d/B>200>2>5:3:2024:09:07:03\r\n");
  P.FormCreate();
  P.TimerMajSizeDirTimer();
  EXPECT_EQ(Item(1).Description, "Taille : 200 Octets, 2 fichiers");
  P.btnRefreshClick();
  EXPECT_EQ(Item(0).Description, "Taille : Calcul en cours...");
  EXPECT_EQ(Item(1).Description, "Taille : Calcul en cours...");
  const std::string rewritten = testsupport::ReadFile(G.FolderSizes.FileName());
  // Each line is kept with its size set to -1, the mark for a folder to be counted. The count
  // becomes 1 for both, also for "/d/B", which had 2.
  EXPECT_NE(rewritten.find("/d/A>-1>1>"), std::string::npos);
  EXPECT_NE(rewritten.find("/d/B>-1>1>"), std::string::npos);
}

TEST_F(DossierPresenterTest, AFailedSaveIsToldAndTheListKeepsTheChange) {
  const std::string a = Folder("A");
  P.FormCreate();
  // Replaces the presenter's save step by one that fails, so the error path runs without a full
  // disk. The exception must be caught and its text shown in an error box.
  P.SaveSelection = [] { throw std::runtime_error("disque plein"); };
  Dialogs.PickNext({a});
  P.ButtonAjouterDirClick();
  EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TKind::Error, "disque plein"}));
  // The folder stays in the list in memory after the failure, so a later save that succeeds can
  // still write it.
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde, TEntries{a});
}

}  // namespace
