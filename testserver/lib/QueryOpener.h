// The server's opening of query messages: the outcome of OpenMessage (PacketExchange.h) and
// of rebuilding the packet, in less time. The digest of the packed message is computed on a
// second thread, piece by piece as the message is decrypted, while this thread decrypts,
// unpacks and rebuilds the packet. The message counts only once the digest matches, so a
// wrong digest still reads "Packet altered" whatever the unpacking or the rebuilding said.
//
// One opener per connection: a connection opens one message at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "MD5.h"
#include "Packet.h"

class TQueryOpener {
 public:
  TQueryOpener() = default;
  ~TQueryOpener();
  TQueryOpener(const TQueryOpener&) = delete;
  TQueryOpener& operator=(const TQueryOpener&) = delete;

  // The packet of a message body (nullptr for a class that is not registered). Raises what
  // OpenMessage raises, and then what TAbstractPacket::CreateFromStream raises.
  std::unique_ptr<TAbstractPacket> Open(std::string_view Body, std::string_view KeyText);

 private:
  class TDigestedStream;
  friend class TDigestedStream;

  // The digest thread takes the bytes from Data as they are published.
  void StartDigest(const uint8_t* Data);
  void Publish(size_t Size, bool Complete);
  TDigest WaitDigest();
  void DigestLoop();

  std::thread FThread;  // started by the first message
  std::mutex FLock;
  std::condition_variable FChanged;
  const uint8_t* FData = nullptr;
  size_t FPublished = 0;   // bytes of FData ready to be digested
  bool FComplete = false;  // FPublished is the whole message
  bool FActive = false;    // a message is being digested
  bool FReady = false;     // FDigest (or FFailure) is the message's
  bool FStopping = false;
  TDigest FDigest{};
  std::exception_ptr FFailure;
};
