/*
 * Carries text lines, raw bytes and length-prefixed blocks over one non-blocking TCP descriptor,
 * in clear or through TLS. Connect opens the descriptor, directly or through a proxy's CONNECT,
 * and Attach adopts an open one; SslDoConnect or SslAccept can then start TLS. Sends end in
 * SendRaw and receives in ReadSome; both wait in WaitFor, which watches a deadline and the stop
 * flag. FBuffer keeps bytes read ahead, and FPendingHeader keeps a block's length until its first
 * data goes out. Failures return false, zero or an empty string and leave the cause in FLastError.
 */
#include "BlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "CryptBase.h"
#include "WinError.h"

namespace {

// Longest single wait before the stop flag is looked at again.
constexpr int kWakeSliceMs = 250;
// The piece read ahead for lines, and the most a block read makes ready at once.
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kReadInPlace = 64 * 1024;
// Bounds on the proxy's answer to CONNECT.
constexpr int kMaxTunnelHeaderLines = 100;
// The largest part copied next to its block header to go out in one write; larger ones follow
// the header in a write of their own, where the copy would cost more than the write saves.
constexpr size_t kJoinedPartLimit = 64 * 1024;

// The steady clock does not jump when the system time is set, so deadlines keep their length. The
// values mean something only relative to each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A TLS record carries at most 16 KB of data, so several full records fit in one read.
constexpr size_t kTlsReadBuffer = 128 * 1024;

// A negative timeout counts as zero, which makes the first WaitFor time out at once.
int64_t DeadlineIn(int TimeoutMs) { return NowMs() + std::max(TimeoutMs, 0); }

// A socket BIO that sends with MSG_NOSIGNAL, so a peer that went away never raises SIGPIPE
// inside the TLS layer. The descriptor is the BIO's data; the socket owns it, not the BIO.
int BioWrite(BIO* Bio, const char* Data, int Len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(Bio)));
  BIO_clear_retry_flags(Bio);
  const ssize_t n = send(fd, Data, static_cast<size_t>(Len), MSG_NOSIGNAL);
  // The retry flag is what turns a full socket into SSL_ERROR_WANT_WRITE. Without it the TLS layer
  // would report a broken connection and SendRaw would give up instead of waiting.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(Bio);
  return static_cast<int>(n);
}

int BioRead(BIO* Bio, char* Data, int Len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(Bio)));
  BIO_clear_retry_flags(Bio);
  const ssize_t n = recv(fd, Data, static_cast<size_t>(Len), 0);
  // A result of 0 means the peer closed. It gets no retry flag, so the TLS layer sees an end and
  // not a reason to wait.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(Bio);
  return static_cast<int>(n);
}

int BioPuts(BIO* Bio, const char* Text) { return BioWrite(Bio, Text, static_cast<int>(strlen(Text))); }

// The TLS layer flushes its BIO during the handshake and takes a refused flush for a failure.
// Nothing is buffered here, so flush reports success and other commands answer 0.
long BioCtrl(BIO*, int Cmd, long, void*) { return Cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* Bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(Bio, 1);
  return 1;
}

const BIO_METHOD* NoSignalSocketMethod() {
  // Built on the first call and kept for the life of the process, as each call to
  // BIO_get_new_index takes another type number.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// These deleters let unique_ptr free OpenSSL objects on each early return.
struct CtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};

// OpenSSL takes the returned length as the password's size, so no closing zero is written. A
// password longer than Size is cut to it.
int PasswordCallback(char* Buf, int Size, int, void* User) {
  const std::string& pass = *static_cast<const std::string*>(User);
  if (Size <= 0) return 0;
  const int n = static_cast<int>(std::min(pass.size(), static_cast<size_t>(Size)));
  memcpy(Buf, pass.data(), static_cast<size_t>(n));
  return n;
}

// The private key from DER: a plain key of any type, or PKCS#8 encrypted under Password.
// On failure the error queue holds why the last form was refused.
EVP_PKEY* DecodePrivateKey(const std::string& Der, const std::string& Password) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(Der.data());
  // d2i_AutoPrivateKey moves p forward, so it works on a copy of the pointer, and the second
  // attempt starts again from Der.
  if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(Der.size()))) return key;
  // Drops the errors of the plain attempt, so that a failure below is reported with its own cause.
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(Der.data(), static_cast<int>(Der.size())));
  if (!bio) return nullptr;
  return d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, PasswordCallback, const_cast<std::string*>(&Password));
}

