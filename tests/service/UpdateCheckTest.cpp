// The daily update check: what the server's version file means, the 24-hour rule over all
// users with a controlled clock, and the failures that must not prompt (error status, a stalled
// server given a short time-out, no address).
#include "UpdateCheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "IniFile.h"
#include "SettingsKeys.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UpdateServerFixture.h"
#include "UpdateServer.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The update server with the version file to serve (none: 404) or a stall.
class TVersionServer : public testsupport::TUpdateServer {
 public:
  using TUpdateServer::TUpdateServer;
  void Serve(std::optional<std::string> Version, bool Stalled = false) {
    if (Version)
      SetFile("versionV2.txt", *Version);
    else
      RemoveFile("versionV2.txt");
    Stall(Stalled);
  }
  size_t RequestCount() const { return Requests().size(); }
};

// A launcher that records what it is asked to start.
struct TRecordingLauncher : IConsoleLauncher {
  std::vector<TLaunchRequest> Requests;
  bool Launch(const TLaunchRequest& Request, std::string&) override {
    Requests.push_back(Request);
    return true;
  }
};

constexpr TDateTime kDay0 = 46373.25;  // a morning in December 2026
constexpr TDateTime kHour = 1.0 / 24;

TEST(UpdateServerTest, VersionTextAndPackageNumber) {
  const struct {
    const char* Body;
    int Number;
  } cases[] = {{"5", 5},   {"1", 1},    {"12", 12}, {"+7", 7},  {"-3", -3},         {"5\n", 1}, {"5\r\n", 1},
               {" 5", 1},  {"5 ", 1},   {"", 1},    {"+", 1},   {"+-5", 1},         {"0x10", 1}, {"$10", 1},
               {"1.5", 1}, {"abc", 1}, {"<html>5</html>", 1}, {"99999999999", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    EXPECT_EQ(ParseVersionText(c.Body), c.Number);
  }

  TempDir dir;
  const std::string file = (dir / "PackageNumero.ini").string();
  EXPECT_EQ(ReadPackageNumber(file), 1);  // no file
  WriteFile(file, "[Package]\r\nNumero=17\r\n");
  EXPECT_EQ(ReadPackageNumber(file), 17);
  WriteFile(file, "[Package]\r\nNumero=dix\r\n");
  EXPECT_EQ(ReadPackageNumber(file), 1);
  WriteFile(file, "[Autre]\r\nNumero=17\r\n");
  EXPECT_EQ(ReadPackageNumber(file), 1);
  if (::geteuid() != 0) {  // root reads whatever the mode says
    WriteFile(file, "[Package]\r\nNumero=17\r\n");
    ::chmod(file.c_str(), 0);
    EXPECT_THROW(ReadPackageNumber(file), EUpdateHttpError);
  }
}

TEST(UpdateServerTest, DateTimeTextOfTheSettingsFile) {
  EXPECT_EQ(DateTimeToIniText(46373.5), "46373.5");
  EXPECT_EQ(DateTimeToIniText(0), "0");
  const TDateTime t = 46373.4949884259;
  EXPECT_DOUBLE_EQ(IniTextToDateTime(DateTimeToIniText(t), 0), t);
  EXPECT_DOUBLE_EQ(IniTextToDateTime("46373,75", 0), 46373.75);  // written under a comma locale
  for (const char* bad : {"", "hier", "46373.5x", "nan", "inf", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(IniTextToDateTime(bad, -1), -1);
  }
}

// An installation (program folder with its package number and update server settings) and a
// data folder with per-user folders, the clock in the test's hand.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FDir.str().c_str(), 0755);  // test accounts must reach their folders
    FProgram = (FDir / "programme").string() + "/";
    fs::create_directories(FProgram);
    WriteFile(FProgram + "PackageNumero.ini", "[Package]\r\nNumero=4\r\n");
    WriteFile(FProgram + "ulvoUpdater.ini",
              "[Serveur]\r\nAdresse=" + FServer.BaseUrl() + "\r\nCertificatCA=" + FServer.CAFile() + "\r\n");
    const std::string data = DataFolderOf(FDir.str());
    ForceDataFolders(data);
    FUsers = UsersFolderOf(data);
    FMe = *CurrentUserAccount();
    ForceUserFolder(FUsers, FMe.Name);
  }
  TUpdateCheck Check(long TimeoutMs = 10000) {
    TUpdateCheckOptions o;
    o.ProgramFolder = FProgram;
    o.Http.TotalTimeoutMs = TimeoutMs;
    o.Now = [this] { return FNow; };
    o.Log = [this](std::string_view Line) { FLog.emplace_back(Line); };
    return TUpdateCheck(o);
  }
  std::string SettingsOf(const std::string& User) { return UserFolderOf(FUsers, User) + "ulvoMui.ini"; }
  TDateTime StampOf(const std::string& User) {
    return IniTextToDateTime(TIniFile(SettingsOf(User)).ReadString("CALENDAR", "lastWarningMAJ", ""), 0);
  }
  void SetStamp(const std::string& User, TDateTime Value) {
    TIniFile(SettingsOf(User)).WriteString("CALENDAR", "lastWarningMAJ", DateTimeToIniText(Value));
  }
  bool LogHas(std::string_view Text) const {
    for (const auto& l : FLog)
      if (l.find(Text) != std::string::npos) return true;
    return false;
  }

  TempDir FDir, FServerDir;
  TVersionServer FServer{FServerDir.path()};
  std::string FProgram, FUsers;
  TUserAccount FMe;
  TDateTime FNow = kDay0;
  std::vector<std::string> FLog;
};

