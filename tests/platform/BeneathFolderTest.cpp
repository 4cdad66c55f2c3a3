// Folders below a base reached without following links, with the kernel's one-call resolution
// and with the component walk: what is made, what is refused and the component each refusal
// names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BeneathFolder.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The tree is built anew for each pass, so that a/neuf/z made by the first pass cannot satisfy the
// creation case of the second. Both passes must give the same failures and the same components.
TEST(BeneathFolderTest, LinksAndFilesOnTheWayAreRefusedAndNamed) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "one call" : "walk");
    SetBeneathFastPath(fast);
    testsupport::TempDir dir;
    const fs::path base = dir.path() / "base";
    fs::create_directories(base / "a" / "b");
    fs::create_directories(dir.path() / "elsewhere" / "x");
    // The link leads to a real folder that already holds x: a resolution that followed it would
    // open a/lien/x without any error, so the refusal cannot come from a missing target.
    fs::create_directory_symlink(dir.path() / "elsewhere", base / "a" / "lien");
    testsupport::WriteFile(base / "a" / "fichier", "f");
    int code = 0;
    TUniqueFd root = OpenBaseFolder(base.string(), false, code);
    ASSERT_TRUE(root.Valid()) << code;

    // Component is the path from the base down to the part that stopped the resolution, not the
    // whole of Rel: a/fichier/y stops at a/fichier. An empty Rel opens the base itself.
    struct Case {
      const char* Rel;
      bool Create;
      TBeneathFailure Failure;
      const char* Component;
    };
    const Case cases[] = {
        {"a/b", false, TBeneathFailure::None, ""},
        {"", false, TBeneathFailure::None, ""},
        {"a/lien", true, TBeneathFailure::Link, "a/lien"},
        {"a/lien/x", true, TBeneathFailure::Link, "a/lien"},
        {"a/fichier/y", true, TBeneathFailure::NotFolder, "a/fichier"},
        {"a/manque/z", false, TBeneathFailure::Missing, "a/manque"},
        {"a/neuf/z", true, TBeneathFailure::None, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Rel);
      TBeneathResult result;
      const TUniqueFd fd = OpenFolderBeneath(root.Get(), c.Rel, c.Create, result);
      EXPECT_EQ(result.Failure, c.Failure);
      EXPECT_EQ(fd.Valid(), c.Failure == TBeneathFailure::None);
      if (c.Failure != TBeneathFailure::None) {
        EXPECT_EQ(result.Component, c.Component);
        // The message quotes the full path, the base joined with the refused component, so the
        // user sees which folder on disk is at fault.
        EXPECT_NE(result.Message(base.string()).find("\"" + (base / c.Component).string() + "\""), std::string::npos)
            << result.Message(base.string());
      }
    }
    EXPECT_TRUE(fs::is_directory(base / "a" / "neuf" / "z"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "x" / "x"));
    // Still only x: a folder made through the link would raise this count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "elsewhere"), fs::directory_iterator()), 1);
  }
  // The setting outlives the test, so the fast path is put back for the tests that follow.
  SetBeneathFastPath(true);
}

// A listing takes the whole folder each time, whatever an earlier listing of the same
// descriptor read, and leaves the descriptor open.
TEST(BeneathFolderTest, FolderEntriesAreListedWholeEachTime) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "un", "1");
  fs::create_directory(dir.path() / "deux");
  const TUniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  // The order of folder entries is unspecified, so the names are sorted before they are compared.
  auto sorted = [](std::vector<std::string> Names) {
    std::sort(Names.begin(), Names.end());
    return Names;
  };
  EXPECT_EQ(sorted(FolderEntriesAt(fd.Get())), (std::vector<std::string>{"deux", "un"}));
  // The first listing has read the folder to its end. A second one that went on from that position
  // would miss the earlier names; all three must come back.
  testsupport::WriteFile(dir.path() / "trois", "3");
  EXPECT_EQ(sorted(FolderEntriesAt(fd.Get())), (std::vector<std::string>{"deux", "trois", "un"}));
  // The second argument caps the number of entries. Which two of the three come back is
  // unspecified, so only the count is checked.
  EXPECT_EQ(FolderEntriesAt(fd.Get(), 2).size(), 2u);
  EXPECT_TRUE(FolderEntriesAt(fd.Get(), 0).empty());
  struct stat st {};
  // fstat fails with EBADF on a closed descriptor, so 0 shows that no listing closed it.
  EXPECT_EQ(::fstat(fd.Get(), &st), 0);
  // A descriptor that cannot be read lists nothing.
  const TUniqueFd pathOnly(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // O_PATH opens the folder but refuses reads, so the empty list below comes from a failed read:
  // the folder holds three entries.
  ASSERT_TRUE(pathOnly.Valid());
  EXPECT_TRUE(FolderEntriesAt(pathOnly.Get()).empty());
}

}  // namespace