// Adds every certificate of a PEM text to the store; false when none could be read.
bool AddPemCertificates(X509_STORE* Store, const std::string& Pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
  if (!bio) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, X509Deleter> owned(cert);
    // The store takes its own reference, so owned can still free this one at the end of the turn.
    if (X509_STORE_add_cert(Store, cert) != 1) return false;
    ++added;
  }
  if (added == 0) return false;
  ERR_clear_error();  // the end of the PEM text reads as "no start line"
  return true;
}

bool IsNumericAddress(const std::string& Host) {
  // The buffer has the size of an IPv6 address, which also holds the shorter IPv4 form.
  in6_addr buf{};
  return inet_pton(AF_INET, Host.c_str(), &buf) == 1 || inet_pton(AF_INET6, Host.c_str(), &buf) == 1;
}

// The numeric text of a peer address; IPv4 addresses mapped into IPv6 show as IPv4.
bool PeerAddress(int Fd, std::string* Ip, int* Port) {
  // Large enough for either address family. Ip and Port may each be null when the caller wants
  // just the other.
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (Fd < 0 || getpeername(Fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    if (Port) *Port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    // In a mapped address the last 4 of the 16 bytes are the IPv4 address, hence the start at
    // index 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text));
    else
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    if (Port) *Port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  if (Ip) *Ip = text;
  return true;
}

// The reason a certificate check failed, in the words a log reader looks for.
std::string VerifyFailureText(long Verify) {
  // OpenSSL's own text is kept in brackets behind the short reason, and stands alone for codes
  // outside the three groups.
  const std::string text = X509_verify_cert_error_string(Verify);
  switch (Verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "unknown CA (" + text + ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "expired (" + text + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch (" + text + ")";
    default:
      return text;
  }
}

}  // namespace

// Refuses empty text, spaces and control characters: a space would split the CONNECT line and a
// line break would end it. The cast to unsigned lets bytes from 0x80 up pass where char is signed.
bool IsSafeHeaderToken(std::string_view Text) {
  if (Text.empty()) return false;
  return std::none_of(Text.begin(), Text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

bool IsSafeProxyCredential(std::string_view Text) {
  // The length 3 is spelled out because the set contains a zero byte, at which a plain literal
  // would end. Spaces and empty text are accepted.
  return Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Returns 0 for anything that is not a port. Five digits at most keep the sum far from overflow:
// "65535" gives 65535, while "65536" and "+80" give 0.
int ParsePort(std::string_view Port) {
  if (Port.empty() || Port.size() > 5) return 0;
  int value = 0;
  for (char c : Port) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? value : 0;
}

// A deadline that moves with the traffic: with 30000 ms, a byte arriving after 20 s puts the end
// at 50 s.
TBlockSocket::TDeadline TBlockSocket::TDeadline::Idle(int TimeoutMs) {
  return {DeadlineIn(TimeoutMs), std::max(TimeoutMs, 0)};
}

void TBlockSocket::TDeadline::Progress() {
  // IdleMs is 0 for a fixed deadline, which therefore stays put however slowly bytes trickle in.
  if (IdleMs > 0) At = DeadlineIn(IdleMs);
}

TBlockSocket::TBlockSocket() = default;

TBlockSocket::~TBlockSocket() { CloseSocket(); }

// Public operations call this first, so the error fields describe the latest call and not an
// earlier one.
void TBlockSocket::ResetLastError() {
  FLastError = SockErr::None;
  FLastErrorDesc.clear();
  FSslLastError = 0;
  FSslVerifyFailure.clear();
}

// An empty Desc is filled with the standard text for the code; a given one is stored unchanged.
void TBlockSocket::SetError(int Code, std::string Desc) {
  FLastError = Code;
  if (Desc.empty()) {
    switch (Code) {
      case SockErr::WSAEINTR: Desc = "Operation stopped"; break;
      case SockErr::WSAEINVAL: Desc = "Invalid argument"; break;
      case SockErr::WSAEMSGSIZE: Desc = "Message too long"; break;
      case SockErr::WSAENETUNREACH: Desc = "Network is unreachable"; break;
      case SockErr::WSAECONNABORTED: Desc = "Software caused connection abort"; break;
      case SockErr::WSAECONNRESET: Desc = "Connection reset by peer"; break;
      case SockErr::WSAENOTCONN: Desc = "Socket is not connected"; break;
      case SockErr::WSAETIMEDOUT: Desc = "Connection timed out"; break;
      case SockErr::WSAECONNREFUSED: Desc = "Connection refused"; break;
      case SockErr::WSAEHOSTUNREACH: Desc = "No route to host"; break;
      case SockErr::WSASYSNOTREADY: Desc = "Network subsystem is unusable"; break;
      case SockErr::WSAHOST_NOT_FOUND: Desc = "Host not found"; break;
      case SockErr::TunnelRefused: Desc = "Proxy refused the tunnel"; break;
      default: Desc = "Socket error"; break;
    }
  }
  FLastErrorDesc = std::move(Desc);
}

void TBlockSocket::SetErrno(int Errno) {
  switch (Errno) {
    case ECONNREFUSED: SetError(SockErr::WSAECONNREFUSED); break;
    case ECONNRESET:
    // EPIPE and ECONNRESET both mean that the peer is gone, so callers see one code for them.
    case EPIPE: SetError(SockErr::WSAECONNRESET); break;
    case ETIMEDOUT: SetError(SockErr::WSAETIMEDOUT); break;
    case ENETUNREACH: SetError(SockErr::WSAENETUNREACH); break;
    case EHOSTUNREACH: SetError(SockErr::WSAEHOSTUNREACH); break;
    case ECONNABORTED: SetError(SockErr::WSAECONNABORTED); break;
    case ENOTCONN: SetError(SockErr::WSAENOTCONN); break;
    // An errno without a mapping is passed on as the code itself, with the system's text.
    default: SetError(Errno, ErrnoMessage(Errno)); break;
  }
}

void TBlockSocket::SetSslError(int Code, std::string_view What) {
  // The earliest queued error is the cause; the later ones only say where it surfaced.
  const unsigned long err = ERR_peek_error();
  std::string desc(What);
  if (err != 0) {
    char text[256] = {};
    ERR_error_string_n(err, text, sizeof(text));
    desc += ": ";
    desc += text;
  }
  // SSL_get_error also looks at this queue, so an entry left here could make a later TLS call
  // appear to fail.
  ERR_clear_error();
  SetError(Code, std::move(desc));
  // Set last, to the same error the description was built from.
  FSslLastError = err;
}

void TBlockSocket::CloseSocket() {
  // TLS ends first because close_notify still needs the descriptor. Freeing the session frees its
  // BIO but does not close the descriptor, which is done below.
  if (FSsl) {
    SSL_shutdown(FSsl);  // one try at close_notify; the peer may be gone already
    SSL_free(FSsl);
    FSsl = nullptr;
    ERR_clear_error();
  }
  if (FFd >= 0) {
    close(FFd);
    FFd = -1;
  }
  // Bytes read ahead and an unsent header belong to the old connection and must not leak into the
  // next.
  FBuffer.clear();
  FHeaderPending = false;
  FWritesBegun = 0;
}

// Waits in slices so that a stop request is noticed within about 250 ms. With 600 ms left it polls
// for 250, 250 and 100 ms. Stop is tested before the deadline and wins when both apply.
bool TBlockSocket::WaitFor(bool ForWrite, int64_t Deadline) {
  for (;;) {
    if (StopRequested()) {
      SetError(SockErr::WSAEINTR);
      return false;
    }
    const int64_t left = Deadline - NowMs();
    if (left <= 0) {
      SetError(SockErr::WSAETIMEDOUT);
      return false;
    }
    pollfd pfd{FFd, static_cast<short>(ForWrite ? POLLOUT : POLLIN), 0};
    // Taking the smaller value also keeps the 64-bit remainder within the int that poll expects.
    const int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, kWakeSliceMs)));
    if (r > 0) return true;  // ready, or an error the next call will report
    // An interrupted poll is no failure: the loop looks at the stop flag and the deadline again.
    if (r < 0 && errno != EINTR) {
      SetErrno(errno);
      return false;
    }
  }
}

bool TBlockSocket::ConnectDirect(const std::string& Host, const std::string& Port, int64_t Deadline) {
  // AI_NUMERICSERV below accepts numbers alone, so a bad port is caught here with an error of its
  // own instead of "Host not found".
  if (ParsePort(Port) == 0) {
    SetError(SockErr::WSAEINVAL, "Invalid port");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (Host.empty() || getaddrinfo(Host.c_str(), Port.c_str(), &hints, &list) != 0 || !list) {
    SetError(SockErr::WSAHOST_NOT_FOUND);
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
  // The addresses are tried in the order the resolver gave and share one deadline. When all of
  // them fail, the error of the last one tried remains.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the waiting happens in WaitFor.
    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
    FFd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (FFd < 0) {
      SetErrno(errno);
      continue;
    }
    // Despite its name, ok holds an errno value: 0 is success and EINPROGRESS means still
    // connecting.
    int ok = connect(FFd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (ok == EINPROGRESS) {
      if (WaitFor(true, Deadline)) {
        socklen_t len = sizeof(ok);
        // A writable socket means that the attempt has ended, not that it succeeded; SO_ERROR
        // tells which.
        if (getsockopt(FFd, SOL_SOCKET, SO_ERROR, &ok, &len) != 0) ok = errno;
      } else {
        close(FFd);
        FFd = -1;
        return false;  // timed out or stopped: no time is left for other addresses
      }
    }
    if (ok == 0) {
      const int one = 1;
      // Without this, a small write could be held back until the peer acknowledged the one before.
      setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Wipes the errors left by addresses that failed before this one.
      ResetLastError();
      return true;
    }
    SetErrno(ok);
    close(FFd);
    FFd = -1;
  }
  return false;
}

bool TBlockSocket::OpenTunnel(const std::string& Host, const std::string& Port, int64_t FixedDeadline) {
  // An idle time of 0 makes this deadline fixed, so the proxy exchange stays within what remains
  // of the connect timeout.
  TDeadline deadline{FixedDeadline, 0};
  // An address with colons is put in brackets, so that its own colons are not taken for the one
  // before the port.
  const std::string target = (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + Port;
  std::string request = "CONNECT " + target + " HTTP/1.0\r\n";
  if (!FTunnel.User.empty())
    request += "Proxy-Authorization: Basic " + Base64Encode(FTunnel.User + ":" + FTunnel.Password) + "\r\n";
  request += "\r\n";
  if (!SendRaw(request.data(), request.size(), deadline)) return false;

  std::string status;
  if (!RecvLineUntil(status, deadline)) return false;
  // "HTTP/1.x NNN reason": only a 2xx answer opens the tunnel.
  const size_t sp = status.find(' ');
  // For "HTTP/1.1 200 OK" the space is at index 8, the characters at 9 to 11 are "200", and the
  // length of 15 meets the required 12. "HTTP/1.1 407" is refused at the "4".
  const bool accepted = status.compare(0, 5, "HTTP/") == 0 && sp != std::string::npos &&
                        status.size() >= sp + 4 && status[sp + 1] == '2' && isdigit(static_cast<unsigned char>(status[sp + 2])) &&
                        isdigit(static_cast<unsigned char>(status[sp + 3]));
  // Reads up to the blank line even when the status was a refusal. On success, the next byte on
  // the socket must be the first one from the tunnel's far end.
  for (int i = 0;; ++i) {
    // The blank line counts too, so at most 99 headers can come before it.
    if (i == kMaxTunnelHeaderLines) {
      SetError(SockErr::WSAEMSGSIZE, "Proxy answer too long");
      return false;
    }
    std::string header;
    if (!RecvLineUntil(header, deadline)) return false;
    if (header.empty()) break;
  }
  if (!accepted) {
    // The proxy's text is cut to 200 characters and its control characters become spaces, which
    // keeps the error message short and on one line.
    std::string shown = status.substr(0, 200);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    SetError(SockErr::TunnelRefused, "Proxy refused the tunnel: " + shown);
    return false;
  }
  return true;
}

bool TBlockSocket::Connect(const std::string& Host, const std::string& Port) {
  CloseSocket();
  ResetLastError();
  // One deadline covers the TCP connection and the proxy's answer together.
  const int64_t deadline = DeadlineIn(ConnectTimeout);
  bool ok;
  if (!FTunnel.Host.empty()) {
    // Only checked texts go into the request, so no setting can add a header or a request.
    if (!IsSafeHeaderToken(Host) || ParsePort(Port) == 0 ||
        !IsSafeProxyCredential(FTunnel.User)) {
      SetError(SockErr::WSAEINVAL, "Invalid tunnel target or proxy user");
      return false;
    }
    ok = ConnectDirect(FTunnel.Host, FTunnel.Port, deadline) && OpenTunnel(Host, Port, deadline);
  } else {
    ok = ConnectDirect(Host, Port, deadline);
  }
  if (!ok) {
    // Copied before the cleanup, so the caller is told why connecting failed whatever closing
    // does.
    const int code = FLastError;
    std::string desc = FLastErrorDesc;
    CloseSocket();
    SetError(code, std::move(desc));
    return false;
  }
  // This is the target even when a proxy is used, because SslDoConnect checks the certificate
  // against it and the TLS session runs through the tunnel.
  FVerifyHost = Host;
  return true;
}

// Takes over the descriptor: CloseSocket or the destructor will close it.
void TBlockSocket::Attach(int Fd) {
  CloseSocket();
  ResetLastError();
  FFd = Fd;
  // In blocking mode a recv or send could outlast the deadline and miss a stop request.
  fcntl(FFd, F_SETFL, fcntl(FFd, F_GETFL) | O_NONBLOCK);
  // With no name set, SslDoConnect refuses to start; SslAccept does not need one.
  FVerifyHost.clear();
}

// Returns true once all Len bytes are handed over. On false, part of them may already be on the
// way, so the same data cannot simply be sent again on this connection.
bool TBlockSocket::SendRaw(const char* Data, size_t Len, TDeadline& Deadline) {
  if (FFd < 0) {
    SetError(SockErr::WSAENOTCONN);
    return false;
  }
  // Counts calls that carry data, not system calls; a call with Len 0 is not counted.
  if (Len > 0) ++FWritesBegun;
  while (Len > 0) {
    if (FSsl) {
      size_t written = 0;
      // Cleared so that a leftover errno is not taken for the cause when SSL_get_error answers
      // SSL_ERROR_SYSCALL.
      errno = 0;
      // After a wait OpenSSL expects the same write to be repeated, so Data and Len must stay
      // unchanged until it succeeds.
      const int r = SSL_write_ex(FSsl, Data, Len, &written);
      if (r > 0) {
        Data += written;
        Len -= written;
        Deadline.Progress();
        continue;
      }
      const int e = SSL_get_error(FSsl, r);
      // A TLS write can need incoming bytes first, so the direction of the wait follows the error
      // and not the call.
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (!WaitFor(e == SSL_ERROR_WANT_WRITE, Deadline.At)) return false;
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) {
        SetErrno(errno);
        ERR_clear_error();
      } else {
        SetSslError(SockErr::WSAECONNABORTED, "TLS write failed");
      }
      return false;
    }
    const ssize_t n = send(FFd, Data, Len, MSG_NOSIGNAL);
    if (n > 0) {
      Data += n;
      Len -= static_cast<size_t>(n);
      Deadline.Progress();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(true, Deadline.At)) return false;
    } else if (n < 0 && errno != EINTR) {
      SetErrno(errno);
      return false;
    }
  }
  return true;
}

bool TBlockSocket::SendAfterPendingHeader(std::string_view Data) {
  TDeadline deadline = TDeadline::Idle(SendTimeout);
  if (!FHeaderPending) return SendRaw(Data.data(), Data.size(), deadline);
  // Cleared before sending, so that a failed send does not put the same header in front of later
  // data.
  FHeaderPending = false;
  // A part of 1000 bytes goes out as one write of 1004. One of 100000 bytes goes out as 4 bytes
  // and then 100000, both under the same idle deadline.
  if (Data.size() > kJoinedPartLimit)
    return SendRaw(FPendingHeader, sizeof(FPendingHeader), deadline) && SendRaw(Data.data(), Data.size(), deadline);
  // A member rather than a local, so its memory is reused from block to block.
  FSendBuffer.assign(FPendingHeader, sizeof(FPendingHeader));
  FSendBuffer.append(Data);
  return SendRaw(FSendBuffer.data(), FSendBuffer.size(), deadline);
}

// If a block header is still pending, it goes out ahead of this text.
bool TBlockSocket::SendString(std::string_view Data) {
  ResetLastError();
  return SendAfterPendingHeader(Data);
}

bool TBlockSocket::SendBlock(std::string_view Data) { return SendBlockHeader(Data.size()) && SendBlockPart(Data); }

// For a non-empty block this just stores the length; the bytes leave with the first SendBlockPart.
// The caller must send exactly Size bytes in parts, as nothing here counts them and the receiver
// would take any difference for the next header.
bool TBlockSocket::SendBlockHeader(uint64_t Size) {
  ResetLastError();
  if (Size > UINT32_MAX) {
    SetError(SockErr::WSAEMSGSIZE);
    return false;
  }
  // Checked here because nothing is sent yet, and a closed socket would otherwise go unnoticed
  // until the first part.
  if (FFd < 0) {
    SetError(SockErr::WSAENOTCONN);
    return false;
  }
  const auto n = static_cast<uint32_t>(Size);
  // Lowest byte first, as RecvBlock reads it: a size of 300 (0x12C) is sent as 2C 01 00 00.
  FPendingHeader[0] = static_cast<char>(n);
  FPendingHeader[1] = static_cast<char>(n >> 8);
  FPendingHeader[2] = static_cast<char>(n >> 16);
  FPendingHeader[3] = static_cast<char>(n >> 24);
  FHeaderPending = true;
  // No part need follow the header of an empty block.
  if (n == 0) return SendAfterPendingHeader({});
  return true;
}

bool TBlockSocket::SendBlockPart(std::string_view Data) {
  ResetLastError();
  return SendAfterPendingHeader(Data);
}

// Returns between 1 and Max bytes, or 0 with the error set. In clear a single recv is enough;
// under TLS the loop goes on until Max is reached or no complete record is left.
size_t TBlockSocket::ReadSome(char* Dest, size_t Max, TDeadline& Deadline) {
  if (FFd < 0) {
    SetError(SockErr::WSAENOTCONN);
    return 0;
  }
  size_t done = 0;
  for (;;) {
    if (FSsl) {
      size_t got = 0;
      errno = 0;
      const int r = SSL_read_ex(FSsl, Dest + done, Max - done, &got);
      if (r > 0) {
        done += got;
        Deadline.Progress();
        // The records already there are taken in the same call: one wake-up for all of them.
        if (done == Max) return done;
        continue;
      }
      // Asked before anything else touches the error queue or errno, since its answer depends on
      // both.
      const int e = SSL_get_error(FSsl, r);
      // What was read counts; a failure after it shows again at the next read.
      if (done > 0) {
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ERR_clear_error();
        return done;
      }
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFor(e == SSL_ERROR_WANT_WRITE, Deadline.At)) return 0;
        continue;
      }
      // An orderly TLS close and a plain end of the stream are both reported as a reset
      // connection, like the 0 from recv further down.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
        ERR_clear_error();
        SetError(SockErr::WSAECONNRESET);
      } else if (e == SSL_ERROR_SYSCALL) {
        SetErrno(errno);
        ERR_clear_error();
      } else {
        SetSslError(SockErr::WSAECONNABORTED, "TLS read failed");
      }
      return 0;
    }
    // Max must be above 0 here: a recv of no bytes also returns 0 and would look like a closed
    // connection.
    const ssize_t n = recv(FFd, Dest, Max, 0);
    if (n > 0) {
      Deadline.Progress();
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      SetError(SockErr::WSAECONNRESET);
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(false, Deadline.At)) return 0;
    } else if (errno != EINTR) {
      SetErrno(errno);
      return 0;
    }
  }
}