TEST_F(UpdateCheckTest, NewerPackageOnlyWhenTheServerSaysSo) {
  const struct {
    std::optional<std::string> Version;  // none: 404
    bool Newer;
  } cases[] = {{"5", true},       {"4", false},      {"1", false},   {"3", false},
               {"5\n", false},    {"garbage", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version.value_or("404"));
    FServer.Serve(c.Version);
    FNow += 1;  // a day later every time: each call asks the server
    const size_t before = FServer.RequestCount();
    EXPECT_EQ(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"), c.Newer);
    EXPECT_EQ(FServer.RequestCount(), before + 1);
    EXPECT_DOUBLE_EQ(StampOf(FMe.Name), FNow);
  }
  EXPECT_TRUE(LogHas("erreur HTTP 404")) << "a failed check is logged";

  // Without a package number file the installed package counts as 1.
  fs::remove(FProgram + "PackageNumero.ini");
  FServer.Serve("2");
  FNow += 1;
  EXPECT_TRUE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  FServer.Serve("1");
  FNow += 1;
  EXPECT_FALSE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
}

TEST_F(UpdateCheckTest, StalledOrMissingServerGivesNoPromptAndWaitsADay) {
  FServer.Serve("9", /*Stall=*/true);
  EXPECT_FALSE(Check(/*TimeoutMs=*/300).CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  EXPECT_EQ(FServer.Held(), 1) << "the check waited for the server instead of its time-out";
  EXPECT_TRUE(LogHas("Recherche de mise à jour impossible"));
  EXPECT_DOUBLE_EQ(StampOf(FMe.Name), FNow) << "the stamp stands after a failure";
  FServer.Serve("9");
  FNow += 23 * kHour;
  EXPECT_FALSE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  FNow += kHour;
  EXPECT_TRUE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));

  // No update server in the settings: no request anywhere, no prompt.
  WriteFile(FProgram + "ulvoUpdater.ini", "[Serveur]\r\nAdresse=http://127.0.0.1/\r\n");
  FLog.clear();
  FNow += 1;
  EXPECT_FALSE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  EXPECT_TRUE(LogHas("Adresse https du serveur de mise à jour absente"));
  EXPECT_DOUBLE_EQ(StampOf(FMe.Name), FNow);

  // No update server settings file at all (an installation without an update server): one
  // informational line naming the file in the program's folder, no error.
  fs::remove(FProgram + "ulvoUpdater.ini");
  FLog.clear();
  FNow += 1;
  const size_t before = FServer.RequestCount();
  EXPECT_FALSE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  EXPECT_EQ(FServer.RequestCount(), before);
  const std::vector<std::string> expected{"Pas de serveur de mise à jour configuré (" + FProgram +
                                          "ulvoUpdater.ini absent) : recherche de mise à jour non faite."};
  EXPECT_EQ(FLog, expected);
}

