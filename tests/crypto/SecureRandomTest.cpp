// The random source's per-thread blocks: no byte handed out twice (across refills, threads
// and fork()), a test source that takes over at once, and requests of any size.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SecureRandom.h"

namespace {

std::string Draw(size_t Count) {
  std::string out(Count, '\0');
  RandomBytes(out.data(), out.size());
  return out;
}

// The 16-byte pieces of Bytes that occur more than once (none, for random bytes).
size_t RepeatedPieces(const std::string& Bytes) {
  std::set<std::string> seen;
  size_t repeated = 0;
  for (size_t at = 0; at + 16 <= Bytes.size(); at += 16) repeated += seen.insert(Bytes.substr(at, 16)).second ? 0 : 1;
  return repeated;
}

class SecureRandomTest : public testing::Test {
 protected:
  void TearDown() override { SetRandomSourceForTesting({}); }
};

// Small requests across several blocks, requests that straddle a refill, and requests of
// the block's size, one over it and far over it: never a byte sequence given twice.
TEST_F(SecureRandomTest, RequestsOfAnySizeNeverRepeatBytes) {
  for (const size_t step : {size_t{1}, size_t{4}, size_t{7}, size_t{32}, size_t{1000}}) {
    std::string stream;
    while (stream.size() < 3 * kRandomPoolSize) stream += Draw(step);
    EXPECT_EQ(RepeatedPieces(stream), 0u) << "requests of " << step;
  }
  std::string large;
  for (const size_t size : {kRandomPoolSize, kRandomPoolSize + 1, 5 * kRandomPoolSize + 3, size_t{1} << 20}) {
    const std::string bytes = Draw(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_NE(bytes, std::string(size, '\0')) << size;
    large += bytes;
  }
  large += Draw(kRandomPoolSize - 1);
  EXPECT_EQ(RepeatedPieces(large), 0u);
}

// Every thread draws from its own block: the bytes of all threads put together repeat nowhere.
TEST_F(SecureRandomTest, ThreadsNeverGetTheSameBytes) {
  constexpr int kThreads = 8;
  std::vector<std::string> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < 600; ++i) drawn[t] += Draw(16);  // more than two blocks
    });
  for (std::thread& t : threads) t.join();
  std::string all;
  for (const std::string& d : drawn) all += d;
  EXPECT_EQ(RepeatedPieces(all), 0u);
}

// A test source installed while threads hold blocks of real bytes is what they use next.
TEST_F(SecureRandomTest, ATestSourceTakesOverAtOnceInEveryThread) {
  std::promise<void> pooled, installed;
  std::future<void> installedFuture = installed.get_future();
  std::string otherThreadGot;
  std::thread other([&] {
    Draw(4);  // this thread's block is drawn
    pooled.set_value();
    installedFuture.wait();
    otherThreadGot = Draw(4);
  });
  pooled.get_future().wait();
  Draw(4);  // and this one's
  SetRandomSourceForTesting([](void* Buffer, size_t Count) { std::memset(Buffer, 0x5a, Count); });
  installed.set_value();
  other.join();
  EXPECT_EQ(Draw(4), "ZZZZ");
  EXPECT_EQ(otherThreadGot, "ZZZZ");
  EXPECT_EQ(RandomBelow(1000), 0x5a5a5a5au % 1000);

  SetRandomSourceForTesting({});
  EXPECT_NE(Draw(64), std::string(64, 'Z'));
}

// A child after fork() never hands out what its parent hands out, though both held the same
// block when it forked.
TEST_F(SecureRandomTest, AForkedChildDrawsBytesOfItsOwn) {
  Draw(8);  // the parent holds a block with bytes left
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    const std::string bytes = Draw(64);
    const bool written = write(pipeFds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    _exit(written ? 0 : 1);
  }
  close(pipeFds[1]);
  const std::string parent = Draw(64);

  std::string fromChild;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // reached only on a hang
  while (fromChild.size() < 64 && std::chrono::steady_clock::now() < end) {
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) != 1) continue;
    char buf[64];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    fromChild.append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  if (fromChild.size() < 64) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(fromChild.size(), 64u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(fromChild, parent);
  EXPECT_EQ(RepeatedPieces(fromChild + parent), 0u);
}

}  // namespace