bool TBlockSocket::Fill(size_t Max, TDeadline& Deadline) {
  char piece[kReadPiece];
  // In clear, never read past what was asked: the TLS handshake that follows the
  // greeting must find its first byte on the socket.
  const size_t n = ReadSome(piece, FSsl ? sizeof(piece) : std::min(Max, sizeof(piece)), Deadline);
  // After a failure n is 0, so the buffer is unchanged.
  FBuffer.append(piece, n);
  return n > 0;
}

// Hands out the oldest bytes first and closes the gap, so FBuffer starts at the next unread byte.
size_t TBlockSocket::TakeBuffered(char* Dest, size_t Max) {
  const size_t n = std::min(Max, FBuffer.size());
  FBuffer.copy(Dest, n);
  FBuffer.erase(0, n);
  return n;
}

// On failure Out keeps the part that arrived; the callers here discard it.
bool TBlockSocket::RecvExact(std::string& Out, size_t Count, TDeadline& Deadline) {
  Out.clear();
  while (Out.size() < Count) {
    // Out grows with what arrives, so a large announced size costs nothing until sent; the
    // bytes are read in place, and only a bounded part is made ready (zeroed) ahead of them.
    const size_t have = Out.size();
    // For 200000 bytes the first turn makes 65536 ready. If 1400 arrive, Out shrinks to 1400 and
    // the next turn again makes 65536 ready behind them.
    const size_t room = std::min(Count - have, kReadInPlace);
    // Growing at least twofold keeps the number of times a large block is copied small.
    if (have + room > Out.capacity()) Out.reserve(std::max(have + room, 2 * Out.capacity()));
    Out.resize(have + room);
    // Bytes read ahead arrived before those on the socket, so they are used up first.
    size_t n = TakeBuffered(Out.data() + have, room);
    if (n == 0) n = ReadSome(Out.data() + have, room, Deadline);
    Out.resize(have + n);
    if (n == 0) return false;
  }
  return true;
}

