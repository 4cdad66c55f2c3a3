#include "AbstractClient.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>
#include <openssl/pkcs12err.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>

#include "BackupPackets.h"
#include "CertificateContainer.h"
#include "CodePage.h"
#include "CommonUtils.h"
#include "DateUtils.h"
#include "MD5.h"
#include "ServerLogger.h"

namespace {

std::string LowerAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

// A private key that could not be decoded: a DER structure OpenSSL could not parse, or an
// encrypted key that the password did not open.
bool IsPrivateKeyDecodeError(unsigned long Err) {
  const int lib = ERR_GET_LIB(Err);
  const int reason = ERR_GET_REASON(Err);
  if (lib == ERR_LIB_ASN1) return true;
  return (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) || (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR) ||
         (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ));
}

bool IsCertificateVerifyError(unsigned long Err) {
  return ERR_GET_LIB(Err) == ERR_LIB_SSL && ERR_GET_REASON(Err) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

std::string TlsLibraryLoadErrorText(std::string_view FileName, unsigned long Code, std::string_view SystemMessage) {
  return "Chargement de la librairie SSL \"" + std::string(FileName) + "\" impossible.\r\nErreur " +
         std::to_string(Code) + ": " + std::string(SystemMessage) + ".";
}

void LoadTlsLibrary() {
  // The libraries are linked, so "loading" is their initialisation; it fails when the
  // library cannot find what it needs (configuration, providers, memory).
  const auto fail = [](const char* File) {
    const unsigned long err = ERR_peek_last_error();
    const char* reason = err ? ERR_reason_error_string(err) : nullptr;
    ERR_clear_error();
    throw ETlsLibraryError(TlsLibraryLoadErrorText(File, err, reason ? reason : "initialisation refusée"));
  };
  const std::string major = std::to_string(OPENSSL_VERSION_MAJOR);
  if (OPENSSL_init_crypto(0, nullptr) != 1) fail(("libcrypto.so." + major).c_str());
  if (OPENSSL_init_ssl(0, nullptr) != 1) fail(("libssl.so." + major).c_str());
}

TAbstractClient::TAbstractClient() : FSock(std::make_unique<TBlockSocket>()) {
  FSock->SetStopFlag(&FProcessStopped);
}

TAbstractClient::~TAbstractClient() {
  // A derived client's handler is gone by now: late notices go to the log only.
  FOnNotification = nullptr;
  DiscardMessagesAhead();
  StopSender();
}

void TAbstractClient::SetServerHostName(std::string_view Value) {
  const size_t colon = Value.find(':');
  if (colon != std::string_view::npos) {
    FServerHostName = std::string(Value.substr(0, colon));
    FServerPort = std::string(Value.substr(colon + 1));
  } else {
    FServerHostName = std::string(Value);
    FServerPort = std::string(kDefaultServerPort);
  }
}

namespace {

// Text in the code page, or the given message when the code page cannot hold it.
std::string InCodePage(std::string_view Utf8, std::string_view Refusal) {
  std::string ansi;
  if (!TryUtf8ToAnsi(Utf8, ansi)) throw std::runtime_error(std::string(Refusal));
  return ansi;
}

}  // namespace

void TAbstractClient::SetPassword(std::string_view ClearPassword) {
  FPassword = MD5DigestToStr(MD5OfString(InCodePage(ClearPassword, kMsgPasswordNotInCodePage)));
}

void TAbstractClient::SetcKey(std::string_view Value) { FcKey = InCodePage(Value, kMsgKeyNotInCodePage); }

void TAbstractClient::SetSupportID(std::string_view Value) {
  FSupportID = InCodePage(Value, kMsgSupportIDNotInCodePage);
}

void TAbstractClient::SetClientCertPass(std::string_view Value) {
  FClientCertPass = InCodePage(Value, kMsgCertPassNotInCodePage);
}

std::string TAbstractClient::ServerIpPort() const {
  std::string ip = FSock->GetRemoteSinIP();
  std::string port;
  if (!IsIPv4Address(ip, port)) ip = ResolveHostIP(ip);
  return ip + ":" + std::to_string(FSock->GetRemoteSinPort());
}

void TAbstractClient::CheckProxySettings() const {
  // These texts go into the CONNECT request: a line break or a blank in them would change it.
  // The user travels base64-encoded, so only what no header may carry at all is refused.
  if (!IsSafeHeaderToken(FProxyServer)) throw std::runtime_error("Adresse du serveur proxy invalide.");
  if (ParsePort(FProxyPort) == 0) throw std::runtime_error("Port du serveur proxy invalide.");
  if (!IsSafeProxyCredential(FProxyUser))
    throw std::runtime_error("Utilisateur du serveur proxy invalide.");
}

void TAbstractClient::RaiseConnectionError() const {
  // The message shown is fixed; the log says why the server's certificate was refused.
  if (!FSock->SslVerifyFailure().empty())
    GlobalLogWriteLn("Server certificate of " + FServerHostName + " rejected: " + FSock->SslVerifyFailure());
  const unsigned long ssl = FSock->SslLastError();
  if (ssl != 0 && IsPrivateKeyDecodeError(ssl)) throw std::runtime_error(std::string(kMsgPrivateKeyUndecodable));
  if (ssl != 0 && IsCertificateVerifyError(ssl)) throw std::runtime_error(std::string(kMsgCertificateRejected));
  if (FSock->LastError() == SockErr::WSASYSNOTREADY) throw std::runtime_error(std::string(kMsgServerUnreachable));
  throw std::runtime_error("SSL Connection error: " + FSock->LastErrorDesc() + " (" +
                           std::to_string(FSock->LastError()));
}

void TAbstractClient::ConnectSession(const std::string& SessionID) {
  DiscardMessagesAhead();  // they belonged to the connection's earlier operation
  std::lock_guard<std::mutex> lock(FConnectionLock);
  OpenConnection(SessionID);
}

void TAbstractClient::OpenConnection(const std::string& SessionID) {
  FSupportID = LowerAscii(std::move(FSupportID));
  if (!IsValidSupportID(FSupportID)) throw std::runtime_error("Invalid SupportID.");
  if (FUsername.empty()) throw std::runtime_error("Username not supplied.");
  FSock->CloseSocket();
  CheckStopRequest();  // a stop asked before the opening ends it here

  TSslClientSettings& ssl = FSock->SslSettings();
  ssl = TSslClientSettings{};
  ssl.CipherList = kSessionCipherList;
  if (!FClientCertFile.empty()) {
    std::optional<TThreadFileIdentity> asReader;
    if (FCertificateReader) asReader.emplace(FCertificateReader->Uid, FCertificateReader->Gid, FCertificateReader->Groups);
    ReadCertificateContainer(FClientCertFile, FClientCertPass, ssl.CACertPem, ssl.CertDer, ssl.PrivateKeyDer);
    ssl.KeyPassword = FClientCertPass;
  }
  // Without a proxy no earlier tunnel may linger.
  TTunnelSettings& tunnel = FSock->Tunnel();
  if (!FProxyServer.empty()) {
    CheckProxySettings();
    tunnel = TTunnelSettings{FProxyServer, FProxyPort, FProxyUser, FProxyPass};
  } else {
    tunnel = TTunnelSettings{};
  }

  FSock->ConnectTimeout = ConnectTimeout;
  FSock->HandshakeTimeout = HandshakeTimeout;
  FSock->SendTimeout = SendTimeout;
  FSock->Connect(FServerHostName, FServerPort);
  FSock->SendString(SessionID.empty() ? std::string(kNewSessionGreeting)
                                      : std::string(kResumeSessionGreeting) + SessionID);
  // A failed connect surfaces here too: the handshake fails on a closed socket.
  FSock->SslDoConnect();
  // A connection cut short by a stop request is a stop, not a connection failure.
  CheckStopRequest();
  if (FSock->LastError() != SockErr::None) RaiseConnectionError();

  FSock->SendString(std::string(kGreetingLine) + SessionID + "\r\n");
  FConnected = true;
}

void TAbstractClient::Disconnect() {
  DiscardMessagesAhead();
  std::lock_guard<std::mutex> lock(FConnectionLock);
  FSock->CloseSocket();
  FConnected = false;
}

void TAbstractClient::ResetSession() {
  FSessionID = kNoSessionID;
  FNextCryptKey.clear();
  FLastKeepAlive = KeepAliveClock();
}

void TAbstractClient::CheckStopRequest() const {
  if (FProcessStopped.load()) throw EStopProcessException(std::string(kMsgStopRequested));
}

bool TAbstractClient::SendFrame(std::string_view Body) { return FSock->SendBlock(Body); }

bool TAbstractClient::SendSealing(TPreparedMessage& Query, std::string_view KeyText) {
  // The server receives the first parts while the last ones are still being encrypted. A part
  // that cannot be sent ends the sending only: the body is completed all the same.
  bool sending = FSock->SendBlockHeader(static_cast<uint64_t>(Query.Body.Size()));
  try {
    SealPreparedMessage(Query, KeyText, [&](std::string_view Part) {
      if (sending) sending = FSock->SendBlockPart(Part);
    });
  } catch (...) {
    FSock->CloseSocket();  // the block went out in part: the connection is out of step
    throw;
  }
  return sending;
}

void TAbstractClient::Announce(const std::string& Text, std::unique_lock<std::mutex>* ExchangeLock) {
  if (std::this_thread::get_id() == FSender.get_id()) {
    // The handler belongs to the caller's thread: it gets the text when it next waits.
    std::lock_guard lock(FAheadLock);
    FAheadNotices.push_back(Text);
    FAheadChanged.notify_all();
    return;
  }
  if (FOnNotification) {
    // The handler may send a cancel frame: the connection must be free meanwhile. Announces
    // fall between the steps of a reconnection, where a frame does no harm (a broken
    // connection, or a resumed one waiting for the exchange to go on).
    const bool release = ExchangeLock && ExchangeLock->owns_lock();
    if (release) ExchangeLock->unlock();
    try {
      FOnNotification(this, Text);
    } catch (...) {
      if (release) ExchangeLock->lock();
      throw;
    }
    if (release) ExchangeLock->lock();
  }
  GlobalLogWriteLn(Text);
}

std::unique_ptr<TAbstractPacketResponse> TAbstractClient::SendPacket(TAbstractPacketQuery& Query) {
  return SendQuery(Query, true);
}

std::unique_ptr<TAbstractPacketResponse> TAbstractClient::SendPacketForStatus(TAbstractPacketQuery& Query) {
  return SendQuery(Query, false);
}

std::unique_ptr<TAbstractPacketResponse> TAbstractClient::SendQuery(TAbstractPacketQuery& Query, bool Whole) {
  SendMessagesAhead();
  // The query is packed as it is written and sealed where it lies: a check packet of a
  // million files is held once, in its packed form, never plain or twice over.
  TPreparedMessage prepared;
  PrepareMessage([&Query](TStream& Packer) { Query.SaveToStream(Packer); }, prepared);
  return ExchangeQuery(prepared, Query.ClassName(), Whole);
}

std::unique_ptr<TAbstractPacketResponse> ReadResponse(TStream& Reply, bool Whole) {
  std::unique_ptr<TAbstractPacket> packet = TAbstractPacket::CreateForClassName(Reply);
  auto* response = dynamic_cast<TAbstractPacketResponse*>(packet.get());
  if (!response) throw std::runtime_error("TAbstractPacketResponse not received.");
  std::unique_ptr<TAbstractPacketResponse> result(response);
  packet.release();
  if (Whole)
    result->LoadFromStream(Reply);
  else
    result->TAbstractPacketResponse::LoadFromStream(Reply);
  return result;
}

TReplyRead ReadReplyFrame(std::span<const uint8_t> Frame, bool Whole) {
  TReplyRead read;
  TLzoUnpackingStream plain(Frame.data(), Frame.size());
  const int64_t packetSize = plain.PlainLength() - static_cast<int64_t>(kSessionIDLength);
  if (packetSize < 0) {
    plain.Finish();
    throw std::runtime_error(std::string(kMsgPacketAltered));
  }
  // The packet is read from its own bytes only: a reader of optional trailing fields would
  // otherwise take the id for them.
  plain.SetVisibleSize(packetSize);
  try {
    read.Response = ReadResponse(plain, Whole);
  } catch (const ELzoError&) {
    throw;
  } catch (...) {
    read.Response.reset();
    read.Unreadable = std::current_exception();
  }
  plain.SetVisibleSize(plain.PlainLength());
  plain.SetPosition(packetSize);
  read.SessionID.assign(kSessionIDLength, '\0');
  plain.ReadBuffer(read.SessionID.data(), static_cast<int64_t>(kSessionIDLength));
  plain.Finish();
  return read;
}

std::unique_ptr<TAbstractPacketResponse> TAbstractClient::ExchangeQuery(TPreparedMessage& Query,
                                                                        std::string_view QueryClass, bool Whole) {
  bool reconnected = false;
  TReplyRead read;
  ExchangeSealed(Query, reconnected, [&](std::string& Reply, const std::string& KeyText) {
    const std::span<const uint8_t> frame = OpenMessageInPlace(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(Reply.data()), Reply.size()), KeyText);
    read = ReadReplyFrame(frame, Whole);
    CheckSessionID(read.SessionID);
  });
  FLastKeepAlive = KeepAliveClock();
  if (read.Unreadable) std::rethrow_exception(read.Unreadable);
  return AcceptResponse(std::move(read.Response), reconnected, QueryClass);
}

