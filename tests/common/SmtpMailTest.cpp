// SendSmtpMail against a small scripted SMTP peer on 127.0.0.1, with a throwaway certificate
// made by the test.
#include "SmtpMail.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// A self-signed certificate for 127.0.0.1, valid for a day.
struct TTestCertificate {
  // Holds one reference that the destructor frees; the OpenSSL calls below get it through
  // `Key.get()` and do not take it over.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> Cert{nullptr, X509_free};

  // The key signs its own certificate, so the same PEM serves as server certificate and as trust
  // anchor. X509_sign comes last because the signature covers the fields and extensions set before
  // it.
  TTestCertificate() {
    Key.reset(EVP_EC_gen("P-256"));
    Cert.reset(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(Cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), 1);
    // Starting an hour in the past, the certificate is already valid in the very second it is
    // made.
    X509_gmtime_adj(X509_getm_notBefore(Cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert.get()), 86400);
    X509_set_pubkey(Cert.get(), Key.get());
    X509_NAME* name = X509_get_subject_name(Cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("smtp test"), -1, -1, 0);
    X509_set_issuer_name(Cert.get(), name);
    AddExtension(NID_basic_constraints, "critical,CA:TRUE");
    // The client connects to an address, and an address is matched against the IP entries of this
    // extension; the CN "smtp test" would not match it.
    AddExtension(NID_subject_alt_name, "IP:127.0.0.1");
    X509_sign(Cert.get(), Key.get(), EVP_sha256());
  }
  // Names the certificate as both issuer and subject in the context, as it signs itself.
  // X509_add_ext stores a copy (-1 appends it), so the extension built here is still ours to free.
  void AddExtension(int Nid, const char* Value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, Cert.get(), Cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value);
    X509_add_ext(Cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  void SavePem(const std::string& Path) const {
    FILE* f = std::fopen(Path.c_str(), "w");
    PEM_write_X509(f, Cert.get());
    std::fclose(f);
  }
};

// The defaults describe a peer that accepts everything; a test changes only the step it is about.
struct TSmtpScript {
  bool OfferStartTls = true;
  std::string AuthMechanisms = "PLAIN LOGIN";
  std::string Greeting = "220 peer ESMTP";
  // Replies by command word (AUTH, MAIL, RCPT, DATA, QUIT) and "DATA-END" for the message.
  std::map<std::string, std::string> Replies;
};

// Tls tells whether the line was read after STARTTLS had set up the peer's SSL object.
struct TReceivedLine {
  bool Tls;
  std::string Line;
};

// Serves one connection by the script, recording every command line and the message.
class TSmtpPeer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns:
  // the kernel queues the connection until Serve accepts it. The port is left at 0 for the kernel
  // to choose, then read back with getsockname.
  TSmtpPeer(TSmtpScript Script, const TTestCertificate& Cert) : FScript(std::move(Script)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FListen, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    if (::pipe(FStop) != 0) throw std::runtime_error("pipe");
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(FCtx, Cert.Cert.get());
    SSL_CTX_use_PrivateKey(FCtx, Cert.Key.get());
    // Started last, because Serve uses the listening socket, the pipe and the TLS context at once.
    FThread = std::thread([this] { Serve(); });
  }
  // Closing the pipe's write end wakes the poll in Serve, so a peer nobody contacted ends at once.
  // A dialogue under way is not cut short: it ends when the client closes or the receive time-out
  // strikes. The join comes before the other descriptors and the context are released, since the
  // thread uses them.
  ~TSmtpPeer() {
    ::close(FStop[1]);
    FThread.join();
    ::close(FStop[0]);
    ::close(FListen);
    SSL_CTX_free(FCtx);
  }

