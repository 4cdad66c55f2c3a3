/*
 * Runs the server end of an encrypted request and reply exchange. Serve loops over one connection:
 * it resumes or opens a session, then ServeQuery decrypts a block, passes it through Dispatch to a
 * handler, seals the answer and stores it for a resend. Sessions outlive connections and can move
 * between them, so a generation number tells which connection may still send the reply. Accounts,
 * handlers, sessions and faults sit under the core's FLock, a session's key and stored replies
 * under its own. Where both are held, the session's lock is taken first; the reverse order could
 * deadlock.
 */
#include "ProtocolCore.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "BackupPackets.h"
#include "GroupedPacket.h"
#include "MD5.h"
#include "PacketExchange.h"
#include "QueryOpener.h"
#include "SecureRandom.h"
#include "StreamEncoding.h"

namespace {

// Folds A to Z only, whatever the locale, so it agrees with TNoCaseLess below; other bytes pass
// unchanged.
std::string LowerAscii(std::string_view Text) {
  std::string out(Text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string NewSessionID() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  return MD5DigestToStr(MD5OfString(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
}

// The part of the key text that stays fixed for an account. Callers append the session's FNextKey;
// while that is still empty, the prefix alone is the key, which is why OpenSession can try it on a
// first message.
std::string KeyPrefix(const TServerAccount& Account) {
  return MessageKeyText(Account.PasswordMd5, Account.cKey, Account.SupportID, "");
}

// Sleeps in short steps so that a stopping server is not held up.
void Pause(int Ms, const std::atomic<bool>& Stopping) {
  // A steady clock keeps the pause right when the system time is changed. With Ms at 0 the
  // deadline has passed at once and nothing sleeps.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Stopping.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(Ms, 20)));
}

bool Has(const std::vector<TFault>& Faults, TFaultKind Kind) {
  for (const TFault& f : Faults)
    if (f.Kind == Kind) return true;
  return false;
}

// Gives the first fault of the kind, so a second ErrorText on the same query has no effect. The
// pointer leads into the vector and holds only while that is left unchanged.
const TFault* Find(const std::vector<TFault>& Faults, TFaultKind Kind) {
  for (const TFault& f : Faults)
    if (f.Kind == Kind) return &f;
  return nullptr;
}

}  // namespace

std::string_view FaultKindName(TFaultKind Kind) {
  switch (Kind) {
    case TFaultKind::CloseBeforeReply: return "CloseBeforeReply";
    case TFaultKind::DropQuery: return "DropQuery";
    case TFaultKind::CloseAfterReply: return "CloseAfterReply";
    case TFaultKind::ReplayPrevious: return "ReplayPrevious";
    case TFaultKind::CorruptReply: return "CorruptReply";
    case TFaultKind::WrongSessionID: return "WrongSessionID";
    case TFaultKind::EmptyBody: return "EmptyBody";
    case TFaultKind::StatusWord: return "StatusWord";
    case TFaultKind::RawBody: return "RawBody";
    case TFaultKind::PlainReply: return "PlainReply";
    case TFaultKind::ErrorText: return "ErrorText";
    case TFaultKind::KeepAlives: return "KeepAlives";
    case TFaultKind::Delay: return "Delay";
    case TFaultKind::Hold: return "Hold";
  }
  return "?";
}

TExchangeCore::TExchangeCore() {
  // The simplest query of the protocol; its answer is the bare response.
  SetHandler("TKeepAlivePacket", [](TRequest&) { return std::make_unique<TAbstractPacketResponse>(); });
  SetHandler("TStartBackupPacket", [this](TRequest& Request) { return ServeStartBackup(Request); });
  SetHandler("TGroupedPacket", [this](TRequest& Request) { return ServeGroup(Request); });
}

std::unique_ptr<TAbstractPacketResponse> TExchangeCore::ServeStartBackup(TRequest& Request) {
  auto response = std::make_unique<TStartBackupPacketResponse>();
  // A packet that bears the class name but is of another type makes this cast throw; ServeQuery
  // catches that and ends the session.
  const auto& query = dynamic_cast<const TStartBackupPacket&>(Request.Query);
  if (query.sbpType() != TStartBackupPacketType::sbptTestParams) {
    response->SetErrorMsg("Type de demarrage non pris en charge par le serveur de test.");
    return response;
  }
  const TServerAccount& account = Request.Session.Account();
  response->SetTestOK(true);
  response->SetSupportName(account.SupportName.empty() ? account.Username : account.SupportName);
  response->SetSupportTotalSize(account.SupportSize);
  return response;
}

// Works in two passes: the first checks the class of each packet, the second serves them. A
// refusal thus leaves no file half handled.
std::unique_ptr<TAbstractPacketResponse> TExchangeCore::ServeGroup(TRequest& Request) {
  auto response = std::make_unique<TGroupedPacketsResponse>();
  auto& group = dynamic_cast<TGroupedPacket&>(Request.Query);
  // Only the file-transfer queries travel grouped; anything else refuses the whole group
  // before any of it is served.
  static const char* const kGroupable[] = {"TStartBackupFilePacket", "TFileChunkDataPacket", "TCommitFilePacket",
                                           "TCommitFilePacketMinimizeClientUL"};
  for (const auto& packet : group.PacketList()) {
    const bool allowed = packet && std::any_of(std::begin(kGroupable), std::end(kGroupable), [&](const char* Name) {
                           return SameClassName(packet->ClassName(), Name);
                         });
    if (!allowed) {
      const std::string name = packet ? std::string(packet->ClassName()) : std::string("inconnue");
      Request.Connection.Transcript.Add(Request.Connection.Connection, TTranscriptKind::Error,
                                        "grouped packet refused: " + name);
      response->SetErrorMsg("Paquet groupe refuse: classe " + name + ".");
      return response;
    }
  }
  // One failing query does not stop the rest: the others are still served, and the first error
  // text becomes that of the whole group. A query with no handler set passes without an error.
  const auto serve = [&](const std::shared_ptr<TAbstractPacketQuery>& Query) {
    if (Request.Connection.Transcript.Recording())
      Request.Connection.Transcript.Add(Request.Connection.Connection, TTranscriptKind::GroupedQuery,
                                        std::string(Query->ClassName()), Query);
    if (const auto handler = FindHandler(Query->ClassName())) {
      TRequest inner{Request.Connection, Request.Session, *Query, Query, true};
      const auto answer = (*handler)(inner);
      if (answer && !answer->ErrorMsg().empty() && response->ErrorMsg().empty()) response->SetErrorMsg(answer->ErrorMsg());
    }
  };
  if (Request.SharedQuery.get() == &Request.Query) {
    // Each query is handed on as a part of the shared group, which lives as long as any of them
    // is kept: taking them out of the group one by one from its front would move the rest of the
    // list each time.
    for (int i = 0; i < group.PacketCount(); ++i)
      serve(std::shared_ptr<TAbstractPacketQuery>(Request.SharedQuery,
                                                  static_cast<TAbstractPacketQuery*>(&group.PacketList().GetItem(i))));
  } else {
    // Without a shared owner the packets are taken out of the group, each with an owner of its
    // own, until a null pointer marks the end. The cast to a query relies on the class check
    // above.
    while (std::unique_ptr<TAbstractPacket> packet = group.PeekPacket())
      serve(std::shared_ptr<TAbstractPacketQuery>(static_cast<TAbstractPacketQuery*>(packet.release())));
  }
  return response;
}

void TExchangeCore::AddAccount(TServerAccount Account) {
  Account.SupportID = LowerAscii(Account.SupportID);
  std::lock_guard<std::mutex> lock(FLock);
  // Order matters: OpenSession tries accounts as they were added, so of two with the same key the
  // first wins. Open sessions hold their own copy and do not notice additions.
  FAccounts.push_back(std::move(Account));
}

void TExchangeCore::SetHandler(std::string_view ClassName, TPacketHandler Handler) {
  std::lock_guard<std::mutex> lock(FLock);
  // A call under way keeps the old handler alive through its shared pointer, so a handler can be
  // replaced while queries are served. Setting an empty function amounts to removing the handler,
  // since FindHandler treats it as none.
  FHandlers.insert_or_assign(LowerAscii(ClassName), std::make_shared<const TPacketHandler>(std::move(Handler)));
}

void TExchangeCore::AddFault(int QueryNumber, TFault Fault) {
  std::lock_guard<std::mutex> lock(FLock);
  // Several faults may share one number; they come back in the order they were added. A number the
  // count has already passed never comes up again.
  FFaults.emplace(QueryNumber, std::move(Fault));
}

void TExchangeCore::SetResumeAnswer(std::string Answer) {
  std::lock_guard<std::mutex> lock(FLock);
  FResumeAnswer = std::move(Answer);
}

void TExchangeCore::ForgetSessions() {
  std::lock_guard<std::mutex> lock(FLock);
  // Drops the table's references only. A connection that already carries a session holds its own
  // and goes on being served.
  FSessions.clear();
}

void TExchangeCore::EndSession(const std::string& ID) {
  std::lock_guard<std::mutex> lock(FLock);
  FSessions.erase(ID);
}

bool TExchangeCore::WaitUntilHeld(int TimeoutMs) {
  std::unique_lock<std::mutex> lock(FHoldLock);
  return FHoldChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return FHeld > 0; });
}

void TExchangeCore::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(FHoldLock);
    // Nothing sets this back, so a Hold fault can hold a reply only until the first release.
    FReleased = true;
  }
  FHoldChanged.notify_all();
}

