#include "QueryOpener.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "LzoPack.h"
#include "PacketExchange.h"
#include "vlkCrypt.h"

namespace {

[[noreturn]] void PacketAltered() { throw std::runtime_error(std::string(kMsgPacketAltered)); }

}  // namespace

TQueryOpener::~TQueryOpener() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TQueryOpener::Open(std::string_view Body, std::string_view KeyText, TMemoryStream& Plain) {
  Plain.Clear();
  if (Body.size() < kMessageDigestLength) PacketAltered();
  TBytesViewStream encrypted(Body.substr(kMessageDigestLength));
  TMemoryStream packed;
  packed.Reserve(encrypted.Size());  // the plain bytes are no longer than the encrypted ones
  if (!AesDecryptStream(encrypted, packed, KeyText, encrypted.Size())) PacketAltered();

  StartDigest(packed.View());
  std::exception_ptr unpackFailure;
  try {
    UnpackStream(packed, Plain);
  } catch (...) {
    unpackFailure = std::current_exception();
  }
  // The digest thread is done with packed only here.
  const TDigest digest = WaitDigest();
  if (MD5DigestToStr(digest) != MessageDigest(Body)) PacketAltered();
  if (unpackFailure) std::rethrow_exception(unpackFailure);
}

void TQueryOpener::StartDigest(std::string_view Bytes) {
  {
    std::lock_guard lock(FLock);
    if (!FThread.joinable()) FThread = std::thread([this] { DigestLoop(); });
    FBytes = Bytes;
    FPending = true;
    FReady = false;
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
    FChanged.wait(lock, [&] { return FPending || FStopping; });
    if (!FPending) return;
    const std::string_view bytes = FBytes;
    FPending = false;
    lock.unlock();
    TDigest digest{};
    std::exception_ptr failure;
    try {
      digest = MD5OfString(bytes);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    FDigest = digest;
    FFailure = failure;
    FReady = true;
    FChanged.notify_all();
  }
}
