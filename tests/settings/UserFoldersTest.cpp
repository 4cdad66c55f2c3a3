#include "UserFolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Paths.h"
#include "TestAccount.h"
#include "TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestAccount;
using testsupport::WriteFile;

namespace fs = std::filesystem;

namespace {

struct stat Stat(const fs::path& P) {
  struct stat st {};
  EXPECT_EQ(::lstat(P.c_str(), &st), 0) << P;
  return st;
}

TEST(UserFoldersTest, DataFolderFollowsPublic) {
  const char* saved = std::getenv("PUBLIC");
  const std::string keep = saved ? saved : "";
  ::setenv("PUBLIC", "/tmp/pub", 1);
  EXPECT_EQ(DataRootFolder(), "/tmp/pub");
  EXPECT_EQ(DataFolder(), "/tmp/pub/ulvo Merovan Solutions/");
  ::setenv("PUBLIC", "", 1);
  EXPECT_EQ(DataRootFolder(), "/var/lib");
  ::unsetenv("PUBLIC");
  EXPECT_EQ(DataFolder(), "/var/lib/ulvo Merovan Solutions/");
  if (saved) ::setenv("PUBLIC", keep.c_str(), 1);

  const std::string data = DataFolderOf("/d/");
  EXPECT_EQ(data, "/d/ulvo Merovan Solutions/");
  EXPECT_EQ(LogFolderOf(data), "/d/ulvo Merovan Solutions/logs/");
  const std::string user = UserFolderOf(UsersFolderOf(data), "jean");
  EXPECT_EQ(user, "/d/ulvo Merovan Solutions/Users/jean/");
  EXPECT_EQ(SettingsFileOf(user), user + "ulvoMui.ini");
  EXPECT_EQ(SelectionFileOf(user), user + "directoryBackup.dir");
  EXPECT_EQ(TempFolderOf(user), user + "tmpulvo");
  EXPECT_EQ(CertificateFolderOf(user), user + "certificat/");
}

// Only the tree's owner makes names in it: no account plants a log or another's folder.
TEST(UserFoldersTest, DataFoldersAreMadeWithTheirModes) {
  TempDir dir;
  const std::string data = DataFolderOf(dir.str());
  ForceDataFolders(data);
  for (const std::string& folder : {data, LogFolderOf(data), UsersFolderOf(data)})
    EXPECT_EQ(Stat(folder).st_mode & 07777, 0755u) << folder;
  // Folders found with another mode (the sticky, shared folders of an older tree among them)
  // are mended by whoever may.
  ::chmod(data.c_str(), 0777);
  ::chmod(LogFolderOf(data).c_str(), 01777);
  ::chmod(UsersFolderOf(data).c_str(), 01777);
  ForceDataFolders(data);
  for (const std::string& folder : {data, LogFolderOf(data), UsersFolderOf(data)})
    EXPECT_EQ(Stat(folder).st_mode & 07777, 0755u) << folder;
}

// Per-user folders the service must refuse, against one it accepts.
class UserFolderAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FAccount.Made()) GTEST_SKIP() << FAccount.SkipReason();
    // The account must be able to reach the folders below.
    ::chmod(FDir.str().c_str(), 0755);
    FData = DataFolderOf(FDir.str());
    ForceDataFolders(FData);
    FUsers = UsersFolderOf(FData);
    auto account = FindUserAccount(FAccount.Name());
    ASSERT_TRUE(account);
    FUser = *account;
  }
  fs::path Entry(const std::string& Name) { return fs::path(FUsers) / Name; }

  TestAccount FAccount;
  TempDir FDir;
  std::string FData, FUsers;
  TUserAccount FUser;
};

