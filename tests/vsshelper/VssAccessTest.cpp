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

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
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
    ReleaseChild();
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

  // Runs Work in a child process of the test account (with its groups); Work's byte is the
  // child's verdict. The child waits for Release (when given) before it ends.
  char RunAsTestAccount(const std::function<char()>& Work, int* Release = nullptr) {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ::getgrouplist(User.c_str(), Gid, groups.data(), &count);
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    int fds[2], hold[2];
    if (::pipe(fds) != 0 || ::pipe(hold) != 0) return 'x';
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(hold[1]);
      char verdict = 'x';
      if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(Gid) == 0 && ::setuid(Uid) == 0) verdict = Work();
      (void)!::write(fds[1], &verdict, 1);
      pollfd p{hold[0], POLLIN, 0};
      ::poll(&p, 1, 60000);
      ::_exit(0);
    }
    ::close(fds[1]);
    ::close(hold[0]);
    char verdict = 'x';
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || ::read(fds[0], &verdict, 1) != 1) verdict = 'x';
    ::close(fds[0]);
    FChild = pid;
    FRelease = hold[1];
    if (!Release) ReleaseChild();
    return verdict;
  }
  void ReleaseChild() {
    if (FChild <= 0) return;
    ::close(FRelease);
    int status = 0;
    ::waitpid(FChild, &status, 0);
    FChild = 0;
  }

  pid_t FChild = 0;
  int FRelease = -1;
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

// A member of the group opens as many idle connections as the helper serves at once: it gets
// a few, and root is still served.
TEST_F(VssAccessTest, IdleConnectionsOfOneAccountDoNotLockRootOut) {
  ASSERT_EQ(RunTool({"usermod", "-a", "-G", Group, User}), 0);
  Options.Access.AllowedGroup = Group;
  Options.FirstFrameLimitMs = 10 * 60 * 1000;  // the cap alone must do it
  StartHelper();
  const std::string path = PipePath(PipeFolder(), kVssPipeName);
  int release = 0;
  const char verdict = RunAsTestAccount(
      [&] {
        int opened = 0;
        for (int i = 0; i < 64; ++i) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
          if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++opened;
        }
        return opened == 64 ? 'O' : 'x';
      },
      &release);
  ASSERT_EQ(verdict, 'O');
  // Root connects while the 64 are open, several times over.
  for (int i = 0; i < 3; ++i) {
    auto root = NewClient();
    const TPipeMessage reply = root->Send(kVssCmdGetResult);
    EXPECT_FALSE(reply.Has(kVssValueError)) << reply.Value(kVssValueError);
    EXPECT_TRUE(reply.Has(kVssValueResult));
  }
  ReleaseChild();
}

// Refused connections are logged a few per account and minute; the rest are counted.
TEST_F(VssAccessTest, RefusalsAreLoggedAtABoundedRate) {
  std::atomic<int64_t> now{1000000};
  std::mutex lock;
  std::vector<std::string> lines;
  TLocalPipeServer server(
      PipeFolder(), kVssPipeName, TPipeAccess{Group}, [](const TPipeConnection&, const TPipeMessage&, TPipeMessage&) {},
      nullptr, [&](uint32_t, const std::string& Text) {
        std::lock_guard<std::mutex> l(lock);
        lines.push_back(Text);
      });
  server.ClockMs = [&] { return now.load(); };
  server.Start();
  const auto knock = [&](int Times) {
    return RunAsTestAccount([&] {
      int refused = 0;
      for (int i = 0; i < Times; ++i) {
        TLocalPipeClient c(PipeFolder(), kVssPipeName);
        TPipeMessage rq, reply;
        rq.Id = "1";
        if (c.Connect(2000) && c.Request(rq, reply, 5000) && reply.Value(kVssValueError) == kPipeAccessDenied) ++refused;
      }
      return refused == Times ? 'R' : 'x';
    });
  };
  ASSERT_EQ(knock(200), 'R');
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("connexion refusée (uid " + std::to_string(Uid), 0), 0u) << line;
    lines.clear();
  }
  now += 61000;
  ASSERT_EQ(knock(1), 'R');
  server.Stop();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "195 autre(s) connexion(s) refusée(s) (uid " + std::to_string(Uid) +
                          ") non journalisée(s) pendant la minute précédente");
}

