// One chunk of a restore, on both ends of its exchange: the server reads the stored payload
// (half a megabyte, packed and encrypted, so incompressible), builds the chunk answer and
// seals the message; the client opens the message and rebuilds the answer. A restore fetches
// one chunk per exchange, so these costs and the round trip bound a session's throughput.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "BaseClientFile.h"
#include "PacketExchange.h"
#include "RestorePackets.h"
#include "SecureRandom.h"

namespace {

// Freed blocks stay with the process between iterations, as a running program's arenas keep
// them.
const bool kKeepFreedBlocks = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

constexpr const char* kKeyText = "empreinte-du-mot-de-passeclé-de-communicationsupport-1";
constexpr size_t kPayload = kChunkSize + 64;  // an incompressible chunk after packing and encryption

// A stored payload, in a file of its own.
const std::string& PayloadFile() {
  static const std::string path = [] {
    std::string payload(kPayload, '\0');
    RandomBytes(payload.data(), payload.size());
    const std::string p = "/tmp/ulvo-restore-bench-" + std::to_string(::getpid()) + ".chunk";
    std::ofstream(p, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
    std::atexit([] { std::remove(PayloadFile().c_str()); });
    return p;
  }();
  return path;
}

std::string ServeOne() {
  TRestoreGetFileChunkPacketResponse answer;
  answer.SetFilename("/home/u/fichier");
  answer.SetChunkIndex(3);
  answer.SetChunkOriginalSize(static_cast<int32_t>(kChunkSize));
  answer.SetHasNextChunk(true);
  std::ifstream in(PayloadFile(), std::ios::binary);
  answer.CompressedData().SetSize(static_cast<int64_t>(kPayload));
  in.read(reinterpret_cast<char*>(answer.CompressedData().Memory()), static_cast<std::streamsize>(kPayload));
  if (!in) throw std::runtime_error("payload");
  TMemoryStream plain;
  answer.SaveToStream(plain);
  plain.WriteBuffer(std::string(32, 'a'));  // the session id after the packet
  return SealMessage(plain, kKeyText);
}

void BM_ServeChunk(benchmark::State& State) {
  for (auto _ : State) benchmark::DoNotOptimize(ServeOne());
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kChunkSize);
}
BENCHMARK(BM_ServeChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReceiveChunk(benchmark::State& State) {
  const std::string body = ServeOne();
  for (auto _ : State) {
    TMemoryStream plain;
    OpenMessage(body, kKeyText, plain);
    plain.SetSize(plain.Size() - 32);
    auto packet = TAbstractPacket::CreateFromStream(plain, true);
    if (!packet) throw std::runtime_error("no packet");
    benchmark::DoNotOptimize(packet);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kChunkSize);
}
BENCHMARK(BM_ReceiveChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
