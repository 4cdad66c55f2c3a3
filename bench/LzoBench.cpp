// Packing and unpacking throughput on 256 MiB of mixed data (text-like, structured and
// incompressible sections), cut in the 512-KiB chunks that a backup uploads, next to
// liblzo2's LZO1X-1 writer and safe reader on the same chunks in the same run.
#include <lzo/lzo1x.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "LzoPack.h"
#include "LzoTestData.h"

namespace {

constexpr size_t kTotal = 256u << 20;
constexpr size_t kChunk = 512u << 10;

const std::string& Data() {
  static const std::string data = lzotest::Mixed(kTotal, 2026);
  return data;
}

size_t Chunks() { return kTotal / kChunk; }

std::string_view Chunk(size_t i) { return std::string_view(Data()).substr(i * kChunk, kChunk); }

const std::vector<std::string>& OurFrames() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < Chunks(); ++i) {
      TMemoryStream src(Chunk(i)), dst;
      PackStream(src, dst);
      out.push_back(dst.ToString());
    }
    return out;
  }();
  return frames;
}

const std::vector<std::string>& ReferenceStreams() {
  static const std::vector<std::string> streams = [] {
    if (lzo_init() != LZO_E_OK) throw std::runtime_error("lzo_init");
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    std::vector<std::string> out;
    for (size_t i = 0; i < Chunks(); ++i) {
      const std::string_view c = Chunk(i);
      std::string s(c.size() + c.size() / 16 + 67, '\0');
      lzo_uint len = 0;
      lzo1x_1_compress(reinterpret_cast<const unsigned char*>(c.data()), c.size(),
                       reinterpret_cast<unsigned char*>(s.data()), &len, work.data());
      s.resize(len);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return streams;
}

void Report(benchmark::State& state, size_t packed) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(kTotal);
}

void BM_PackStream(benchmark::State& state) {
  std::vector<TMemoryStream> sources(Chunks());
  for (size_t i = 0; i < Chunks(); ++i) sources[i].WriteBuffer(Chunk(i));
  TMemoryStream dst;
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (auto& src : sources) {
      PackStream(src, dst);
      packed += static_cast<size_t>(dst.Size());
    }
  }
  Report(state, packed);
}

// The packing stream on the same chunks, written in pieces of range(0) bytes (0: whole), as a
// packet is written straight into it. "vs_PackStream" is its time over PackStream's for the
// same chunks, both timed once more after the measured loop, one after the other.
void BM_PackingStream(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  const auto packAll = [piece](TMemoryStream& dst) {
    size_t packed = 0;
    for (size_t i = 0; i < Chunks(); ++i) {
      const std::string_view c = Chunk(i);
      TLzoPackingStream packer(dst);
      if (piece == 0) {
        packer.WriteBuffer(c);
      } else {
        for (size_t pos = 0; pos < c.size(); pos += piece) packer.WriteBuffer(c.substr(pos, piece));
      }
      packed += static_cast<size_t>(packer.Finish());
    }
    return packed;
  };
  TMemoryStream dst;
  size_t packed = 0;
  for (auto _ : state) packed = packAll(dst);
  Report(state, packed);

  std::vector<TMemoryStream> sources(Chunks());
  for (size_t i = 0; i < Chunks(); ++i) sources[i].WriteBuffer(Chunk(i));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& src : sources) PackStream(src, dst);
  const auto t1 = std::chrono::steady_clock::now();
  packAll(dst);
  const auto t2 = std::chrono::steady_clock::now();
  state.counters["vs_PackStream"] = std::chrono::duration<double>(t2 - t1).count() /
                                    std::chrono::duration<double>(t1 - t0).count();
}

void BM_Lzo1x1Compress(benchmark::State& state) {
  if (lzo_init() != LZO_E_OK) throw std::runtime_error("lzo_init");
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  std::vector<unsigned char> out(kChunk + kChunk / 16 + 67);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (size_t i = 0; i < Chunks(); ++i) {
      const std::string_view c = Chunk(i);
      lzo_uint len = 0;
      lzo1x_1_compress(reinterpret_cast<const unsigned char*>(c.data()), c.size(), out.data(), &len, work.data());
      packed += len;
    }
  }
  Report(state, packed);
}

