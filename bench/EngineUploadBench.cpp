// Throughput of the content analysis and of the upload's chunk path (read, digest, pack,
// encrypt, packet) on one 64 MiB file of mixed content, with the session replaced by a sink
// that only serialises each packet. Peak memory is reported as the process's maximum RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "SaveClient.h"

namespace {

constexpr int64_t kFileSize = 64 << 20;

const std::string& SourceFile() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "ulvo-upload-bench.bin";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937 rng(7);
    std::string block(4096, '\0');
    for (int64_t done = 0; done < kFileSize; done += 4096) {
      // Half random, half repetitive: a file that packs to roughly half its size.
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = i < 2048 ? static_cast<char>(rng()) : static_cast<char>("text "[i % 5]);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p.string();
  }();
  return path;
}

class TSinkClient : public TBackupClient {
 public:
  int64_t Bytes = 0;

 protected:
  void QueueGroupedPacket(TAbstractPacketQuery& Packet) override {
    FWire.SetSize(0);
    Packet.SaveToStream(FWire);
    Bytes += FWire.Size();
  }

 private:
  TMemoryStream FWire;
};

void SetMaxRss(benchmark::State& State) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  State.counters["maxrss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ScanFile(benchmark::State& State) {
  const std::string& path = SourceFile();
  TChunkBuffer buffer;
  for (auto _ : State) {
    TClientFileList list;
    TClientFile::CreateFile(list, path, path, 0, 0, 0, true)->ScanFile(false, {}, buffer);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  SetMaxRss(State);
}
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond);

void BM_SendChangedChunks(benchmark::State& State) {
  const std::string& path = SourceFile();
  for (auto _ : State) {
    TSinkClient client;
    client.SetdKey("clé de données");
    TClientFile* file = TClientFile::CreateFile(client.Inventory(), path, path, 0, 0, 0, true);
    client.SendChangedChunks(file, TClientChunkList());
    benchmark::DoNotOptimize(client.Bytes);
  }
  State.SetBytesProcessed(State.iterations() * kFileSize);
  SetMaxRss(State);
}
BENCHMARK(BM_SendChangedChunks)->Unit(benchmark::kMillisecond);

}  // namespace
