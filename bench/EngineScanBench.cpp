// Cost of the counting step: scanning a folder tree, testing every file against the
// exclusion masks, and a progress report that the throttle drops.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FileMask.h"
#include "Progress.h"
#include "vlkDirScanW.h"

namespace fs = std::filesystem;

namespace {

// 50 folders of 100 files, made once per run and removed at exit.
const std::string& Tree() {
  // The initialiser of a function-local static runs on the first call only, so later calls just
  // return the same path.
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "ulvo-bench-XXXXXX").string();
    // mkdtemp writes the unique suffix over the X's in place, hence the writable buffer; tmpl then
    // holds the real folder name.
    if (!mkdtemp(tmpl.data())) std::abort();
    for (int d = 0; d < 50; ++d) {
      const fs::path folder = fs::path(tmpl) / ("folder" + std::to_string(d)) / "sub";
      fs::create_directories(folder);
      // f % 10 is 0 for 0, 10, ... 90, so 10 files in each folder end in .tmp, 500 of the 5,000.
      for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file" + std::to_string(f) + (f % 10 ? ".doc" : ".tmp"))) << f;
    }
    std::atexit([] { fs::remove_all(Tree()); });
    return tmpl;
  }();
  return root;
}

void BM_ScanDir(benchmark::State& State) {
  const std::string& root = Tree();  // made before the timing starts
  TvlkUtf8DirScan scan;
  for (auto _ : State) {
    scan.ScanDir(root, true);
    benchmark::DoNotOptimize(scan.TotalSize());
  }
  // The count is read once, after the last scan, so the rate holds only if each scan leaves the
  // same number of entries.
  State.SetItemsProcessed(State.iterations() * scan.FileList().Count());
}
BENCHMARK(BM_ScanDir)->Unit(benchmark::kMillisecond);

void BM_MatchesExclusion(benchmark::State& State) {
  // Built outside the loop, so the timing covers matching alone.
  const TExclusionMasks masks({"*.tmp", "*.bak", "~*", "Thumbs.db", "*/cache/*", "*.[ot]mp", "[!a-z]*.log",
                               "/home/anna/Downloads/*", "*.iso", "desktop.ini"});
  // By usual wildcard rules no mask fits this path, so no early match shortens the search.
  const std::string path = "/home/anna/Documents/Projets/2024/rapport annuel version finale.docx";
  for (auto _ : State) benchmark::DoNotOptimize(MatchesExclusion(path, masks));
}
BENCHMARK(BM_MatchesExclusion);

void BM_DroppedProgressReport(benchmark::State& State) {
  TProgressReporter reporter;
  reporter.SetOnProgress([](TnvClient*, int32_t, int32_t, int64_t, int64_t, const std::string&, const std::string&,
                            const std::string&) {});
  const std::string file = "/home/anna/Documents/Projets/2024/rapport.docx";
  // Sent before the loop, so that every timed report follows an earlier one.
  reporter.DoProgress(0, 0, 0, 0, "", file, "first", true);
  for (auto _ : State) reporter.DoProgress(10, 5, 1 << 20, 1 << 19, "", file, CountingFilesText, true);
}
BENCHMARK(BM_DroppedProgressReport);

}  // namespace