TEST_F(UserFolderAccountTest, OnlyAFolderOwnedByItsAccountIsAccepted) {
  const std::string name = FAccount.Name();
  const TUserAccount made = ForceUserFolder(FUsers, name);
  EXPECT_EQ(made.Uid, FUser.Uid);
  struct stat st = Stat(Entry(name));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, FUser.Uid);
  EXPECT_TRUE(CheckUserFolder(FUsers, name).Accepted());

  fs::create_directory(Entry("root"));
  ASSERT_EQ(::chown(Entry("root").c_str(), FUser.Uid, FUser.Gid), 0);  // root's name, the test account's folder
  fs::create_directory(Entry("daemon"));
  ASSERT_EQ(::chown(Entry("daemon").c_str(), 1, 1), 0);
  ::chmod(Entry("daemon").c_str(), 0770);
  fs::create_directory_symlink(Entry(name), Entry("bin"));
  WriteFile(Entry("sys"), "");
  fs::create_directory(Entry("ulvots-no-such-account"));
  const struct {
    const char* Name;
    const char* Reason;
  } refused[] = {
      {"root", "appartient à un autre compte"},
      {"daemon", "modifiable par d'autres comptes"},
      {"bin", "lien symbolique"},
      {"sys", "ce n'est pas un dossier"},
      {"ulvots-no-such-account", "aucun compte de ce nom"},
      {"absent", "dossier inaccessible"},
      {"..", "nom de dossier invalide"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Name);
    const TUserFolderCheck check = CheckUserFolder(FUsers, r.Name);
    EXPECT_FALSE(check.Accepted());
    EXPECT_NE(check.Refusal.find(r.Reason), std::string::npos) << check.Refusal;
  }

  // A folder of that name owned by someone else is refused, not taken over.
  fs::remove(Entry(name));
  fs::create_directory(Entry(name));
  ::chmod(Entry(name).c_str(), 0700);
  EXPECT_THROW(ForceUserFolder(FUsers, name), EUserFolderError);
  EXPECT_EQ(Stat(Entry(name)).st_uid, 0u);
  EXPECT_THROW(ForceUserFolder(FUsers, "ulvots-no-such-account"), EUserFolderError);
}