std::unique_ptr<TAbstractPacketResponse> TAbstractClient::AcceptResponse(
    std::unique_ptr<TAbstractPacketResponse> Response, bool Reconnected, std::string_view QueryClass) {
  if (!Response->ErrorMsg().empty())
    throw EServerException("Erreur sur serveur: " +
                           EscapeControlChars(ExpandServerErrorText(AnsiToUtf8(Response->ErrorMsg()))));
  FNextCryptKey = Response->NextCryptKey();
  if (Reconnected)
    GlobalLogWriteLn("Reconnection occured on SendPacket: Send " + std::string(QueryClass) + " Received " +
                     std::string(Response->ClassName()));
  return Response;
}

void TAbstractClient::CheckSessionID(std::string_view SessionID) {
  if (FSessionID == kNoSessionID)
    FSessionID = std::string(SessionID);
  else if (SessionID != FSessionID)
    throw std::runtime_error("Le numéro de la session a changé. Erreur interne n°2383290.");
}

void TAbstractClient::ExchangePacket(TMemoryStream& QueryStream, TMemoryStream& ReplyStream, bool& Reconnected) {
  TPreparedMessage query;
  PrepareMessage(QueryStream, query);
  ExchangePreparedMessage(query, ReplyStream, Reconnected);
}

void TAbstractClient::ExchangePreparedMessage(TPreparedMessage& Query, TMemoryStream& ReplyStream, bool& Reconnected) {
  ExchangeSealed(Query, Reconnected, [&](std::string& Reply, const std::string& KeyText) {
    const std::span<const uint8_t> frame = OpenMessageInPlace(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(Reply.data()), Reply.size()), KeyText);
    UnpackFrame(frame.data(), frame.size(), ReplyStream);
    const int64_t packetSize = ReplyStream.Size() - static_cast<int64_t>(kSessionIDLength);
    if (packetSize < 0) throw std::runtime_error(std::string(kMsgPacketAltered));
    CheckSessionID(ReplyStream.View().substr(static_cast<size_t>(packetSize)));
    // The packet is rebuilt from its own bytes only: a reader of optional trailing fields
    // would otherwise take the id for them.
    ReplyStream.SetSize(packetSize);
    ReplyStream.SetPosition(0);
  });
}

