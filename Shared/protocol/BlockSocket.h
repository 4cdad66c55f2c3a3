// The blocking TCP socket of the session, with its TLS layer (OpenSSL) and an HTTP CONNECT
// tunnel. Operations do not raise: each one resets the last error and records its own failure
// (a Winsock-style code and an English text), so the session decides what a failure means
// (reconnect, or report). Every wait for the peer is bounded by a time-out and wakes at least
// every quarter of a second to look at the owner's stop flag (the name lookup before a
// connection is the system resolver's, with its own time-outs).
//
// No operation ever raises SIGPIPE: clear sends use MSG_NOSIGNAL and the TLS layer writes
// through a socket BIO of our own that does the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

// The largest block (one whole message) the session takes from the peer unless told otherwise;
// no message unpacks to more either (kLzoMaxUnpackedLength, LzoPack.h).
constexpr uint32_t kMaxMessageSize = 256u * 1024 * 1024;

// The error codes the socket reports. They keep the Winsock numbers that the session's
// messages show, so a code reads the same in every log.
namespace SockErr {
constexpr int None = 0;
constexpr int WSAEINTR = 10004;         // the owner asked to stop
constexpr int WSAEINVAL = 10022;        // a setting that cannot be used (bad port, bad header text)
constexpr int WSAEMSGSIZE = 10040;      // a line or block longer than allowed
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;  // the TLS layer failed inside an open connection
constexpr int WSAECONNRESET = 10054;    // the peer closed or reset the connection
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;   // the TLS handshake failed
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int TunnelRefused = 10200;    // the proxy answered CONNECT with other than 2xx
}  // namespace SockErr

// What the TLS client presents and trusts. The server's certificate is always verified: with a
// CA text, against those certificates alone (a provider's private CA, whose servers need not
// carry the name they are reached by); without one, against the system trust store, with the
// host name or address checked.
struct TSslClientSettings {
  std::string CACertPem;      // one or more PEM certificates
  std::string CertDer;        // client certificate, DER; empty for none
  std::string PrivateKeyDer;  // its key, DER: plain, or PKCS#8 encrypted under KeyPassword
  std::string KeyPassword;
  // Added to OpenSSL's secure defaults (which already exclude what is broken).
  std::string CipherList;
};

// The HTTP proxy through which Connect opens a CONNECT tunnel; no tunnel when Host is empty.
struct TTunnelSettings {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
};

class TBlockSocket {
 public:
  TBlockSocket();
  ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // Settings, kept across connections.
  TSslClientSettings& SslSettings() { return FSslSettings; }
  TTunnelSettings& Tunnel() { return FTunnel; }
  int ConnectTimeout = 5000;     // ms, TCP connection and the proxy's answer, in all
  int HandshakeTimeout = 30000;  // ms, TLS handshake, in all
  int SendTimeout = 60000;       // ms without progress before a send fails
  // Longest line and block accepted from the peer; longer ones fail with WSAEMSGSIZE.
  size_t MaxLineLength = 64 * 1024;
  uint32_t MaxBlockSize = kMaxMessageSize;
  // The owner's stop flag (not owned); a wait that finds it set fails with WSAEINTR.
  void SetStopFlag(const std::atomic<bool>* Flag) { FStopFlag = Flag; }

  // Closes the connection (TLS session included). Never fails.
  void CloseSocket();
  // Connects to Host:Port within ConnectTimeout, through the tunnel when one is set.
  bool Connect(const std::string& Host, const std::string& Port);
  // Takes over a connected socket (the server side of an accepted connection).
  void Attach(int Fd);
  bool Connected() const { return FFd >= 0; }

  // Sends all the bytes, through TLS once the handshake is done.
  bool SendString(std::string_view Data);
  // Sends a block: its length as a 4-byte little-endian word, then the bytes.
  bool SendBlock(std::string_view Data);
  // The same block sent in parts, for bytes still being produced: the header with the whole
  // length, then the parts in turn, with nothing else sent in between. The header waits for
  // the first part and goes out in the same write when that part is small (one TLS record, one
  // system call for a small block); a failure to send shows at that part. A header of an empty
  // block goes out at once. Closing or reconnecting drops a header still waiting.
  bool SendBlockHeader(uint64_t Size);
  bool SendBlockPart(std::string_view Data);
  // How many writes were begun on the connection since it was made (a write may take more than
  // one system call when the peer is slow to read). For tests of what goes out together.
  uint64_t WritesBegun() const { return FWritesBegun; }
  // The receives fail when Timeout ms pass without a byte arriving; what arrived of an
  // incomplete item is lost then.
  // Exactly Count bytes.
  std::string RecvBufferStr(size_t Count, int Timeout);
  // One line ended by LF (a CR before it is removed too).
  std::string RecvString(int Timeout);
  // One block as SendBlock sends it.
  std::string RecvBlock(int Timeout);
  // Between 1 and Max bytes into Dest, as many as are at hand: it waits only while there are
  // none. 0 when it fails (or Max is 0). For a block taken in parts as it arrives.
  size_t RecvSome(char* Dest, size_t Max, int Timeout);

