/*
 * Builds a MIME message in memory and delivers it through a single SMTP conversation. SendSmtpMail
 * composes the message first, then drives a TSmtpConnection through greeting, optional TLS
 * upgrade, login, envelope, data and log-out, and each step waits for its reply before the next
 * begins. The connection owns the socket and the TLS state and raises TNetFailure when the
 * transport or the reply format fails. SendSmtpMail turns that into an ESmtpError, using the
 * prefix of the step in progress.
 */
#include "SmtpMail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "CommonUtils.h"
#include "Paths.h"
#include "WinError.h"

namespace {

const std::string kAuthPrefix = "Envoi d'un email / Erreur à l'authentification: ";
const std::string kSenderPrefix = "Envoi d'un email / Expéditeur invalide: ";
const std::string kRecipientPrefix = "Envoi d'un email / Destinataire invalide: ";
const std::string kDataPrefix = "Envoi d'un email / Données invalides: ";
const std::string kQuitPrefix = "Envoi d'un email / Erreur à la déconnexion: ";

// A failure below the SMTP steps (socket, TLS, malformed answer); the step adds its prefix.
struct TNetFailure {
  std::string Text;
};

// ---------------------------------------------------------------------------------------------
// Message building

std::string StripLineBreaks(std::string_view Text) {
  // A line break left in a header or an SMTP command would begin another header or command, so
  // both characters are dropped without a replacement: "a", CR, LF, "b" becomes "ab".
  std::string out;
  for (const char c : Text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// CR LF, a lone CR and a lone LF each end a line. A final break adds no empty line, so
// "a\r\n\r\nb\n" gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view Text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < Text.size()) {
    const size_t end = Text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      lines.emplace_back(Text.substr(i));
      break;
    }
    lines.emplace_back(Text.substr(i, end - i));
    i = end + ((Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string Base64(std::string_view Bytes) {
  // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes after them. Its result leaves out the NUL: 5 bytes reserve 9 characters and keep 8.
  std::string out(4 * ((Bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(Bytes.data()), static_cast<int>(Bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64Lines(std::string_view Bytes) {
  std::string out;
  // 57 bytes encode to 76 characters, the longest line MIME allows for base64. As 57 is a multiple
  // of 3, padding can appear only on the last line.
  for (size_t i = 0; i < Bytes.size(); i += 57) out += Base64(Bytes.substr(i, 57)) + "\r\n";
  return out;
}

// Quoted-printable (RFC 2045) of text lines, joined by CR LF, lines kept under 77 characters.
std::string QuotedPrintable(const std::vector<std::string>& Lines) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const auto& line : Lines) {
    size_t width = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      // "=" is escaped because it introduces an escape, and a space or tab that ends a line
      // because mail transport may strip it. Bytes above 126 are escaped one by one, so "é"
      // becomes "=C3=A9".
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece = static_cast<char>(c);
      } else {
        piece = {'=', hex[c >> 4], hex[c & 15]};
      }
      // Stopping at 75 leaves room for the "=" of the soft break. The piece moves to the next line
      // whole, so an escape is never split: at width 73, a three-character escape would reach 76
      // and goes after the break.
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    out += "\r\n";
  }
  return out;
}

bool IsPlainHeaderText(std::string_view Text) {
  for (const char c : Text)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

// A header text: as it is when plain ASCII, else as UTF-8 encoded words (RFC 2047), each
// cut on a character boundary.
std::string EncodeHeaderText(std::string_view Text) {
  if (IsPlainHeaderText(Text)) return std::string(Text);
  std::string out;
  size_t i = 0;
  while (i < Text.size()) {
    // 45 bytes give 60 base64 characters, 72 with the wrapper, within the 75 allowed for an
    // encoded word. When the cut would fall on a UTF-8 continuation byte, it moves back to the
    // character's first byte: an "é" at offsets 44 and 45 goes entirely into the next word.
    size_t end = std::min(Text.size(), i + 45);
    while (end < Text.size() && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80) --end;
    // The words are folded onto separate header lines. Readers ignore the white space between
    // adjacent encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(Text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Name<address>, the name quoted when it holds characters that would end it.
std::string Mailbox(const std::string& Name, const std::string& Address) {
  std::string name = StripLineBreaks(Name);
  // Only a plain name is quoted, since an encoded word must not stand inside quotes. Unquoted, the
  // comma in a name such as "Ops, Paris" would separate two recipients.
  if (IsPlainHeaderText(name) && name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    std::string quoted = "\"";
    for (const char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    name = quoted + "\"";
  } else {
    name = EncodeHeaderText(name);
  }
  return name + "<" + StripLineBreaks(Address) + ">";
}

std::string DateHeader() {
  // The mail date format requires English names whatever the locale, so they come from tables and
  // not from strftime.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Minutes east of UTC. The sign is printed apart and the digits use the absolute value: -12600
  // seconds is -210 minutes, written "-0330".
  const long offset = tm.tm_gmtoff / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return buf;
}

std::string NewBoundary() {
  std::random_device rd;
  char buf[40];
  // "=_" cannot occur in the encoded bodies: quoted-printable follows "=" with a hex digit or a
  // line break, and base64 uses "=" only as final padding. The random digits keep the two
  // boundaries of one message apart.
  std::snprintf(buf, sizeof buf, "=_%08x%08x%08x", rd(), rd(), rd());
  return buf;
}

std::string MediaTypeOf(const std::string& FileName) {
  std::string ext = ExtractFileName(FileName);
  const size_t dot = ext.rfind('.');
  // The extension is what follows the last dot, compared in lower case, so "Logo.PNG" is
  // image/png. A name without a dot falls through to the generic binary type.
  ext = dot == std::string::npos ? "" : ext.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string QuotedParam(std::string_view Value) {
  std::string out = "\"";
  for (const char c : StripLineBreaks(Value)) {
    // A bare quote would end the parameter early and a bare backslash would swallow the next
    // character, so both get a backslash in front.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// Connection

// SIGPIPE from a peer that went away must not end the process: held back while mailing.
class TSigPipeGuard {
 public:
  // MSG_NOSIGNAL covers plain sends only; OpenSSL writes to the socket without it. The mask
  // belongs to the calling thread, so other threads keep their handling of the signal.
  TSigPipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &FOld);
  }
  ~TSigPipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    // A SIGPIPE raised meanwhile is still pending and would be delivered as soon as the mask is
    // restored, so it is consumed first. The zero timeout ends the loop at once when none is
    // pending.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }

 private:
  sigset_t FOld;
};

std::string OpenSslErrorText() {
  // Takes the oldest queued error and discards the rest, so that a later failure on this thread is
  // not described by a stale entry. Zero means OpenSSL queued nothing, as can happen when the
  // socket itself failed.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "erreur TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct TReply {
  int Code = 0;
  std::string Text;                // the last line, code included
  std::vector<std::string> Lines;  // every line without its code (EHLO's capabilities)
};

// Connect comes first, then StartTls at most once, either before the greeting is read or after the
// server agrees to STARTTLS. From then on Send and ReadReply go through TLS. Copying is disabled
// because the destructor releases the handles.
class TSmtpConnection {
 public:
  explicit TSmtpConnection(int TimeoutMs) : FTimeoutMs(TimeoutMs) {}
  ~TSmtpConnection() {
    if (FSsl) SSL_free(FSsl);
    if (FCtx) SSL_CTX_free(FCtx);
    // SSL_set_fd attaches the descriptor without taking ownership, so SSL_free leaves it open and
    // it is closed here.
    if (FFd >= 0) ::close(FFd);
  }
  TSmtpConnection(const TSmtpConnection&) = delete;
  TSmtpConnection& operator=(const TSmtpConnection&) = delete;

  void Connect(const std::string& Host, const std::string& Port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(Host.c_str(), Port.c_str(), &hints, &res);
    if (rc != 0) throw TNetFailure{"hôte " + Host + " introuvable (" + gai_strerror(rc) + ")"};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
    std::string last = "connexion impossible";
    // Addresses are tried in the resolver's order until one connects, each with the full timeout.
    // If none does, the error describes the last attempt.
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Non-blocking only while connecting, so that poll can bound the wait.
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int err = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          pollfd p{fd, POLLOUT, 0};
          const int pr = ::poll(&p, 1, FTimeoutMs);
          socklen_t len = sizeof err;
          // Zero from poll is a timeout and a negative value a failure of poll itself. A positive
          // value only says that the attempt has ended; SO_ERROR then tells whether it succeeded.
          err = pr == 0 ? ETIMEDOUT : pr < 0 ? errno : 0;
          if (pr > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
      if (err == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // With the socket blocking again, these timeouts bound each receive and send in place of
        // poll: 1500 ms becomes 1 s and 500000 µs.
        const timeval tv{FTimeoutMs / 1000, (FTimeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The object takes ownership only of a connected socket; the loop closes the ones that
        // failed.
        FFd = fd;
        return;
      }
      last = "connexion à " + Host + ":" + Port + " impossible (" + ErrnoMessage(err) + ")";
      ::close(fd);
    }
    throw TNetFailure{last};
  }

  void StartTls(const std::string& Host, const std::string& CAFile) {
    FCtx = SSL_CTX_new(TLS_client_method());
    if (!FCtx) throw TNetFailure{OpenSslErrorText()};
    SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
    const bool trusted = CAFile.empty() ? SSL_CTX_set_default_verify_paths(FCtx) == 1
                                        : SSL_CTX_load_verify_locations(FCtx, CAFile.c_str(), nullptr) == 1;
    if (!trusted) throw TNetFailure{"autorités de certification illisibles (" + OpenSslErrorText() + ")"};
    // Makes the handshake itself fail when the certificate chain does not verify.
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
    FSsl = SSL_new(FCtx);
    if (!FSsl) throw TNetFailure{OpenSslErrorText()};
    in6_addr ip6;
    in_addr ip4;
    const bool literal = ::inet_pton(AF_INET, Host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, Host.c_str(), &ip6) == 1;
    // Chain verification alone would accept a valid certificate issued to another host, so the
    // expected identity is set too. An IP address is matched against the certificate's address
    // entries and is not sent as server name indication, which carries only DNS names.
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), Host.c_str());
    } else {
      SSL_set_tlsext_host_name(FSsl, Host.c_str());
      SSL_set1_host(FSsl, Host.c_str());
    }
    SSL_set_fd(FSsl, FFd);
    if (SSL_connect(FSsl) != 1) {
      // Tells a rejected certificate apart from other handshake failures, so that the error names
      // the real cause.
      const long verify = SSL_get_verify_result(FSsl);
      throw TNetFailure{verify != X509_V_OK ? std::string("certificat du serveur refusé (") +
                                                  X509_verify_cert_error_string(verify) + ")"
                                            : "négociation TLS impossible (" + OpenSslErrorText() + ")"};
    }
    FBuffer.clear();  // nothing sent in clear before the handshake may count after it
  }

  bool Encrypted() const { return FSsl != nullptr; }

  void Send(std::string_view Bytes) {
    while (!Bytes.empty()) {
      long n;
      if (FSsl) {
        // SSL_write takes an int length, so a large message goes out in pieces of at most 1 MiB;
        // the loop removes what was written and continues.
        n = SSL_write(FSsl, Bytes.data(), static_cast<int>(std::min<size_t>(Bytes.size(), 1 << 20)));
        if (n <= 0) throw TNetFailure{"envoi impossible (" + OpenSslErrorText() + ")"};
      } else {
        n = ::send(FFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // An expired send timeout also ends here, as EAGAIN.
        if (n <= 0) throw TNetFailure{std::string("envoi impossible (") + ErrnoMessage(errno) + ")"};
      }
      Bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void SendLine(const std::string& Line) { Send(Line + "\r\n"); }

  TReply ReadReply() {
    TReply reply;
    // The cap stops a server that keeps sending continuation lines from holding the caller
    // forever.
    for (int lines = 0; lines < 200; ++lines) {
      const std::string line = ReadLine();
      // Three digits, then nothing, a space or a hyphen. This check is what lets the conversion
      // below rely on a number.
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        throw TNetFailure{"réponse du serveur invalide: " + line.substr(0, 200)};
      reply.Code = std::stoi(line.substr(0, 3));
      reply.Text = line;
      reply.Lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      // A hyphen after the code announces more lines: "250-SIZE" continues and "250 OK" ends the
      // reply. Code and Text are overwritten by each line, so the last one counts.
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
    throw TNetFailure{"réponse du serveur trop longue"};
  }

 private:
  std::string ReadLine() {
    constexpr size_t kMaxLine = 8192;
    for (;;) {
      const size_t eol = FBuffer.find('\n');
      if (eol != std::string::npos) {
        // One read may bring several lines; what follows this one stays in the buffer for the next
        // call.
        std::string line = FBuffer.substr(0, eol);
        FBuffer.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked before each read, so an unfinished line can grow to 8192 + 4096 = 12288 bytes at
      // most.
      if (FBuffer.size() > kMaxLine) throw TNetFailure{"ligne de réponse trop longue"};
      char buf[4096];
      long n;
      if (FSsl) {
        n = SSL_read(FSsl, buf, sizeof buf);
        if (n <= 0) throw TNetFailure{"connexion fermée par le serveur"};
      } else {
        n = ::recv(FFd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // This is how the receive timeout set in Connect shows up.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw TNetFailure{"pas de réponse du serveur"};
        if (n <= 0) throw TNetFailure{"connexion fermée par le serveur"};
      }
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  int FTimeoutMs;
  int FFd = -1;
  SSL_CTX* FCtx = nullptr;
  SSL* FSsl = nullptr;
  // Bytes received but not yet returned as lines.
  std::string FBuffer;
};

bool HasCapability(const std::vector<std::string>& Caps, std::string_view Name, std::string* Rest = nullptr) {
  for (const auto& cap : Caps) {
    std::string upper = cap;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Name must be given in upper case and must match a whole word: "AUTH" matches "AUTH PLAIN
    // LOGIN" but not "AUTHX". Rest then receives "PLAIN LOGIN", also in upper case, and is left
    // untouched when nothing matches.
    if (upper.compare(0, Name.size(), Name) == 0 && (upper.size() == Name.size() || upper[Name.size()] == ' ')) {
      // For a bare keyword the start would lie one past the end, where substr throws; min turns
      // that into an empty Rest.
      if (Rest) *Rest = upper.substr(std::min(upper.size(), Name.size() + 1));
      return true;
    }
  }
  return false;
}

std::string LocalHostName() {
  char buf[256] = {};
  std::string name;
  // The zeroed buffer and the reduced size keep a truncated name terminated. Characters that do
  // not belong in a host name are dropped, so "my_host" is announced as "myhost".
  if (::gethostname(buf, sizeof buf - 1) == 0)
    for (const char* p = buf; *p; ++p)
      if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.') name += *p;
  return name.empty() ? "localhost" : name;
}

// The lines of the message, each starting "." doubled, and the end mark.
std::string DotStuffed(const std::string& Message) {
  std::string out;
  out.reserve(Message.size() + Message.size() / 64 + 8);
  bool lineStart = true;
  for (const char c : Message) {
    // A line holding only "." ends the data, so a leading dot is doubled and the server removes
    // the extra one: ".a" travels as "..a".
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The end mark counts only on a line of its own.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out + ".\r\n";
}

}  // namespace

std::string BuildSmtpMessage(const std::string& FromName, const std::string& FromAddress, const std::string& ToName,
                             const std::string& ToAddress, const std::string& Subject, const std::string& TextBody,
                             const std::string& HtmlBody, const TStringList* Attachments) {
  const std::string mixed = NewBoundary();
  const std::string alternative = NewBoundary();
  std::string m;
  m += "From: " + Mailbox(FromName, FromAddress) + "\r\n";
  m += "To: " + Mailbox(ToName, ToAddress) + "\r\n";
  m += "Subject: " + EncodeHeaderText(StripLineBreaks(Subject)) + "\r\n";
  m += "Date: " + DateHeader() + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
  m += "--" + mixed + "\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + alternative + "\"\r\n\r\n";
  m += "--" + alternative + "\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  // Plain text goes before HTML because readers show the last alternative they can display.
  // QuotedPrintable ends each line with CR LF, so the delimiter that follows starts a line as it
  // must.
  m += QuotedPrintable(SplitLines(TextBody));
  m += "--" + alternative + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  m += QuotedPrintable(SplitLines(HtmlBody));
  m += "--" + alternative + "--\r\n";
  if (Attachments) {
    for (const auto& item : *Attachments) {
      // Split at the first "=", so "logo=img/a=b.png" gives the id "logo" and the file
      // "img/a=b.png". Without "=", the whole line is the file name and the id is empty.
      const size_t eq = item.Text.find('=');
      const std::string cid = StripLineBreaks(eq == std::string::npos ? std::string() : item.Text.substr(0, eq));
      const std::string file = eq == std::string::npos ? item.Text : item.Text.substr(eq + 1);
      const std::string content = LoadFileToString(file);
      const std::string name = QuotedParam(ExtractFileName(file));
      m += "--" + mixed + "\r\n";
      m += "Content-Type: " + MediaTypeOf(file) + "; name=" + name + "\r\n";
      m += "Content-Transfer-Encoding: base64\r\n";
      m += "Content-Disposition: inline; filename=" + name + "\r\n";
      m += "Content-ID: <" + cid + ">\r\n\r\n";
      m += Base64Lines(content);
    }
  }
  m += "--" + mixed + "--\r\n";
  return m;
}

void SendSmtpMail(const std::string& Host, const std::string& Port, const std::string& UserName,
                  const std::string& Password, const std::string& FromName, const std::string& FromAddress,
                  const std::string& ToName, const std::string& ToAddress, const std::string& Subject,
                  const std::string& TextBody, const std::string& HtmlBody, const TStringList* Attachments,
                  const TSmtpOptions& Options) {
  if (Host.empty() || FromName.empty() || FromAddress.empty() || ToName.empty() || ToAddress.empty())
    throw ESmtpError("Paramètres SMTP non définis. Envoi d'email impossible.");

  const std::string message =
      BuildSmtpMessage(FromName, FromAddress, ToName, ToAddress, Subject, TextBody, HtmlBody, Attachments);

  // Declared before the connection and so destroyed after it: the signal is still held back while
  // TLS and the socket are released.
  TSigPipeGuard sigpipe;
  TSmtpConnection smtp(Options.TimeoutMs);
  const std::string helo = LocalHostName();
  // The lambda below captures this by reference, so assigning a new prefix before a step changes
  // how its failures are reported.
  std::string prefix = kAuthPrefix;
  const auto expect = [&](const TReply& Reply, int Low, int High) {
    if (Reply.Code < Low || Reply.Code > High) throw ESmtpError(prefix + Reply.Text);
  };
  const auto hello = [&] {
    smtp.SendLine("EHLO " + helo);
    TReply r = smtp.ReadReply();
    if (r.Code / 100 == 2) return r.Lines;
    // A server that refuses EHLO gets the older greeting, which announces no capabilities;
    // STARTTLS is then not attempted.
    smtp.SendLine("HELO " + helo);
    expect(smtp.ReadReply(), 200, 299);
    return std::vector<std::string>();
  };

  try {
    smtp.Connect(Host, Port.empty() ? "25" : Port);
    // On this port the handshake comes before the greeting, which already arrives encrypted.
    if (Port == "465") smtp.StartTls(Host, Options.CAFile);
    expect(smtp.ReadReply(), 200, 299);
    std::vector<std::string> caps = hello();
    if (!smtp.Encrypted() && HasCapability(caps, "STARTTLS")) {
      smtp.SendLine("STARTTLS");
      expect(smtp.ReadReply(), 220, 220);
      smtp.StartTls(Host, Options.CAFile);
      // Capabilities learned in clear must be discarded after the handshake, and servers often
      // offer AUTH only once encrypted.
      caps = hello();
    }
    if (!UserName.empty()) {
      // The ESmtpError raised here passes by the handler below, which catches only TNetFailure, so
      // the prefix is not added twice.
      if (!smtp.Encrypted())
        throw ESmtpError(prefix + "le serveur ne propose pas STARTTLS, identifiants non envoyés en clair");
      std::string mechanisms;
      HasCapability(caps, "AUTH", &mechanisms);
      // The added spaces make this a whole-word search that also finds the first and last
      // mechanism.
      if ((" " + mechanisms + " ").find(" PLAIN ") != std::string::npos) {
        // The layout is NUL, user, NUL, password, with the optional authorization identity before
        // the first NUL left empty. The NULs are built by count because a "\0" literal would
        // convert to an empty string.
        smtp.SendLine("AUTH PLAIN " + Base64(std::string(1, '\0') + UserName + std::string(1, '\0') + Password));
        expect(smtp.ReadReply(), 235, 235);
      } else {
        // Used whenever PLAIN is not announced, even if no AUTH line was seen. The server asks for
        // the user name and then the password, each with a 334.
        smtp.SendLine("AUTH LOGIN");
        expect(smtp.ReadReply(), 334, 334);
        smtp.SendLine(Base64(UserName));
        expect(smtp.ReadReply(), 334, 334);
        smtp.SendLine(Base64(Password));
        expect(smtp.ReadReply(), 235, 235);
      }
    }

    prefix = kSenderPrefix;
    smtp.SendLine("MAIL FROM:<" + StripLineBreaks(FromAddress) + ">");
    expect(smtp.ReadReply(), 250, 250);

    prefix = kRecipientPrefix;
    smtp.SendLine("RCPT TO:<" + StripLineBreaks(ToAddress) + ">");
    // 251 also means accepted: the recipient is not local and the server will forward the mail.
    expect(smtp.ReadReply(), 250, 251);

    prefix = kDataPrefix;
    smtp.SendLine("DATA");
    expect(smtp.ReadReply(), 354, 354);
    // The server answers only after the end mark, and its 250 means it has taken charge of the
    // mail.
    smtp.Send(DotStuffed(message));
    expect(smtp.ReadReply(), 250, 250);

    // The mail is already accepted at this point, so an error with this prefix does not mean that
    // it was not delivered.
    prefix = kQuitPrefix;
    smtp.SendLine("QUIT");
    expect(smtp.ReadReply(), 221, 221);
  } catch (const TNetFailure& e) {
    throw ESmtpError(prefix + e.Text);
  }
}