size_t TBlockSocket::RecvSome(char* Dest, size_t Max, int Timeout) {
  ResetLastError();
  // Returns early because ReadSome would take a read of no bytes for a closed connection.
  if (Max == 0) return 0;
  // Returns what is buffered without waiting, even when it is less than Max.
  if (const size_t n = TakeBuffered(Dest, Max)) return n;
  TDeadline deadline = TDeadline::Idle(Timeout);
  return ReadSome(Dest, Max, deadline);
}

bool TBlockSocket::RecvLineUntil(std::string& Out, TDeadline& Deadline) {
  // Marks how much of the buffer was already searched, so that each new piece alone is looked
  // through.
  size_t scanned = 0;
  for (;;) {
    const size_t lf = FBuffer.find('\n', scanned);
    if (lf != std::string::npos) {
      Out.assign(FBuffer, 0, lf);
      FBuffer.erase(0, lf + 1);
      // Removes one carriage return at most: lines ending in CRLF and in a bare LF give the same
      // text.
      if (!Out.empty() && Out.back() == '\r') Out.pop_back();
      return true;
    }
    scanned = FBuffer.size();
    // Stops a peer that sends no line end from filling memory. The search comes first, so a line
    // already complete in the buffer is returned whatever its length.
    if (scanned > MaxLineLength) {
      SetError(SockErr::WSAEMSGSIZE);
      return false;
    }
    // Asking for one byte makes a line in clear arrive byte by byte, and what follows it stays on
    // the socket. Under TLS, Fill reads a larger piece.
    if (!Fill(1, Deadline)) return false;
  }
}

