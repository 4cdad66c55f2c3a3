/*
 * Pins the folder scan that collects the files to save: which files are listed, which links and
 * folders are refused, and the exact French line given for each refusal. A test builds a real tree
 * in a temporary folder, lets TvlkUtf8DirScan walk it, and compares the list, the error lines and
 * the events. Scans that belong together share a TScanRun, which must be set before ScanDir and
 * remembers the folders read and the paths counted. Directory order is up to the file system, so
 * results are mostly compared as sets, with a multiset or a count where a double reading must
 * show. The rest covers DOS dates, existence tests and UTF-8 detection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "CodePage.h"
#include "FileMask.h"
#include "TestSupport.h"
#include "vlkDirScanW.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Writes a file, creating its folders.
void WriteFile(const fs::path& Path, std::string_view Bytes) {
  fs::create_directories(Path.parent_path());
  // The qualification matters: the bare name would call this helper again without end.
  testsupport::WriteFile(Path, Bytes);
}

// Keeps the order and the duplicates of the list, so that callers decide whether either matters.
std::vector<std::string> Names(const TvlkUtf8DirScan& Scan) {
  std::vector<std::string> out;
  for (const TDirScanFile& f : Scan.FileList()) out.push_back(f.FFileName);
  return out;
}

// A small tree with files at several depths, an empty folder and cache files.
class ScanTreeTest : public ::testing::Test {
 protected:
  // Eight files of 120 bytes in all. The .TMP and .tmp endings differ in case on purpose, for the
  // mask test, and the empty folder must leave no trace in any result.
  void SetUp() override {
    root = tmp.str() + "/Data";
    WriteFile(root + "/a.txt", "12345");
    WriteFile(root + "/b.TMP", "1");
    WriteFile(root + "/.hidden", "hh");
    WriteFile(root + "/docs/report.doc", std::string(100, 'r'));
    WriteFile(root + "/docs/old/draft.tmp", "dd");
    WriteFile(root + "/docs/old/deeper/x.bin", std::string(7, 'x'));
    WriteFile(root + "/cache/c1.dat", "c");
    WriteFile(root + "/cache/sub/c2.dat", "cc");
    fs::create_directories(root + "/empty");
  }
  TempDir tmp;
  std::string root;
};

TEST_F(ScanTreeTest, ListsEveryFileAtEveryDepthWithSizesAndOneEventEach) {
  TvlkUtf8DirScan scan;
  std::vector<std::string> events;
  scan.SetOnProgress([&](TvlkUtf8DirScan& Sender, const std::string& File) {
    EXPECT_EQ(&Sender, &scan);
    events.push_back(File);
  });
  scan.ScanDir(root, true);
  // A set, because the order in which a folder's entries come back is not fixed.
  const std::set<std::string> expected = {
      root + "/a.txt",           root + "/b.TMP",          root + "/.hidden",
      root + "/docs/report.doc", root + "/docs/old/draft.tmp", root + "/docs/old/deeper/x.bin",
      root + "/cache/c1.dat",    root + "/cache/sub/c2.dat"};
  const std::vector<std::string> names = Names(scan);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // The set above would hide a file listed twice; the count shows it.
  EXPECT_EQ(names.size(), expected.size());
  // One event per file, in the order of the list.
  EXPECT_EQ(events, names);
  EXPECT_EQ(scan.TotalSize(), 5 + 1 + 2 + 100 + 2 + 7 + 1 + 2);
  EXPECT_TRUE(scan.Errors().empty());

  // A folder is scanned where it is met: the files below one folder come together.
  auto under = [&](const std::string& Folder) {
    std::vector<size_t> idx;
    // A search from position 0 only, which makes it a test for a prefix.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i].rfind(Folder, 0) == 0) idx.push_back(i);
    return idx;
  };
  for (const char* folder : {"/docs/", "/docs/old/", "/cache/"}) {
    const auto idx = under(root + folder);
    ASSERT_FALSE(idx.empty());
    // Holds only if no foreign name lies between the first and the last: indexes 2, 3, 4 give
    // 4-2+1 = 3 for three files, while 2 and 4 give 3 for two.
    EXPECT_EQ(idx.back() - idx.front() + 1, idx.size()) << folder;
  }

  for (const TDirScanFile& f : scan.FileList()) {
    EXPECT_EQ(f.FFileAttr & FileAttr::Directory, 0u);
    // The hidden attribute comes with the leading dot, and must be set on that one file and no
    // other.
    EXPECT_EQ((f.FFileAttr & FileAttr::Hidden) != 0, f.FFileName == root + "/.hidden") << f.FFileName;
  }
}

TEST_F(ScanTreeTest, TrailingDelimiterAndRecursionSwitch) {
  TvlkUtf8DirScan a, b, flat;
  a.ScanDir(root, true);
  b.ScanDir(root + "/", true);
  // Equal names also mean that the final delimiter is not doubled inside the paths.
  EXPECT_EQ(Names(a), Names(b));
  flat.ScanDir(root, false);
  // Without recursion only the files directly in the root remain: a.txt, b.TMP and .hidden.
  EXPECT_EQ(flat.FileList().Count(), 3);

  // A second scan starts from an empty list.
  a.ScanDir(root + "/cache", true);
  // Two files, not the eight of the earlier scan plus two.
  EXPECT_EQ(a.FileList().Count(), 2);
}

TEST_F(ScanTreeTest, EmptyFolderGivesNothingAndNoEvent) {
  TvlkUtf8DirScan scan;
  int events = 0;
  scan.SetOnProgress([&](TvlkUtf8DirScan&, const std::string&) { ++events; });
  scan.ScanDir(root + "/empty", true);
  EXPECT_EQ(scan.FileList().Count(), 0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(scan.TotalSize(), 0);
  EXPECT_TRUE(scan.Errors().empty());
}

TEST_F(ScanTreeTest, ExclusionMasksFilterTheScanAtAnyDepthIgnoringCase) {
  TvlkUtf8DirScan scan;
  scan.ScanDir(root, true);
  const TExclusionMasks masks({"*.tmp", root + "/cache/*"});
  std::set<std::string> kept;
  for (const TDirScanFile& f : scan.FileList())
    if (!MatchesExclusion(f.FFileName, masks)) kept.insert(f.FFileName);
  EXPECT_EQ(kept, (std::set<std::string>{root + "/a.txt", root + "/.hidden", root + "/docs/report.doc",
                                         root + "/docs/old/deeper/x.bin"}));
}

TEST_F(ScanTreeTest, AStopRaisedByTheEventEndsTheScan) {
  TvlkUtf8DirScan scan;
  scan.SetOnProgress([](TvlkUtf8DirScan&, const std::string&) { throw std::runtime_error("stop"); });
  // The scan must let the callback's exception through instead of turning it into an error line,
  // since this is how a caller stops it.
  EXPECT_THROW(scan.ScanDir(root, true), std::runtime_error);
}

TEST(DirScanTest, LinkLoopEndsWithAnErrorLineAndOtherLinksAreEntered) {
  TempDir tmp;
  const std::string root = tmp.str() + "/r";
  WriteFile(root + "/a/f.txt", "f");
  WriteFile(root + "/other/g.txt", "g");
  WriteFile(tmp.str() + "/outside/h.txt", "h");
  fs::create_directory_symlink(root, root + "/a/up");           // back to an ancestor
  fs::create_directory_symlink(root + "/a", root + "/a/self");  // back to itself
  fs::create_directory_symlink(root + "/other", root + "/a/side");
  fs::create_directory_symlink(tmp.str() + "/outside", root + "/a/out");
  // Leads nowhere: it must give neither a file nor an error line, and so appears in no expectation
  // below.
  fs::create_symlink(root + "/missing", root + "/a/dangling");

  TvlkUtf8DirScan scan;
  scan.ScanDir(root, true);
  const std::vector<std::string> names = Names(scan);
  // "other" is read through its own path, whether the scan meets its link first or not; the
  // folder outside the scanned one is read through its link.
  const std::multiset<std::string> got(names.begin(), names.end());
  // A multiset, so that a file reached by two paths would show up twice and fail the test.
  EXPECT_EQ(got, (std::multiset<std::string>{root + "/a/f.txt", root + "/other/g.txt", root + "/a/out/h.txt"}));
  const std::multiset<std::string> errors(scan.Errors().begin(), scan.Errors().end());
  // "up" and "self" get the same line, because the folder holding the link counts among its
  // parents. "side" stays inside the scanned tree, so its target is left to its own path.
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        "Le répertoire \"" + root + "/a/up\" n'est pas parcouru : il mène à l'un de ses répertoires parents.",
                        "Le répertoire \"" + root + "/a/self\" n'est pas parcouru : il mène à l'un de ses répertoires parents.",
                        "Le répertoire \"" + root + "/a/side\" n'est pas parcouru ici : c'est un lien vers un répertoire que "
                        "la sauvegarde lit par son propre chemin.",
                    }));
}

// Each level of the tree holds a file and Links links to the next level: the paths double (or
// triple) at every level, the folders do not. Each folder is read once and every other link
// to it is named as left out.
TEST(DirScanTest, ATreeOfLinksIsReadOnceWithEachExtraLinkNamed) {
  // Levels counts the steps from the top folder to the deepest one, and Links the links each
  // folder holds to the next.
  struct Case {
    int Levels;
    int Links;
  };
  for (const Case c : {Case{16, 2}, Case{10, 3}}) {
    SCOPED_TRACE(std::to_string(c.Levels) + " levels, " + std::to_string(c.Links) + " links each");
    TempDir tmp;
    const std::string root = tmp.str() + "/arbre";
    // Runs to Levels inclusive, so there is one folder more than there are levels; the deepest
    // holds its file but no links.
    for (int level = 0; level <= c.Levels; ++level) {
      const std::string folder = tmp.str() + "/n" + std::to_string(level);
      WriteFile(folder + "/f", "x");
      for (int l = 0; l < c.Links && level < c.Levels; ++l)
        fs::create_directory_symlink(tmp.str() + "/n" + std::to_string(level + 1), folder + "/l" + std::to_string(l));
    }
    // The scan starts from a link as well, which must be entered like an ordinary top folder.
    fs::create_directory_symlink(tmp.str() + "/n0", root);
    TvlkUtf8DirScan scan;
    TScanRun run;
    scan.SetRun(&run);
    scan.ScanDir(root, true);
    const uint64_t paths = run.Paths();
    // One file per folder: 17 for 16 levels. Following every link would reach the deepest folder
    // by 2^16 = 65536 paths.
    EXPECT_EQ(scan.FileList().Count(), c.Levels + 1);
    // At each level one link is entered and the others are refused: 16*(2-1) = 16 lines, or
    // 10*(3-1) = 20.
    EXPECT_EQ(scan.Errors().size(), static_cast<size_t>(c.Levels * (c.Links - 1)));
    for (size_t i = 0; i < scan.Errors().size(); ++i) {
      // Errors and ErrorKinds run in parallel: the same index speaks of the same refusal.
      EXPECT_EQ(scan.ErrorKinds()[i], TScanFault::RefusedFolder);
      EXPECT_NE(scan.Errors()[i].find(" n'est pas parcouru : il mène à un répertoire déjà lu par cette sauvegarde."),
                std::string::npos) << scan.Errors()[i];
    }
    // Every name of every folder read, once: the file and the links.
    EXPECT_EQ(paths, static_cast<uint64_t>(c.Levels * (c.Links + 1) + 1));
  }
}

// The scans of one run share what they read: a source given twice is read once, and a link to
// another source's folder, or into it, leaves what it leads to to that source's own scan, even
// when the link's scan comes first.
TEST(DirScanTest, ScansOfOneRunReadEachFolderOnce) {
  TempDir tmp;
  const std::string a = tmp.str() + "/a", b = tmp.str() + "/b";
  WriteFile(a + "/fa", "a");
  WriteFile(b + "/fb", "b");
  WriteFile(b + "/sub/fc", "c");
  fs::create_directory_symlink(b, a + "/vers-b");
  fs::create_directory_symlink(b + "/sub", a + "/vers-sub");
  TScanRun run;
  // Both sources are declared before the first scan. Without that, the scan of the first folder
  // could not know that its links lead into a source still to come.
  run.AddRoot(a);
  run.AddRoot(b);
  // A new scan each time, with only the run in common, so whatever is remembered between calls
  // sits in the run.
  const auto scanOf = [&](const std::string& Path) {
    TvlkUtf8DirScan scan;
    scan.SetRun(&run);
    scan.ScanDir(Path, true);
    return scan;
  };
  const TvlkUtf8DirScan first = scanOf(a);
  EXPECT_EQ(Names(first), std::vector<std::string>{a + "/fa"});
  const std::multiset<std::string> errors(first.Errors().begin(), first.Errors().end());
  // The two links get different lines: one leads to a selected folder itself, the other to a
  // folder inside it.
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        "Le répertoire \"" + a + "/vers-b\" n'est pas parcouru ici : c'est un autre dossier de la "
                        "sélection, sauvegardé pour lui-même.",
                        "Le répertoire \"" + a + "/vers-sub\" n'est pas parcouru ici : c'est un lien vers un répertoire "
                        "que la sauvegarde lit par son propre chemin.",
                    }));
  const TvlkUtf8DirScan second = scanOf(b);
  std::vector<std::string> secondNames = Names(second);
  std::sort(secondNames.begin(), secondNames.end());
  // The links met earlier must not have marked these folders as read, or their files would be
  // missing from both scans.
  EXPECT_EQ(secondNames, (std::vector<std::string>{b + "/fb", b + "/sub/fc"}));
  EXPECT_TRUE(second.Errors().empty());
  // The added delimiter must not make it a new folder; the line below names it without the
  // delimiter.
  const TvlkUtf8DirScan again = scanOf(b + "/");
  EXPECT_EQ(again.FileList().Count(), 0);
  ASSERT_EQ(again.Errors().size(), 1u);
  EXPECT_EQ(again.Errors()[0], "Le répertoire \"" + b + "\" n'est pas parcouru : il a déjà été lu par cette sauvegarde.");
}

// Past the run's bound on paths nothing more is read, and one line says so for the whole run.
TEST(DirScanTest, ARunStopsAtItsBoundOnPathsWithOneLine) {
  TempDir tmp;
  const std::string root = tmp.str() + "/r";
  // Twelve names below the root, six folders and six files, well past the bound of 5 set next.
  for (int i = 0; i < 6; ++i) WriteFile(root + "/d" + std::to_string(i) + "/f", "x");
  TScanRun run(5);
  TvlkUtf8DirScan scan;
  scan.SetRun(&run);
  scan.ScanDir(root, true);
  EXPECT_TRUE(run.BoundReached());
  EXPECT_EQ(run.Paths(), 5u);
  // Five names read: some folders of the root and what the first of them hold.
  EXPECT_LE(scan.FileList().Count(), 4);
  ASSERT_EQ(scan.Errors().size(), 1u);
  EXPECT_EQ(scan.ErrorKinds()[0], TScanFault::RefusedFolder);
  // Only the start is compared, since the folder where the scan stops depends on the directory
  // order.
  EXPECT_EQ(scan.Errors()[0].rfind("La sauvegarde a atteint sa limite de 5 chemins parcourus : le répertoire \"", 0), 0u)
      << scan.Errors()[0];
  // Another scan of the same run reads nothing and says nothing more.
  TvlkUtf8DirScan next;
  next.SetRun(&run);
  // The bound belongs to the run, so a fresh scan object finds it already reached, and the single
  // line has been given.
  next.ScanDir(tmp.str(), true);
  EXPECT_EQ(next.FileList().Count(), 0);
  EXPECT_TRUE(next.Errors().empty());
}

// Links that lead up out of the scanned folder would copy the tree above it (a link to "/"
// the whole disk): each is refused with its own error line, and the other links are entered.
TEST(DirScanTest, LinksToTheScannedFolderOrItsParentsAreRefused) {
  TempDir tmp;
  const std::string root = tmp.str() + "/haut/r";
  WriteFile(root + "/sub/f.txt", "f");
  WriteFile(tmp.str() + "/ailleurs/g.txt", "g");
  WriteFile(tmp.str() + "/haut/h.txt", "h");
  fs::create_directory_symlink("..", root + "/sub/up");         // the scanned folder itself
  // Relative targets start from the folder that holds the link. From haut/r/sub, ".." is r, and
  // three steps up is the temporary folder itself, above haut.
  fs::create_directory_symlink("../../..", root + "/sub/above");  // the folder above it
  fs::create_directory_symlink("/", root + "/sub/disk");
  fs::create_directory_symlink(tmp.str() + "/ailleurs", root + "/sub/side");

  TvlkUtf8DirScan scan;
  scan.ScanDir(root, true);
  const std::vector<std::string> names = Names(scan);
  const std::multiset<std::string> got(names.begin(), names.end());
  // h.txt can be reached only through the refused links, so its absence shows that they were not
  // followed.
  EXPECT_EQ(got, (std::multiset<std::string>{root + "/sub/f.txt", root + "/sub/side/g.txt"}));
  ASSERT_EQ(scan.Errors().size(), 3u);
  ASSERT_EQ(scan.ErrorKinds().size(), 3u);
  std::multiset<std::string> refused;
  for (size_t i = 0; i < scan.Errors().size(); ++i) {
    EXPECT_EQ(scan.ErrorKinds()[i], TScanFault::RefusedFolder);
    // The order of the lines is not fixed, so each is tried against all three names. A line with
    // other wording matches none and leaves the set short.
    for (const char* link : {"up", "above", "disk"})
      if (scan.Errors()[i] == "Le répertoire \"" + root + "/sub/" + link +
                                  "\" n'est pas parcouru : il mène à l'un de ses répertoires parents.")
        refused.insert(link);
  }
  EXPECT_EQ(refused, (std::multiset<std::string>{"above", "disk", "up"}));
}

TEST(DirScanTest, KernelFileSystemsAreNotEnteredAndSaySo) {
  TempDir tmp;
  WriteFile(tmp / "a.txt", "a");
  fs::create_directory_symlink("/proc", tmp / "proc");
  TvlkUtf8DirScan scan;
  scan.ScanDir(tmp.str(), true);
  // The link leads outside the scanned folder, where a link to an ordinary folder would be
  // entered; here the target's file system decides.
  EXPECT_EQ(Names(scan), std::vector<std::string>{tmp.str() + "/a.txt"});
  ASSERT_EQ(scan.Errors().size(), 1u);
  EXPECT_EQ(scan.Errors()[0],
            "Le répertoire \"" + tmp.str() + "/proc\" n'est pas parcouru : système de fichiers virtuel du noyau.");
}

TEST(DirScanTest, FolderRemovedDuringTheScanIsAnErrorLine) {
  TempDir tmp;
  const std::string root = tmp.str() + "/r";
  WriteFile(root + "/d1/f.txt", "1");
  WriteFile(root + "/d2/f.txt", "2");
  TvlkUtf8DirScan scan;
  std::string removed;
  // The first file found is in one of the two folders; the other one vanishes before its turn.
  scan.SetOnProgress([&](TvlkUtf8DirScan&, const std::string& File) {
    // Acts on the first event only; otherwise the second file, if it came, would remove the folder
    // just read.
    if (!removed.empty()) return;
    removed = File.find("/d1/") != std::string::npos ? root + "/d2" : root + "/d1";
    fs::remove_all(removed);
  });
  scan.ScanDir(root, true);
  // One file from the folder read first. The vanished one gives a line, and the scan still ends
  // normally.
  EXPECT_EQ(scan.FileList().Count(), 1);
  ASSERT_EQ(scan.Errors().size(), 1u);
  EXPECT_EQ(scan.Errors()[0], "Lecture du répertoire \"" + removed + "\" impossible : introuvable");
}

TEST(DirScanTest, UnreadableFolderIsAnErrorLine) {
  // Root reads a folder whatever its mode, so under root there would be no error to check.
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir tmp;
  const std::string root = tmp.str() + "/r";
  WriteFile(root + "/locked/f.txt", "1");
  WriteFile(root + "/open/g.txt", "2");
  chmod((root + "/locked").c_str(), 0);
  TvlkUtf8DirScan scan;
  scan.ScanDir(root, true);
  // Rights are given back before the checks, because a failing ASSERT leaves the test at once and
  // the temporary folder must still be removable.
  chmod((root + "/locked").c_str(), 0700);
  EXPECT_EQ(Names(scan), std::vector<std::string>{root + "/open/g.txt"});
  ASSERT_EQ(scan.Errors().size(), 1u);
  EXPECT_EQ(scan.Errors()[0], "Lecture du répertoire \"" + root + "/locked\" impossible : accès refusé");
}

TEST(DirScanTest, MissingTopFolderIsAnErrorLineNotAnException) {
  TempDir tmp;
  TvlkUtf8DirScan scan;
  EXPECT_NO_THROW(scan.ScanDir(tmp.str() + "/nope", true));
  EXPECT_EQ(scan.FileList().Count(), 0);
  EXPECT_EQ(scan.Errors().size(), 1u);
  scan.ScanDir("", true);  // never the root
  EXPECT_EQ(scan.FileList().Count(), 0);
  // Exactly one line: the second scan has dropped the error of the first as well as its list. The
  // empty path is reported as not found and is not read as "/".
  EXPECT_EQ(scan.Errors(), std::vector<std::string>{"Lecture du répertoire \"\" impossible : introuvable"});
}

TEST(DirScanTest, PipesAndSocketsAreNotListed) {
  TempDir tmp;
  WriteFile(tmp / "data.txt", "x");
  ASSERT_EQ(mkfifo((tmp.str() + "/pipe").c_str(), 0600), 0);
  TvlkUtf8DirScan scan;
  scan.ScanDir(tmp.str(), true);
  // The pipe is passed over in silence: no entry, no error line.
  EXPECT_EQ(Names(scan), std::vector<std::string>{tmp.str() + "/data.txt"});
  EXPECT_TRUE(scan.Errors().empty());
}

TEST(DirScanTest, AccentedNamesAreFoundOnAnyCodePage) {
  // The check mark has no place in Windows-1252, so a name that went through the ANSI code page on
  // its way would come back damaged.
  for (TCodePage cp : {TCodePage::Windows1252, TCodePage::Utf8}) {
    SetAnsiCodePage(cp);
    TempDir tmp;
    const std::string folder = tmp.str() + "/Données été";
    WriteFile(folder + "/résumé ✓.txt", "abc");
    TvlkUtf8DirScan scan;
    scan.ScanDir(folder, true);
    EXPECT_EQ(Names(scan), std::vector<std::string>{folder + "/résumé ✓.txt"});
  }
  // The code page is global to the process; later tests count on this one.
  SetAnsiCodePage(TCodePage::Windows1252);
}

TEST(DirScanTest, AddFileTakesFilesOnly) {
  TempDir tmp;
  WriteFile(tmp / "f.bin", std::string(42, 'z'));
  TvlkUtf8DirScan scan;
  scan.AddFile(tmp.str() + "/f.bin");
  scan.AddFile(tmp.str());               // a folder
  // Unlike ScanDir on a missing folder, a missing file leaves no error line.
  scan.AddFile(tmp.str() + "/missing");  // nothing, no error
  ASSERT_EQ(scan.FileList().Count(), 1);
  EXPECT_EQ(scan.FileList().GetItem(0).FFileSize, 42);
  EXPECT_TRUE(scan.Errors().empty());
  // This form takes size, date and attributes as given, so the path need not exist.
  scan.AddFile("/x/y", 7, 0x58650000, FileAttr::Archive);
  EXPECT_EQ(scan.FileList().Count(), 2);  // AddFile never clears
  // 42 bytes from the real file plus the 7 given by hand.
  EXPECT_EQ(scan.TotalSize(), 49);
}

TEST(DirScanTest, FileDateIsTheUtcDosDateWhateverTheTimeZone) {
  const char* oldTz = getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "JST-9", 1);  // nine hours ahead: local midnight is the previous UTC day
  tzset();
  TempDir tmp;
  const std::string path = tmp.str() + "/f";
  WriteFile(path, "x");
  // 2024-03-05 00:00:03 UTC.
  const struct timespec times[2] = {{1709596803, 0}, {1709596803, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  TvlkUtf8DirScan scan;
  scan.AddFile(path);
  // The time zone is put back before the checks, so that a failing ASSERT does not leave it
  // changed for other tests.
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_EQ(scan.FileList().Count(), 1);
  // Date: (2024-1980)<<9 | 3<<5 | 5; time: 0<<11 | 0<<5 | 3/2.
  EXPECT_EQ(scan.FileList().GetItem(0).FFileDate, (0x5865u << 16) | 1u);
}

TEST(DirScanTest, DatesOutsideTheDosRangeAreHeldAtItsEnds) {
  TempDir tmp;
  // The date sits in the high 16 bits and the time in the low 16. The upper end, 2107-12-31
  // 23:59:58, is 127<<9 | 12<<5 | 31 = 0xFF9F and 23<<11 | 59<<5 | 29 = 0xBF7D.
  struct {
    int64_t Time;
    uint32_t Dos;
  } cases[] = {
      {0, 0x00210000u},                    // 1970: held at 1980-01-01 00:00:00
      {315532803, 0x00210001u},            // 1980-01-01 00:00:03: two-second steps
      {4354819199, 0xFF9FBF7Du},           // 2107-12-31 23:59:59
      {5000000000, 0xFF9FBF7Du},           // 2128: held at the last date
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Time);
    const std::string path = tmp.str() + "/f" + std::to_string(c.Time);
    WriteFile(path, "x");
    const struct timespec times[2] = {{c.Time, 0}, {c.Time, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    TvlkUtf8DirScan scan;
    scan.AddFile(path);
    ASSERT_EQ(scan.FileList().Count(), 1);
    EXPECT_EQ(scan.FileList().GetItem(0).FFileDate, c.Dos);
  }
}

TEST(DirScanTest, ExistenceTests) {
  TempDir tmp;
  WriteFile(tmp / "f", "x");
  fs::create_symlink(tmp / "f", tmp / "linkf");
  fs::create_directory_symlink(tmp.path(), tmp / "linkd");
  ASSERT_EQ(mkfifo((tmp.str() + "/pipe").c_str(), 0600), 0);
  // Links count as what they lead to, and a pipe is neither file nor folder. A final delimiter is
  // accepted after a folder, but after a file it makes both tests false.
  struct {
    std::string Path;
    bool File, Dir;
  } cases[] = {
      {tmp.str() + "/f", true, false},      {tmp.str(), false, true},
      {tmp.str() + "/", false, true},       {tmp.str() + "/linkf", true, false},
      {tmp.str() + "/linkd", false, true},  {tmp.str() + "/missing", false, false},
      {tmp.str() + "/pipe", false, false},  {"", false, false},
      {tmp.str() + "/f/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(FileExistsUtf8(c.Path), c.File);
    EXPECT_EQ(DirectoryExistsUtf8(c.Path), c.Dir);
  }
}

// The two rules part on plain ASCII: the default one wants at least one multi-byte character,
// while WellFormed accepts it. Both refuse the empty text and any malformed sequence.
TEST(DirScanTest, Utf8TextRules) {
  struct {
    std::string Text;
    bool Engine, Console;
  } cases[] = {
      {"", false, false},
      {"plain.txt", false, true},
      {"r\xC3\xA9sum\xC3\xA9", true, true},
      {"\xE2\x9C\x93", true, true},
      {"caf\xE9", false, false},        // Windows-1252 byte
      {"\xC0\xAF", false, false},       // overlong
      {"\xED\xA0\x80", false, false},   // surrogate
      {"abc\xC3", false, false},        // cut short
  };
  for (const auto& c : cases) {
    // Shown in hexadecimal because several of the texts are not valid UTF-8 and would garble the
    // report.
    SCOPED_TRACE(testsupport::ToHex(c.Text));
    EXPECT_EQ(IsUtf8Text(c.Text), c.Engine);
    EXPECT_EQ(IsUtf8Text(c.Text, TUtf8TextRule::WellFormed), c.Console);
  }
  // The conversions below depend on this setting: "é", two bytes in UTF-8, becomes the single byte
  // E9.
  SetAnsiCodePage(TCodePage::Windows1252);
  EXPECT_EQ(Utf8TextToAnsi("r\xC3\xA9sum\xC3\xA9"), "r\xE9sum\xE9");
  EXPECT_EQ(Utf8TextToAnsi("plain"), "plain");
  EXPECT_EQ(Utf8TextToAnsi("caf\xE9"), "caf\xE9");  // not UTF-8: unchanged
}

}  // namespace

namespace {

TEST_F(ScanTreeTest, AFileSinkGetsEveryFileInTheListsOrderBeforeItsEventAndTheListStaysEmpty) {
  TvlkUtf8DirScan listed;
  // A plain scan of the same tree is the reference for the order and sizes the sink must receive.
  listed.ScanDir(root, true);

  TvlkUtf8DirScan sunk;
  std::vector<std::string> files;
  std::vector<int64_t> sizes;
  std::vector<std::string> order;  // "file:" and "event:" in the order they came
  sunk.SetOnFile([&](const TDirScanFile& File) {
    files.push_back(File.FFileName);
    sizes.push_back(File.FFileSize);
    order.push_back("file:" + File.FFileName);
  });
  sunk.SetOnProgress([&](TvlkUtf8DirScan&, const std::string& File) { order.push_back("event:" + File); });
  sunk.ScanDir(root, true);

  // With a sink set the files are handed over and not kept, so a caller cannot rely on both.
  EXPECT_EQ(sunk.FileList().Count(), 0);
  EXPECT_EQ(files, Names(listed));
  std::vector<int64_t> listedSizes;
  for (const TDirScanFile& f : listed.FileList()) listedSizes.push_back(f.FFileSize);
  EXPECT_EQ(sizes, listedSizes);
  ASSERT_EQ(order.size(), 2 * files.size());
  // Entries must come in strict pairs: positions 0 and 1 belong to the first file, 2 and 3 to the
  // second, each time with the sink before the event.
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(order[2 * i], "file:" + files[i]);
    EXPECT_EQ(order[2 * i + 1], "event:" + files[i]);
  }

  // A sink that raises ends the scan there, as an event that raises does.
  TvlkUtf8DirScan stopped;
  int seen = 0;
  stopped.SetOnFile([&](const TDirScanFile&) {
    if (++seen == 2) throw std::runtime_error("arrêt");
  });
  EXPECT_THROW(stopped.ScanDir(root, true), std::runtime_error);
  // The count stays at 2 although the tree holds eight files: nothing is handed over after the
  // exception.
  EXPECT_EQ(seen, 2);
}

}  // namespace
