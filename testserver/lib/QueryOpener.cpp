#include "QueryOpener.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "LzoPack.h"
#include "PacketExchange.h"
#include "vlkCrypt.h"

namespace {

[[noreturn]] void PacketAltered() { throw std::runtime_error(std::string(kMsgPacketAltered)); }

// How much newly decrypted data wakes the digest thread.
constexpr int64_t kPublishStep = 64 * 1024;

}  // namespace

// The packed message as it is decrypted: its block is reserved whole up front, so that the
// digest thread can read the bytes already written in place while more are appended.
class TQueryOpener::TDigestedStream : public TMemoryStream {
 public:
  TDigestedStream(TQueryOpener& Owner, int64_t Capacity) : FOwner(Owner), FCapacity(Capacity) { Reserve(Capacity); }

  int64_t Write(const void* Buffer, int64_t Count) override {
    // Moving the block or rewriting published bytes would pull them from under the digest.
    if (Count > 0 && (Position() != Size() || Size() + Count > FCapacity))
      throw std::logic_error("TQueryOpener: écriture hors de la réserve");
    const int64_t n = TMemoryStream::Write(Buffer, Count);
    if (Size() - FPublished >= kPublishStep) {
      FPublished = Size();
      FOwner.Publish(static_cast<size_t>(FPublished), false);
    }
    return n;
  }

 private:
  TQueryOpener& FOwner;
  const int64_t FCapacity;
  int64_t FPublished = 0;
};

TQueryOpener::~TQueryOpener() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  FThread.join();
}

std::unique_ptr<TAbstractPacket> TQueryOpener::Open(std::string_view Body, std::string_view KeyText) {
  if (Body.size() < kMessageDigestLength) PacketAltered();
  TBytesViewStream encrypted(Body.substr(kMessageDigestLength));
  // The plain bytes are no longer than the encrypted ones.
  TDigestedStream packed(*this, encrypted.Size());
  StartDigest(packed.Memory());
  // Nothing below raises before the digest thread is done with packed.
  const bool decrypted = AesDecryptStream(encrypted, packed, KeyText, encrypted.Size());
  Publish(static_cast<size_t>(packed.Size()), true);
  std::unique_ptr<TAbstractPacket> packet;
  std::exception_ptr failure;
  if (decrypted) {
    try {
      TMemoryStream plain;
      UnpackStream(packed, plain);
      packet = TAbstractPacket::CreateFromStream(plain, true);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const TDigest digest = WaitDigest();
  if (!decrypted || MD5DigestToStr(digest) != MessageDigest(Body)) PacketAltered();
  if (failure) std::rethrow_exception(failure);
  return packet;
}

void TQueryOpener::StartDigest(const uint8_t* Data) {
  {
    std::lock_guard lock(FLock);
    if (!FThread.joinable()) FThread = std::thread([this] { DigestLoop(); });
    FData = Data;
    FPublished = 0;
    FComplete = false;
    FReady = false;
    FActive = true;
  }
  FChanged.notify_all();
}

void TQueryOpener::Publish(size_t Size, bool Complete) {
  {
    std::lock_guard lock(FLock);
    FPublished = Size;
    FComplete = Complete;
  }
  FChanged.notify_all();
}

TDigest TQueryOpener::WaitDigest() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] { return FReady; });
  FReady = false;
  if (FFailure) std::rethrow_exception(std::exchange(FFailure, nullptr));
  return FDigest;
}

void TQueryOpener::DigestLoop() {
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [&] { return FActive || FStopping; });
    if (!FActive) return;
    TMD5 md5;
    TDigest digest{};
    std::exception_ptr failure;
    size_t done = 0;
    for (bool complete = false; !complete;) {
      FChanged.wait(lock, [&] { return FPublished > done || FComplete; });
      const size_t upTo = FPublished;
      const uint8_t* data = FData;
      complete = FComplete;  // then upTo is the whole message
      lock.unlock();
      try {
        if (upTo > done && !failure) md5.AddBuffer(data + done, static_cast<uint32_t>(upTo - done));
        if (complete && !failure) digest = md5.Digest();
      } catch (...) {
        failure = std::current_exception();
      }
      done = upTo;
      lock.lock();
    }
    FDigest = digest;
    FFailure = failure;
    FActive = false;
    FReady = true;
    FChanged.notify_all();
  }
}
