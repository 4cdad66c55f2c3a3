#include "ServiceUsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "SecretScramble.h"
#include "TestAccount.h"
#include "TestSupport.h"

using testsupport::TempDir;
using testsupport::TestAccount;
using testsupport::WriteFile;

namespace fs = std::filesystem;

namespace {

const std::string kStars50(50, '*'), kStars63(63, '*'), kStars64(64, '*');

// A data folder in a temporary folder, with the log lines the service writes.
class ServiceUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FDir.str().c_str(), 0755);  // test accounts must reach their folders
    FData = DataFolderOf(FDir.str());
    ForceDataFolders(FData);
    FUsers = UsersFolderOf(FData);
    FMe = *CurrentUserAccount();
  }
  TServiceUsers Service() {
    return TServiceUsers(FData, [this](std::string_view Line) { FLog.emplace_back(Line); });
  }
  // A file of the user's folder, owned by the user as the console would leave it.
  void WriteUserFile(const TUserAccount& User, std::string_view Name, std::string_view Bytes) {
    const fs::path p = fs::path(UserFolderOf(FUsers, User.Name)) / Name;
    WriteFile(p, Bytes);
    ASSERT_EQ(::chown(p.c_str(), User.Uid, User.Gid), 0);
    ::chmod(p.c_str(), 0600);
  }
  bool LogHas(std::string_view Text) const {
    for (const auto& l : FLog)
      if (l.find(Text) != std::string::npos) return true;
    return false;
  }

  TempDir FDir;
  std::string FData, FUsers;
  TUserAccount FMe;
  std::vector<std::string> FLog;
};

TEST_F(ServiceUsersTest, UserReport) {
  TServiceUsers svc = Service();
  // No users folder: no user, no line, the list as it was.
  fs::remove(fs::path(FUsers));
  svc.UserList = {"kept"};
  EXPECT_EQ(svc.EnumerateUsers(true), 0);
  EXPECT_EQ(svc.UserList, std::vector<std::string>{"kept"});
  EXPECT_TRUE(FLog.empty());

  ForceDataFolders(FData);
  EXPECT_EQ(svc.EnumerateUsers(true), 0);
  EXPECT_TRUE(svc.UserList.empty());
  EXPECT_EQ(FLog, (std::vector<std::string>{"", " Emplacement des données utilisateurs : " + FUsers, "", kStars63,
                                            "??????????? Aucun compte d'utilisateur Ulvo trouvé !???????", kStars64}));

  // Root makes a folder for every login account: one that holds nothing is no user, and no
  // line is written for it.
  ForceUserFolder(FUsers, FMe.Name);
  WriteFile(fs::path(FUsers) / ".hidden", "");  // hidden entries are not even refused
  FLog.clear();
  EXPECT_EQ(svc.EnumerateUsers(true), 0);
  EXPECT_EQ(FLog, (std::vector<std::string>{"", " Emplacement des données utilisateurs : " + FUsers, "", kStars63,
                                            "??????????? Aucun compte d'utilisateur Ulvo trouvé !???????", kStars64}));

  // A selection without settings.
  WriteUserFile(FMe, "directoryBackup.dir", "/home\r\n");
  FLog.clear();
  EXPECT_EQ(svc.EnumerateUsers(true), 1);
  EXPECT_EQ(FLog, (std::vector<std::string>{"", " Emplacement des données utilisateurs : " + FUsers, "", kStars50,
                                            "Utilisateur  Ulvo :   " + FMe.Name,
                                            "???????? " + FMe.Name + " -> absence du fichier INI  : ulvoMui.ini???????",
                                            kStars50, kStars63, " Nombre de compte d'utilisateur Ulvo trouvé : 1",
                                            kStars64}));

  WriteUserFile(FMe, "ulvoMui.ini", "[CALENDAR]\nHEURE=07:30\n");
  FLog.clear();
  EXPECT_EQ(svc.EnumerateUsers(true), 1);
  EXPECT_EQ(svc.UserList, std::vector<std::string>{FMe.Name});
  EXPECT_EQ(FLog, (std::vector<std::string>{"", " Emplacement des données utilisateurs : " + FUsers, "", kStars50,
                                            "Utilisateur  Ulvo :   " + FMe.Name,
                                            " ses données sont dans      :   " + FUsers + FMe.Name + "/",
                                            " Heure de sauvegarde prevue :   07:30", kStars50, kStars63,
                                            " Nombre de compte d'utilisateur Ulvo trouvé : 1", kStars64}));
  WriteUserFile(FMe, "ulvoMui.ini", "[CALENDAR]\n");
  EXPECT_EQ(svc.ReadBackupTime(UserFolderOf(FUsers, FMe.Name)), "INCONNUE");

  // Without logging: nothing written.
  FLog.clear();
  EXPECT_EQ(svc.EnumerateUsers(false), 1);
  EXPECT_TRUE(FLog.empty());
}

