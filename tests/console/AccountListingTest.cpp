// What root's console, working for another account, shows in its pickers: only what the account
// could list and reach with its own rights.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "AccountListing.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;

TEST(AccountListing, OnlyWhatTheAccountMayListAndReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's rights need root";
  testsupport::TestAccount other("l");
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  const TUserAccount account = *FindUserAccount(other.Name());
  testsupport::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const fs::path open = dir / "ouvert", closed = dir / "prive", unlisted = dir / "traversable";
  fs::create_directories(open / "dossier");
  testsupport::WriteFile(open / "fichier de root", "x");
  ::chmod((open / "fichier de root").c_str(), 0600);
  fs::create_directories(closed / "dossier");
  testsupport::WriteFile(closed / "secret", "x");
  ::chmod(closed.c_str(), 0700);
  fs::create_directories(unlisted / "connu");
  ::chmod(unlisted.c_str(), 0711);  // may be crossed, not listed

  const struct {
    fs::path Path;
    bool Shown;
  } rows[] = {
      {"/", true},
      {open, true},
      {open / "dossier", true},
      {open / "fichier de root", true},  // listed: its name is the account's to see, not its bytes
      {closed, true},                    // its name lies in a folder the account lists
      {closed / "dossier", false},
      {closed / "secret", false},
      {unlisted / "connu", false},       // reachable by name, never in a listing of the account's
      {dir / "absent", false},
  };
  for (const auto& r : rows) EXPECT_EQ(AccountMayReach(account, r.Path.string()), r.Shown) << r.Path;
  // One picker's listing, which asks once per folder, answers the same, twice over.
  TAccountListing listing(account);
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& r : rows) EXPECT_EQ(listing.MayReach(r.Path.string()), r.Shown) << r.Path << " pass " << pass;
  // The console's own account lists with its own rights: everything root sees.
  const TUserAccount self = *CurrentUserAccount();
  EXPECT_TRUE(AccountMayReach(self, (closed / "secret").string()));
}

}  // namespace