  std::string Port() const { return std::to_string(FPort); }
  int Connections() {
    std::lock_guard<std::mutex> l(FLock);
    return FConnections;
  }
  // Returns a copy made under the lock, so a test may call it while the thread still records.
  std::vector<TReceivedLine> Lines() {
    std::lock_guard<std::mutex> l(FLock);
    return FLines;
  }
  std::string Message() {
    std::lock_guard<std::mutex> l(FLock);
    return FMessage;
  }
  // Waits until the connection is over (the bound is reached only on a hang).
  void Finish() {
    // 6000 rounds of 10 ms make the bound 60 seconds.
    for (int i = 0; i < 6000 && !FDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  // Takes a single connection, so a test needs a new peer for each mail it sends. Every way out
  // sets FDone, or Finish would wait for its whole bound.
  void Serve() {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FStop[0], POLLIN, 0}};
    // Gives up after 10 seconds without a client, or when only the stop pipe has woken the poll.
    if (::poll(p, 2, 10000) <= 0 || !(p[0].revents & POLLIN)) {
      FDone = true;
      return;
    }
    FFd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard<std::mutex> l(FLock);
      ++FConnections;
    }
    // A client that falls silent makes the read fail after 5 seconds, which ends the dialogue and
    // lets the destructor's join return.
    const timeval tv{5, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    try {
      Dialogue();
    } catch (const std::exception&) {
      // the client went away
    }
    // SSL_set_fd leaves the descriptor with its owner, so freeing the SSL object does not close
    // the socket.
    if (FSsl) SSL_free(FSsl);
    ::close(FFd);
    // Set after the dialogue is over, so what a test reads once FDone is seen no longer changes.
    FDone = true;
  }

  std::string Reply(const std::string& Word, const std::string& Default) {
    const auto it = FScript.Replies.find(Word);
    return it == FScript.Replies.end() ? Default : it->second;
  }

  // Runs until QUIT, a failed TLS handshake or an exception from ReadLine; the bound of 50
  // commands stops a client that loops.
  void Dialogue() {
    Send(FScript.Greeting);
    // A refusing greeting such as "554 go away" is followed by an immediate close, with no command
    // read or recorded.
    if (FScript.Greeting[0] != '2') return;
    for (int commands = 0; commands < 50; ++commands) {
      const std::string line = ReadLine();
      // Recorded before the command is acted on, so STARTTLS itself counts as sent in clear.
      Record(line);
      // Without a space, find gives npos and the whole line is the word, as for "QUIT".
      const std::string word = line.substr(0, line.find(' '));
      if (word == "EHLO") {
        std::string caps = "250-peer\r\n";
        // Not offered again inside TLS, so the second EHLO gets a reply without it.
        if (!FSsl && FScript.OfferStartTls) caps += "250-STARTTLS\r\n";
        // "250-" announces more lines and "250 " marks the last one, so the AUTH line has to close
        // the reply.
        Send(caps + "250 AUTH " + FScript.AuthMechanisms);
      } else if (word == "STARTTLS") {
        Send("220 ready");
        // The 220 reply has to leave in clear first. From here on Send and ReadLine go through
        // FSsl, and a client that breaks off the handshake over the certificate ends the dialogue.
        FSsl = SSL_new(FCtx);
        SSL_set_fd(FSsl, FFd);
        if (SSL_accept(FSsl) != 1) return;
      } else if (word == "AUTH" && line.rfind("AUTH LOGIN", 0) == 0) {
        Send("334 VXNlcm5hbWU6");
        Record(ReadLine());
        Send("334 UGFzc3dvcmQ6");
        Record(ReadLine());
        Send(Reply("AUTH", "235 ok"));
      } else if (word == "AUTH" || word == "MAIL" || word == "RCPT") {
        Send(Reply(word, word == "AUTH" ? "235 ok" : "250 ok"));
      } else if (word == "DATA") {
        const std::string r = Reply("DATA", "354 go ahead");
        Send(r);
        // Only a 3xx reply invites the message; after a refusal the next line is a command again.
        if (r[0] != '3') continue;
        std::string message;
        for (int lines = 0; lines < 100000; ++lines) {
          std::string l = ReadLine();
          if (l == ".") break;
          // Undoes SMTP dot-stuffing: a text line ".ligne" travels as "..ligne" and loses one dot
          // here. The lone "." has been caught just above as the end of the message.
          if (!l.empty() && l[0] == '.') l.erase(0, 1);
          message += l + "\r\n";
        }
        {
          std::lock_guard<std::mutex> g(FLock);
          FMessage = message;
        }
        Send(Reply("DATA-END", "250 queued"));
      } else if (word == "QUIT") {
        Send(Reply("QUIT", "221 bye"));
        return;
      } else {
        Send("502 unknown");
      }
    }
  }

