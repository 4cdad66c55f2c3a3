// The client side of a session with the backup server: its settings and state, the opening
// of a connection and the exchange of packets over it. The connection is an optional HTTP
// proxy tunnel, a short clear greeting (new or resumed session), a TLS handshake that presents
// the user's client certificate, and a greeting line inside the encrypted channel. Each query
// then travels packed, digested and encrypted under a key that every successful response
// replaces (PacketExchange.h); a broken connection is resumed within the same session. The
// backup and restore clients derive from TAbstractClient.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "BlockSocket.h"
#include "FileIdentity.h"
#include "WorkerPool.h"
#include "GroupedPacket.h"
#include "Packet.h"
#include "PacketExchange.h"

inline constexpr std::string_view kDefaultServerPort = "443";
inline constexpr std::string_view kNewSessionGreeting = "nvAgentC";
inline constexpr std::string_view kResumeSessionGreeting = "nvAgentR-";
inline constexpr std::string_view kGreetingLine = "ozmiBackupHelo";
inline constexpr std::string_view kSessionCipherList = "AES256-SHA";
inline constexpr int kSessionConnectTimeout = 5000;  // ms
inline constexpr size_t kSessionIDLength = 32;
// The session id of a client that has no session yet.
inline const std::string kNoSessionID(kSessionIDLength, 'a');

// The messages of a failed connection.
inline constexpr std::string_view kMsgPrivateKeyUndecodable =
    "Décodage de la clé privé impossible.\r\nVeuillez vérifier le mot de passe de la clé";
inline constexpr std::string_view kMsgCertificateRejected = "Certificat incorrect";
inline constexpr std::string_view kMsgServerUnreachable =
    "Impossible de joindre le serveur.\r\nVeuillez vérifier votre connexion au réseau (WSASYSNOTREADY)";

// The secrets and the support ID travel (and are digested) in the ANSI code page; a text the
// code page cannot hold is refused when it is set, with one of these messages.
inline constexpr std::string_view kMsgPasswordNotInCodePage =
    "Le mot de passe contient des caractères que la page de code ne peut pas représenter.";
inline constexpr std::string_view kMsgKeyNotInCodePage =
    "La clé de communication contient des caractères que la page de code ne peut pas représenter.";
inline constexpr std::string_view kMsgSupportIDNotInCodePage =
    "L'ID du support contient des caractères que la page de code ne peut pas représenter.";
inline constexpr std::string_view kMsgCertPassNotInCodePage =
    "Le mot de passe du certificat contient des caractères que la page de code ne peut pas représenter.";

// The response packet at the start of Reply; with Whole false only its common part is read.
// Raises "TAbstractPacketResponse not received." for a packet of another kind, and what its
// reader raises.
std::unique_ptr<TAbstractPacketResponse> ReadResponse(TStream& Reply, bool Whole);

// A reply's plain bytes as the client reads them: the response packet, or why it could not
// be read, and the session id that follows it.
struct TReplyRead {
  std::unique_ptr<TAbstractPacketResponse> Response;  // nullptr when Unreadable
  std::exception_ptr Unreadable;
  std::string SessionID;
};
// Reads the reply whose packed frame is Frame where it lies, through the unpacking stream's
// window (the plain reply is never held whole): the response from the packet's own bytes, then
// the session id, then the rest of the frame is decoded and checked. The frame's failures
// (ELzoError; "Packet altered" for a reply shorter than a session id) raise, whenever the
// reading meets them; a packet that cannot be read is given back in Unreadable, to be reported
// after the frame's checks and the session id, as when the reply was unpacked whole first.
TReplyRead ReadReplyFrame(std::span<const uint8_t> Frame, bool Whole);

class TAbstractClient;
// Progress messages about the connection (reconnection attempts), as program text (UTF-8).
using TNotifyMsgEvent = std::function<void(TAbstractClient* Sender, const std::string& Msg)>;

// The TLS library could not be started; the message says which file and why.
class ETlsLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure the TLS library (crypto, then SSL) is loaded and usable; called once at start-up
// by the programs that talk to the server, before any connection. Raises ETlsLibraryError.
void LoadTlsLibrary();
// The start-up failure text for a library file that did not load.
std::string TlsLibraryLoadErrorText(std::string_view FileName, unsigned long Code, std::string_view SystemMessage);

class TAbstractClient {
 public:
  TAbstractClient();
  virtual ~TAbstractClient();
  TAbstractClient(const TAbstractClient&) = delete;
  TAbstractClient& operator=(const TAbstractClient&) = delete;