void TAbstractClient::ExchangeSealed(TPreparedMessage& Query, bool& Reconnected, const TReplyOpener& Open) {
  std::unique_lock<std::mutex> lock(FConnectionLock);
  Reconnected = false;
  bool resendOnDuplicate = false;
  // Attempts over the whole exchange: a connection that breaks again after each resume must
  // not start the count afresh each time.
  int attempts = 0;
  // Query and response travel under the same key; the body is sealed once, in place, and
  // sent again unchanged after a reconnection.
  if (Query.Sealed) throw std::logic_error("Message déjà envoyé.");
  const std::string key = MessageKeyText(FPassword, FcKey, FSupportID, FNextCryptKey);

  // A socket failure caused by a stop request is the stop, not a broken connection.
  const auto reconnect = [&](int FailedStep) {
    CheckStopRequest();
    Reconnect(FailedStep, resendOnDuplicate, attempts, &lock);
    Reconnected = true;
  };
  for (;;) {
    CheckStopRequest();
    const bool sent = Query.Sealed ? SendFrame(Query.Body.View()) : SendSealing(Query, key);
    if (!sent) {
      reconnect(0);
      continue;
    }
    for (;;) {
      CheckStopRequest();
      std::string reply = FSock->RecvBlock(ReceiveTimeout);
      if (FSock->LastError() == SockErr::WSAEMSGSIZE) {
        // No broken connection: the same answer would come again after every resume.
        FSock->CloseSocket();  // its body was not read
        throw ESockException("Réponse du serveur trop volumineuse (plus de " + std::to_string(FSock->MaxBlockSize) +
                             " octets).");
      }
      if (FSock->LastError() != SockErr::None) {
        reconnect(1);
        continue;
      }
      if (reply == kKeepAliveFrame) {
        // The server is still working: each frame grants a fresh time-out.
        if (dynamic_cast<TnvServerConsoleLogger*>(GlobalLogger().get())) {
          std::fputs(":", stdout);
          std::fflush(stdout);
        }
        continue;
      }
      if (reply.empty()) throw ESockException(std::string(kMsgNoResponse));
      if (reply.size() < kMessageDigestLength) {
        if (const TStatusWord* status = FindStatusWord(reply))
          throw EServerStatusWord(std::string(status->Word), std::string(status->Message));
        throw EReadError();
      }
      const std::string digest(MessageDigest(reply));
      if (!FPreviousPacketMd5.empty() && digest == FPreviousPacketMd5) {
        // A repeat of the previous response, replayed by the server after a reconnection.
        if (resendOnDuplicate) break;
        continue;
      }
      // Not a replay: the exchange ends here, and the query is never sent again. Its body goes
      // before the reply is opened (for a check packet, the two largest messages of the run).
      Query.Body.Clear();
      Open(reply, key);
      FPreviousPacketMd5 = digest;
      return;
    }
  }
}

