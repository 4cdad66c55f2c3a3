// The console's settings store: opening a user (names refused, folder and defaults made, the
// previous user's settings dropped), reading and saving the settings, the clients' settings,
// and the small routines around them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DailyLog.h"
#include "IniFile.h"
#include "MD5.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "U_Globale.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;

// Every test gets its own data folder and its own store. G is built with the fixture, before SetUp
// makes the data folders, so building it must not need them; SetUser comes after. No user is open
// when a test starts, so a test that reads or writes the user's files has to call SetUser first.
class ConsoleGlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ForceDataFolders(DataFolderOf(Dir.str())); }

  std::string Ini() const { return G.SettingsFileName(); }
  // Reads through a fresh TIniFile at each call, so the answer is what the file holds and not what
  // G keeps in memory. "(none)" stands for an absent key, which the tests can then tell from a
  // written "0".
  std::string Key(const char* Section, const char* Name) { return TIniFile(Ini()).ReadString(Section, Name, "(none)"); }
  // Gives the raw bytes of today's console log, so expected text must be converted to the ANSI
  // code page before it is searched for. A day without a log gives an empty string, not a read
  // error.
  std::string TodaysLog() const {
    const std::string file = DailyLogFileName(G.LogFolder, LogTypeConsole, std::chrono::system_clock::now());
    return fs::exists(file) ? testsupport::ReadFile(file) : "";
  }

  // Must stay above G, whose initializer reads Dir.str(). Members are destroyed in reverse order,
  // so the folder also outlives the store that works in it.
  testsupport::TempDir Dir;
  TConsoleGlobals G{Dir.str()};
  const std::string Me = ConsoleUserName();
};

TEST_F(ConsoleGlobalsTest, TheUserComesFromTheAccountDatabaseNotTheEnvironment) {
  const char* user = std::getenv("USER");
  // A copy, because the pointer returned by getenv may no longer be valid once setenv has changed
  // the variable.
  const std::string savedUser = user ? user : "";
  ::setenv("USERNAME", "someone-else", 1);
  ::setenv("USER", "someone-else", 1);
  // The expected name is looked up from the process's real uid, which the two faked variables
  // cannot influence.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ConsoleUserName(), pw->pw_name);
  ::unsetenv("USERNAME");
  // The environment belongs to the whole test process, so USER gets its old value back, or is
  // removed if it was not set before.
  if (user) ::setenv("USER", savedUser.c_str(), 1);
  else ::unsetenv("USER");
}

TEST_F(ConsoleGlobalsTest, NamesThatLeaveTheUsersFolderAreRefusedAndChangeNothing) {
  G.SetUser(Me);
  G.ConnectSettings.Login = "kept";
  // Each name is empty, a dot entry, or holds a slash, so joined to the users folder it would not
  // name one folder directly below it. The name has to be refused before the open user's settings
  // are dropped, hence the check after each throw that both the user and the login are still
  // there.
  for (const char* name : {"", ".", "..", "../x", "a/b", "/etc"}) {
    EXPECT_THROW(G.SetUser(name), EConsoleUserError) << name;
    EXPECT_EQ(G.CurrentUserName(), Me);
    EXPECT_EQ(G.ConnectSettings.Login, "kept");
  }
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and be just "a". A C call would likewise see only "a", another name than the one asked for.
  EXPECT_THROW(G.SetUser(std::string("a\0b", 3)), EConsoleUserError);
  // This name is well formed but has no account, so it gets past the name check and fails with the
  // other exception type.
  EXPECT_THROW(G.SetUser("no-such-account-ulvo"), EUserFolderError);
  EXPECT_FALSE(fs::exists(Dir / "ulvo Merovan Solutions" / "Users" / "no-such-account-ulvo")) << "nothing left behind";
}