  // The texts below are given as program text (UTF-8) and kept in the ANSI code page, in
  // which the server digests them; a character the code page cannot hold raises.
  const std::string& SupportID() const { return FSupportID; }
  void SetSupportID(std::string_view Value);
  const std::string& ServerHostName() const { return FServerHostName; }
  // "host:port" sets both; a value without ":" sets the host and the default port.
  void SetServerHostName(std::string_view Value);
  const std::string& ServerPort() const { return FServerPort; }
  // The server's numeric IPv4 address and port ("1.2.3.4:443"); meaningful while connected.
  std::string ServerIpPort() const;
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string Value) { FUsername = std::move(Value); }
  // The stored form: the lower-case hexadecimal MD5 of the password's bytes in the code page;
  // the clear text is not kept.
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string_view ClearPassword);
  const std::string& cKey() const { return FcKey; }
  void SetcKey(std::string_view Value);
  const std::string& ClientCertFile() const { return FClientCertFile; }
  void SetClientCertFile(std::string Value) { FClientCertFile = std::move(Value); }
  const std::string& ClientCertPass() const { return FClientCertPass; }
  void SetClientCertPass(std::string_view Value);
  // The rights the certificate file is read with: a root process working for an account reads
  // the file that account named as that account, so it reads nothing the account could not.
  // None: the process's own rights.
  const std::optional<TAccountRights>& CertificateReader() const { return FCertificateReader; }
  void SetCertificateReader(std::optional<TAccountRights> Rights) { FCertificateReader = std::move(Rights); }
  const std::string& ProxyServer() const { return FProxyServer; }
  void SetProxyServer(std::string Value) { FProxyServer = std::move(Value); }
  const std::string& ProxyPort() const { return FProxyPort; }
  void SetProxyPort(std::string Value) { FProxyPort = std::move(Value); }
  const std::string& ProxyUser() const { return FProxyUser; }
  void SetProxyUser(std::string Value) { FProxyUser = std::move(Value); }
  const std::string& ProxyPass() const { return FProxyPass; }
  void SetProxyPass(std::string Value) { FProxyPass = std::move(Value); }
  bool ProcessStopped() const { return FProcessStopped.load(); }
  bool Connected() const { return FConnected.load(); }
  const std::string& SessionID() const { return FSessionID; }
  void SetOnNotification(TNotifyMsgEvent Handler) { FOnNotification = std::move(Handler); }

  // Time-outs of the connection and the exchange in ms, and the reconnection's patience; the
  // defaults are the system's, tests shorten them.
  int ConnectTimeout = kSessionConnectTimeout;
  int HandshakeTimeout = 30000;
  int SendTimeout = 60000;             // without progress, before a send counts as failed
  int ReceiveTimeout = 180000;         // without a byte, before a receive counts as failed
  int ReconnectAttempts = 180;
  int ReconnectPauseSteps = 50;        // the pause between attempts, in steps that look at
  int ReconnectPauseStepMs = 100;      // the stop request
  int ReconnectAnswerTimeout = 10000;  // the server's answer line on a resumed connection
  // Each step of the pause between reconnection attempts; tests replace it to count the
  // pauses without waiting.
  std::function<void(std::chrono::milliseconds)> ReconnectPauseStep = [](std::chrono::milliseconds Ms) {
    std::this_thread::sleep_for(Ms);
  };
  int KeepAliveInterval = 120000;      // silence after which CheckKeepAlive sends a frame
  // The clock the silence is measured by; tests replace it to move time by hand.
  std::function<std::chrono::steady_clock::time_point()> KeepAliveClock = [] { return std::chrono::steady_clock::now(); };
  // Pending grouped queries are sent once they take this many bytes or more.
  int64_t GroupedPacketThreshold = 512000;
  // Grouped messages sent ahead. Above 0, a group that reaches the threshold is handed over
  // instead of being sent at once: a worker packs and digests it while the caller goes on
  // filling the next one, and the session's sender thread encrypts, sends and answers the
  // messages one after the other, in the order they were made, each under the key of the
  // answer before it; the bytes on the wire are those of groups sent at once. The caller
  // waits only while more than this many are on their way, and hears of a failure at its
  // next grouped call. 0: a full group is sent at once.
  int GroupedPipelineDepth = 0;

  // Opens the connection: an empty SessionID starts a new session, another resumes it.
  // Raises with the failure's message; the settings survive a failure.
  virtual void ConnectSession(const std::string& SessionID);
  void Disconnect();
  // Asks the session to stop; may be called from any thread. An exchange in progress then
  // ends with EStopProcessException within a second. The request holds until
  // ClearStopRequest: one made before or while a session opens ends the run all the same.
  void StopProcess() { FProcessStopped.store(true); }
  // Forgets a stop request. The owner of a client calls it when it prepares a new run (before
  // the run can be asked to stop), never while a run goes on; opening a session leaves the
  // request alone.
  void ClearStopRequest() { FProcessStopped.store(false); }

  // Sends one query and returns its response (after the grouped messages made ahead, which
  // were made first). Raises EServerException when the response carries an error text (its
  // next key is then not adopted), EStopProcessException on a stop request, and the failures
  // of ExchangePacket.
  virtual std::unique_ptr<TAbstractPacketResponse> SendPacket(TAbstractPacketQuery& Query);
  // The same exchange for a caller that needs only the answer's outcome: the response comes
  // back with its common part read (next key, error text) and its own content left unread, so
  // a large answer (a second session's copy of the catalogue) is never built.
  std::unique_ptr<TAbstractPacketResponse> SendPacketForStatus(TAbstractPacketQuery& Query);
  // One exchange of serialised packets: sends QueryStream's content and fills ReplyStream
  // with the response packet's bytes (the session id that follows them on the wire is checked
  // and cut). A broken connection is resumed and the exchange goes on; Reconnected tells
  // whether that happened. The reconnection attempts are counted over the whole exchange, so
  // a connection that breaks again after every resume still ends it. A reply larger than the
  // socket accepts ends it at once (ESockException).
  void ExchangePacket(TMemoryStream& QueryStream, TMemoryStream& ReplyStream, bool& Reconnected);
  // The same exchange for a message packed and digested beforehand; it is sealed in place, so
  // its body is what a resumed exchange sends again.
  void ExchangePreparedMessage(TPreparedMessage& Query, TMemoryStream& ReplyStream, bool& Reconnected);
  // Resumes the session after a failed send (FailedStep 0) or receive (1). Returns with the
  // connection resumed, or with a stop request pending; raises when the session cannot go on.
  void ReconnectSession(int FailedStep, bool& ResendOnDuplicate);
  // A fresh session state on the same connection: no session id, no next key.
  void ResetSession();

  // Queues a file-transfer query in the grouped packet (the query is copied, not kept) and
  // sends the group once it is large enough.
  virtual void QueueGroupedPacket(TAbstractPacketQuery& Query);
  // Sends the grouped messages made ahead, then the grouped packet, even an empty one; when
  // the grouped packet's own exchange fails its queries stay queued.
  void FlushGroupedPacket();
  // Drops the grouped messages not yet sent (after the exchange in progress, if any): the
  // operation they belong to ended (failure, stop). A failed one drops the others by itself.
  void DiscardMessagesAhead();
  TGroupedPacket& GroupedPacket() { return *FGroupedPacket; }
  // Raises EStopProcessException after a stop request; otherwise sends a keep-alive frame
  // when the connection has been silent for KeepAliveInterval. May be called from another
  // thread than the session's: the frame never falls inside an exchange (during one, the
  // exchange's own traffic keeps the connection alive and nothing is sent).
  void CheckKeepAlive();
  // Tells the server that the current operation is abandoned; never fails.
  void SendCancel();
  // The connection test: opens a new session and asks the server to check the parameters.
  // True when the server accepted them; ErrorMsgOrSupportName is then the support's name,
  // otherwise the failure's message (or the name, when the server refused). Never raises.
  bool TestParams(std::string& ErrorMsgOrSupportName, int64_t& SupportSize);
  // Of the last TestParams: whether its session opened (the server was reached at that address
  // and port, whatever its verdict), and the status word the server refused it with (empty:
  // none).
  bool TestReachedServer() const { return FTestReachedServer; }
  const std::string& TestStatusWord() const { return FTestStatusWord; }

  const std::string& NextCryptKey() const { return FNextCryptKey; }
  const std::string& PreviousPacketMd5() const { return FPreviousPacketMd5; }

  // The connection, for the exchange that runs over it.
  TBlockSocket& Sock() { return *FSock; }

 protected:
  std::unique_ptr<TBlockSocket> FSock;
  std::unique_ptr<TGroupedPacket> FGroupedPacket = std::make_unique<TGroupedPacket>();
  // Read by CheckKeepAlive on other threads.
  std::atomic<bool> FConnected{false};
  bool FTestReachedServer = false;
  std::string FTestStatusWord;
  std::string FServerHostName;
  std::string FServerPort{kDefaultServerPort};
  std::string FUsername;
  std::string FPassword;
  std::string FcKey;
  std::string FNextCryptKey;
  std::string FSupportID;
  std::string FSessionID = kNoSessionID;
  std::string FClientCertFile;
  std::string FClientCertPass;
  std::optional<TAccountRights> FCertificateReader;
  std::string FProxyServer, FProxyPort, FProxyUser, FProxyPass;
  std::string FPreviousPacketMd5;
  // Set by other threads without a lock, read by the session's thread and its socket waits.
  std::atomic<bool> FProcessStopped{false};
  std::atomic<std::chrono::steady_clock::time_point> FLastKeepAlive{std::chrono::steady_clock::now()};
  TNotifyMsgEvent FOnNotification;

  // ConnectSession's work, also a reconnection's.
  void OpenConnection(const std::string& SessionID);
  // Sends one block; the caller holds FConnectionLock.
  bool SendFrame(std::string_view Body);
  // Seals Query in place while sending it as one block; false when the block could not be
  // sent whole (the body is complete all the same). The caller holds FConnectionLock.
  bool SendSealing(TPreparedMessage& Query, std::string_view KeyText);
  // Raises EStopProcessException when a stop has been requested.
  void CheckStopRequest() const;

 private:
  // Progress text to the notification handler and the global logger. The handler runs with
  // ExchangeLock (when given) released, so that it may use the connection (a cancel frame).
  void Announce(const std::string& Text, std::unique_lock<std::mutex>* ExchangeLock = nullptr);
  // ReconnectSession's work. Made counts the attempts of the exchange so far; when it is not
  // 0 the pause comes before the first attempt of this call.
  void Reconnect(int FailedStep, bool& ResendOnDuplicate, int& Made, std::unique_lock<std::mutex>* ExchangeLock);
  // SendPacket's work; with Whole false the response's own content is not read.
  std::unique_ptr<TAbstractPacketResponse> SendQuery(TAbstractPacketQuery& Query, bool Whole);
  // Exchanges a prepared query and returns its response, opened where the reply lies: the
  // reply's body is decrypted in place and the response read from its packed bytes through a
  // small window (the plain reply is never held whole). With Whole false only the common
  // part is read. Then the rest is decoded and checked, the session id compared, and only
  // then is the response accepted (its error text raised, its next key adopted).
  std::unique_ptr<TAbstractPacketResponse> ExchangeQuery(TPreparedMessage& Query, std::string_view QueryClass,
                                                         bool Whole);
  // ExchangePreparedMessage's loop. Open gets each reply that is not a replay, with the key
  // text, and opens it (it may change the bytes); its digest becomes the previous response's
  // once Open has returned.
  using TReplyOpener = std::function<void(std::string& Reply, const std::string& KeyText)>;
  void ExchangeSealed(TPreparedMessage& Query, bool& Reconnected, const TReplyOpener& Open);
  // A reply's session id: a new session takes it, an open one must find its own.
  void CheckSessionID(std::string_view SessionID);
  // A checked response: raises its error text, or adopts its next key.
  std::unique_ptr<TAbstractPacketResponse> AcceptResponse(std::unique_ptr<TAbstractPacketResponse> Response,
                                                          bool Reconnected, std::string_view QueryClass);

  // ---- Grouped messages sent ahead ----------------------------------------------------------
  // A message on its way: its plain bytes until they are packed, then the prepared body.
  struct TMessageAhead {
    TMemoryStream Plain;
    TPreparedMessage Prepared;
    std::future<void> Ready;
  };
  // Hands the full grouped packet over, then waits while more than the depth are on their way.
  void SubmitGroupedPacket();
  // Waits until every message on its way has been answered (raises as below).
  void SendMessagesAhead();
  // Waits until at most Count messages are on their way, delivering the sender's notices;
  // raises the failure that ended the sending (the messages after it are dropped).
  void WaitForMessagesAhead(size_t Count);
  // The sender thread: one exchange after the other, until stopped or a message fails.
  void SendAhead();
  void DeliverNotices(std::unique_lock<std::mutex>& Lock);
  // Drops the messages on their way, the sender being idle; called with FAheadLock held.
  void DropMessagesAhead(std::unique_lock<std::mutex>& Lock);
  void StopSender();

  std::unique_ptr<TWorkerPool> FPreparePool;
  std::mutex FAheadLock;
  std::condition_variable FAheadChanged;
  // The messages on their way, oldest first; the sender works on the first while FSending.
  std::deque<std::unique_ptr<TMessageAhead>> FMessagesAhead;
  bool FSending = false;
  bool FSenderStop = false;
  bool FDiscarding = false;  // the sender takes no new message
  std::exception_ptr FAheadFailure;
  // Progress texts of the sender's reconnections, delivered on the caller's thread.
  std::vector<std::string> FAheadNotices;
  std::thread FSender;

  // Held by every use of the connection (opening it, a whole exchange with its reconnections,
  // a cancel frame), so that frames sent from another thread never fall inside a packet.
  std::mutex FConnectionLock;

  // Raises the message of a failed handshake (the socket's last error is set).
  [[noreturn]] void RaiseConnectionError() const;
  void CheckProxySettings() const;
};
