// The content analysis on worker threads: the same entries, error lines, counters and final
// reports as on the session's thread alone, host calls only on the session's thread, and a
// stop or a failure that ends it with every worker joined and every file closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "BackupEngineFixture.h"
#include "EngineTestFiles.h"

using namespace enginetest;

namespace {

using Mode = TBackupMode;

size_t EntriesOf(const char* Folder) {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator(Folder), std::filesystem::directory_iterator()));
}
// What a leaked worker or file would leave behind.
size_t OpenDescriptors() { return EntriesOf("/proc/self/fd"); }
size_t ThreadCount() { return EntriesOf("/proc/self/task"); }
// The count to compare with afterwards: a sanitizer's runtime may start a thread of its own
// at the first thread creation, so one is made and joined first.
size_t ThreadsBefore() {
  std::thread([] {}).join();
  return ThreadCount();
}
// The thread count once the threads that were joined are gone. A join returns when the
// thread's id is released, which the kernel does a little before it takes the thread out of
// the process's task list: under load, a joined thread can still be listed for a moment.
// A thread that is still running never leaves, and the count stays above Expected.
size_t ThreadCountOnceJoinedThreadsLeft(size_t Expected) {
  size_t count = ThreadCount();
  for (int i = 0; i < 2000 && count > Expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = ThreadCount();
  }
  return count;
}

// A stream whose reads raise what is no read error: a fault of the analysis itself.
class TThrowingFile : public TClientFile {
 protected:
  std::unique_ptr<TStream> OpenStream(const std::string&) override {
    struct TStreamThatThrows : TMemoryStream {
      TStreamThatThrows() : TMemoryStream(std::string_view("abc")) {}
      int64_t Read(void*, int64_t) override { throw std::logic_error("défaut de l'analyse"); }
    };
    return std::make_unique<TStreamThatThrows>();
  }
};

// A gate that a file's first read waits at until the test opens it. The wait is bounded, so
// that a run that never opens it fails instead of hanging: the read then fails.
struct TGate {
  std::mutex Lock;
  std::condition_variable Opened;
  bool IsOpen = false;
  void Open() {
    {
      std::lock_guard lock(Lock);
      IsOpen = true;
    }
    Opened.notify_all();
  }
  bool Pass() {
    std::unique_lock lock(Lock);
    return Opened.wait_for(lock, std::chrono::seconds(20), [this] { return IsOpen; });
  }
};

class TGatedFile : public TClientFile {
 public:
  explicit TGatedFile(TGate& AGate) : Gate(AGate) {}

 protected:
  std::unique_ptr<TStream> OpenStream(const std::string&) override {
    struct TGatedStream : TMemoryStream {
      TGatedStream(TGate& G) : TMemoryStream(std::string_view(Content(1000))), Gate(G) {}
      int64_t Read(void* Buffer, int64_t Count) override {
        if (!Gate.Pass()) throw EReadError("porte jamais ouverte");
        return TMemoryStream::Read(Buffer, Count);
      }
      TGate& Gate;
    };
    return std::make_unique<TGatedStream>(Gate);
  }

 private:
  TGate& Gate;
};

