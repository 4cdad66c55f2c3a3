#include "QueryOpener.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "LzoPack.h"
#include "PacketExchange.h"
#include "vlkCrypt.h"

namespace {

[[noreturn]] void PacketAltered() { throw std::runtime_error(std::string(kMsgPacketAltered)); }

// How much newly decrypted data wakes the digest thread.
constexpr int64_t kPublishStep = 32 * 1024;
// When a block is opened early: the most read from the socket at once, and how much newly
// received data wakes the decrypt thread. Small steps keep the threads close behind the
// client, so little is left to do once the last byte is in.
constexpr size_t kReceivePart = 64 * 1024;
constexpr size_t kFeedStep = 32 * 1024;
// The smallest block opened early: below, the threads would cost more than they save.
constexpr size_t kEarlyMinimum = 128 * 1024;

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

// The encrypted part of a block that is still arriving: a read waits for the parts it needs,
// and ends the data when the block is given up.
class TQueryOpener::TArrivingStream : public TStream {
 public:
  TArrivingStream(TQueryOpener& Owner, int64_t Size) : FOwner(Owner), FSize(Size) {}

  int64_t Read(void* Buffer, int64_t Count) override {
    std::unique_lock lock(FOwner.FLock);
    FOwner.FFed.wait(lock, [&] { return FOwner.FArrived > FOwner.FTaken || FOwner.FAllFed || FOwner.FAborted; });
    if (FOwner.FAborted || Count <= 0) return 0;
    const size_t n = std::min(static_cast<size_t>(Count), FOwner.FArrived - FOwner.FTaken);
    std::memcpy(Buffer, FOwner.FArriving + FOwner.FTaken, n);
    FOwner.FTaken += n;
    // The receiving thread waits for the last bytes to be taken before it lets the block go.
    if (n > 0 && FOwner.FAllFed && FOwner.FTaken == FOwner.FArrived) FOwner.FChanged.notify_all();
    FPosition += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    return Origin == TSeekOrigin::soCurrent && Offset == 0 ? FPosition : -1;
  }
  void SetSize(int64_t) override { throw EStreamError("Flux en lecture seule"); }
  int64_t Size() override { return FSize; }

 private:
  TQueryOpener& FOwner;
  const int64_t FSize;
  int64_t FPosition = 0;
};

TQueryOpener::TQueryOpener() = default;

TQueryOpener::~TQueryOpener() {
  EndEarly();
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FFed.notify_all();
  FPublishedCv.notify_all();
  if (FDigestThread.joinable()) FDigestThread.join();
  if (FDecryptThread.joinable()) FDecryptThread.join();
}

bool TQueryOpener::Receive(TBlockSocket& Sock, int Timeout, std::string_view KeyGuess, std::string& Body) {
  EndEarly();
  Body.clear();
  const std::string header = Sock.RecvBufferStr(4, Timeout);
  if (Sock.LastError() != SockErr::None) return false;
  const uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
  if (n > Sock.MaxBlockSize) return false;
  if (KeyGuess.empty() || n < kEarlyMinimum) {
    Body = Sock.RecvBufferStr(n, Timeout);
    return Sock.LastError() == SockErr::None;
  }
  // Body never moves while it fills: the decrypt thread reads it in place, and Open knows
  // it again. The bytes are received straight into it.
  Body.reserve(n);
  StartEarly(KeyGuess, Body.data() + kMessageDigestLength, n - kMessageDigestLength);
  size_t fed = 0;
  while (Body.size() < n) {
    const size_t have = Body.size();
    const size_t room = std::min(kReceivePart, n - have);
    Body.resize(have + room);
    const size_t got = Sock.RecvSome(Body.data() + have, room, Timeout);
    Body.resize(have + got);
    if (got == 0) {
      EndEarly();
      Body.clear();
      return false;
    }
    // The digest header is not encrypted.
    if (Body.size() == n || Body.size() - fed >= kFeedStep) {
      fed = Body.size();
      Feed(fed > kMessageDigestLength ? fed - kMessageDigestLength : 0, fed == n);
    }
  }
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] { return FTaken == FArrived || FEarlyDone; });
  FArriving = nullptr;
  FEarlyBody = Body.data();
  FEarlyBodySize = Body.size();
  return true;
}

std::unique_ptr<TAbstractPacket> TQueryOpener::Open(std::string_view Body, std::string_view KeyText) {
  bool early = false;
  {
    std::unique_lock lock(FLock);
    early = FEarly && Body.data() == FEarlyBody && Body.size() == FEarlyBodySize && KeyText == FEarlyKey;
    if (early) FChanged.wait(lock, [&] { return FEarlyDone; });
  }
  if (early) {
    std::unique_ptr<TDigestedStream> packed;
    bool decrypted = false;
    {
      std::lock_guard lock(FLock);
      packed = std::move(FEarlyPacked);
      decrypted = FEarlyDecrypted;
      FEarly = false;
    }
    return Finish(Body, *packed, decrypted);
  }
  EndEarly();
  if (Body.size() < kMessageDigestLength) PacketAltered();
  TBytesViewStream encrypted(Body.substr(kMessageDigestLength));
  // The plain bytes are no longer than the encrypted ones.
  TDigestedStream packed(*this, encrypted.Size());
  StartDigest(packed.Memory());
  const bool decrypted = AesDecryptStream(encrypted, packed, KeyText, encrypted.Size());
  Publish(static_cast<size_t>(packed.Size()), true);
  return Finish(Body, packed, decrypted);
}