TEST_F(ConsoleGlobalsTest, OpeningAUserMakesItsFolderAndWritesTheDefaultsOnce) {
  G.SetUser(Me);
  EXPECT_EQ(G.CurrentUserName(), Me);
  EXPECT_EQ(G.UserFolder(), Dir.str() + "/ulvo Merovan Solutions/Users/" + Me + "/");
  EXPECT_EQ(G.TempFolder(), G.UserFolder() + "tmpulvo");
  // Masked with perms::all and compared for equality, so one extra right for the group or others
  // fails the test: the mode must be exactly 0700.
  EXPECT_EQ(fs::status(G.UserFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Key("CALENDAR", "SELECT"), "3");
  EXPECT_EQ(Key("CALENDAR", "HEURE"), "01:00");
  for (int day = 1; day <= 7; ++day) EXPECT_EQ(Key("CALENDAR", ("JOUR" + std::to_string(day)).c_str()), "0");
  EXPECT_EQ(Key("RESTORE", "path"), DefaultRestorePath(Me, G.UserFolder()));
  EXPECT_EQ(G.ConnectSettings.PathRestore, DefaultRestorePath(Me, G.UserFolder()));
  EXPECT_TRUE(G.ConnectSettings.PathSauvegarde.empty());
  EXPECT_TRUE(G.ConnectSettings.UseVSS);
  EXPECT_TRUE(G.ConnectSettings.UseOrsel);

  // Values that differ from the defaults checked above. If loading wrote the defaults again, they
  // would go back to "01:00" and "0".
  G.IniWrite("CALENDAR", "HEURE", "22:30");
  G.IniWrite("CALENDAR", "JOUR3", "1");
  EXPECT_TRUE(G.LoadSettings());
  EXPECT_EQ(G.IniRead("CALENDAR", "HEURE", ""), "22:30") << "a file with its schedule is not touched";
  EXPECT_EQ(G.IniRead("CALENDAR", "JOUR3", ""), "1");
  EXPECT_EQ(G.IniRead("CALENDAR", "absent", "dflt"), "dflt");
}

TEST_F(ConsoleGlobalsTest, SavedSettingsReadBackWithTheSecretsScrambledInTheFile) {
  G.SetUser(Me);
  // A reference to the store's own settings, not a copy: filling s fills what SaveConnectSettings
  // writes, and emptying it below empties the store before the reload.
  _CONNECT_SVR& s = G.ConnectSettings;
  s.AdresseIP = "backup.merovan-solutions.fr:4040";
  s.Login = "user@ex.com";
  s.Password = "p4ss";
  s.SupportID = "useratexdotcom";
  s.Certificat = G.UserFolder() + "certificat/user.nvc";
  s.PwdCert = "certpw";
  s.KeyCom = "kc";
  s.KeyData = "kd";
  s.UseProxy = true;
  s.ProxyServer = "proxy";
  s.ProxyPort = "3128";
  s.ProxyUser = "pu";
  s.ProxyPass = "pp";
  // Larger than a 32-bit integer can hold, so a narrowing anywhere between the field, the file and
  // the reload would show.
  s.TailleMaxi = 5000000000;
  // Set only to show that it is not saved: the key is absent from the file afterwards and the
  // reload gives 0.
  s.TailleUtilise = 123;
  s.PathRestore = "/srv/restore";
  // One entry of each kind: a plain folder, a cloud folder marked with "@", and an exclusion mask.
  // All three must come back in the same order.
  s.PathSauvegarde = {"/data/a", "@/data/Sync", "@Exclude *.tmp"};
  s.UseVSS = false;
  s.UseOrsel = false;
  ASSERT_TRUE(G.SaveConnectSettings());
  // The daily log holds the ANSI code page.
  EXPECT_NE(TodaysLog().find(Utf8ToAnsi(" >  -> Enregistrement des paramêtres de connexion par : " + Me + "\r\n")),
            std::string::npos);
  const std::string file = testsupport::ReadFile(Ini());
  // The two-letter secrets are searched with the "=" in front, as the value of a key, since two
  // letters alone could turn up by chance in other text.
  for (const char* secret : {"p4ss", "certpw", "=kc", "=kd", "=pp"}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  EXPECT_EQ(Key("VOLUME", "TAILLEUSED"), "(none)") << "the used size is the service's to write";
  EXPECT_EQ(Key("PROFIL", "Orsel"), "0");

  // A true copy this time, as the next line clears the settings that s refers to.
  const _CONNECT_SVR saved = s;
  s = {};
  ASSERT_TRUE(G.LoadSettings());
  EXPECT_EQ(s.AdresseIP, saved.AdresseIP);
  EXPECT_EQ(s.Password, "p4ss");
  EXPECT_EQ(s.PwdCert, "certpw");
  EXPECT_EQ(s.KeyCom, "kc");
  EXPECT_EQ(s.KeyData, "kd");
  EXPECT_EQ(s.ProxyPass, "pp");
  EXPECT_TRUE(s.UseProxy);
  EXPECT_EQ(s.TailleMaxi, 5000000000);
  EXPECT_EQ(s.TailleUtilise, 0);
  EXPECT_EQ(s.PathRestore, "/srv/restore");
  EXPECT_EQ(s.PathSauvegarde, saved.PathSauvegarde);
  EXPECT_FALSE(s.UseVSS);
  EXPECT_FALSE(s.UseOrsel) << "recomputed from the address: the maker's server";
}

TEST_F(ConsoleGlobalsTest, AFailedLoadKeepsTheSettingsInMemoryAndTheFileIsNotSavedOver) {
  G.SetUser(Me);
  G.ConnectSettings.Login = "before";
  // Text where a number is expected makes the whole load fail. The login set just before must
  // survive, which means the values are not put in place one by one as they are read.
  G.IniWrite("VOLUME", "TAILLEMAX", "12 Go");
  const std::string file = testsupport::ReadFile(Ini());
  EXPECT_FALSE(G.LoadSettings());
  EXPECT_EQ(G.ConnectSettings.Login, "before");
  // While the file does not read, saving is refused as well. Otherwise the settings in memory
  // would replace a file whose content was never taken in, hence the comparison with the bytes
  // kept above.
  EXPECT_FALSE(G.SaveConnectSettings());
  EXPECT_EQ(testsupport::ReadFile(Ini()), file);
}

TEST_F(ConsoleGlobalsTest, RemovingNestedEntriesSavesTheSelection) {
  G.SetUser(Me);
  G.ConnectSettings.PathSauvegarde = {"/data", "/data/a", "@/data/b", "/data2/c"};
  // Two entries go, "/data/a" and "@/data/b": the cloud mark does not hide that a folder lies
  // inside "/data". The entry "/data" itself stays, and so does "/data2/c", which shares its first
  // letters but is not below it.
  EXPECT_EQ(G.RemoveNestedSelectionEntries("/data", true), 2);
  // The removal has already written the file, without a separate save call.
  EXPECT_EQ(testsupport::ReadFile(fs::path(G.UserFolder()) / "directoryBackup.dir"), "/data\r\n/data2/c\r\n");
  EXPECT_EQ(G.FindParentSelectionEntry("/data2/c/d"), "/data2/c");
  EXPECT_TRUE(G.RemoveSelectionEntry("/data"));
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde, std::vector<std::string>{"/data2/c"});
  G.ConnectSettings.PathSauvegarde.push_back("@/sync");
  // The text takes cloud entries only, without their "@" and each closed by "<", so the plain
  // "/data2/c" is left out.
  EXPECT_EQ(G.BuildCloudPathText(), "/sync<");
}

TEST_F(ConsoleGlobalsTest, AnotherUserOpensWithTheirOwnSettingsOnly) {
  testsupport::TestAccount other;
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);  // every account reaches the data folder, as under /var/lib
  G.SetUser(Me);
  G.ConnectSettings.Login = "mine";
  G.ConnectSettings.PathSauvegarde = {"/data/mine"};
  ASSERT_TRUE(G.SaveConnectSettings());
  // Nothing of the first user may carry over: the login and selection were both filled and saved,
  // so a value left in memory would show in the checks below.
  G.SetUser(other.Name());
  EXPECT_EQ(G.CurrentUserName(), other.Name());
  EXPECT_EQ(G.ConnectSettings.Login, "");
  EXPECT_TRUE(G.ConnectSettings.PathSauvegarde.empty()) << "no selection file: an empty selection";
  struct stat st {};
  ASSERT_EQ(::stat(G.UserFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FindUserAccount(other.Name())->Uid) << "the folder is theirs";
}

// Run by root for another account, the console writes that account's files with its rights:
// each file it makes in the account's folder (the settings with their defaults, the selection,
// the folder sizes, a key written later) is the account's and private to it, so that the
// account's own console and the service, which reads them with the account's rights, can.
TEST_F(ConsoleGlobalsTest, AsRootTheFilesMadeInAnotherUsersFolderAreThatUsers) {
  testsupport::TestAccount other("o");
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  const std::optional<TUserAccount> account = FindUserAccount(other.Name());
  ASSERT_TRUE(account.has_value());
  ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
  G.SetUser(Me);
  G.SetUser(other.Name());
  // Uses lstat, so a symbolic link would be judged itself and not through its target. The mask
  // 07777 keeps the set-id and sticky bits in the comparison, so the mode must be 0600 and nothing
  // else.
  const auto expectTheirs = [&](const std::string& File) {
    struct stat st {};
    ASSERT_EQ(::lstat(File.c_str(), &st), 0) << File;
    EXPECT_EQ(st.st_uid, account->Uid) << File;
    EXPECT_EQ(st.st_gid, account->Gid) << File;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << File;
  };
  expectTheirs(Ini());
  G.ConnectSettings.Login = "leur";
  G.ConnectSettings.PathSauvegarde = {"/data/leur"};
  ASSERT_TRUE(G.SaveConnectSettings());
  expectTheirs(SelectionFileOf(G.UserFolder()));
  G.FolderSizes.AddFolderSize("/data/leur");
  ASSERT_TRUE(G.FolderSizes.SaveFolderSizes());
  expectTheirs(G.FolderSizes.FileName());
  G.IniWrite("CALENDAR", "SauvegardeAFaire", "3");
  // Checked a second time because a write to the settings may replace the file, and a new file
  // would belong to whoever made it.
  expectTheirs(Ini());
  EXPECT_EQ(Key("CALENDAR", "SauvegardeAFaire"), "3");
  // The account's files only: the console's own log stays the console's.
  struct stat log {};
  ASSERT_EQ(::stat(G.LogFolder.c_str(), &log), 0);
  for (const auto& e : fs::directory_iterator(G.LogFolder)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.path();
  }
}

// A run of the console writes its outcome into the open user's files until it is over: no
// other user is opened meanwhile (the open one may be opened again).
TEST_F(ConsoleGlobalsTest, NoOtherUserOpensWhileTheConsoleIsBusy) {
  testsupport::TestAccount other("z");
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
  G.SetUser(Me);
  G.ConnectSettings.Login = "mine";
  // Set by hand here in place of a real run; the refusal depends on this flag alone.
  G.IsBusy = true;
  EXPECT_THROW(G.SetUser(other.Name()), EConsoleUserError);
  EXPECT_EQ(G.CurrentUserName(), Me);
  EXPECT_EQ(G.ConnectSettings.Login, "mine");
  // The refusal comes before any work for the other user, so not even its folder is made.
  EXPECT_FALSE(fs::exists(UserFolderOf(UsersFolderOf(DataFolderOf(Dir.str())), other.Name())));
  EXPECT_NO_THROW(G.SetUser(Me));
  G.IsBusy = false;
  G.SetUser(other.Name());
  EXPECT_EQ(G.CurrentUserName(), other.Name());
}

TEST_F(ConsoleGlobalsTest, AUserOpensOnlyTheFoldersTheSystemLetsThemOpen) {
  testsupport::TestAccount other;
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  G.SetUser(Me);  // a folder private to the account running the test
  // Opens the temporary folder to everyone, so that the refusal below comes from the rights on the
  // user's own folder and not from a parent that cannot be crossed.
  fs::permissions(Dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  TConsoleGlobals theirs(Dir.str());
  {
    // The other account's rights last until the end of this block. The checks and the removal of
    // the temporary folder then run with the test's own rights again.
    TActAsUser as(*FindUserAccount(other.Name()));
    EXPECT_ANY_THROW(theirs.SetUser(Me));
  }
  EXPECT_EQ(theirs.ConnectSettings.Login, "");
}

TEST_F(ConsoleGlobalsTest, TheRestoreClientTakesTheStoredSupportIdAndACertificateOnlyWhenSet) {
  _CONNECT_SVR s;
  s.AdresseIP = "srv:4040";
  s.Login = "user@ex.com";
  s.Password = "pw";
  s.SupportID = "Stored-ID";
  s.PwdCert = "certpw";
  s.KeyCom = "kc";
  s.ProxyServer = "proxy";
  s.ProxyPort = "3128";
  s.ProxyUser = "pu";
  s.ProxyPass = "pp";
  TAbstractClient client;
  // The address "srv:4040" is split at the colon into host and port. The password is handed over
  // as the text of its MD5 digest, while the support id and the proxy password go through
  // unchanged.
  FillRestoreClientSettings(client, s);
  EXPECT_EQ(client.ServerHostName(), "srv");
  EXPECT_EQ(client.ServerPort(), "4040");
  EXPECT_EQ(client.SupportID(), "Stored-ID");
  EXPECT_EQ(client.Password(), MD5DigestToStr(MD5OfString("pw")));
  EXPECT_EQ(client.ClientCertFile(), "");
  EXPECT_EQ(client.ClientCertPass(), "") << "no certificate: no certificate password either";
  EXPECT_EQ(client.ProxyPass(), "pp");
  s.Certificat = "/x/user.nvc";
  // The same client is filled a second time, now with a certificate path. Only then does the
  // certificate password, present in the settings from the start, reach the client.
  FillRestoreClientSettings(client, s);
  EXPECT_EQ(client.ClientCertFile(), "/x/user.nvc");
  EXPECT_EQ(client.ClientCertPass(), "certpw");
}

TEST_F(ConsoleGlobalsTest, SmallRoutines) {
  EXPECT_EQ(ProgramVersionText(), "1.0.0.0");
  // The port is the same in both addresses, so the host name alone decides the answer.
  G.ConnectSettings.AdresseIP = "backup.merovan-solutions.fr:443";
  EXPECT_FALSE(G.IsOrselServer());
  G.ConnectSettings.AdresseIP = "backup.partner.fr:443";
  EXPECT_TRUE(G.IsOrselServer());

  G.PrepareClients();
  // Plain pointers kept only to compare identities: G still owns both clients. A second
  // PrepareClients must keep these objects and only fill them again from the changed address.
  TBackupClient* const client = G.HostBackupClient.get();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(G.HostRestoreClient, nullptr);
  EXPECT_EQ(G.HostRestoreClient->ServerHostName(), "backup.partner.fr") << "filled from the settings";
  TRestoreClient* const restore = G.HostRestoreClient.get();
  G.ConnectSettings.AdresseIP = "autre.partner.fr:4040";
  G.PrepareClients();
  EXPECT_EQ(G.HostBackupClient.get(), client) << "made once";
  EXPECT_EQ(G.HostRestoreClient.get(), restore) << "made once";
  EXPECT_EQ(G.HostRestoreClient->ServerHostName(), "autre.partner.fr") << "filled again";

  G.SetUser(Me);
  // A folder with a file in it, since a removal that handled only an empty folder would fail here.
  fs::create_directories(fs::path(G.TempFolder()) / "sub");
  testsupport::WriteFile(fs::path(G.TempFolder()) / "sub" / "trace.txt", "x");
  G.DeleteTempFolder();
  EXPECT_FALSE(fs::exists(G.TempFolder()));
  G.DeleteTempFolder();  // none: nothing to do

  TScriptedDialogs dialogs;
  // Starts with an old entry to show that a pick replaces the list and does not add to it. A
  // cancelled pick returns false and leaves the list empty, so a caller must not pass its only
  // copy.
  std::vector<std::string> folders = {"old"};
  dialogs.PickNext({"/a", "/b"});
  EXPECT_TRUE(TConsoleGlobals::PickFolders(dialogs, "Choisir", "/", folders));
  EXPECT_EQ(folders, (std::vector<std::string>{"/a", "/b"}));
  dialogs.CancelNextPick();
  EXPECT_FALSE(TConsoleGlobals::PickFolders(dialogs, "Choisir", "/", folders));
  EXPECT_TRUE(folders.empty());
}

TEST_F(ConsoleGlobalsTest, OnlyAPassedConnectionTestChangesTheSupportSize) {
  TFakeClock clock;
  clock.RealPatience = std::chrono::seconds(20);
  // A store of its own, because the fixture's G is not built with this clock. No user is opened:
  // the test works on the settings in memory alone.
  TConsoleGlobals g(Dir.str(), clock);
  g.ConnectSettings.TailleMaxi = 1000;
  g.ConnectSettings.Login = "user";
  TConnectionTestResult next;
  _CONNECT_SVR seen;
  // The lambda holds next by reference, so changing next between two runs changes the outcome of
  // the following one. It also copies the settings it is given, to show that they are the store's.
  g.ConnectionTester->Routine = [&](TBackupClient&, const _CONNECT_SVR& Settings) {
    seen = Settings;
    return next;
  };
  // A text no outcome produces, so the check below proves that the message was written. The passed
  // test must then replace the failure's message with an empty one.
  std::string message = "(unset)";
  next.Message = "Clé de communication ou mot de passe incorrect.";
  EXPECT_FALSE(g.RunConnectionTest(message));
  EXPECT_EQ(message, "Clé de communication ou mot de passe incorrect.");
  EXPECT_EQ(g.ConnectSettings.TailleMaxi, 1000) << "a failed test keeps the stored size";
  EXPECT_EQ(seen.Login, "user");

  next = {};
  next.Passed = true;
  next.SupportName = "Support";
  next.SupportSize = 5000;
  EXPECT_TRUE(g.RunConnectionTest(message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(g.ConnectSettings.TailleMaxi, 5000);
}

TEST_F(ConsoleGlobalsTest, OpeningAUserLoadsItsFolderSizes) {
  // Opened a first time only to have the folder made, so that the two files can be written in it.
  // The second opening is the one that reads them.
  G.SetUser(Me);
  testsupport::WriteFile(fs::path(G.UserFolder()) / "directoryBackup.dir", "/data/a\r\n");
  // A byte order mark, then one line per folder with fields split by ">": path, size in bytes,
  // number of files, date. The size read here is 2048.
  testsupport::WriteFile(fs::path(G.UserFolder()) / "dirSize.txt", "\xEF\xBB\xBF/data/a>2048>2>1:1:2024:00:00:00\r\n");
  G.SetUser(Me);
  EXPECT_EQ(G.FolderSizes.FolderSizeOf("/data/a"), 2048);
  EXPECT_EQ(G.ConnectSettings.PathSauvegarde, std::vector<std::string>{"/data/a"});
}

}  // namespace
