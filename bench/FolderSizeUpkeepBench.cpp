// Cost of one pass of the service's folder-size upkeep over a selection of N entries beside a
// folder-size file of N fresh lines (nothing to count, nothing to write): the pass looks each
// entry up, so the time per entry stays the same from 20,000 to 200,000 entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "BackupSet.h"
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "FolderSizeUpkeep.h"
#include "UserFolders.h"

namespace fs = std::filesystem;

namespace {

// A data folder whose only user (the account running the benchmark) has N entries, made once
// per size and removed at exit.
const std::string& DataFolderWith(int Entries, std::chrono::system_clock::time_point Now) {
  static std::map<int, std::string> made;
  auto it = made.find(Entries);
  if (it != made.end()) return it->second;
  std::string tmpl = (fs::temp_directory_path() / "ulvo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  const std::string data = DataFolderOf(tmpl);
  ForceDataFolders(data);
  const std::string users = UsersFolderOf(data);
  const TUserAccount me = *CurrentUserAccount();
  ForceUserFolder(users, me.Name);
  const std::string folder = UserFolderOf(users, me.Name);
  const std::string stamp = SystemTimeToStamp(ToSystemTime(Now, true));
  std::vector<std::string> selection, sizes;
  for (int i = 0; i < Entries; ++i) {
    selection.push_back("/z/" + std::to_string(i));
    sizes.push_back(FormatFolderSizeLine(selection.back(), FolderSizeNotFound, 0, stamp));
  }
  SaveSelectionFile(SelectionFileOf(folder), selection);
  SaveFolderSizeFile(folder + std::string(FolderSizeFileName), sizes);
  static std::vector<std::string> roots;
  if (roots.empty()) std::atexit([] {
    for (const std::string& r : roots) fs::remove_all(r);
  });
  roots.push_back(tmpl);
  return made.emplace(Entries, data).first->second;
}

void BM_UpkeepPass(benchmark::State& State) {
  const int entries = static_cast<int>(State.range(0));
  const auto now = std::chrono::system_clock::now();
  TFolderSizeUpkeep upkeep(DataFolderWith(entries, now), [](std::string_view) {});
  upkeep.Clock = [now] { return now; };
  for (auto _ : State) upkeep.Tick();
  State.SetItemsProcessed(State.iterations() * entries);
}
BENCHMARK(BM_UpkeepPass)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