  void Record(const std::string& Line) {
    std::lock_guard<std::mutex> l(FLock);
    FLines.push_back({FSsl != nullptr, Line});
  }

  void Send(const std::string& Text) {
    const std::string bytes = Text + "\r\n";
    // Once FSsl exists, all replies go through it. On the plain socket MSG_NOSIGNAL turns a closed
    // connection into an ignored error instead of a SIGPIPE; the next ReadLine then finds the
    // connection closed.
    if (FSsl) SSL_write(FSsl, bytes.data(), static_cast<int>(bytes.size()));
    else (void)!::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Returns one line without its CRLF. One read may bring several lines or part of one, so the
  // remainder stays in FBuffer for the next call.
  std::string ReadLine() {
    for (;;) {
      const size_t eol = FBuffer.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = FBuffer.substr(0, eol);
        FBuffer.erase(0, eol + 2);
        return line;
      }
      if (FBuffer.size() > 1000000) throw std::runtime_error("line too long");
      char buf[4096];
      const long n = FSsl ? SSL_read(FSsl, buf, sizeof buf) : ::recv(FFd, buf, sizeof buf, 0);
      // Zero or less covers a closed connection, an error and the receive time-out alike; Serve
      // catches the exception.
      if (n <= 0) throw std::runtime_error("closed");
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  TSmtpScript FScript;
  int FListen = -1;
  // The read end [0] is polled by Serve; the write end [1] is only closed, never written to.
  int FStop[2] = {-1, -1};
  int FPort = 0;
  SSL_CTX* FCtx = nullptr;
  // Null until STARTTLS, and tested as the flag for "inside TLS". Like FFd and FBuffer, it is
  // touched by the serving thread only and needs no lock.
  SSL* FSsl = nullptr;
  int FFd = -1;
  std::string FBuffer;
  std::thread FThread;
  // Guards FConnections, FLines and FMessage, which the thread writes and the test reads.
  std::mutex FLock;
  int FConnections = 0;
  std::vector<TReceivedLine> FLines;
  std::string FMessage;
  std::atomic<bool> FDone{false};
};

// The headers and body of a MIME entity.
struct TMimePart {
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
};

// Splits at the first empty line; without one, the whole text is headers and the body is empty. A
// header that occurs twice keeps its last value.
TMimePart ParsePart(const std::string& Text) {
  TMimePart part;
  const size_t end = Text.find("\r\n\r\n");
  std::string head = Text.substr(0, end);
  part.Body = end == std::string::npos ? "" : Text.substr(end + 4);
  size_t pos = 0;
  std::string last;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    // The last header has no CRLF left, as the split cut it off; pos then passes the end and the
    // loop stops.
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // The continuation keeps its leading blank, so "multipart/mixed;" folded before
      // "boundary=..." reads "multipart/mixed; boundary=...".
      part.Headers[last] += line;  // folded
      continue;
    }
    const size_t colon = line.find(':');
    last = line.substr(0, colon);
    for (auto& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the one space after it: "To: x" gives "x".
    part.Headers[last] = line.substr(colon + 2);
  }
  return part;
}

std::string BoundaryOf(const TMimePart& Part) {
  const std::string& type = Part.Headers.at("content-type");
  const size_t b = type.find("boundary=\"");
  // 10 is the length of `boundary="`; the value runs up to the next quote.
  return type.substr(b + 10, type.find('"', b + 10) - b - 10);
}

std::vector<TMimePart> Children(const TMimePart& Part) {
  const std::string delimiter = "--" + BoundaryOf(Part);
  std::vector<TMimePart> parts;
  size_t pos = Part.Body.find(delimiter + "\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + delimiter.size() + 2;
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part and
    // bodies can be compared exactly.
    size_t next = Part.Body.find("\r\n" + delimiter, start);
    if (next == std::string::npos) break;
    parts.push_back(ParsePart(Part.Body.substr(start, next - start)));
    // A delimiter followed by "--" closes the multipart. Otherwise next + 2 steps over the CRLF
    // onto the delimiter that opens the next part.
    pos = Part.Body.compare(next + 2 + delimiter.size(), 2, "--") == 0 ? std::string::npos : next + 2;
  }
  return parts;
}

std::string DecodeQuotedPrintable(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '=' && Text.compare(i + 1, 2, "\r\n") == 0) {
      // A soft line break yields nothing; these two steps and the loop's own pass over all three
      // characters.
      i += 2;
    } else if (Text[i] == '=' && i + 2 < Text.size()) {
      // Each escape gives one byte, so "=C3=A9" becomes the two UTF-8 bytes of "é".
      out += static_cast<char>(std::stoi(Text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

std::string DecodeBase64(const std::string& Text) {
  std::string clean;
  for (const char c : Text)
    if (c != '\r' && c != '\n') clean += c;
  std::string out(clean.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per "=". The test's
  // 1000-byte image takes 334 groups, which decode to 1002 bytes, and its two "=" bring that back
  // to 1000.
  while (!clean.empty() && clean.back() == '=') {
    out.pop_back();
    clean.pop_back();
  }
  return out;
}

class SmtpMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FCaFile = (FDir / "ca.pem").string();
    FCert.SavePem(FCaFile);
  }
  TSmtpOptions Options() const { return {FCaFile, 5000}; }
  // The fixed text has a line starting with a dot and an accented letter, so each mail sent here
  // needs dot-stuffing and an encoding for non-ASCII text.
  void Send(TSmtpPeer& Peer, const std::string& User = "user", const std::string& Subject = "Rapport",
            const TStringList* Attachments = nullptr, const std::string& ToAddress = "admin@example.test") {
    SendSmtpMail("127.0.0.1", Peer.Port(), User, "s3cret", "Service", "svc@example.test", "Admin", ToAddress,
                 Subject, "Ligne 1\r\n.ligne qui commence par un point\r\nEté", "<p>Rapport <img src=\"cid:logo\"></p>",
                 Attachments, Options());
  }

  TempDir FDir;
  TTestCertificate FCert;
  std::string FCaFile;
};

TEST_F(SmtpMailTest, SendsTheMimeTreeAfterStartTls) {
  TSmtpPeer peer({}, FCert);
  std::string image;
  // 31 is odd, so the low byte takes all 256 values in every 256 steps, zero, CR and LF among
  // them.
  for (int i = 0; i < 1000; ++i) image += static_cast<char>(i * 31);
  WriteFile(FDir / "logo.png", image);
  TStringList attachments;
  // An entry reads "name=path"; the name comes back as the Content-ID that "cid:logo" in the HTML
  // refers to.
  attachments.Add("logo=" + (FDir / "logo.png").string());
  Send(peer, "user", "Rapport d'erreur [Critique] été", &attachments);
  peer.Finish();

  // The dialogue: nothing but EHLO and STARTTLS in clear, the login inside TLS.
  const auto lines = peer.Lines();
  std::vector<std::string> words;
  for (const auto& l : lines) words.push_back((l.Tls ? "tls " : "clear ") + l.Line.substr(0, l.Line.find(' ')));
  const std::vector<std::string> expected = {"clear EHLO", "clear STARTTLS", "tls EHLO", "tls AUTH",
                                             "tls MAIL",   "tls RCPT",       "tls DATA", "tls QUIT"};
  EXPECT_EQ(words, expected);
  // Stops the test here on a mismatch, since the checks below index into lines.
  ASSERT_EQ(lines.size(), expected.size());
  EXPECT_EQ(lines[3].Line, "AUTH PLAIN AHVzZXIAczNjcmV0");  // "\0user\0s3cret"
  EXPECT_EQ(lines[4].Line, "MAIL FROM:<svc@example.test>");
  EXPECT_EQ(lines[5].Line, "RCPT TO:<admin@example.test>");

  const TMimePart mail = ParsePart(peer.Message());
  EXPECT_EQ(mail.Headers.at("from"), "Service<svc@example.test>");
  EXPECT_EQ(mail.Headers.at("to"), "Admin<admin@example.test>");
  EXPECT_EQ(mail.Headers.at("subject").rfind("=?UTF-8?B?", 0), 0u);
  EXPECT_TRUE(mail.Headers.count("date"));
  EXPECT_EQ(mail.Headers.at("content-type").rfind("multipart/mixed;", 0), 0u);

  const auto mixed = Children(mail);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].Headers.at("content-type").rfind("multipart/alternative;", 0), 0u);
  const auto alternative = Children(mixed[0]);
  ASSERT_EQ(alternative.size(), 2u);
  EXPECT_EQ(alternative[0].Headers.at("content-type"), "text/plain; charset=UTF-8");
  // Equality to the byte shows that the doubled dot was undone and that no line break was added at
  // the end.
  EXPECT_EQ(DecodeQuotedPrintable(alternative[0].Body),
            "Ligne 1\r\n.ligne qui commence par un point\r\nEté");
  EXPECT_EQ(alternative[1].Headers.at("content-type"), "text/html; charset=UTF-8");
  EXPECT_EQ(DecodeQuotedPrintable(alternative[1].Body), "<p>Rapport <img src=\"cid:logo\"></p>");

  EXPECT_EQ(mixed[1].Headers.at("content-id"), "<logo>");
  EXPECT_EQ(mixed[1].Headers.at("content-type"), "image/png; name=\"logo.png\"");
  EXPECT_EQ(mixed[1].Headers.at("content-disposition").rfind("inline", 0), 0u);
  EXPECT_EQ(DecodeBase64(mixed[1].Body), image);
}

TEST_F(SmtpMailTest, LogsInWithLoginWhenPlainIsNotOffered) {
  TSmtpScript script;
  script.AuthMechanisms = "LOGIN";
  TSmtpPeer peer(script, FCert);
  Send(peer);
  peer.Finish();
  const auto lines = peer.Lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3].Line, "AUTH LOGIN");
  EXPECT_EQ(lines[4].Line, "dXNlcg==");
  EXPECT_EQ(lines[5].Line, "czNjcmV0");
  for (size_t i = 3; i < 6; ++i) EXPECT_TRUE(lines[i].Tls);
}

