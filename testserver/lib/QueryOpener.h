// The server's opening of query messages, with the outcome of OpenMessage (PacketExchange.h)
// but faster: the digest of the packed message is computed on a second thread while this one
// unpacks the same bytes. The two only read the packed message, and the message counts only
// when the digest matches, so a wrong digest still reads "Packet altered" whatever the
// unpacking said.
//
// One opener per connection: a connection opens one message at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "Classes.h"
#include "MD5.h"

class TQueryOpener {
 public:
  TQueryOpener() = default;
  ~TQueryOpener();
  TQueryOpener(const TQueryOpener&) = delete;
  TQueryOpener& operator=(const TQueryOpener&) = delete;

  // As OpenMessage.
  void Open(std::string_view Body, std::string_view KeyText, TMemoryStream& Plain);

 private:
  void StartDigest(std::string_view Bytes);
  TDigest WaitDigest();
  void DigestLoop();

  std::thread FThread;  // started by the first message
  std::mutex FLock;
  std::condition_variable FChanged;
  std::string_view FBytes;
  bool FPending = false;  // FBytes are to be digested
  bool FReady = false;    // FDigest is theirs
  bool FStopping = false;
  TDigest FDigest{};
  std::exception_ptr FFailure;  // instead of FDigest
};