void TAbstractClient::ReconnectSession(int FailedStep, bool& ResendOnDuplicate) {
  int made = 0;
  Reconnect(FailedStep, ResendOnDuplicate, made, nullptr);
}

void TAbstractClient::Reconnect(int FailedStep, bool& ResendOnDuplicate, int& Made,
                                std::unique_lock<std::mutex>* ExchangeLock) {
  if (FSessionID == kNoSessionID)
    throw std::runtime_error("La reconnexion est impossible car la session n'a pas été initialisée.");
  ResendOnDuplicate = false;
  const auto attemptText = [this](int Count) {
    return "Tentative de reconnexion (" + std::to_string(Count) + "/" + std::to_string(ReconnectAttempts) + ")...";
  };
  const auto giveUp = [this] {
    throw ESockException("Serveur déconnecté (" + FSock->LastErrorDesc() +
                         "). Les tentatives de reconnexion n'ont pas abouti.");
  };
  std::string lastAnnounced = attemptText(Made);
  Announce(lastAnnounced, ExchangeLock);
  // The pause between two attempts, announcing the number of attempts made.
  const auto pause = [&] {
    for (int step = 0; step < ReconnectPauseSteps && !FProcessStopped.load(); ++step) {
      const std::string text = attemptText(Made);
      if (text != lastAnnounced) {
        Announce(text, ExchangeLock);
        lastAnnounced = text;
      }
      ReconnectPauseStep(std::chrono::milliseconds(ReconnectPauseStepMs));
    }
  };
  if (Made > 0) {
    // An earlier attempt of this exchange resumed the session and it broke again.
    if (Made >= ReconnectAttempts) giveUp();
    pause();
  }
  while (!FProcessStopped.load()) {
    ++Made;
    FSock->CloseSocket();
    try {
      OpenConnection(FSessionID);
      if (FSock->LastError() != SockErr::None) throw std::runtime_error(FSock->LastErrorDesc());
      const std::string answer = FSock->RecvString(ReconnectAnswerTimeout);
      const bool answered = FSock->LastError() == SockErr::None;
      if (answered && answer == "SessionNotFound") throw std::runtime_error("SessionNotFound");
      if (!answered || answer.compare(0, 2, "OK") != 0) throw std::runtime_error("no resume answer");
      ResendOnDuplicate = answer.size() >= 3 && answer[2] == '1';
      if (!FSock->SendString("ROK" + std::to_string(FailedStep) + "\r\n")) throw std::runtime_error(FSock->LastErrorDesc());
      Announce("Connexion avec le serveur rétablie.", ExchangeLock);
      return;
    } catch (const std::exception& e) {
      if (std::string_view(e.what()) == "SessionNotFound")
        throw std::runtime_error("\r\nLa session de sauvegarde a été fermée par le serveur.");
    }
    pause();
    if (Made >= ReconnectAttempts && !FProcessStopped.load()) giveUp();
  }
}