TEST_F(UserFolderAccountTest, ActingAsTheUserUsesTheUsersRights) {
  ForceUserFolder(FUsers, FAccount.Name());
  const fs::path mine = Entry(FAccount.Name()) / "made-as-user";
  const fs::path rootOnly = FDir / "root-only";
  fs::create_directory(rootOnly);
  ::chmod(rootOnly.c_str(), 0700);
  WriteFile(rootOnly / "secret", "root's");
  {
    TActAsUser as(FUser);
    EXPECT_LT(::open((rootOnly / "secret").c_str(), O_RDONLY), 0);
    EXPECT_EQ(errno, EACCES);
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Root's power to give files away is gone too.
    EXPECT_NE(::chown(mine.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(Stat(mine).st_uid, FUser.Uid);
  EXPECT_EQ(ReadFile(rootOnly / "secret"), "root's");
  const int fd = ::open((rootOnly / "again").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(Stat(rootOnly / "again").st_uid, 0u);
}

TEST_F(UserFolderAccountTest, CertificateCopyIsPrivateToTheUser) {
  ForceUserFolder(FUsers, FAccount.Name());
  const std::string folder = UserFolderOf(FUsers, FAccount.Name());
  WriteFile(FDir / "client.p12", "container bytes");
  const std::string copy = CopyCertificateToUserFolder(folder, FUser, (FDir / "client.p12").string());
  EXPECT_EQ(copy, CertificateFolderOf(folder) + "client.p12");
  EXPECT_EQ(ReadFile(copy), "container bytes");
  EXPECT_EQ(Stat(copy).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(copy).st_uid, FUser.Uid);
  EXPECT_EQ(Stat(CertificateFolderOf(folder)).st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(CertificateFolderOf(folder)).st_uid, FUser.Uid);
  // A new copy replaces the old one.
  WriteFile(FDir / "client.p12", "renewed");
  CopyCertificateToUserFolder(folder, FUser, (FDir / "client.p12").string());
  EXPECT_EQ(ReadFile(copy), "renewed");
  EXPECT_EQ(std::distance(fs::directory_iterator(CertificateFolderOf(folder)), {}), 1);

  // Without a home folder, restores go into the per-user folder.
  EXPECT_EQ(DefaultRestorePath(FAccount.Name(), folder), folder + "Restore");
}

// Root makes the folders of the accounts, which may not make names in root's users folder; an
// account whose folder is missing is told what to do, and makes its own log folder in it.
TEST_F(UserFolderAccountTest, RootMakesTheFoldersOfLoginAccounts) {
  // useradd gives the test account a uid of the login range of /etc/login.defs.
  const std::string name = FAccount.Name();
  {
    TActAsUser as(FUser);
    try {
      ForceUserFolder(FUsers, name);
      ADD_FAILURE() << "an account made a name in root's users folder";
    } catch (const EUserFolderError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("n'existe pas et ce compte ne peut pas le créer"), std::string::npos) << text;
      EXPECT_NE(text.find("démarrez-le"), std::string::npos) << text;
      EXPECT_NE(text.find("install -d -o '" + name + "' -g " + std::to_string(FUser.Gid) + " -m 0700 '" +
                          ExcludeTrailingPathDelimiter(UserFolderOf(FUsers, name)) + "'"),
                std::string::npos)
          << text;
    }
    EXPECT_FALSE(fs::exists(Entry(name)));
  }
  EXPECT_GE(ForceLoginUserFolders(FUsers), 2) << "root's and the test account's";
  const struct stat st = Stat(Entry(name));
  EXPECT_EQ(st.st_uid, FUser.Uid);
  EXPECT_EQ(st.st_gid, FUser.Gid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(CheckUserFolder(FUsers, "root").Accepted());
  // Made once: a folder there is kept as it is (another test's account may be new meanwhile).
  ASSERT_EQ(::chmod(Entry(name).c_str(), 0750), 0);
  ForceLoginUserFolders(FUsers);
  EXPECT_EQ(Stat(Entry(name)).st_ino, st.st_ino);
  EXPECT_EQ(Stat(Entry(name)).st_mode & 07777, 0750u);
  // System accounts get none.
  EXPECT_FALSE(fs::exists(Entry("daemon")));
  {
    TActAsUser as(FUser);
    EXPECT_EQ(ForceUserFolder(FUsers, name).Uid, FUser.Uid);
  }
}

// An older tree let every account write in "logs" and "Users": root moves out, once, what it
// would not have made itself, where no account reaches it, and keeps the rest.
TEST_F(UserFolderAccountTest, MendingAnOlderTreeMovesOutWhatRootDoesNotAccept) {
  const std::string name = FAccount.Name();
  ForceUserFolder(FUsers, name);
  ForceUserFolder(FUsers, "root");
  const fs::path logs = LogFolderOf(FData);
  ::chmod(logs.c_str(), 01777);
  ::chmod(FUsers.c_str(), 01777);
  const auto owned = [&](const fs::path& P) { ASSERT_EQ(::lchown(P.c_str(), FUser.Uid, FUser.Gid), 0) << P; };
  struct Entry {
    fs::path Path;
    bool Kept;
  };
  WriteFile(logs / "SVC-2026-01-01.log", "root's own log");
  WriteFile(logs / "SVC-2026-01-02.log", "forged");
  owned(logs / "SVC-2026-01-02.log");
  WriteFile(logs / "UI-2026-01-02.log", "an account's console log");
  owned(logs / "UI-2026-01-02.log");
  fs::create_directory(fs::path(FUsers) / "daemon");  // squatted
  owned(fs::path(FUsers) / "daemon");
  fs::create_directory(fs::path(FUsers) / "pas-un-compte");
  owned(fs::path(FUsers) / "pas-un-compte");
  fs::create_directory(fs::path(FUsers) / ".daemon.deplace-uid1-1");
  owned(fs::path(FUsers) / ".daemon.deplace-uid1-1");
  fs::create_directory_symlink("/etc", fs::path(FUsers) / "bin");
  owned(fs::path(FUsers) / "bin");
  WriteFile(fs::path(FUsers) / "sys", "");
  const std::vector<Entry> entries{
      {logs / "SVC-2026-01-01.log", true},        {logs / "SVC-2026-01-02.log", false},
      {logs / "UI-2026-01-02.log", false},         {fs::path(FUsers) / name, true},
      {fs::path(FUsers) / "root", true},           {fs::path(FUsers) / "daemon", false},
      {fs::path(FUsers) / "pas-un-compte", false}, {fs::path(FUsers) / ".daemon.deplace-uid1-1", false},
      {fs::path(FUsers) / "bin", false},           {fs::path(FUsers) / "sys", false},
  };
  ForceDataFolders(FData);
  const std::vector<std::string> lines = MendDataFolders(FData);
  EXPECT_EQ(lines.size(), 7u);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.Path.string());
    EXPECT_EQ(fs::exists(fs::symlink_status(e.Path)), e.Kept);
    if (e.Kept) continue;
    int named = 0;
    for (const std::string& l : lines) named += l.rfind("\"" + e.Path.string() + "\" (propriétaire uid ", 0) == 0;
    EXPECT_EQ(named, 1);
  }
  const fs::path aside = fs::path(FData) / "deplaces";
  EXPECT_EQ(Stat(aside).st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(aside).st_uid, 0u);
  EXPECT_EQ(ReadFile(aside / "logs" / "SVC-2026-01-02.log"), "forged");
  EXPECT_TRUE(fs::is_symlink(aside / "Users" / "bin"));
  for (const char* folder : {"logs", "Users"}) EXPECT_EQ(Stat(aside / folder).st_mode & 07777, 0700u) << folder;
  EXPECT_TRUE(fs::is_directory("/etc")) << "a link is moved, never followed";
  EXPECT_TRUE(MendDataFolders(FData).empty()) << "once";
  // The account can make no name there any more.
  TActAsUser as(FUser);
  EXPECT_NE(::mkdir((fs::path(FUsers) / "daemon").c_str(), 0700), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(::open((logs / "SVC-2026-01-03.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
