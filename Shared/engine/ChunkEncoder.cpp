#include "ChunkEncoder.h"

#include <algorithm>
#include <chrono>

#include "EngineErrors.h"
#include "LzoPack.h"
#include "MD5.h"
#include "SaveClient.h"
#include "vlkCrypt.h"

void EncodeChunkPayload(const std::string& Key, TMemoryStream& Plain, TMemoryStream& Packed,
                        TFileChunkDataPacket& Packet) {
  // Without a key the server (which knows the key's digest, and an empty key's) could read
  // the data: nothing leaves the machine then.
  if (Key.empty()) throw EClientException(kErrEmptyDataKey);
  PackStream(Plain, Packed);
  TMemoryStream& payload = Packet.CompressedData();
  payload.SetSize(0);
  Packed.SetPosition(0);
  if (!AesEncryptStream(Packed, payload, Key, Packed.Size()) || payload.Size() != Packed.Size() + kAesStreamHeaderSize)
    throw EChunkEncodeError("Le chiffrement d'un bloc du fichier a échoué.");
  Packet.SetCompressedSize(static_cast<int32_t>(payload.Size()));
  Packet.SetCompressedMd5(MD5OfStream(payload));
}

int TChunkEncoder::DefaultThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, 8);
}

TChunkEncoder::TChunkEncoder(std::string Key, int Threads) : FKey(std::move(Key)) {
  if (Threads > 0) FPool = std::make_unique<TWorkerPool>(Threads);
}

void TChunkEncoder::Encode(TJob& Job) const {
  try {
    if (Job.Load) Job.Load(Job);
    if (Job.ExpectedMd5) {
      TMD5 md5;
      md5.AddBuffer(Job.Plain.Memory(), static_cast<uint32_t>(Job.Plain.Size()));
      if (!SameMD5Digest(md5.Digest(), *Job.ExpectedMd5)) throw EFileChangedError(kFileChangedText);
    }
    // The packed form lives only while the chunk is encrypted: one buffer per worker.
    thread_local TMemoryStream packed;
    EncodeChunkPayload(FKey, Job.Plain, packed, Job.Packet);
  } catch (...) {
    Job.Error = std::current_exception();
  }
}

void TChunkEncoder::Submit(TJob& Job) {
  Job.Error = nullptr;
  if (!FPool) {
    Encode(Job);
    return;
  }
  // Jobs of small files come faster than a wake-up pays: a worker is woken for a few at a
  // time, and Wait wakes the rest.
  Job.Done = FPool->Hand([this, &Job] { Encode(Job); }, kWakeBatch);
}

void TChunkEncoder::Wait(TJob& Job) {
  if (!Job.Done.valid()) return;
  if (Job.Done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) FPool->Wake();
  Job.Done.get();
}