std::vector<TFault> TExchangeCore::TakeFaults(int QueryNumber) {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TFault> out;
  auto [first, last] = FFaults.equal_range(QueryNumber);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  // Taken out as they are read, so a fault strikes once. The caller gets copies it can use without
  // the lock.
  FFaults.erase(first, last);
  return out;
}

void TExchangeCore::Send(TServerSession& Connection, const std::string& Body) {
  Connection.Sock.SendBlock(Body);
  Connection.Transcript.Add(Connection.Connection, TTranscriptKind::Sent, Body);
}

// The word goes out as a bare block, not sealed under the key, and the transcript shows it twice:
// as a status and as bytes sent.
void TExchangeCore::SendStatus(TServerSession& Connection, const std::string& Word) {
  Connection.Transcript.Add(Connection.Connection, TTranscriptKind::Status, Word);
  Send(Connection, Word);
}

void TExchangeCore::Serve(TServerSession& Connection) {
  std::shared_ptr<TSessionState> session;
  int generation = 0;
  if (Connection.Greeting.Resumed && !Resume(Connection, session, generation)) return;
  TQueryOpener opener;
  while (!Connection.Stopping.load()) {
    // The next query is most likely under the session's current key: its opening may start
    // while it arrives.
    std::string key;
    // The lock is needed because a second connection may have resumed this session and be moving
    // its key on. A guess that has gone stale does no harm: Open compares it with the real key and
    // decrypts again when they differ.
    if (session) {
      std::lock_guard<std::mutex> lock(session->FLock);
      key = KeyPrefix(session->FAccount) + session->FNextKey;
    }
    std::string body;
    if (!opener.Receive(Connection.Sock, IdleTimeout, key, body)) return;
    Connection.Transcript.Add(Connection.Connection, TTranscriptKind::Block, body);
    if (body == kKeepAliveFrame) {
      Connection.Transcript.Add(Connection.Connection, TTranscriptKind::KeepAlive);
      continue;
    }
    if (body == kCancelFrame) {
      Connection.Transcript.Add(Connection.Connection, TTranscriptKind::Cancel);
      continue;
    }
    // A first message that no account opens leaves the connection open for another try, and takes
    // no query number.
    if (!session) {
      session = OpenSession(Connection, body);
      if (!session) {
        SendStatus(Connection, "WrongPassword");
        continue;
      }
      std::lock_guard<std::mutex> lock(session->FLock);
      // The first connection gets 1. If the client resumes on a new one, that gets 2, and the old
      // one, still holding 1, gives up at the check in ServeQuery before it sends its reply.
      generation = ++session->FGeneration;
    }
    // Moved, not copied: the opener recognises a block it decrypted on arrival by its address, and
    // a copy would make it start over.
    if (!ServeQuery(Connection, opener, *session, generation, std::move(body))) return;
  }
}

