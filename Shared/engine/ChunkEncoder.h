// Checking, packing and encryption of chunks on worker threads. The session's thread reads
// each chunk (or lets the job read it), hands it over, and takes the jobs back in the order it
// gave them, so the packets leave in their documented order while the next chunks are being
// encoded (and while the session waits for the server).
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "BackupPackets.h"
#include "Classes.h"
#include "MD5.h"
#include "WorkerPool.h"

// Packs Plain into Packed, encrypts it under Key into the packet's payload and sets the
// payload's size and digest. Raises EClientException for an empty key (nothing leaves the
// machine unencrypted) and EChunkEncodeError when encryption fails.
void EncodeChunkPayload(const std::string& Key, TMemoryStream& Plain, TMemoryStream& Packed,
                        TFileChunkDataPacket& Packet);

class TChunkEncoder {
 public:
  struct TJob {
    // When set, runs on the worker first and fills Plain (and the packet fields that depend
    // on it): what it raises becomes the job's Error, as an encoding failure would.
    std::function<void(TJob&)> Load;
    TMemoryStream Plain;
    // When set, Plain must still have this digest (the file's content as analysed): a chunk
    // that changed since fails with EFileChangedError instead of being encoded.
    std::optional<TDigest> ExpectedMd5;
    TFileChunkDataPacket Packet;
    std::exception_ptr Error;  // why encoding failed, once done

   private:
    friend class TChunkEncoder;
    std::future<void> Done;
  };

  // Threads 0: every job is encoded on the caller's thread when submitted.
  TChunkEncoder(std::string Key, int Threads);
  TChunkEncoder(const TChunkEncoder&) = delete;
  TChunkEncoder& operator=(const TChunkEncoder&) = delete;

  // The job must stay alive until Wait returned for it (or the encoder is gone: the jobs
  // being encoded are waited for, the queued ones dropped).
  void Submit(TJob& Job);
  void Wait(TJob& Job);
  int Threads() const { return FPool ? FPool->Threads() : 0; }

  // The worker count suited to this machine: one core is left to the session.
  static int DefaultThreads();
  // How many jobs a session keeps in hand for Threads workers. Small files are a job each:
  // a deep window keeps the workers busy while the session waits for the oldest job.
  static int JobsFor(int Threads) { return 8 * Threads + 2; }
  // Queued jobs that wake a sleeping worker.
  static constexpr size_t kWakeBatch = 4;

 private:
  void Encode(TJob& Job) const;

  const std::string FKey;
  std::unique_ptr<TWorkerPool> FPool;
};
