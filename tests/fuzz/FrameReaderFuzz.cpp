// The frames of the session as the socket reads them from the peer: blocks (a 4-byte length,
// then the bytes) and lines (the greeting answers, a proxy's answer). The input is what the
// peer sends, through a socket pair, and then the peer closes. The first byte picks blocks or
// lines and the longest block accepted. Every block read, sent again as a block, gives the
// very bytes it was read from; every line is the bytes before its LF (less one CR).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "BlockSocket.h"
#include "FuzzSupport.h"

namespace {

// The peer's side: the whole input, then the end of the connection. Inputs are kept within
// what the socket buffer takes at once, so the peer never waits for the reader.
struct TPeer {
  int Fd[2] = {-1, -1};
  explicit TPeer(std::string_view Bytes) {
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fd) == 0);
    FBytes = Bytes;
  }
  ~TPeer() {
    if (Fd[1] >= 0) ::close(Fd[1]);
  }
  // Sends what the reader has room for; the rest waits for the next call.
  void Pump() {
    while (!FBytes.empty()) {
      const ssize_t n = ::send(Fd[1], FBytes.data(), FBytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return;
      FBytes.remove_prefix(static_cast<size_t>(n));
    }
    if (Fd[1] >= 0) {
      ::close(Fd[1]);
      Fd[1] = -1;
    }
  }
  std::string_view FBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const uint8_t pick = input.Byte();
  const std::string_view wire = input.Rest();
  if (wire.size() > 65536) return 0;
  TPeer peer(wire);
  peer.Pump();
  FUZZ_CHECK(peer.FBytes.empty());

  TBlockSocket sock;
  sock.Attach(peer.Fd[0]);
  sock.MaxBlockSize = pick & 1 ? 64 : 256u * 1024 * 1024;
  sock.MaxLineLength = pick & 1 ? 16 : 64 * 1024;
  size_t at = 0;
  for (int guard = 0; guard <= static_cast<int>(wire.size()); ++guard) {
    if (pick & 2) {
      const std::string line = sock.RecvString(1000);
      if (sock.LastError() != SockErr::None) {
        // Only the end of the connection or a line longer than allowed ends the reading.
        const size_t lf = wire.find('\n', at);
        FUZZ_CHECK(lf == std::string_view::npos || lf - at > sock.MaxLineLength);
        break;
      }
      const size_t lf = wire.find('\n', at);
      FUZZ_CHECK(lf != std::string_view::npos);
      std::string_view expected = wire.substr(at, lf - at);
      if (!expected.empty() && expected.back() == '\r') expected.remove_suffix(1);
      FUZZ_CHECK(line == expected);
      FUZZ_CHECK(line.size() <= sock.MaxLineLength);
      at = lf + 1;
    } else {
      const std::string block = sock.RecvBlock(1000);
      if (sock.LastError() != SockErr::None) {
        // Only a block that is cut short or longer than allowed ends the reading.
        FUZZ_CHECK(block.empty());
        const std::string_view left = wire.substr(at);
        if (left.size() >= 4) {
          uint32_t n = 0;
          for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(left[static_cast<size_t>(i)]);
          FUZZ_CHECK(n > sock.MaxBlockSize ? sock.LastError() == SockErr::WSAEMSGSIZE : left.size() - 4 < n);
        }
        break;
      }
      FUZZ_CHECK(block.size() <= sock.MaxBlockSize);
      const uint32_t n = static_cast<uint32_t>(block.size());
      std::string framed(4, '\0');
      for (int i = 0; i < 4; ++i) framed[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
      framed += block;
      FUZZ_CHECK(wire.substr(at, framed.size()) == framed);
      at += framed.size();
    }
  }
  sock.CloseSocket();
  return 0;
}