bool TExchangeCore::Resume(TServerSession& Connection, std::shared_ptr<TSessionState>& Session, int& Generation) {
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSessions.find(Connection.Greeting.SessionID);
    if (it != FSessions.end()) Session = it->second;
    answer = Session ? FResumeAnswer : "SessionNotFound";
  }
  Connection.Transcript.Add(Connection.Connection, TTranscriptKind::ResumeAnswer, answer);
  Connection.Sock.SendString(answer + "\r\n");
  if (!Session) return false;
  // The session is not taken over until the client has confirmed. A handshake that breaks off here
  // leaves the former connection in charge.
  const std::string confirm = Connection.Sock.RecvString(Connection.IoTimeout);
  if (Connection.Sock.LastError() != SockErr::None) return false;
  Connection.Transcript.Add(Connection.Connection, TTranscriptKind::ResumeConfirm, confirm);
  if (confirm != "ROK0" && confirm != "ROK1") {
    Connection.Transcript.Add(Connection.Connection, TTranscriptKind::Error, "unexpected resume confirmation");
    return false;
  }
  std::string pending;
  {
    // Waits for a query the former connection is still serving, since that holds this lock. The
    // stored reply is then the finished one.
    std::lock_guard<std::mutex> lock(Session->FLock);
    Generation = ++Session->FGeneration;
    // The client lost the answer: it gets the last reply again, which it drops when it had
    // it already (and then sends its query again when the answer said so).
    if (confirm == "ROK1") pending = Session->FLastReplyBody;
  }
  // Empty after "ROK0", and also after "ROK1" when the session has not stored a reply yet; nothing
  // is sent then.
  if (!pending.empty()) {
    Connection.Transcript.Add(Connection.Connection, TTranscriptKind::Replayed, "resume");
    Send(Connection, pending);
  }
  return true;
}