TEST_F(ServiceUsersTest, UntrustworthyFoldersAreNoUsers) {
  TestAccount account;
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const TUserAccount user = ForceUserFolder(FUsers, account.Name());
  WriteUserFile(user, "ulvoMui.ini", "");
  const fs::path users(FUsers);
  fs::create_directory(users / "root");  // root's name, the test account's folder
  ASSERT_EQ(::chown((users / "root").c_str(), user.Uid, user.Gid), 0);
  fs::create_directory_symlink(users / account.Name(), users / "daemon");
  WriteFile(users / "bin", "");
  const std::string forged = "x\r\n2026-01-01 00:00:00 > Etape 2-2>99,9 %";
  fs::create_directory(users / forged);

  TServiceUsers svc = Service();
  EXPECT_EQ(svc.EnumerateUsers(true), 1);
  EXPECT_EQ(svc.UserList, std::vector<std::string>{account.Name()});
  ASSERT_NE(svc.AccountOf(account.Name()), nullptr);
  EXPECT_EQ(svc.AccountOf(account.Name())->Uid, user.Uid);
  EXPECT_EQ(svc.AccountOf("root"), nullptr);
  // Each refused entry is named with its reason; root's users folder is the only place such
  // entries come from, and they stay where they are.
  const std::string refused = " -> dossier utilisateur refusé : ";
  EXPECT_TRUE(LogHas("!!!!!!!! root" + refused + "le dossier appartient à un autre compte (uid " + std::to_string(user.Uid)));
  EXPECT_TRUE(LogHas("!!!!!!!! daemon" + refused + "lien symbolique"));
  EXPECT_TRUE(LogHas("!!!!!!!! bin" + refused + "ce n'est pas un dossier"));
  for (const char* name : {"root", "daemon", "bin"}) EXPECT_TRUE(fs::exists(fs::symlink_status(users / name))) << name;
  // A name cannot forge a line of its own.
  EXPECT_TRUE(LogHas("!!!!!!!! x??2026-01-01 00:00:00 > Etape 2-2>99,9 %" + refused + "aucun compte"));
  for (const auto& l : FLog) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;

  // The tick enumerates every 15 s without logging: a refusal it has logged is not repeated,
  // a new reason is told once, and a name that went away is forgotten (told again if it
  // comes back).
  FLog.clear();
  EXPECT_EQ(svc.EnumerateUsers(false), 1);
  EXPECT_TRUE(FLog.empty());
  fs::remove(users / "bin");
  fs::create_directory(users / "bin");
  ::chmod((users / "bin").c_str(), 0777);
  fs::remove(users / forged);
  EXPECT_EQ(svc.EnumerateUsers(false), 1);
  EXPECT_EQ(svc.EnumerateUsers(false), 1);
  fs::create_directory(users / forged);
  EXPECT_EQ(svc.EnumerateUsers(false), 1);
  EXPECT_EQ(FLog, (std::vector<std::string>{"!!!!!!!! bin" + refused + "le dossier appartient à un autre compte (uid 0)",
                                            "!!!!!!!! x??2026-01-01 00:00:00 > Etape 2-2>99,9 %" + refused + "aucun compte de ce nom"}));

  // A folder given away after the enumeration is refused when its settings are read.
  ASSERT_EQ(::chown((users / account.Name()).c_str(), 0, 0), 0);
  FLog.clear();
  EXPECT_THROW(svc.LoadUserSettings(account.Name()), EUserFolderError);
  EXPECT_TRUE(LogHas("!!!!!!!! " + account.Name() + " -> dossier utilisateur refusé"));
  EXPECT_FALSE(LogHas("Parametres lu"));
}