void TAbstractClient::QueueGroupedPacket(TAbstractPacketQuery& Query) {
  FGroupedPacket->AddPacket(Query);
  if (FGroupedPacket->PendingSize() < GroupedPacketThreshold) return;
  if (GroupedPipelineDepth > 0)
    SubmitGroupedPacket();
  else
    FlushGroupedPacket();
}

void TAbstractClient::FlushGroupedPacket() {
  SendMessagesAhead();  // SendPacket does it too, but a derived client may replace SendPacket
  const std::unique_ptr<TAbstractPacketResponse> response = SendPacket(*FGroupedPacket);
  if (!dynamic_cast<TGroupedPacketsResponse*>(response.get())) throw std::runtime_error("Invalid class typecast");
  FGroupedPacket->Clear();
}

void TAbstractClient::SubmitGroupedPacket() {
  auto message = std::make_unique<TMessageAhead>();
  FGroupedPacket->SaveToStream(message->Plain);
  FGroupedPacket->Clear();
  // Packing a message takes about two exchanges' time: half as many workers as messages on
  // their way keep the sender supplied without taking cores from the rest of the run.
  if (!FPreparePool) FPreparePool = std::make_unique<TWorkerPool>(std::max(1, GroupedPipelineDepth / 2));
  TMessageAhead* m = message.get();
  m->Ready = FPreparePool->Run([m] {
    PrepareMessage(m->Plain, m->Prepared);
    m->Plain.Clear();
  });
  {
    std::lock_guard lock(FAheadLock);
    FMessagesAhead.push_back(std::move(message));
    if (!FSender.joinable()) FSender = std::thread([this] { SendAhead(); });
  }
  FAheadChanged.notify_all();
  WaitForMessagesAhead(static_cast<size_t>(GroupedPipelineDepth));
}