TEST_F(SmtpMailTest, NeverSendsThePasswordInClear) {
  TSmtpScript script;
  script.OfferStartTls = false;
  TSmtpPeer peer(script, FCert);
  try {
    Send(peer);
    ADD_FAILURE() << "sent";
  } catch (const ESmtpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Envoi d'un email / Erreur à l'authentification: ", 0), 0u) << e.what();
  }
  peer.Finish();
  for (const auto& l : peer.Lines()) {
    EXPECT_NE(l.Line.rfind("AUTH", 0), 0u) << l.Line;
    EXPECT_EQ(l.Line.find("czNjcmV0"), std::string::npos);
  }

  // Without a login there is nothing to protect: the mail goes out.
  TSmtpPeer open(script, FCert);
  // Needs a second peer, as the first has already served its one connection.
  Send(open, "");
  open.Finish();
  EXPECT_NE(open.Message().find("Subject: Rapport"), std::string::npos);
}

TEST_F(SmtpMailTest, RefusesAServerCertificateItCannotVerify) {
  TSmtpPeer peer({}, FCert);
  try {
    SendSmtpMail("127.0.0.1", peer.Port(), "user", "s3cret", "Service", "svc@example.test", "Admin", "a@b.test", "S",
                 "t", "h", nullptr, {"", 5000});  // the system store does not know the test certificate
    ADD_FAILURE() << "sent";
  } catch (const ESmtpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Envoi d'un email / Erreur à l'authentification: certificat", 0), 0u)
        << e.what();
  }
  peer.Finish();
  // The client has to give up during the handshake, before any login command.
  for (const auto& l : peer.Lines()) EXPECT_NE(l.Line.rfind("AUTH", 0), 0u);
}