std::string TBlockSocket::RecvBufferStr(size_t Count, int Timeout) {
  ResetLastError();
  std::string out;
  TDeadline deadline = TDeadline::Idle(Timeout);
  // A partial result is dropped, so the caller gets all Count bytes or an empty string with the
  // error set.
  if (!RecvExact(out, Count, deadline)) out.clear();
  return out;
}

std::string TBlockSocket::RecvString(int Timeout) {
  ResetLastError();
  std::string out;
  TDeadline deadline = TDeadline::Idle(Timeout);
  // A blank line also gives an empty string; the last error tells it from a failure.
  if (!RecvLineUntil(out, deadline)) out.clear();
  return out;
}

// An empty block and a failure both return an empty string, so check the last error. The idle
// deadline is shared by header and body and restarts as bytes arrive.
std::string TBlockSocket::RecvBlock(int Timeout) {
  ResetLastError();
  std::string header;
  TDeadline deadline = TDeadline::Idle(Timeout);
  if (!RecvExact(header, 4, deadline)) return {};
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the others.
  // The bytes 2C 01 00 00 give 300.
  const uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
  // Checked before the body is read. The body stays unread, so a further read on this connection
  // would start inside it.
  if (n > MaxBlockSize) {
    SetError(SockErr::WSAEMSGSIZE);
    return {};
  }
  std::string body;
  if (!RecvExact(body, n, deadline)) return {};
  return body;
}

