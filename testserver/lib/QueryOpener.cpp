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
// The most received at once when a block is opened as it arrives: the digest thread gets
// the first bytes early, and little is left to do once the last byte is in.
constexpr size_t kReceivePart = 64 * 1024;
// The smallest block opened as it arrives: below, the digest thread costs more than it saves.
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

// A block received into its body as it is read: each read takes what has arrived (waiting
// only while nothing has) and hands the bytes on. A socket failure ends the data for good.
class TQueryOpener::TArrivingStream : public TStream {
 public:
  TArrivingStream(TBlockSocket& Sock, int Timeout, std::string& Body, size_t Size)
      : FSock(Sock), FTimeout(Timeout), FBody(Body), FSize(Size) {
    FBody.clear();
    // The body never moves once reserved: Open knows it again by its address.
    FBody.reserve(Size);
  }

  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    if (FPosition == FBody.size() && !Receive()) return 0;
    const size_t n = std::min(static_cast<size_t>(Count), FBody.size() - FPosition);
    std::memcpy(Buffer, FBody.data() + FPosition, n);
    FPosition += n;
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == TSeekOrigin::soCurrent && Offset == 0) return static_cast<int64_t>(FPosition);
    // Forward over bytes not read (the digest header): they are received all the same.
    if (Origin == TSeekOrigin::soBeginning && Offset >= static_cast<int64_t>(FPosition) &&
        static_cast<size_t>(Offset) <= FSize) {
      while (FBody.size() < static_cast<size_t>(Offset))
        if (!Receive()) return -1;
      FPosition = static_cast<size_t>(Offset);
      return Offset;
    }
    return -1;
  }
  void SetSize(int64_t) override { throw EStreamError("Flux en lecture seule"); }
  int64_t Size() override { return static_cast<int64_t>(FSize); }

  // Receives what the reads left of the block; false when the socket failed.
  bool ReceiveRest() {
    while (FBody.size() < FSize)
      if (!Receive()) return false;
    return !FFailed;
  }

 private:
  bool Receive() {
    if (FFailed || FBody.size() == FSize) return false;
    const size_t have = FBody.size();
    const size_t room = std::min(kReceivePart, FSize - have);
    FBody.resize(have + room);
    const size_t got = FSock.RecvSome(FBody.data() + have, room, FTimeout);
    FBody.resize(have + got);
    FFailed = got == 0;
    return !FFailed;
  }

  TBlockSocket& FSock;
  const int FTimeout;
  std::string& FBody;
  const size_t FSize;
  size_t FPosition = 0;
  bool FFailed = false;
};

TQueryOpener::TQueryOpener() = default;

TQueryOpener::~TQueryOpener() {
  EndEarly();
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FPublishedCv.notify_all();
  if (FDigestThread.joinable()) FDigestThread.join();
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
  TArrivingStream arriving(Sock, Timeout, Body, n);
  const int64_t encrypted = static_cast<int64_t>(n - kMessageDigestLength);
  // The plain bytes are no longer than the encrypted ones.
  auto packed = std::make_unique<TDigestedStream>(*this, encrypted);
  StartDigest(packed->Memory());
  // The digest header is not encrypted.
  const bool decrypted = arriving.Seek(static_cast<int64_t>(kMessageDigestLength), TSeekOrigin::soBeginning) >= 0 &&
                         AesDecryptStream(arriving, *packed, KeyGuess, encrypted);
  Publish(static_cast<size_t>(packed->Size()), true);
  // A decryption that failed stopped reading: the rest of the block is received still.
  if (!arriving.ReceiveRest()) {
    try {
      WaitDigest();
    } catch (...) {
      // nothing waits for this digest
    }
    Body.clear();
    return false;
  }
  FEarly = true;
  FEarlyDecrypted = decrypted;
  FEarlyKey.assign(KeyGuess);
  FEarlyBody = Body.data();
  FEarlyBodySize = Body.size();
  FEarlyPacked = std::move(packed);
  return true;
}

std::unique_ptr<TAbstractPacket> TQueryOpener::Open(std::string_view Body, std::string_view KeyText) {
  if (FEarly && Body.data() == FEarlyBody && Body.size() == FEarlyBodySize && KeyText == FEarlyKey) {
    FEarly = false;
    const std::unique_ptr<TDigestedStream> packed = std::move(FEarlyPacked);
    return Finish(Body, *packed, FEarlyDecrypted);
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

void TQueryOpener::EndEarly() {
  if (!FEarly) return;
  FEarly = false;
  try {
    WaitDigest();
  } catch (...) {
    // nothing waits for this digest
  }
  FEarlyPacked.reset();
}