TEST_F(SmtpMailTest, EachFailingStepHasItsPrefix) {
  const struct {
    const char* Word;
    const char* Reply;
    const char* Prefix;
  } cases[] = {
      {"GREETING", "554 go away", "Envoi d'un email / Erreur à l'authentification: "},
      {"AUTH", "535 5.7.8 bad credentials", "Envoi d'un email / Erreur à l'authentification: "},
      {"MAIL", "550 5.1.0 sender rejected", "Envoi d'un email / Expéditeur invalide: "},
      {"RCPT", "550 5.1.1 no such user", "Envoi d'un email / Destinataire invalide: "},
      {"DATA", "503 5.5.1 bad sequence", "Envoi d'un email / Données invalides: "},
      {"DATA-END", "554 5.6.0 message refused", "Envoi d'un email / Données invalides: "},
      {"QUIT", "500 5.0.0 odd", "Envoi d'un email / Erreur à la déconnexion: "},
  };
  // DATA and DATA-END share a prefix: the command refused, or the message after it. In the QUIT
  // case the message has already been accepted, and the odd reply still raises.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    TSmtpScript script;
    // The greeting answers no command, so it has its own field instead of an entry in Replies.
    if (std::string(c.Word) == "GREETING") script.Greeting = c.Reply;
    else script.Replies[c.Word] = c.Reply;
    TSmtpPeer peer(script, FCert);
    try {
      Send(peer);
      ADD_FAILURE() << "sent";
    } catch (const ESmtpError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.Prefix) + c.Reply);
    }
    peer.Finish();
  }

  // No server at all: the connection step.
  int port;
  {
    // Lives only long enough to obtain a port; its destructor closes the listening socket, so the
    // port is known and nobody listens on it.
    TSmtpPeer gone({}, FCert);
    port = std::stoi(gone.Port());
  }
  try {
    SendSmtpMail("127.0.0.1", std::to_string(port), "", "", "S", "s@x.test", "A", "a@x.test", "", "", "", nullptr,
                 Options());
    ADD_FAILURE() << "sent";
  } catch (const ESmtpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Envoi d'un email / Erreur à l'authentification: ", 0), 0u);
  }
}