std::string CompleteSettings() {
  return "[CONNECT]\n"
         "adresseip=backup.example.org:443\n"
         "login=jean@example.org\n"
         "password=" + ScrambleSecret("mot-de-passe-1") + "\n"
         "certificat=/certs/client.p12\n"
         "pwdcert=" + ScrambleSecret("pass-du-certif") + "\n"
         "Keycom=" + ScrambleSecret("cle-de-comm") + "\n"
         "KeyData=" + ScrambleSecret("cle-des-donnees") + "\n"
         "SupportID=jeanatexampledotorg\n"
         "ProxyServer=proxy\n"
         "ProxyPort=3128\n"
         "ProxyUser=pu\n"
         "ProxyPass=" + ScrambleSecret("pass-du-proxy") + "\n"
         "[RESTORE]\n"
         "path=/home/jean/Restore\n";
}
const char* const kSecrets[] = {"mot-de-passe-1", "pass-du-certif", "cle-de-comm", "cle-des-donnees", "pass-du-proxy"};

TEST_F(ServiceUsersTest, ReadsOneUsersSettings) {
  ForceUserFolder(FUsers, FMe.Name);
  WriteUserFile(FMe, "ulvoMui.ini", CompleteSettings());
  TServiceUsers svc = Service();
  svc.EnumerateUsers(false);
  ASSERT_TRUE(svc.LoadUserSettings(FMe.Name));
  const CONNECT_SVR& s = svc.UserSettings;
  EXPECT_EQ(s.AdresseIP, "backup.example.org:443");
  EXPECT_EQ(s.Login, "jean@example.org");
  EXPECT_EQ(s.Password, "mot-de-passe-1");
  EXPECT_EQ(s.Certificat, "/certs/client.p12");
  EXPECT_EQ(s.PwdCert, "pass-du-certif");
  EXPECT_EQ(s.KeyCom, "cle-de-comm");
  EXPECT_EQ(s.KeyData, "cle-des-donnees");
  EXPECT_EQ(s.SupportID, "jeanatexampledotorg");
  EXPECT_EQ(s.ProxyServer, "proxy");
  EXPECT_EQ(s.ProxyPort, "3128");
  EXPECT_EQ(s.ProxyUser, "pu");
  EXPECT_EQ(s.ProxyPass, "pass-du-proxy");
  EXPECT_EQ(s.PathRestore, "/home/jean/Restore");
  EXPECT_FALSE(s.UseProxy);  // missing: false
  EXPECT_TRUE(s.UseVSS);     // missing: true
  EXPECT_TRUE(s.PathSauvegarde.empty());  // no selection file: not incomplete
  EXPECT_EQ(svc.TraceFolder, FUsers + FMe.Name + "/tmpulvo");
  EXPECT_EQ(FLog, (std::vector<std::string>{"Parametres lu dans la configuration : ",
                                            "Adresse IP : backup.example.org:443", "Login      : jean@example.org",
                                            "Password   : ********", "chemin du certif   : /certs/client.p12"}));

  WriteUserFile(FMe, "directoryBackup.dir", "/home/jean/Documents\r\n@/srv/partage\r\n");
  ASSERT_TRUE(svc.LoadUserSettings(FMe.Name));
  EXPECT_EQ(svc.UserSettings.PathSauvegarde, (std::vector<std::string>{"/home/jean/Documents", "@/srv/partage"}));
}

