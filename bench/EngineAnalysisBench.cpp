// The content analysis of a whole inventory (every file read, digests and progress reports),
// by the number of analysis workers. The tree is made once per run (2,000 files: many small
// ones, some of several chunks) and removed at exit; ULVO_ANALYSIS_TREE names another folder
// to analyse instead (it is left as it is).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "SaveClient.h"

namespace fs = std::filesystem;

namespace {

const std::string& Tree() {
  static const std::string root = [] {
    if (const char* given = std::getenv("ULVO_ANALYSIS_TREE")) return std::string(given);
    std::string tmpl = (fs::temp_directory_path() / "ulvo-analysis-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::mt19937 rng(11);
    std::string bytes;
    for (int f = 0; f < 2000; ++f) {
      const fs::path folder = fs::path(tmpl) / ("folder" + std::to_string(f / 100));
      fs::create_directories(folder);
      const size_t size = f % 10 == 0 ? 500'000 + rng() % 1'200'000 : 1'000 + rng() % 16'000;
      bytes.resize(size);
      for (char& c : bytes) c = static_cast<char>(rng());
      std::ofstream(folder / ("file" + std::to_string(f)), std::ios::binary).write(bytes.data(),
                                                                                   static_cast<std::streamsize>(size));
    }
    std::atexit([] { fs::remove_all(Tree()); });
    return tmpl;
  }();
  return root;
}

void BM_AnalyseChangedFiles(benchmark::State& State) {
  const std::string& root = Tree();
  int64_t bytes = 0;
  for (auto _ : State) {
    State.PauseTiming();
    TBackupClient client;
    client.AnalysisThreads = static_cast<int>(State.range(0));
    client.SetOnProgress([](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                            const std::string&) {});
    int64_t size = 0;
    int32_t count = 0;
    client.InventoryBackupSet(TBackupSet(root + "/", nullptr), size, count);
    bytes = size;
    State.ResumeTiming();
    client.AnalyseChangedFiles();
  }
  State.SetBytesProcessed(State.iterations() * bytes);
}
BENCHMARK(BM_AnalyseChangedFiles)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
