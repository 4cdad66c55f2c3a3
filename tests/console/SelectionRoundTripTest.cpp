// A selection made through the folder list, the exclusion editor and the extension picker,
// read back by the engine's backup-set code and applied to the folder scanner's files as a
// backup run applies it: every exclusion of a folder keeps to that folder, whatever
// characters the folder names hold.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "BackupSet.h"
#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DossierPresenter.h"
#include "ExceptionManagerPresenter.h"
#include "FileMask.h"
#include "PopupExtPresenter.h"
#include "TestSupport.h"
#include "UserFolders.h"
#include "vlkDirScanW.h"

namespace {

namespace fs = std::filesystem;

class TOneFilePick : public IFilePicker {
 public:
  std::deque<std::vector<std::string>> Picks;
  bool PickFiles(const std::string&, const std::string&, std::vector<std::string>& Files) override {
    if (Picks.empty()) throw std::logic_error("file pick without a scripted answer");
    Files = Picks.front();
    Picks.pop_front();
    return true;
  }
};

TEST(SelectionRoundTripTest, AnExclusionOfAFolderNeverReachesAFileOutsideIt) {
  SetAnsiCodePage(TCodePage::Windows1252);
  testsupport::TempDir dir;
  ForceDataFolders(DataFolderOf(dir.str()));
  TConsoleGlobals g(dir.str());
  g.SetUser(ConsoleUserName());
  const std::string src = (dir / "src").string();
  const std::vector<std::string> files = {
      "Docs/a.txt",         "Docs/b.tmp",        "Docs/keep.doc",      "Docs/Sub/c.txt",   "Docs/Sub/d.tmp",
      "Docs/we[ir]d/x.txt", "Docs/st*r/y.txt",   "Docs/stXr/y.txt",    "Docs/plain/z.txt", "Docs2/a.txt",
      "Docs2/b.tmp",        "Docs2/Sub/c.txt",   "Docs2/we[ir]d/x.txt", "Docs2/st*r/y.txt", "Docs2/img.iso",
      "Doc[s]/k.doc",       "Doc[s]/l.txt"};
  for (const std::string& f : files) {
    fs::create_directories((fs::path(src) / f).parent_path());
    testsupport::WriteFile(fs::path(src) / f, "x");
  }
  const std::string docs = src + "/Docs", docs2 = src + "/Docs2", odd = src + "/Doc[s]";

  TScriptedDialogs dialogs;
  TRecordingLauncher launcher;
  TOneFilePick filePick;
  TDossierPresenter list(g, dialogs, launcher);
  TExcManagerPresenter editor(g, dialogs, filePick);
  TPopupExtPresenter picker(g, dialogs);
  editor.OnOpenExtensionPicker = [&](int Id, const std::string* Text) { picker.Open(Id, Text); };
  picker.OnAddExt = [&](const std::string& Text, int Id) { editor.AddExt(Text, Id); };
  list.OnOpenExclusions = [&](const std::string& Folder) { editor.InitWindow(Folder); };
  const auto typeExtensions = [&](const std::string& Text) {
    editor.MenuItemExtClick();
    picker.TextChanged(Text);
    picker.OKClick();
  };
  list.FormCreate();
  picker.FormCreate();

  dialogs.PickNext({docs, docs2, odd});
  list.ButtonAjouterDirClick();
  ASSERT_EQ(list.State().Items.size(), 3u);

  // Docs: an extension, two sub-folders (one named with a star), a file in a bracketed folder.
  list.SelectionChanged({0}, 0);
  list.ItemClicked(0);
  list.btExceptionClick();
  ASSERT_EQ(editor.State().Path, docs);
  typeExtensions("tmp");
  dialogs.PickNext({docs + "/Sub", docs + "/st*r"});
  editor.MenuItemFolderClick();
  filePick.Picks.push_back({docs + "/we[ir]d/x.txt"});
  editor.MenuItemFileClick();
  // Doc[s]: an extension, whose folder must not be read as "Docs".
  list.SelectionChanged({2}, 2);
  list.ItemClicked(2);
  list.btExceptionClick();
  ASSERT_EQ(editor.State().Path, odd);
  typeExtensions("doc");
  // A general exclusion.
  list.ItemClicked(-1);
  list.btExceptionClick();
  ASSERT_EQ(editor.State().Path, "");
  typeExtensions("iso");
  EXPECT_TRUE(dialogs.Scripted());
  for (const TShownDialog& d : dialogs.Shown()) EXPECT_EQ(d.Kind, TShownDialog::TKind::PickFolders) << d.Text;

  // The engine's side, as a run reads the selection file.
  const std::vector<std::string> entries = LoadSelectionFile(SelectionFileOf(g.UserFolder()));
  EXPECT_EQ(entries.size(), 3u + 4u + 1u + 1u);
  TBackupSetList sets;
  const TSourceEntries sorted = ClassifySourceEntries(BuildSourceTexts(entries).SourcePath, sets, {});
  EXPECT_TRUE(sorted.Errors.empty());
  ASSERT_EQ(sets.Count(), 3);
  const TExclusionMasks masks(sorted.Exclusions);
  EXPECT_NO_THROW(masks.ThrowIfInvalid());
  std::set<std::string> kept;
  for (const auto& set : sets) {
    TvlkUtf8DirScan scan;
    scan.ScanDir(set->ScanPath(), true);
    EXPECT_TRUE(scan.Errors().empty());
    for (const TDirScanFile& f : scan.FileList()) {
      const std::string display = ScanPathToDisplayPath(f.FFileName, *set);
      if (!MatchesExclusion(display, masks)) kept.insert(display.substr(src.size() + 1));
    }
  }
  EXPECT_EQ(kept, (std::set<std::string>{"Docs/a.txt", "Docs/keep.doc", "Docs/stXr/y.txt", "Docs/plain/z.txt",
                                         "Docs2/a.txt", "Docs2/b.tmp", "Docs2/Sub/c.txt", "Docs2/we[ir]d/x.txt",
                                         "Docs2/st*r/y.txt", "Doc[s]/l.txt"}));

  // The list shows each folder's own exclusions, as they were chosen.
  list.MiseAJourRepertoires();
  EXPECT_EQ(list.State().Items[0].Subtitle, "Exceptions: *.tmp, Sub/*, st*r/*, we[ir]d/x.txt,");
  EXPECT_EQ(list.State().Items[1].Subtitle, "");
  EXPECT_EQ(list.State().Items[2].Subtitle, "Exceptions: *.doc,");

  // Removing Docs takes its exclusions and leaves the others to their folders.
  list.SelectionChanged({0}, 0);
  dialogs.AnswerNext(true);
  list.ButtonSupprimerDirClick();
  const std::vector<std::string> left = LoadSelectionFile(SelectionFileOf(g.UserFolder()));
  EXPECT_EQ(left, (std::vector<std::string>{docs2, odd, "@Exclude " + src + "/Doc[[]s]/*.doc", "@Exclude *.iso"}));
}

}  // namespace