std::shared_ptr<TSessionState> TExchangeCore::OpenSession(TServerSession& Connection, const std::string& Body) {
  std::vector<TServerAccount> accounts;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Works on a copy, so that trying keys on a long message does not hold up the other
    // connections.
    accounts = FAccounts;
  }
  // The account is the one whose key opens the message.
  for (const TServerAccount& account : accounts) {
    TMemoryStream plain;
    try {
      // Throws when the key does not fit, which moves the search to the next account. The plain
      // text is dropped: ServeQuery opens the same body again as the first query.
      OpenMessage(Body, KeyPrefix(account), plain);
    } catch (const std::exception&) {
      continue;
    }
    auto session = std::make_shared<TSessionState>(NewSessionID(), account);
    {
      std::lock_guard<std::mutex> lock(FLock);
      FSessions[session->ID()] = session;
    }
    Connection.Transcript.Add(Connection.Connection, TTranscriptKind::SessionOpened, session->ID());
    return session;
  }
  return nullptr;
}

bool TExchangeCore::TNoCaseLess::operator()(std::string_view A, std::string_view B) const {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(), [&](char x, char y) {
    // Compared as unsigned bytes, so the order does not depend on whether char is signed.
    // "TGroupedPacket" and "tgroupedpacket" are neither less than the other, and so count as one
    // key.
    return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
  });
}

std::shared_ptr<const TPacketHandler> TExchangeCore::FindHandler(std::string_view ClassName) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FHandlers.find(ClassName);
  return it != FHandlers.end() && *it->second ? it->second : nullptr;
}