TEST_F(UpdateCheckTest, OneRealCheckPerDayOverAllUsers) {
  testsupport::TestAccount other;
  if (!other.Made()) GTEST_SKIP() << other.SkipReason();
  ForceUserFolder(FUsers, other.Name());
  const std::vector<std::string> users = {other.Name(), FMe.Name};
  FServer.Serve("5");

  // The second user checked 23 hours ago: nothing is asked, nothing written.
  SetStamp(FMe.Name, FNow - 23 * kHour);
  EXPECT_FALSE(Check().CheckForUpdate(users, FUsers, "ulvoMui.ini"));
  EXPECT_EQ(FServer.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(SettingsOf(other.Name())));

  // 24 hours after it: the check runs and stamps the first user's file only, as that user.
  FNow += kHour;
  EXPECT_TRUE(Check().CheckForUpdate(users, FUsers, "ulvoMui.ini"));
  EXPECT_EQ(FServer.RequestCount(), 1u);
  EXPECT_DOUBLE_EQ(StampOf(other.Name()), FNow);
  EXPECT_DOUBLE_EQ(StampOf(FMe.Name), kDay0 - 23 * kHour);
  struct stat st {};
  ASSERT_EQ(::stat(SettingsOf(other.Name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, FindUserAccount(other.Name())->Uid) << "the settings file must stay the user's";

  // A change of the first user does not shorten the 24 hours.
  FNow += 12 * kHour;
  EXPECT_FALSE(Check().CheckForUpdate({FMe.Name, other.Name()}, FUsers, "ulvoMui.ini"));
  EXPECT_EQ(FServer.RequestCount(), 1u);
}

TEST_F(UpdateCheckTest, StampsInTheFutureAndFolderChecks) {
  FServer.Serve("5");
  // No stamp at all: the first tick with users checks.
  EXPECT_TRUE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  // A stamp a year ahead (a clock once set wrong) does not hold checks off for a year.
  SetStamp(FMe.Name, FNow + 365);
  FNow += 2;
  EXPECT_TRUE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  EXPECT_DOUBLE_EQ(StampOf(FMe.Name), FNow);
  FNow += 1 * kHour;
  EXPECT_FALSE(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));

  // No users: nothing. A folder that no longer passes the ownership check is the tick's failure.
  EXPECT_FALSE(Check().CheckForUpdate({}, FUsers, "ulvoMui.ini"));
  FNow += 2;
  ::chmod(UserFolderOf(FUsers, FMe.Name).c_str(), 0777);
  EXPECT_THROW(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"), EUserFolderError);
  ::chmod(UserFolderOf(FUsers, FMe.Name).c_str(), 0700);
  // A settings file that is a symbolic link is not followed.
  fs::remove(SettingsOf(FMe.Name));
  fs::create_symlink(FProgram + "PackageNumero.ini", SettingsOf(FMe.Name));
  EXPECT_ANY_THROW(Check().CheckForUpdate({FMe.Name}, FUsers, "ulvoMui.ini"));
  EXPECT_EQ(ReadFile(FProgram + "PackageNumero.ini"), "[Package]\r\nNumero=4\r\n");
}

TEST_F(UpdateCheckTest, NewerPackageStartsTheConsolePromptInTheSession) {
  TempDir sessions;
  TConsoleSessionFinder finder{(sessions / "utmp").string(), (sessions / "x11").string(),
                               (sessions / "run").string()};
  TRecordingLauncher launcher;
  FServer.Serve("5");

  // No console program beside the service: nothing starts.
  EXPECT_FALSE(Check().CheckAndPrompt({FMe.Name}, FUsers, launcher, finder));
  EXPECT_TRUE(launcher.Requests.empty());
  EXPECT_TRUE(LogHas("absent"));

  // A console, but no one logged on: nothing starts, and the day's stamp stands.
  WriteFile(FProgram + "ulvoMui", "#!/bin/sh\n");
  FNow += 1;
  EXPECT_FALSE(Check().CheckAndPrompt({FMe.Name}, FUsers, launcher, finder));
  EXPECT_TRUE(launcher.Requests.empty());
  EXPECT_TRUE(LogHas("Aucune session utilisateur active"));
  FNow += 1 * kHour;
  EXPECT_FALSE(Check().CheckAndPrompt({FMe.Name}, FUsers, launcher, finder));
  EXPECT_EQ(FServer.RequestCount(), 2u);

  // A user logged on at display :0: the console starts there with "-update".
  fs::create_directories(sessions / "x11");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = (sessions / "x11" / "X0").string();
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  testsupport::TestAccount user;
  TUserAccount owner = FMe;
  if (FMe.Uid == 0) {
    if (!user.Made()) GTEST_SKIP() << user.SkipReason();
    owner = *FindUserAccount(user.Name());
    ASSERT_EQ(::chown(socketPath.c_str(), owner.Uid, owner.Gid), 0);
  }
  FNow += 1;
  EXPECT_TRUE(Check().CheckAndPrompt({FMe.Name}, FUsers, launcher, finder));
  ASSERT_EQ(launcher.Requests.size(), 1u);
  const TLaunchRequest& r = launcher.Requests[0];
  EXPECT_EQ(r.User.Name, owner.Name);
  EXPECT_EQ(r.User.Uid, owner.Uid);
  EXPECT_EQ(r.Arguments, (std::vector<std::string>{FProgram + "ulvoMui", "-update"}));
  EXPECT_EQ(r.WorkingFolder, FProgram);
  EXPECT_NE(std::find(r.Environment.begin(), r.Environment.end(), "DISPLAY=:0"), r.Environment.end());
  EXPECT_NE(std::find(r.Environment.begin(), r.Environment.end(), "USER=" + owner.Name), r.Environment.end());
}

}  // namespace
