// Opening a large reply (a restore session's first answer: the catalogue of a million files,
// about 90 MB plain) and reading it through, two ways in the same run: whole (the body
// decrypted into a copy, the plain message unpacked into one buffer, then read) and in place
// (the body decrypted where it lies, the message read through the unpacking stream). Besides
// the time, "peak_MiB" is the memory the opening takes above the body received, measured in a
// child process (its resident high-water mark, reset before the opening); "vs_whole" is the
// in-place way's peak over the whole way's.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "LzoPack.h"
#include "PacketExchange.h"

namespace {

constexpr const char* kKeyText = "empreinte-du-mot-de-passeclé-de-communicationsupport-1";
constexpr int kFiles = 1000000;

// Catalogue-like plain bytes: a path per file and its binary fields (size, digest, dates),
// then the session id.
const std::string& Body() {
  static const std::string body = [] {
    std::mt19937 rng(7);
    TMemoryStream plain;
    std::string record;
    for (int i = 0; i < kFiles; ++i) {
      record = "/home/utilisateur/documents/dossier-" + std::to_string(i / 1000) + "/fichier-" + std::to_string(i) +
               ".dat";
      char fields[40];
      for (char& c : fields) c = static_cast<char>(rng() % 4 == 0 ? rng() : 0);
      record.append(fields, sizeof fields);
      plain.WriteBuffer(record);
    }
    plain.WriteBuffer(std::string(32, 'a'));
    return SealMessage(plain, kKeyText);
  }();
  return body;
}

// Reads Stream through in 64-KiB pieces, as a packet reader would take all of it.
uint64_t ReadThrough(TStream& Stream) {
  static char piece[64 * 1024];
  uint64_t sum = 0;
  for (int64_t n; (n = Stream.Read(piece, sizeof piece)) > 0;) sum += static_cast<uint8_t>(piece[n - 1]);
  return sum;
}

uint64_t OpenWhole(const std::string& Received) {
  TMemoryStream plain;
  OpenMessage(Received, kKeyText, plain);
  plain.SetPosition(0);
  return ReadThrough(plain);
}

uint64_t OpenInPlace(std::string& Received) {
  const std::span<const uint8_t> frame =
      OpenMessageInPlace(std::span<uint8_t>(reinterpret_cast<uint8_t*>(Received.data()), Received.size()), kKeyText);
  TLzoUnpackingStream plain(frame.data(), frame.size());
  const uint64_t sum = ReadThrough(plain);
  plain.Finish();
  return sum;
}

long StatusKiB(const char* Field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(Field);
  while (std::getline(status, line))
    if (line.compare(0, n, Field) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

// The memory Work takes above what the process holds before it, in MiB, measured in a child.
double PeakMiB(const std::function<void()>& Work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    const long before = StatusKiB("VmRSS:");
    Work();
    const double mib = static_cast<double>(StatusKiB("VmHWM:") - before) / 1024;
    if (::write(fds[1], &mib, sizeof mib) != sizeof mib) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double mib = -1;
  if (::read(fds[0], &mib, sizeof mib) != sizeof mib) mib = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return mib;
}

double WholePeak() {
  static const double peak = PeakMiB([] { benchmark::DoNotOptimize(OpenWhole(Body())); });
  return peak;
}

void BM_OpenReplyWhole(benchmark::State& State) {
  const std::string& body = Body();
  for (auto _ : State) benchmark::DoNotOptimize(OpenWhole(body));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * body.size()));
  State.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  State.counters["peak_MiB"] = WholePeak();
}
BENCHMARK(BM_OpenReplyWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenReplyInPlace(benchmark::State& State) {
  const std::string& body = Body();
  std::string received;
  for (auto _ : State) {
    State.PauseTiming();
    received = body;  // as received: the opening changes it
    State.ResumeTiming();
    benchmark::DoNotOptimize(OpenInPlace(received));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * body.size()));
  received = body;
  const double peak = PeakMiB([&] { benchmark::DoNotOptimize(OpenInPlace(received)); });
  State.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  State.counters["peak_MiB"] = peak;
  State.counters["vs_whole"] = peak / WholePeak();
}
BENCHMARK(BM_OpenReplyInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