// Expects FSsl to be new and FFd to be open. On false the callers free the session; the descriptor
// stays open.
bool TBlockSocket::SslHandshake(bool Server, int64_t Deadline) {
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (!bio) {
    SetSslError(SockErr::WSASYSNOTREADY, "TLS setup failed");
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(FFd)));
  // The session now owns the BIO. The same one serves both directions, so there is a single
  // reference and no BIO_free here.
  SSL_set_bio(FSsl, bio, bio);
  // Records are taken from the socket in large reads rather than a header and a body each:
  // half the system calls on a stream of chunks. Every wait on the socket follows a read that
  // wants more bytes, so records held in the TLS buffer are never waited for.
  SSL_set_read_ahead(FSsl, 1);
  SSL_set_default_read_buffer_len(FSsl, kTlsReadBuffer);
  for (;;) {
    errno = 0;
    const int r = Server ? SSL_accept(FSsl) : SSL_connect(FSsl);
    if (r == 1) return true;
    const int e = SSL_get_error(FSsl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(e == SSL_ERROR_WANT_WRITE, Deadline)) {
        // Copied because SetError replaces it. The code becomes the general handshake one, while
        // the text still says whether it was a timeout or a stop.
        const std::string why = FLastErrorDesc;
        ERR_clear_error();
        SetError(SockErr::WSASYSNOTREADY, "TLS handshake failed: " + why);
        return false;
      }
      continue;
    }
    std::string what = "TLS handshake failed";
    const long verify = SSL_get_verify_result(FSsl);
    // The certificate check gives a clearer cause than the alert that follows it, so it is added
    // to the message and kept in FSslVerifyFailure.
    if (verify != X509_V_OK) {
      what += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      FSslVerifyFailure = VerifyFailureText(verify);
    }
    // With no queued error and no protocol failure, the peer simply ended the connection during
    // the handshake.
    if (ERR_peek_error() == 0 && e == SSL_ERROR_SYSCALL) what += ": connection closed by peer";
    SetSslError(SockErr::WSASYSNOTREADY, what);
    return false;
  }
}