void TAbstractClient::SendMessagesAhead() { WaitForMessagesAhead(0); }

void TAbstractClient::WaitForMessagesAhead(size_t Count) {
  std::unique_lock lock(FAheadLock);
  for (;;) {
    DeliverNotices(lock);
    if (FAheadFailure) {
      const std::exception_ptr failure = std::exchange(FAheadFailure, nullptr);
      DropMessagesAhead(lock);
      std::rethrow_exception(failure);
    }
    if (FMessagesAhead.size() <= Count) return;
    FAheadChanged.wait(lock);
  }
}

void TAbstractClient::DeliverNotices(std::unique_lock<std::mutex>& Lock) {
  while (!FAheadNotices.empty()) {
    const std::vector<std::string> notices = std::exchange(FAheadNotices, {});
    Lock.unlock();
    for (const std::string& text : notices) Announce(text);
    Lock.lock();
  }
}

void TAbstractClient::SendAhead() {
  std::unique_lock lock(FAheadLock);
  for (;;) {
    FAheadChanged.wait(lock, [this] { return FSenderStop || (!FMessagesAhead.empty() && !FAheadFailure && !FDiscarding); });
    if (FSenderStop) return;
    TMessageAhead& message = *FMessagesAhead.front();
    FSending = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      message.Ready.get();
      const std::unique_ptr<TAbstractPacketResponse> response =
          ExchangeQuery(message.Prepared, FGroupedPacket->ClassName(), true);
      if (!dynamic_cast<TGroupedPacketsResponse*>(response.get())) throw std::runtime_error("Invalid class typecast");
    } catch (...) {
      // A failed message ends the operation: nothing made after it may follow.
      failure = std::current_exception();
    }
    lock.lock();
    FSending = false;
    FMessagesAhead.pop_front();
    if (failure) FAheadFailure = failure;
    FAheadChanged.notify_all();
  }
}