TEST_F(SmtpMailTest, MissingParametersSendNothing) {
  TSmtpPeer peer({}, FCert);
  const std::string p = peer.Port();
  const auto send = [&](const std::string& Host, const std::string& FromName, const std::string& From,
                        const std::string& ToName, const std::string& To) {
    SendSmtpMail(Host, p, "u", "pw", FromName, From, ToName, To, "s", "t", "h", nullptr, Options());
  };
  // Empties one of the five parameters per round. One peer is enough for all rounds because none
  // of them may connect.
  for (int missing = 0; missing < 5; ++missing) {
    SCOPED_TRACE(missing);
    std::string v[5] = {"127.0.0.1", "Service", "svc@x.test", "Admin", "a@x.test"};
    v[missing].clear();
    try {
      send(v[0], v[1], v[2], v[3], v[4]);
      ADD_FAILURE() << "sent";
    } catch (const ESmtpError& e) {
      EXPECT_STREQ(e.what(), "Paramètres SMTP non définis. Envoi d'email impossible.");
    }
  }
  // Read without Finish, which would wait for the peer's 10-second poll to run out as no client
  // comes.
  EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(SmtpMailTest, LineBreaksCannotAddHeadersOrCommands) {
  TSmtpPeer peer({}, FCert);
  // Both the subject and the recipient's address carry a CRLF followed by a forged header or
  // command.
  Send(peer, "user", "Alerte\r\nBcc: intrus@example.test", nullptr, "admin@example.test\r\nRCPT TO:<intrus@x.test>");
  peer.Finish();
  int rcpt = 0;
  for (const auto& l : peer.Lines()) rcpt += l.Line.rfind("RCPT", 0) == 0;
  EXPECT_EQ(rcpt, 1);
  const TMimePart mail = ParsePart(peer.Message());
  EXPECT_EQ(mail.Headers.count("bcc"), 0u);
  // The line break is dropped and the two pieces joined, so the forged header ends up as plain
  // subject text.
  EXPECT_EQ(mail.Headers.at("subject"), "AlerteBcc: intrus@example.test");
}

}  // namespace