bool TBlockSocket::SslDoConnect() {
  ResetLastError();
  ERR_clear_error();
  // A setting that cannot be used is no network failure: it keeps its own code.
  const auto fail = [this](const char* What) {
    SetSslError(SockErr::WSAEINVAL, What);
    if (FSsl) {
      SSL_free(FSsl);
      FSsl = nullptr;
    }
    return false;
  };
  // Does not use fail, which would free the TLS session that is already active.
  if (FFd < 0 || FSsl) {
    SetError(SockErr::WSASYSNOTREADY, FFd < 0 ? "TLS handshake without a connection" : "TLS already active");
    return false;
  }
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("TLS setup failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  const std::string ciphers =
      FSslSettings.CipherList.empty() ? std::string("DEFAULT") : "DEFAULT:" + FSslSettings.CipherList;
  // The configured list is appended to OpenSSL's default, so it can adjust the default but need
  // not repeat it. It governs TLS 1.2; the TLS 1.3 suites are set elsewhere in OpenSSL.
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) return fail("Invalid cipher list");

  // The server is always verified: against the given CA alone, else the system's trust store.
  const bool privateCA = !FSslSettings.CACertPem.empty();
  // With a CA given, the system's trust store is not loaded, so a server certified by a public CA
  // alone is refused.
  if (privateCA) {
    if (!AddPemCertificates(SSL_CTX_get_cert_store(ctx.get()), FSslSettings.CACertPem))
      return fail("CA certificate unreadable");
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("System trust store unreadable");
  }
  // A client context does not insist on verification by default, so without this the handshake
  // would go on after a failed check.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (!FSslSettings.CertDer.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(FSslSettings.CertDer.data());
    std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(FSslSettings.CertDer.size())));
    // The context takes its own reference, so the local certificate can be freed at the end of the
    // block.
    if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) return fail("Client certificate unreadable");
  }
  if (!FSslSettings.PrivateKeyDer.empty()) {
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
        DecodePrivateKey(FSslSettings.PrivateKeyDer, FSslSettings.KeyPassword));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return fail("Private key unreadable");
    // The two can be compared only when both were given.
    if (!FSslSettings.CertDer.empty() && SSL_CTX_check_private_key(ctx.get()) != 1)
      return fail("Private key does not match the certificate");
  }

  // Without a name or address there would be nothing to check the certificate against.
  if (FVerifyHost.empty()) return fail("No server name to verify");
  // From here on a failure must free FSsl, or a later call would find TLS already active.
  FSsl = SSL_new(ctx.get());
  if (!FSsl) return fail("TLS setup failed");
  if (privateCA) {
    // The provider's CA vouches for its servers whatever name they are reached by.
    if (!IsNumericAddress(FVerifyHost)) SSL_set_tlsext_host_name(FSsl, FVerifyHost.c_str());
  } else if (IsNumericAddress(FVerifyHost)) {
    // An address is compared with the address entries of the certificate, not with its host names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), FVerifyHost.c_str()) != 1)
      return fail("Invalid server address");
  } else {
    // This makes the handshake check the name in the certificate. The next call sends the name to
    // the server, so that it can choose the matching certificate.
    if (SSL_set1_host(FSsl, FVerifyHost.c_str()) != 1) return fail("Invalid server name");
    SSL_set_tlsext_host_name(FSsl, FVerifyHost.c_str());
  }
  if (!SslHandshake(false, DeadlineIn(HandshakeTimeout))) {
    SSL_free(FSsl);
    FSsl = nullptr;
    return false;
  }
  return true;  // the TLS session holds its own reference to the context
}