// A client with its analysis entries and everything the host was shown.
struct TAnalysisRun {
  explicit TAnalysisRun(int Threads) {
    client.AnalysisThreads = Threads;
    client.SetClock([this] { return now += std::chrono::seconds(1); });  // every report delivered
    client.SetOnProgress([this](TnvClient*, int32_t, int32_t, int64_t, int64_t Done, const std::string&,
                                const std::string& File, const std::string& Info) {
      if (std::this_thread::get_id() != session) ++foreignCalls;
      reports.push_back({Done, File, Info});
      if (OnReport) OnReport(File);
    });
  }
  TClientFile& AddFile(const std::string& Path) {
    return *TClientFile::CreateFile(client.Inventory(), Path, Path, 0, 0, static_cast<int64_t>(FileSize(Path)), true);
  }
  template <class T, class... A>
  T& AddEntry(const std::string& Name, A&&... Args) {
    auto* file = static_cast<T*>(client.Inventory().Add(std::make_unique<T>(std::forward<A>(Args)...)));
    file->SetFileName(Name);
    file->SetFileDateChanged(true);
    return *file;
  }
  static uintmax_t FileSize(const std::string& Path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(Path, ec);
    return ec ? 0 : n;
  }
  void Analyse(Mode M) {
    if (M == Mode::bmMinimizeServerUpload)
      client.AnalyseChangedFiles();
    else
      client.AnalyseNewFiles();
  }
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& l : client.ErrorList()) out.push_back(l.Text);
    return out;
  }
  // The last report of each file, in the order the files were first reported.
  std::vector<std::string> FinalReports() const {
    std::vector<std::string> out;
    std::string last;
    for (const auto& r : reports) {
      const std::string line = r.File + " | " + std::to_string(r.Done) + " | " + r.Info;
      if (!out.empty() && r.File == last)
        out.back() = line;
      else
        out.push_back(line);
      last = r.File;
    }
    return out;
  }
  bool AnyFileOpen() {
    for (int i = 0; i < client.Inventory().Count(); ++i)
      if (client.Inventory().GetItem(i).IsOpen()) return true;
    return false;
  }

  struct TReport {
    int64_t Done;
    std::string File, Info;
  };
  TRecordingClient client;
  std::vector<TReport> reports;
  std::function<void(const std::string& File)> OnReport;
  int foreignCalls = 0;
  std::thread::id session = std::this_thread::get_id();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// ---- Same results ---------------------------------------------------------------------------

struct TPoolCase {
  int Threads;
  Mode BackupMode;
};

class AnalysisThreadsTest : public ::testing::TestWithParam<TPoolCase> {
 protected:
  void SetUp() override { SetAnsiCodePage(TCodePage::Windows1252); }

  // The same inventory in each run: empty files, exact chunk multiples, files one byte off,
  // many small files, files that fail to read at the first byte and mid-file (through the
  // system and injected), and, when permissions bind us, a file that cannot be opened.
  void Fill(TAnalysisRun& Run) {
    int n = 0;
    const auto add = [&](const std::string& Name, const std::string& Bytes) {
      const std::string path = (dir / Name).string();
      if (!std::filesystem::exists(path)) testsupport::WriteFile(path, Bytes);
      Run.AddFile(path);
      ++n;
    };
    add("a-empty", "");
    add("b-one-chunk", Content(kChunkSize));
    Run.AddEntry<TFailingFile>(dir.str() + "/c-fails-mid-file", Content(3 * kChunkSize), kChunkSize + 7, 23);
    add("d-two-chunks", Content(2 * kChunkSize));
    add("e-two-chunks-and-one", Content(2 * kChunkSize + 1));
    // /proc/self/mem opens as a regular file and fails with EIO at its first byte.
    Run.AddFile("/proc/self/mem");
    for (int i = 0; i < 150; ++i) {
      add("f-small-" + std::to_string(1000 + i), Content(i * 37));
      if (i == 70) Run.AddEntry<TFailingFile>(dir.str() + "/g-fails-at-once", Content(5000), 0, 5);
    }
    add("h-empty", "");
    add("i-chunk-less-one", Content(kChunkSize - 1));
    if (geteuid() != 0) {
      add("j-unreadable", "secret");
      chmod((dir / "j-unreadable").string().c_str(), 0);
    }
    Run.AddEntry<TFailingFile>(dir.str() + "/k-fails-last", Content(kChunkSize), kChunkSize - 1, 38);
    // In the agent-side mode the files the server already holds are not read.
    for (int i = 0; i < Run.client.Inventory().Count(); i += 4)
      Run.client.SrvFileDateList().AddFile(Run.client.Inventory().GetItem(i).FileName(), 1);
  }

  testsupport::TempDir dir;
};

