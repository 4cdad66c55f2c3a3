// Who may use the helper's pipe: a process of an account that is neither root nor in the
// allowed group is refused (SO_PEERCRED), a member of that group is served. The tests run
// as root and create a throwaway account (and group), removed afterwards.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "CodePage.h"
#include "VssHelperFixture.h"

namespace {

using vsstest::HelperFixture;

int RunTool(const std::vector<std::string>& Args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VssAccessTest : public HelperFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a test account";
    std::random_device rd;
    const std::string suffix = std::to_string(rd() % 1000000);
    User = "ulvovs" + suffix;
    Group = "ulvovsg" + suffix;
    if (RunTool({"groupadd", Group}) != 0) GTEST_SKIP() << "groupadd failed: cannot create a test group";
    GroupMade = true;
    if (RunTool({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", User}) != 0)
      GTEST_SKIP() << "useradd failed: cannot create a test account";
    UserMade = true;
    const passwd* pw = ::getpwnam(User.c_str());
    ASSERT_NE(pw, nullptr);
    Uid = pw->pw_uid;
    Gid = pw->pw_gid;
    // The account must reach the socket: the refusal under test is the helper's own.
    ::chmod(Dir.str().c_str(), 0755);
  }
  void TearDown() override {
    HelperFixture::TearDown();
    if (UserMade) RunTool({"userdel", User});
    if (GroupMade) RunTool({"groupdel", Group});
  }

  // Asks for a result from a child process running as the test account: 'R' refused, 'A'
  // answered, 'C' not connected, 'x' anything else.
  char AskAsTestAccount() {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ::getgrouplist(User.c_str(), Gid, groups.data(), &count);
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    int fds[2];
    if (::pipe(fds) != 0) return 'x';
    const pid_t pid = ::fork();
    if (pid == 0) {
      char verdict = 'x';
      if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(Gid) == 0 && ::setuid(Uid) == 0) {
        TLocalPipeClient c(PipeFolder(), kVssPipeName);
        if (!c.Connect(2000)) {
          verdict = 'C';
        } else {
          TPipeMessage rq, reply;
          rq.Id = TickCountText();
          rq.Set(kVssValueCommand, kVssCmdGetResult);
          if (c.Request(rq, reply, 5000))
            verdict = reply.Value(kVssValueError) == kPipeAccessDenied ? 'R'
                      : !reply.Has(kVssValueError) && reply.Has(kVssValueResult) ? 'A'
                                                                                 : 'x';
        }
      }
      (void)!::write(fds[1], &verdict, 1);
      ::_exit(0);
    }
    ::close(fds[1]);
    char verdict = 'x';
    if (::read(fds[0], &verdict, 1) != 1) verdict = 'x';
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return verdict;
  }

  std::string User, Group;
  bool UserMade = false, GroupMade = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

TEST_F(VssAccessTest, AClientWithoutRightsIsRefused) {
  Options.Access.AllowedGroup = Group;
  StartHelper();
  EXPECT_EQ(AskAsTestAccount(), 'R');
  EXPECT_NE(Log().find(Utf8ToAnsi("Erreur IPC: 5 connexion refusée (uid " + std::to_string(Uid))), std::string::npos)
      << Log();
  // Root is still served.
  EXPECT_EQ(NewClient()->Result(), "");
}

TEST_F(VssAccessTest, AMemberOfTheAllowedGroupIsServed) {
  ASSERT_EQ(RunTool({"usermod", "-a", "-G", Group, User}), 0);
  Options.Access.AllowedGroup = Group;
  StartHelper();
  EXPECT_EQ(AskAsTestAccount(), 'A');
}

TEST_F(VssAccessTest, AClientTalksOnlyToAServerOfRootOrOfItsOwnAccount) {
  // The test account serves a pipe in a folder of its own; root's client refuses it.
  const auto folder = Dir / "theirs";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), Uid, Gid), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);
    ::close(ready[0]);
    char verdict = 'x';
    if (::setgid(Gid) == 0 && ::setuid(Uid) == 0) {
      try {
        TLocalPipeServer server(folder.string(), kVssPipeName, TPipeAccess{},
                                [](const TPipeConnection&, const TPipeMessage&, TPipeMessage&) {});
        server.Start();
        verdict = 'S';
        (void)!::write(ready[1], &verdict, 1);
        pollfd p{done[0], POLLIN, 0};
        ::poll(&p, 1, 10000);
        server.Stop();
      } catch (...) {
      }
    }
    if (verdict != 'S') (void)!::write(ready[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char verdict = 'x';
  pollfd p{ready[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || ::read(ready[0], &verdict, 1) != 1) verdict = 'x';
  bool connected = true;
  std::string error;
  if (verdict == 'S') {
    TLocalPipeClient c(folder.string(), kVssPipeName);
    connected = c.Connect(2000);
    error = c.LastError();
  }
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(verdict, 'S') << "the test account could not serve a pipe";
  EXPECT_FALSE(connected);
  EXPECT_NE(error.find("compte non autorisé (uid " + std::to_string(Uid) + ")"), std::string::npos) << error;
}

TEST_F(VssAccessTest, AVolumeItsClientMayNotReadIsRefused) {
  // A folder only root may enter, checked for the test account: "/" passes, the folder is
  // refused whether or not it is a mount point.
  EXPECT_NO_THROW(CheckVolume("/", TPeerCredentials{1, Uid, Gid}));
  EXPECT_TRUE(AccountMayReadFolder(Uid, Gid, "/"));
  const auto closed = Dir / "closed";
  std::filesystem::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  EXPECT_FALSE(AccountMayReadFolder(Uid, Gid, closed.string()));
  EXPECT_TRUE(AccountMayReadFolder(0, 0, closed.string()));
}

}  // namespace
