#include "ChunkEncoder.h"

#include <algorithm>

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
  for (int i = 0; i < Threads; ++i) FThreads.emplace_back([this] { Work(); });
}

TChunkEncoder::~TChunkEncoder() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
    FQueue.clear();
  }
  FWork.notify_all();
  for (std::thread& t : FThreads) t.join();
}

void TChunkEncoder::Encode(TJob& Job) const {
  try {
    if (Job.ExpectedMd5) {
      TMD5 md5;
      md5.AddBuffer(Job.Plain.Memory(), static_cast<uint32_t>(Job.Plain.Size()));
      if (!SameMD5Digest(md5.Digest(), *Job.ExpectedMd5)) throw EFileChangedError(kFileChangedText);
    }
    EncodeChunkPayload(FKey, Job.Plain, Job.Packed, Job.Packet);
  } catch (...) {
    Job.Error = std::current_exception();
  }
}

void TChunkEncoder::Submit(TJob& Job) {
  Job.Error = nullptr;
  if (FThreads.empty()) {
    Encode(Job);
    Job.Done = true;
    return;
  }
  {
    std::lock_guard lock(FLock);
    Job.Done = false;
    FQueue.push_back(&Job);
  }
  FWork.notify_one();
}

void TChunkEncoder::Wait(TJob& Job) {
  std::unique_lock lock(FLock);
  FDone.wait(lock, [&] { return Job.Done; });
}

void TChunkEncoder::Work() {
  for (;;) {
    TJob* job = nullptr;
    {
      std::unique_lock lock(FLock);
      FWork.wait(lock, [this] { return FStop || !FQueue.empty(); });
      if (FStop) return;
      job = FQueue.front();
      FQueue.pop_front();
    }
    Encode(*job);
    {
      std::lock_guard lock(FLock);
      job->Done = true;
    }
    FDone.notify_all();
  }
}