void TAbstractClient::DropMessagesAhead(std::unique_lock<std::mutex>& Lock) {
  FAheadChanged.wait(Lock, [this] { return !FSending; });
  // A worker may still be writing into one of them.
  for (const auto& message : FMessagesAhead)
    if (message->Ready.valid()) message->Ready.wait();
  FMessagesAhead.clear();
}

void TAbstractClient::DiscardMessagesAhead() {
  std::unique_lock lock(FAheadLock);
  // The exchange in progress goes on (a stop request ends it); no other is started.
  FDiscarding = true;
  DropMessagesAhead(lock);
  FDiscarding = false;
  FAheadFailure = nullptr;
  DeliverNotices(lock);
}

void TAbstractClient::StopSender() {
  {
    std::lock_guard lock(FAheadLock);
    FSenderStop = true;
  }
  FAheadChanged.notify_all();
  if (FSender.joinable()) FSender.join();
}

void TAbstractClient::CheckKeepAlive() {
  CheckStopRequest();
  const auto now = KeepAliveClock();
  if (!FConnected.load() || now - FLastKeepAlive.load() <= std::chrono::milliseconds(KeepAliveInterval)) return;
  // An exchange in progress is traffic enough, and its frames must not be split.
  std::unique_lock<std::mutex> lock(FConnectionLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  SendFrame(kKeepAliveFrame);  // a failure shows at the next exchange
  FLastKeepAlive = now;
}

void TAbstractClient::SendCancel() {
  std::lock_guard<std::mutex> lock(FConnectionLock);
  SendFrame(kCancelFrame);
}

namespace {

TDateTime Today() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  TDateTime date = kNoDateTime;
  TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date);
  return date;
}

}  // namespace

bool TAbstractClient::TestParams(std::string& ErrorMsgOrSupportName, int64_t& SupportSize) {
  ErrorMsgOrSupportName.clear();
  SupportSize = 0;
  FTestReachedServer = false;
  FTestStatusWord.clear();
  try {
    FPreviousPacketMd5.clear();
    FSupportID = LowerAscii(std::move(FSupportID));
    if (!IsValidSupportID(FSupportID)) throw std::runtime_error("ID du support invalide.");
    if (FUsername.empty()) throw std::runtime_error("Nom d'utilisateur non fourni.");
    if (FServerPort.empty()) FServerPort = kDefaultServerPort;
    ConnectSession("");
    FTestReachedServer = true;
    TStartBackupPacket query;
    query.SetsbpType(TStartBackupPacketType::sbptTestParams);
    query.SetClientDate(Today());
    const std::unique_ptr<TAbstractPacketResponse> response = SendPacket(query);
    const auto* start = dynamic_cast<const TStartBackupPacketResponse*>(response.get());
    if (!start) throw std::runtime_error("Invalid class typecast");
    SupportSize = start->SupportTotalSize();
    ErrorMsgOrSupportName = AnsiToUtf8(start->SupportName());
    return start->TestOK();
  } catch (const std::exception& e) {
    if (const auto* status = dynamic_cast<const EServerStatusWord*>(&e)) FTestStatusWord = status->Word();
    ErrorMsgOrSupportName = e.what();
    return false;
  }
}
