// Heap per inventory entry: an inventory of 200,000 entries (folders of 100 files, names of 20
// bytes as in a home folder) is built as the folder scanner builds it, then read as the
// analysis reads it, and a check list of as many entries is read from its wire form; the heap
// each holds, per entry, is reported beside the time
// (bytes_per_entry, from the allocator's count of bytes in use, its own overhead included).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ClientFile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 200000;
constexpr int kFilesPerFolder = 100;

size_t HeapInUse() { return mallinfo2().uordblks; }

// A name of 20 bytes, like "fichier 03590 é.txt".
std::string NameOf(int I) {
  char name[32];
  std::snprintf(name, sizeof name, "fichier %05d \xC3\xA9.txt", I % 100000);
  return name;
}

// 10,000 files of 1 to 4 KiB in 100 folders, made once per run and removed at exit.
const std::string& Tree() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "ulvo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = fs::path(tmpl) / ("dossier " + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const int i = d * kFilesPerFolder + f;
        std::ofstream(folder / NameOf(i)) << std::string(static_cast<size_t>(1024 + (i * 37) % 3072), char('a' + i % 26));
      }
    }
    std::atexit([] { fs::remove_all(Tree()); });
    return tmpl;
  }();
  return root;
}

// The path of entry I: the tree's files in turn, so that a scan has something to read.
std::string PathOf(int I) {
  const int file = I % (100 * kFilesPerFolder);
  return Tree() + "/dossier " + std::to_string(file / kFilesPerFolder) + "/" + NameOf(file);
}

void Report(benchmark::State& State, size_t Bytes, int Entries = kEntries) {
  State.counters["bytes_per_entry"] = static_cast<double>(Bytes) / Entries;
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * Entries);
}

// The entries as the folder scanner makes them, before any is read.
void BM_InventoryBuilt(benchmark::State& State) {
  std::vector<std::string> paths;
  for (int i = 0; i < kEntries; ++i) paths.push_back(PathOf(i));
  size_t bytes = 0;
  for (auto _ : State) {
    const size_t before = HeapInUse();
    auto list = std::make_unique<TClientFileList>();
    for (const std::string& path : paths)
      if (!TClientFile::CreateFile(*list, path, path, 10, 0x5A2B3C4D, 2048, true)) State.SkipWithError("entry");
    bytes = HeapInUse() - before;
    State.PauseTiming();
    list.reset();
    State.ResumeTiming();
  }
  Report(State, bytes);
}
BENCHMARK(BM_InventoryBuilt)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same entries once each file is read (one chunk each), as the check packet finds them.
void BM_InventoryScanned(benchmark::State& State) {
  std::vector<std::string> paths;
  for (int i = 0; i < kEntries; ++i) paths.push_back(PathOf(i));
  TChunkBuffer buffer(static_cast<size_t>(kChunkSize));
  size_t bytes = 0;
  for (auto _ : State) {
    const size_t before = HeapInUse();
    auto list = std::make_unique<TClientFileList>();
    for (const std::string& path : paths) {
      TClientFile* file = TClientFile::CreateFile(*list, path, path, 10, 0x5A2B3C4D, 2048, true);
      file->ScanFile(false, {}, buffer);
      if (file->HasError()) State.SkipWithError("read");
    }
    bytes = HeapInUse() - before;
    State.PauseTiming();
    list.reset();
    State.ResumeTiming();
  }
  Report(State, bytes);
}
BENCHMARK(BM_InventoryScanned)->Unit(benchmark::kMillisecond)->Iterations(1);

// Entries of files of three chunks (1 MiB and a byte): the chunk digests' block besides.
void BM_InventoryScannedThreeChunks(benchmark::State& State) {
  constexpr int kLarge = 500;
  const std::string path = Tree() + "/grand fichier.bin";
  std::ofstream(path) << std::string(static_cast<size_t>(2 * kChunkSize + 1), 'x');
  TChunkBuffer buffer(static_cast<size_t>(kChunkSize));
  {
    // What the first read leaves for good (the folder's entry, caches) is not the entries'.
    TClientFileList warm;
    TClientFile::CreateFile(warm, path, path, 10, 0, 0, true)->ScanFile(false, {}, buffer);
  }
  size_t bytes = 0;
  for (auto _ : State) {
    const size_t before = HeapInUse();
    auto list = std::make_unique<TClientFileList>();
    for (int i = 0; i < kLarge; ++i) {
      TClientFile* file = TClientFile::CreateFile(*list, path, path, 10, 0x5A2B3C4D, 2 * kChunkSize + 1, true);
      file->ScanFile(false, {}, buffer);
      if (file->Chunks().Count() != 3) State.SkipWithError("read");
    }
    bytes = HeapInUse() - before;
    State.PauseTiming();
    list.reset();
    State.ResumeTiming();
  }
  Report(State, bytes, kLarge);
}
BENCHMARK(BM_InventoryScannedThreeChunks)->Unit(benchmark::kMillisecond)->Iterations(1);

// A check list as the other side reads it (entries of one chunk, scanned): its entries are
// TBaseClientFile, read from the list's wire form.
void BM_ListRead(benchmark::State& State) {
  TMemoryStream wire;
  {
    TBaseClientFileList list;
    for (int i = 0; i < kEntries; ++i) {
      auto file = std::make_unique<TBaseClientFile>();
      file->SetFileName(PathOf(i));
      file->SetFileSize(2048);
      file->SetFileScanned(true);
      const TDigest chunk = MD5OfString(std::to_string(i));
      file->Chunks().AddChunk(chunk);
      file->Setmd5({chunk, static_cast<uint32_t>(i)});
      file->Setmd5OfChunksOriginalMd5(DigestOfChunkDigests(file->Chunks()));
      list.Add(std::move(file));
    }
    list.SaveToStream(wire);
  }
  size_t bytes = 0;
  for (auto _ : State) {
    wire.SetPosition(0);
    const size_t before = HeapInUse();
    auto list = std::make_unique<TBaseClientFileList>();
    list->LoadFromStream(wire);
    bytes = HeapInUse() - before;
    State.PauseTiming();
    list.reset();
    State.ResumeTiming();
  }
  Report(State, bytes);
}
BENCHMARK(BM_ListRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