// Context stays the caller's: SSL_new takes its own reference. It has to carry the server's
// certificate and key already, as none are set here.
bool TBlockSocket::SslAccept(ssl_ctx_st* Context) {
  ResetLastError();
  ERR_clear_error();
  if (FFd < 0 || FSsl || !Context) {
    SetError(SockErr::WSASYSNOTREADY, "TLS handshake without a connection");
    return false;
  }
  FSsl = SSL_new(Context);
  if (!FSsl) {
    SetSslError(SockErr::WSASYSNOTREADY, "TLS setup failed");
    return false;
  }
  // A failed handshake removes the session but leaves the descriptor open for the caller to close.
  if (!SslHandshake(true, DeadlineIn(HandshakeTimeout))) {
    SSL_free(FSsl);
    FSsl = nullptr;
    return false;
  }
  return true;
}

std::string TBlockSocket::SslPeerSubject() const {
  if (!FSsl) return {};
  // This call returns a reference of our own, hence the deleter. It gives null when the peer sent
  // no certificate.
  std::unique_ptr<X509, X509Deleter> cert(SSL_get1_peer_certificate(FSsl));
  if (!cert) return {};
  char text[512] = {};
  // The text is cut to fit the buffer, which leaves at most 511 characters.
  X509_NAME_oneline(X509_get_subject_name(cert.get()), text, sizeof(text));
  return text;
}

std::string TBlockSocket::GetRemoteSinIP() const {
  std::string ip;
  // The result is not checked: when there is no peer the text stays empty, just as the port below
  // stays 0.
  PeerAddress(FFd, &ip, nullptr);
  return ip;
}

int TBlockSocket::GetRemoteSinPort() const {
  int port = 0;
  PeerAddress(FFd, nullptr, &port);
  return port;
}
