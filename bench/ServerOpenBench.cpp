// The reference server's opening of one grouped query message (decryption, digest check,
// unpacking, rebuilding of the packets), which lies on the path of every exchange of a
// backup: the client waits for the answer. The shared OpenMessage followed by the rebuilding,
// beside the server's TQueryOpener, on the same ~1.25 MB message of 24 chunk packets.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <stdexcept>
#include <string>

#include "BackupPackets.h"
#include "GroupedPacket.h"
#include "MD5.h"
#include "PacketExchange.h"
#include "QueryOpener.h"
#include "SecureRandom.h"

namespace {

// Freed blocks stay with the process between iterations, as the running server's arenas keep
// them: otherwise this measures the first touch of fresh pages rather than the opening.
const bool kKeepFreedBlocks = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

constexpr const char* kKeyText = "empreinte-du-mot-de-passeclé-de-communicationsupport-1";
constexpr int kChunks = 24;
constexpr size_t kPayload = 53 * 1024;  // the average chunk of a tree of small files

const std::string& Body() {
  static const std::string body = [] {
    TGroupedPacket group;
    for (int i = 0; i < kChunks; ++i) {
      TFileChunkDataPacket chunk;
      chunk.SetFilename("/data/fichier-" + std::to_string(i));
      std::string payload(kPayload, '\0');
      RandomBytes(payload.data(), payload.size());  // packed and encrypted: incompressible
      chunk.CompressedData().WriteBuffer(payload);
      chunk.SetCompressedSize(static_cast<int32_t>(payload.size()));
      chunk.SetCompressedMd5(MD5OfString(payload));
      group.AddPacket(chunk);
    }
    TMemoryStream plain;
    group.SaveToStream(plain);
    return SealMessage(plain, kKeyText);
  }();
  return body;
}

void BM_OpenMessageThenRebuild(benchmark::State& State) {
  const std::string& body = Body();
  for (auto _ : State) {
    TMemoryStream plain;
    OpenMessage(body, kKeyText, plain);
    auto packet = TAbstractPacket::CreateFromStream(plain, true);
    if (!packet) throw std::runtime_error("no packet");
    benchmark::DoNotOptimize(packet);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_OpenMessageThenRebuild)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueryOpener(benchmark::State& State) {
  const std::string& body = Body();
  TQueryOpener opener;
  for (auto _ : State) {
    auto packet = opener.Open(body, kKeyText);
    if (!packet) throw std::runtime_error("no packet");
    benchmark::DoNotOptimize(packet);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_QueryOpener)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