TEST_P(AnalysisThreadsTest, GivesWhatTheSessionThreadAloneGives) {
  TAnalysisRun alone(0), pooled(GetParam().Threads);
  Fill(alone);
  Fill(pooled);
  alone.Analyse(GetParam().BackupMode);
  pooled.Analyse(GetParam().BackupMode);

  TClientFileList& a = alone.client.Inventory();
  TClientFileList& p = pooled.client.Inventory();
  ASSERT_EQ(a.Count(), p.Count());
  int scanned = 0;
  for (int i = 0; i < a.Count(); ++i) {
    const TClientFile& x = a.GetItem(i);
    const TClientFile& y = p.GetItem(i);
    SCOPED_TRACE(x.FileName());
    EXPECT_EQ(x.FileScanned(), y.FileScanned());
    EXPECT_EQ(x.ErrorCode(), y.ErrorCode());
    EXPECT_EQ(x.ReadFailed(), y.ReadFailed());
    EXPECT_EQ(x.ReadErrorText(), y.ReadErrorText());
    EXPECT_EQ(x.FileSize(), y.FileSize());
    EXPECT_EQ(x.md5(), y.md5());
    EXPECT_EQ(x.md5OfChunksOriginalMd5(), y.md5OfChunksOriginalMd5());
    ASSERT_EQ(x.Chunks().Count(), y.Chunks().Count());
    for (int k = 0; k < x.Chunks().Count(); ++k)
      EXPECT_EQ(x.Chunks().GetItem(k).FOriginalMd5, y.Chunks().GetItem(k).FOriginalMd5);
    if (y.FileScanned()) ++scanned;
  }
  EXPECT_GT(scanned, 100);
  EXPECT_FALSE(pooled.AnyFileOpen());
  // The read failures, in inventory order, with the same texts.
  EXPECT_EQ(alone.ErrorLines(), pooled.ErrorLines());
  EXPECT_GE(pooled.ErrorLines().size(), GetParam().BackupMode == Mode::bmMinimizeServerUpload ? 4u : 2u);
  EXPECT_EQ(alone.client.ProgressInfo().FTotalFileCountDone, pooled.client.ProgressInfo().FTotalFileCountDone);
  EXPECT_EQ(alone.client.ProgressInfo().FTotalFileSizeDone, pooled.client.ProgressInfo().FTotalFileSizeDone);
  // Each file's last report is the one it had on the session's thread, files in order.
  EXPECT_EQ(alone.FinalReports(), pooled.FinalReports());
  EXPECT_EQ(pooled.foreignCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, AnalysisThreadsTest,
                         ::testing::Values(TPoolCase{1, Mode::bmMinimizeServerUpload},
                                           TPoolCase{3, Mode::bmMinimizeServerUpload},
                                           TPoolCase{8, Mode::bmMinimizeServerUpload},
                                           TPoolCase{3, Mode::bmMinimizeClientUpload}));

// ---- Stop and failures ----------------------------------------------------------------------

class AnalysisEndTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { SetAnsiCodePage(TCodePage::Windows1252); }
  testsupport::TempDir dir;
};

// A file of 1 GiB that is never stored: a scan that went to its end would show that the stop
// did not reach the worker reading it.
class TLongFile : public TClientFile {
 public:
  static constexpr int64_t kReads = 2048;
  std::atomic<int64_t> Reads{0};

 protected:
  std::unique_ptr<TStream> OpenStream(const std::string&) override {
    struct TLongStream : TStream {
      explicit TLongStream(std::atomic<int64_t>& R) : Reads(R) {}
      int64_t Read(void* Buffer, int64_t Count) override {
        if (Reads >= kReads) return 0;
        ++Reads;
        std::memset(Buffer, 'x', static_cast<size_t>(Count));
        return Count;
      }
      int64_t Write(const void*, int64_t) override { return 0; }
      int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
      void SetSize(int64_t) override {}
      int64_t Size() override { return kReads * kChunkSize; }
      std::atomic<int64_t>& Reads;
    };
    return std::make_unique<TLongStream>(Reads);
  }
};

