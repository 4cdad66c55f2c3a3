// The server's reception and opening of query messages: the outcome of RecvBlock and of
// OpenMessage (BlockSocket.h, PacketExchange.h) and of rebuilding the packet, in less time.
//
// The digest of the packed message is computed on a second thread, piece by piece as the
// message is decrypted, while this thread decrypts, unpacks and rebuilds the packet. When the
// key of the next message is known (the session's current one), this thread decrypts the
// block as it receives it, each part as it lands: the client sends a message in parts while
// it encrypts it, so little is left to do once its last byte is in (and no hand-over from
// thread to thread waits on the scheduler). The message counts only once the digest matches,
// so a wrong digest still reads "Packet altered" whatever the unpacking or the rebuilding
// said, and a message opened early under a key that turns out not to be its own is opened
// again as any other.
//
// One opener per connection: a connection receives and opens one message at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "BlockSocket.h"
#include "MD5.h"
#include "Packet.h"

class TQueryOpener {
 public:
  TQueryOpener();
  ~TQueryOpener();
  TQueryOpener(const TQueryOpener&) = delete;
  TQueryOpener& operator=(const TQueryOpener&) = delete;

  // The next block, as Sock.RecvBlock(Timeout) gives it; false when the connection must end
  // (the socket failed, or the block is over Sock.MaxBlockSize). KeyGuess: the key the
  // message is likely under, to open it while it arrives; empty for none.
  bool Receive(TBlockSocket& Sock, int Timeout, std::string_view KeyGuess, std::string& Body);

  // The packet of a message body (nullptr for a class that is not registered). Raises what
  // OpenMessage raises, and then what TAbstractPacket::CreateFromStream raises.
  std::unique_ptr<TAbstractPacket> Open(std::string_view Body, std::string_view KeyText);

 private:
  class TDigestedStream;
  class TArrivingStream;
  friend class TDigestedStream;

  // Unpacks and rebuilds a decrypted message, then checks the digest.
  std::unique_ptr<TAbstractPacket> Finish(std::string_view Body, TDigestedStream& Packed, bool Decrypted);
  // The digest thread takes the bytes from Data as they are published.
  void StartDigest(const uint8_t* Data);
  void Publish(size_t Size, bool Complete);
  TDigest WaitDigest();
  void DigestLoop();
  // Forgets the early opening that Open did not take (its digest is waited for first).
  void EndEarly();

  std::mutex FLock;
  std::condition_variable FChanged;      // for this thread: the digest is done
  std::condition_variable FPublishedCv;  // for the digest thread: bytes decrypted, or stop
  bool FStopping = false;

  std::thread FDigestThread;  // started by the first message
  const uint8_t* FData = nullptr;
  size_t FPublished = 0;   // bytes of FData ready to be digested
  bool FComplete = false;  // FPublished is the whole message
  bool FDigesting = false;
  bool FDigestReady = false;  // FDigest (or FDigestFailure) is the message's
  TDigest FDigest{};
  std::exception_ptr FDigestFailure;

  // The early opening, for the block received last; this thread's own.
  bool FEarly = false;
  bool FEarlyDecrypted = false;
  std::string FEarlyKey;
  const char* FEarlyBody = nullptr;  // the block it is for (compared, never read)
  size_t FEarlyBodySize = 0;
  std::unique_ptr<TDigestedStream> FEarlyPacked;
};