void BM_UnpackStream(benchmark::State& state) {
  std::vector<TMemoryStream> sources(Chunks());
  size_t packed = 0;
  for (size_t i = 0; i < Chunks(); ++i) {
    sources[i].WriteBuffer(OurFrames()[i]);
    packed += OurFrames()[i].size();
  }
  TMemoryStream dst;
  for (auto _ : state) {
    for (auto& src : sources) UnpackStream(src, dst);
    benchmark::DoNotOptimize(dst.Memory());
  }
  Report(state, packed);
}

void BM_Lzo1xDecompressSafe(benchmark::State& state) {
  const auto& streams = ReferenceStreams();
  size_t packed = 0;
  for (const auto& s : streams) packed += s.size();
  std::vector<unsigned char> out(kChunk);
  for (auto _ : state) {
    for (const auto& s : streams) {
      lzo_uint len = out.size();
      if (lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data(), &len,
                                nullptr) != LZO_E_OK)
        state.SkipWithError("lzo1x_decompress_safe failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, packed);
}

// A reply's way: the whole mixed data as one frame, read through the unpacking stream in
// 64-KiB pieces (the stream holds its window only), next to UnpackFrame of the same frame into
// one buffer of its plain length. "vs_UnpackFrame" is the stream's time over UnpackFrame's,
// both timed once more after the measured loop, one after the other.
void BM_UnpackingStream(benchmark::State& state) {
  static const std::string frame = [] {
    TMemoryStream src(Data()), dst;
    PackStream(src, dst);
    return dst.ToString();
  }();
  std::vector<char> piece(64 * 1024);
  size_t window = 0;
  const auto readAll = [&] {
    TLzoUnpackingStream stream(frame.data(), frame.size());
    while (stream.Read(piece.data(), static_cast<int64_t>(piece.size())) > 0) benchmark::DoNotOptimize(piece.data());
    stream.Finish();
    window = stream.WindowCapacity();
  };
  for (auto _ : state) readAll();
  Report(state, frame.size());

  TMemoryStream whole;
  const auto t0 = std::chrono::steady_clock::now();
  UnpackFrame(frame.data(), frame.size(), whole);
  const auto t1 = std::chrono::steady_clock::now();
  readAll();
  const auto t2 = std::chrono::steady_clock::now();
  state.counters["vs_UnpackFrame"] = std::chrono::duration<double>(t2 - t1).count() /
                                     std::chrono::duration<double>(t1 - t0).count();
  state.counters["held_KiB"] = static_cast<double>(window) / 1024;
  state.counters["whole_KiB"] = static_cast<double>(whole.Size()) / 1024;
}

// The same writers on one kind of data at a time (0 incompressible, 1 text-like, 2 structured),
// 64 MiB each, to show where the time of the mixed run goes.
constexpr size_t kKindTotal = 64u << 20;

const std::string& KindData(int Kind) {
  static std::string data[3];
  if (data[Kind].empty()) data[Kind] = lzotest::Generate(Kind, kKindTotal, 300 + Kind);
  return data[Kind];
}

void BM_PackStreamKind(benchmark::State& state) {
  const std::string& data = KindData(static_cast<int>(state.range(0)));
  std::vector<TMemoryStream> sources(kKindTotal / kChunk);
  for (size_t i = 0; i < sources.size(); ++i) sources[i].WriteBuffer(std::string_view(data).substr(i * kChunk, kChunk));
  TMemoryStream dst;
  for (auto _ : state)
    for (auto& src : sources) PackStream(src, dst);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKindTotal));
}

void BM_Lzo1x1CompressKind(benchmark::State& state) {
  const std::string& data = KindData(static_cast<int>(state.range(0)));
  if (lzo_init() != LZO_E_OK) throw std::runtime_error("lzo_init");
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  std::vector<unsigned char> out(kChunk + kChunk / 16 + 67);
  for (auto _ : state) {
    for (size_t i = 0; i < kKindTotal; i += kChunk) {
      lzo_uint len = 0;
      lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()) + i, kChunk, out.data(), &len, work.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKindTotal));
}

}  // namespace

BENCHMARK(BM_PackStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PackingStream)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Lzo1x1Compress)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UnpackStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Lzo1xDecompressSafe)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UnpackingStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PackStreamKind)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lzo1x1CompressKind)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