// A stop asked at the report of the fifth file: the workers busy with the long files behind
// it leave them at once, and no file is left open.
TEST_P(AnalysisEndTest, AStopEndsTheAnalysisWithEveryFileClosed) {
  const size_t descriptors = OpenDescriptors();
  const size_t threads = ThreadsBefore();
  {
    TAnalysisRun run(GetParam());
    for (int i = 0; i < 5; ++i) {
      const std::string path = (dir / ("f" + std::to_string(100 + i))).string();
      testsupport::WriteFile(path, Content(2 * kChunkSize + i));
      run.AddFile(path);
    }
    std::vector<TLongFile*> longFiles;
    for (int i = 0; i < 8; ++i) longFiles.push_back(&run.AddEntry<TLongFile>("/data/long" + std::to_string(i)));
    const std::string fifth = run.client.Inventory().GetItem(4).FileName();
    run.OnReport = [&](const std::string& File) {
      if (File == fifth) run.client.StopProcess();
    };
    EXPECT_THROW(run.client.AnalyseChangedFiles(), EStopProcessException);
    EXPECT_EQ(run.client.ProgressInfo().FTotalFileCountDone, 4);
    for (TLongFile* file : longFiles) {
      EXPECT_LT(file->Reads, TLongFile::kReads);
      EXPECT_FALSE(file->FileScanned());
    }
    EXPECT_FALSE(run.AnyFileOpen());
    EXPECT_EQ(run.foreignCalls, 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(ThreadCountOnceJoinedThreadsLeft(threads), threads);
  }
}

// A failure that is no read error, in the third file: the files before it are counted and
// their error lines kept, then it reaches the caller as it was raised.
TEST_P(AnalysisEndTest, AFailureOfAWorkerReachesTheSessionThread) {
  const size_t threads = ThreadsBefore();
  TAnalysisRun run(GetParam());
  const std::string path = (dir / "a").string();
  testsupport::WriteFile(path, Content(kChunkSize + 3));
  run.AddFile(path);
  run.AddEntry<TFailingFile>("/data/b", Content(100), 50, 23);
  run.AddEntry<TThrowingFile>("/data/c");
  for (int i = 0; i < 20; ++i) run.AddFile(path);
  try {
    run.client.AnalyseChangedFiles();
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "défaut de l'analyse");
  }
  EXPECT_EQ(run.client.ProgressInfo().FTotalFileCountDone, 2);
  EXPECT_EQ(run.ErrorLines(), (std::vector<std::string>{"Une erreur de lecture du fichier \"/data/b\" s'est produite "
                                                        "(Erreur de lecture simulée/EFReadErrorCode)."}));
  EXPECT_FALSE(run.AnyFileOpen());
  EXPECT_EQ(run.foreignCalls, 0);
  EXPECT_EQ(ThreadCountOnceJoinedThreadsLeft(threads), threads);
}

INSTANTIATE_TEST_SUITE_P(Workers, AnalysisEndTest, ::testing::Values(0, 1, 3));

// While a worker is stuck in a file, the session's thread still reports on it (0 bytes read
// of its size) and still honours a stop; the workers are joined before the stop returns.
TEST(AnalysisWaitTest, TheSessionThreadReportsAndStopsWhileAWorkerIsStuck) {
  SetAnsiCodePage(TCodePage::Windows1252);
  const size_t threads = ThreadsBefore();
  TGate gate;
  {
    TAnalysisRun run(2);
    run.AddEntry<TGatedFile>("/data/stuck", gate).SetFileSize(1000);
    for (int i = 0; i < 10; ++i) run.AddEntry<TFailingFile>("/data/f" + std::to_string(i), Content(10), 100, 23);
    run.OnReport = [&](const std::string& File) {
      if (File != "/data/stuck") return;
      run.client.StopProcess();
      gate.Open();
    };
    EXPECT_THROW(run.client.AnalyseChangedFiles(), EStopProcessException);
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports[0].File, "/data/stuck");
    EXPECT_EQ(run.reports[0].Info, "Analyse du fichier (0 octet(s)/1000 octet(s) - 0%)...");
    EXPECT_EQ(run.client.ProgressInfo().FTotalFileCountDone, 0);
    EXPECT_FALSE(run.AnyFileOpen());
    EXPECT_EQ(run.foreignCalls, 0);
  }
  EXPECT_EQ(ThreadCountOnceJoinedThreadsLeft(threads), threads);
}

}  // namespace