std::unique_ptr<TAbstractPacketResponse> TExchangeCore::Dispatch(TRequest& Request) {
  const auto handler = FindHandler(Request.Query.ClassName());
  if (!handler) {
    auto response = std::make_unique<TAbstractPacketResponse>();
    response->SetErrorMsg("Requete non prise en charge: " + std::string(Request.Query.ClassName()));
    return response;
  }
  // Called without the core's FLock, so a handler may itself use methods that take it, such as
  // SetHandler. The session's FLock is held, and must not be taken again.
  return (*handler)(Request);
}

// Returns false when the connection must close. The query is served and its reply stored under the
// session's lock; waiting and sending the reply come after, without it.
bool TExchangeCore::ServeQuery(TServerSession& Connection, TQueryOpener& Opener, TSessionState& Session,
                               int Generation, std::string Body) {
  const int conn = Connection.Connection;
  TTranscript& transcript = Connection.Transcript;
  std::string reply;
  std::string previous;
  std::vector<TFault> faults;
  {
    std::lock_guard<std::mutex> lock(Session.FLock);
    if (!Session.FLastQueryBody.empty() && Body == Session.FLastQueryBody) {
      // The same bytes again: the client resends after a reconnection. Served once only.
      reply = Session.FLastReplyBody;
      transcript.Add(conn, TTranscriptKind::Replayed, "resent query");
    } else {
      // Counts over all sessions, starting at 1. A query dropped as number 3 is not stored, so
      // when the client resends it, it is served as number 4.
      faults = TakeFaults(++FQueryCount);
      for (const TFault& f : faults) transcript.Add(conn, TTranscriptKind::Fault, std::string(FaultKindName(f.Kind)));
      if (Has(faults, TFaultKind::DropQuery)) return false;

      const std::string key = KeyPrefix(Session.FAccount) + Session.FNextKey;
      transcript.Add(conn, TTranscriptKind::KeyText, key);
      std::shared_ptr<TAbstractPacketQuery> query;
      try {
        std::unique_ptr<TAbstractPacket> packet = Opener.Open(Body, key);
        if (auto* q = dynamic_cast<TAbstractPacketQuery*>(packet.get())) {
          // Ownership passes on only once the cast has succeeded; a packet that is not a query is
          // freed by its first owner.
          packet.release();
          query.reset(q);
        }
      } catch (const std::exception& e) {
        transcript.Add(conn, TTranscriptKind::Error, std::string("query: ") + e.what());
        SendStatus(Connection, "PacketCorrupted");
        return true;
      }
      if (!query) {
        transcript.Add(conn, TTranscriptKind::Error, "query of an unknown class");
        SendStatus(Connection, "UnknownError");
        return true;
      }
      transcript.Add(conn, TTranscriptKind::Query, std::string(query->ClassName()), query);

      // Faults that answer in place of a response leave the session as it was.
      if (Has(faults, TFaultKind::EmptyBody)) {
        Send(Connection, "");
        return true;
      }
      if (const TFault* f = Find(faults, TFaultKind::StatusWord)) {
        SendStatus(Connection, f->Text);
        return true;
      }
      if (const TFault* f = Find(faults, TFaultKind::RawBody)) {
        Send(Connection, f->Text);
        return true;
      }

      std::shared_ptr<TAbstractPacketResponse> response;
      TMemoryStream answer;
      bool storePacked = false;
      try {
        // The inner block is needed because both handler exceptions derive from
        // std::runtime_error: the outer catch would otherwise take them for failures and end the
        // session.
        try {
          TRequest request{Connection, Session, *query, query};
          response = Dispatch(request);
          storePacked = request.AnswerIsEncryptedData;
        } catch (const EStatusReply& e) {
          SendStatus(Connection, e.what());
          return true;
        } catch (const EDropConnection&) {
          transcript.Add(conn, TTranscriptKind::Fault, "DropConnection");
          return false;
        }
        if (const TFault* f = Find(faults, TFaultKind::ErrorText)) response->SetErrorMsg(f->Text);
        if (const TFault* f = Find(faults, TFaultKind::PlainReply)) {
          answer.WriteBuffer(f->Text);
        } else {
          response->SaveToStream(answer);
          answer.WriteBuffer(Has(faults, TFaultKind::WrongSessionID) ? NewSessionID() : Session.FID);
        }
      } catch (const std::exception& e) {
        // A query that cannot be answered ends its own session, never the server.
        transcript.Add(conn, TTranscriptKind::Error, std::string("answer: ") + e.what());
        // Removes the table's reference while this session's lock is held. Serve still has its own
        // reference, so the mutex outlives the lock.
        EndSession(Session.FID);
        return false;
      }
      // Sealed under the key the query came with, before the key moves on. If the first response
      // announces "abc", that reply still uses the prefix alone, and the next query is expected
      // under the prefix followed by "abc".
      reply = SealMessage(answer, key, storePacked ? TLzoEffort::Store : TLzoEffort::Search);
      if (Has(faults, TFaultKind::CorruptReply)) reply.back() = static_cast<char>(reply.back() ^ 0x5A);
      // A response with an error text leaves the key as it was, and so does a reply damaged on
      // purpose: the client adopts neither.
      const bool damaged = Has(faults, TFaultKind::CorruptReply) || Has(faults, TFaultKind::WrongSessionID) ||
                           Has(faults, TFaultKind::PlainReply);
      if (response->ErrorMsg().empty() && !damaged) Session.FNextKey = response->NextCryptKey();
      Session.FPreviousReplyBody = std::move(Session.FLastReplyBody);
      Session.FLastReplyBody = reply;
      // Stored only now, with the reply. The early returns above skip this, so the same bytes sent
      // again after them are served afresh, not answered from the store.
      Session.FLastQueryBody = std::move(Body);
      previous = Session.FPreviousReplyBody;
      transcript.Add(conn, TTranscriptKind::Reply, std::string(response->ClassName()), response);
    }
  }
  // Runs without the session's lock, so that a client can reconnect and resume during a delay or a
  // hold. A resent query has an empty list here and is answered at once.
  for (const TFault& f : faults) {
    if (f.Kind == TFaultKind::Delay) Pause(f.DelayMs, Connection.Stopping);
    if (f.Kind == TFaultKind::Hold) {
      std::unique_lock<std::mutex> lock(FHoldLock);
      // Wakes WaitUntilHeld. By now the reply is stored, so a test that sees the hold knows the
      // query has been served.
      ++FHeld;
      FHoldChanged.notify_all();
      // The stop flag is not signalled: it is looked at in short steps.
      while (!FReleased && !Connection.Stopping.load())
        FHoldChanged.wait_for(lock, std::chrono::milliseconds(20));
      --FHeld;
    }
    if (f.Kind == TFaultKind::KeepAlives)
      for (int i = 0; i < f.Count; ++i) {
        // The pause comes before each frame: with Count 3 and DelayMs 50, frames leave after about
        // 50, 100 and 150 ms.
        Pause(f.DelayMs, Connection.Stopping);
        Send(Connection, std::string(kKeepAliveFrame));
      }
  }
  {
    // A connection that another one has replaced since (the client reconnected meanwhile)
    // no longer carries the session.
    std::lock_guard<std::mutex> lock(Session.FLock);
    if (Session.FGeneration != Generation) return false;
  }
  // The reply is already stored, so the client can still get it by resuming with "ROK1" or by
  // resending the query.
  if (Has(faults, TFaultKind::CloseBeforeReply)) return false;
  if (Has(faults, TFaultKind::ReplayPrevious) && !previous.empty()) {
    transcript.Add(conn, TTranscriptKind::Replayed, "fault");
    Send(Connection, previous);
  }
  Send(Connection, reply);
  return !Has(faults, TFaultKind::CloseAfterReply);
}