// A member of the group asks as often as it likes: its requests add a bounded number of lines
// a minute to the helper's log, then their count; root's lines are all written.
TEST_F(VssAccessTest, AMembersRequestsAreLoggedAtABoundedRate) {
  ASSERT_EQ(RunTool({"usermod", "-a", "-G", Group, User}), 0);
  Options.Access.AllowedGroup = Group;
  // Shared with the helper, which outlives the test's body.
  const auto now = std::make_shared<std::atomic<int64_t>>(1000000);
  Options.ClockMs = [now] { return now->load(); };
  StartHelper();
  const size_t limit = static_cast<size_t>(Options.LogLinesPerAccountMinute);
  const auto lines = [&] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++count;
    return count;
  };
  // Requests on one connection; 'D' when every one got the reply it should.
  const auto ask = [&](int Results, int BadVolumes, int SetsOpened) {
    return RunAsTestAccount([&] {
      TLocalPipeClient c(PipeFolder(), kVssPipeName);
      if (!c.Connect(5000)) return 'C';
      const auto send = [&](const char* Command, const char* Volume) {
        TPipeMessage rq, reply;
        rq.Id = TickCountText();
        rq.Set(kVssValueCommand, Command);
        if (Volume) rq.Set(kVssValueVolume, Volume);
        return c.Request(rq, reply, 10000) ? reply : TPipeMessage();
      };
      for (int i = 0; i < Results; ++i)
        if (!send(kVssCmdGetResult, nullptr).Has(kVssValueResult)) return 'x';
      for (int i = 0; i < BadVolumes; ++i)
        if (!send(kVssCmdCreateSnapshot, "relatif").Has(kVssValueError)) return 'x';
      for (int i = 0; i < SetsOpened; ++i)
        if (send(kVssCmdInit, nullptr).Has(kVssValueError) || send(kVssCmdFree, nullptr).Has(kVssValueError)) return 'x';
      return 'D';
    });
  };
  const size_t start = lines();
  // 1,000 results asked for and 500 volumes refused: 1,500 lines the log would take.
  ASSERT_EQ(ask(1000, 500, 0), 'D');
  EXPECT_EQ(lines() - start, limit) << Log();
  // A minute later the count of the others comes with the account's next line.
  *now += 61000;
  ASSERT_EQ(ask(1, 0, 0), 'D');
  EXPECT_NE(Log().find(Utf8ToAnsi(std::to_string(1500 - limit) + " autre(s) ligne(s) des requêtes de l'uid " +
                                  std::to_string(Uid) + " non journalisée(s) pendant la minute précédente\r\n")),
            std::string::npos)
      << Log();
  EXPECT_EQ(lines() - start, limit + 2);

  // Sets opened and freed run on the helper's thread: their lines count the same. Frames that
  // are no message, each on a connection of its own, are bounded as refusals are.
  ASSERT_EQ(ask(0, 0, 200), 'D');
  const std::string path = PipePath(PipeFolder(), kVssPipeName);
  ASSERT_EQ(RunAsTestAccount([&] {
              for (int i = 0; i < 100; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 'C';
                char reply[256];
                if (::write(fd, "NOT A FRAME!", 12) != 12 || ::read(fd, reply, sizeof reply) <= 0) return 'x';
                ::close(fd);
              }
              return 'D';
            }),
            'D');
  // The account's second minute takes its share; the frames take theirs, and so do the
  // refusals of the connections that come before the helper has closed the earlier ones.
  // Lines the sets' thread writes later are left out as well: the bound holds whenever counted.
  const size_t bound = 2 * limit + 1 + 2 * static_cast<size_t>(kPipeRefusalLinesPerMinute);
  EXPECT_LE(lines() - start, bound) << "1,200 lines of sets and 100 of frames";

  // Root is never held back.
  auto root = NewClient();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(root->Send(kVssCmdCreateSnapshot, "racine-" + std::to_string(i)).Has(kVssValueError));
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(Log().find("IPC Execute Error: \"racine-" + std::to_string(i) + "\""), std::string::npos) << i;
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