std::unique_ptr<TAbstractPacket> TQueryOpener::Finish(std::string_view Body, TDigestedStream& Packed, bool Decrypted) {
  // Nothing here raises before the digest thread is done with Packed.
  std::unique_ptr<TAbstractPacket> packet;
  std::exception_ptr failure;
  if (Decrypted) {
    try {
      TMemoryStream plain;
      UnpackStream(Packed, plain);
      packet = TAbstractPacket::CreateFromStream(plain, true);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const TDigest digest = WaitDigest();
  if (!Decrypted || MD5DigestToStr(digest) != MessageDigest(Body)) PacketAltered();
  if (failure) std::rethrow_exception(failure);
  return packet;
}

void TQueryOpener::StartDigest(const uint8_t* Data) {
  {
    std::lock_guard lock(FLock);
    if (!FDigestThread.joinable()) FDigestThread = std::thread([this] { DigestLoop(); });
    FData = Data;
    FPublished = 0;
    FComplete = false;
    FDigestReady = false;
    FDigesting = true;
  }
  FPublishedCv.notify_one();
}

void TQueryOpener::Publish(size_t Size, bool Complete) {
  {
    std::lock_guard lock(FLock);
    FPublished = Size;
    FComplete = Complete;
  }
  FPublishedCv.notify_one();
}

TDigest TQueryOpener::WaitDigest() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] { return FDigestReady; });
  FDigestReady = false;
  if (FDigestFailure) std::rethrow_exception(std::exchange(FDigestFailure, nullptr));
  return FDigest;
}

void TQueryOpener::DigestLoop() {
  std::unique_lock lock(FLock);
  for (;;) {
    FPublishedCv.wait(lock, [&] { return FDigesting || FStopping; });
    if (!FDigesting) return;
    TMD5 md5;
    TDigest digest{};
    std::exception_ptr failure;
    size_t done = 0;
    for (bool complete = false; !complete;) {
      FPublishedCv.wait(lock, [&] { return FPublished > done || FComplete; });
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
    FDigestFailure = failure;
    FDigesting = false;
    FDigestReady = true;
    FChanged.notify_all();
  }
}

void TQueryOpener::StartEarly(std::string_view Key, const char* Encrypted, size_t Size) {
  auto packed = std::make_unique<TDigestedStream>(*this, static_cast<int64_t>(Size));
  StartDigest(packed->Memory());
  {
    std::lock_guard lock(FLock);
    if (!FDecryptThread.joinable()) FDecryptThread = std::thread([this] { DecryptLoop(); });
    FEarlyPacked = std::move(packed);
    FEarlyKey.assign(Key);
    FEarlySize = Size;
    FEarlyBody = nullptr;
    FEarlyBodySize = 0;
    FArriving = Encrypted;
    FArrived = 0;
    FTaken = 0;
    FAllFed = false;
    FAborted = false;
    FEarlyDone = false;
    FEarlyDecrypted = false;
    FEarly = true;
    FEarlyPending = true;
  }
  FFed.notify_one();
}

void TQueryOpener::Feed(size_t Arrived, bool Last) {
  {
    std::lock_guard lock(FLock);
    FArrived = Arrived;
    FAllFed = Last;
  }
  FFed.notify_one();
}

void TQueryOpener::EndEarly() {
  {
    std::unique_lock lock(FLock);
    if (!FEarly) return;
    FAborted = true;
    FFed.notify_one();
    FChanged.wait(lock, [&] { return FEarlyDone; });
    FEarly = false;
    FArriving = nullptr;
  }
  try {
    WaitDigest();
  } catch (...) {
    // nothing waits for this digest
  }
  std::lock_guard lock(FLock);
  FEarlyPacked.reset();
}

void TQueryOpener::DecryptLoop() {
  std::unique_lock lock(FLock);
  for (;;) {
    FFed.wait(lock, [&] { return FEarlyPending || FStopping; });
    if (!FEarlyPending) return;
    FEarlyPending = false;
    const std::string key = FEarlyKey;
    const auto size = static_cast<int64_t>(FEarlySize);
    TDigestedStream& packed = *FEarlyPacked;
    lock.unlock();
    TArrivingStream encrypted(*this, size);
    const bool decrypted = AesDecryptStream(encrypted, packed, key, size);
    lock.lock();
    FEarlyDecrypted = decrypted;
    FEarlyDone = true;
    FPublished = static_cast<size_t>(packed.Size());
    FComplete = true;
    FChanged.notify_all();
    FPublishedCv.notify_one();
  }
}