  // TLS client handshake with the current settings; the peer's certificate is verified, with
  // the host name or address given to Connect. A failed handshake is WSASYSNOTREADY, a
  // certificate, key or CA text that cannot be used WSAEINVAL; SslLastError() tells why.
  bool SslDoConnect();
  // TLS server handshake on an attached socket, with the caller's context.
  bool SslAccept(ssl_ctx_st* Context);
  bool SslActive() const { return FSsl != nullptr; }
  // The subject of the peer's certificate after a handshake, one line; empty for none.
  std::string SslPeerSubject() const;

  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }
  // OpenSSL's packed error of the last TLS failure (ERR_GET_LIB / ERR_GET_REASON), or 0.
  unsigned long SslLastError() const { return FSslLastError; }
  // Why the peer's certificate was refused by the last handshake ("unknown CA", "expired",
  // "name mismatch", each with the library's text, or that text alone for other reasons);
  // empty when it was not.
  const std::string& SslVerifyFailure() const { return FSslVerifyFailure; }

  // The peer of the TCP connection (the proxy when tunnelled): numeric address and port.
  std::string GetRemoteSinIP() const;
  int GetRemoteSinPort() const;

 private:
  void ResetLastError();
  void SetError(int Code, std::string Desc = {});
  void SetErrno(int Errno);
  void SetSslError(int Code, std::string_view What);
  bool StopRequested() const { return FStopFlag && FStopFlag->load(); }
  // When a transfer gives up (steady-clock ms). An idle deadline moves on whenever bytes
  // move, so a large block on a slow link is not cut while it flows; a fixed one does not.
  struct TDeadline {
    int64_t At;
    int IdleMs;  // 0: fixed
    static TDeadline Idle(int TimeoutMs);
    void Progress();
  };

  // Waits for the socket to become readable (or writable) until Deadline.
  bool WaitFor(bool ForWrite, int64_t Deadline);
  bool ConnectDirect(const std::string& Host, const std::string& Port, int64_t Deadline);
  bool OpenTunnel(const std::string& Host, const std::string& Port, int64_t Deadline);
  bool SendRaw(const char* Data, size_t Len, TDeadline& Deadline);
  // Sends Data after the block header waiting, if any: in one write when Data is small.
  bool SendAfterPendingHeader(std::string_view Data);
  // Reads between 1 and Max bytes into Dest from the connection (FBuffer aside), waiting
  // only while none are there; 0 when it fails.
  size_t ReadSome(char* Dest, size_t Max, TDeadline& Deadline);
  // Appends at least one byte to FBuffer (at most Max in clear), or fails.
  bool Fill(size_t Max, TDeadline& Deadline);
  // Moves up to Max bytes of FBuffer to Dest.
  size_t TakeBuffered(char* Dest, size_t Max);
  bool RecvExact(std::string& Out, size_t Count, TDeadline& Deadline);
  bool RecvLineUntil(std::string& Out, TDeadline& Deadline);
  bool SslHandshake(bool Server, int64_t Deadline);

  int FFd = -1;
  ssl_st* FSsl = nullptr;
  std::string FBuffer;   // bytes received past what was asked (TLS only)
  char FPendingHeader[4] = {};
  bool FHeaderPending = false;
  std::string FSendBuffer;  // a header and a small part joined into one write (kept for reuse)
  uint64_t FWritesBegun = 0;
  std::string FVerifyHost;
  TSslClientSettings FSslSettings;
  TTunnelSettings FTunnel;
  const std::atomic<bool>* FStopFlag = nullptr;
  int FLastError = 0;
  std::string FLastErrorDesc;
  unsigned long FSslLastError = 0;
  std::string FSslVerifyFailure;
};

// True when a text may stand in an HTTP request line or header: not empty, and no CR, LF,
// blank or other control character.
bool IsSafeHeaderToken(std::string_view Text);
// True when a proxy user or password may go into the (base64-encoded) authorisation: no CR,
// LF or NUL; blanks and any other byte are fine. Empty is fine too (no authorisation).
bool IsSafeProxyCredential(std::string_view Text);
// The port as a number when it is a decimal from 1 to 65535, else 0.
int ParsePort(std::string_view Port);