TEST_F(ServiceUsersTest, IncompleteSettings) {
  ForceUserFolder(FUsers, FMe.Name);
  TServiceUsers svc = Service();
  const struct {
    const char* Key;
    std::string Value;
  } cases[] = {
      {"adresseip", ""}, {"login", " \t "}, {"password", ""}, {"certificat", "  "},
      {"Keycom", ""},    {"KeyData", ""},   {"KeyData", ScrambleSecret(" ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + "=" + c.Value.substr(0, 4));
    const std::string base = CompleteSettings();
    // The key's value replaced in place.
    const size_t at = base.find(std::string("\n") + c.Key + "=") + 1;
    const size_t end = base.find('\n', at);
    WriteUserFile(FMe, "ulvoMui.ini", base.substr(0, at) + c.Key + "=" + c.Value + base.substr(end));
    EXPECT_FALSE(svc.LoadUserSettings(FMe.Name));
  }
  // A password shorter than the scrambled form is taken as typed.
  std::string text = CompleteSettings();
  const size_t at = text.find("password=") + 9;
  text.replace(at, text.find('\n', at) - at, "en-clair");
  WriteUserFile(FMe, "ulvoMui.ini", text);
  ASSERT_TRUE(svc.LoadUserSettings(FMe.Name));
  EXPECT_EQ(svc.UserSettings.Password, "en-clair");
}

// A reading that fails leaves no value of anyone in the record.
TEST_F(ServiceUsersTest, FailedReadingEmptiesTheRecord) {
  ForceUserFolder(FUsers, FMe.Name);
  WriteUserFile(FMe, "ulvoMui.ini", CompleteSettings());
  TServiceUsers svc = Service();
  ASSERT_TRUE(svc.LoadUserSettings(FMe.Name));
  std::string text = CompleteSettings();
  text.replace(text.find("KeyData=") + 8, 2, "ZZ");
  WriteUserFile(FMe, "ulvoMui.ini", text);
  FLog.clear();
  EXPECT_THROW(svc.LoadUserSettings(FMe.Name), ESettingsError);
  EXPECT_EQ(svc.UserSettings.Login, "");
  EXPECT_EQ(svc.UserSettings.Password, "");
  EXPECT_EQ(svc.TraceFolder, FUsers + FMe.Name + "/tmpulvo");
  EXPECT_TRUE(FLog.empty());
}

// No secret reaches the daily log, whatever is read.
TEST_F(ServiceUsersTest, TheLogNeverShowsASecret) {
  ForceUserFolder(FUsers, FMe.Name);
  WriteUserFile(FMe, "ulvoMui.ini", CompleteSettings() + "[CALENDAR]\nHEURE=03:00\n");
  TServiceUsers svc(FData);  // the real daily log
  svc.EnumerateUsers(true);
  ASSERT_TRUE(svc.LoadUserSettings(FMe.Name));
  std::string all;
  for (const auto& e : fs::directory_iterator(LogFolderOf(FData))) all += testsupport::ReadFile(e.path());
  EXPECT_NE(all.find("Password   : ********\r\n"), std::string::npos);
  EXPECT_NE(all.find("Login      : jean@example.org"), std::string::npos);
  for (const char* secret : kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// The service reads a user's files with the user's rights: a link planted in the user's
// folder reaches nothing.
TEST_F(ServiceUsersTest, PlantedLinksReachNothing) {
  TestAccount account;
  if (!account.Made()) GTEST_SKIP() << account.SkipReason();
  const TUserAccount user = ForceUserFolder(FUsers, account.Name());
  const fs::path rootOnly = FDir / "root-only.ini";
  WriteFile(rootOnly, "[CONNECT]\nadresseip=fuite-de-root\n[CALENDAR]\nHEURE=fuite-de-root\n");
  ::chmod(rootOnly.c_str(), 0600);
  const fs::path settings = fs::path(UserFolderOf(FUsers, account.Name())) / "ulvoMui.ini";
  fs::create_symlink(rootOnly, settings);
  ::lchown(settings.c_str(), user.Uid, user.Gid);

  TServiceUsers svc = Service();
  EXPECT_EQ(svc.EnumerateUsers(true), 1);
  EXPECT_THROW(svc.LoadUserSettings(account.Name()), ESettingsError);
  EXPECT_FALSE(LogHas("fuite-de-root"));

  // The selection file too, and a settings file the user may not read is a failure, not
  // empty settings.
  fs::remove(settings);
  WriteUserFile(user, "ulvoMui.ini", CompleteSettings());
  fs::create_symlink(rootOnly, fs::path(UserFolderOf(FUsers, account.Name())) / "directoryBackup.dir");
  EXPECT_THROW(svc.LoadUserSettings(account.Name()), ESettingsError);
  fs::remove(fs::path(UserFolderOf(FUsers, account.Name())) / "directoryBackup.dir");
  ASSERT_EQ(::chown(settings.c_str(), 0, 0), 0);
  EXPECT_THROW(svc.LoadUserSettings(account.Name()), ESettingsError);
  ASSERT_EQ(::chown(settings.c_str(), user.Uid, user.Gid), 0);
  EXPECT_TRUE(svc.LoadUserSettings(account.Name()));
}

}  // namespace
