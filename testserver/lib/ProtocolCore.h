// The reference server's protocol core: the server side of the packet exchange. It knows a set
// of accounts, opens a session for the first query of a new connection (the account whose key
// opens the message), answers every query under the session's current key and then moves the
// key on (unless the response carries an error text), resumes sessions on reconnection
// ("SessionNotFound", or "OK" and a flag, then the client's "ROK" line), and sends its stored
// reply again to a resent query instead of serving it twice.
//
// Packets are served by handlers, one per query class; a handler may keep its own state per
// session (TSessionState::Data). Built in: the bare keep-alive query, the connection test (a
// start-backup packet of the test type) and the grouped packet, which may hold file-transfer
// queries only (each goes to its own handler when one is set; a group holding anything else
// is refused whole). A script of faults lets a test make the server misbehave at a chosen
// query.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "Packet.h"
#include "TestServer.h"

class TQueryOpener;

struct TServerAccount {
  std::string Username;
  std::string PasswordMd5;  // lower-case hexadecimal MD5 of the password, as the client keeps it
  std::string cKey;
  std::string SupportID;    // lower-case
  // What the connection test reports: the support's name (the user name when empty) and size.
  std::string SupportName = {};
  int64_t SupportSize = 0;
};

// One session: its id, its account, its current key and what a resumed connection needs.
class TSessionState {
 public:
  TSessionState(std::string ID, TServerAccount Account) : FID(std::move(ID)), FAccount(std::move(Account)) {}
  const std::string& ID() const { return FID; }
  const TServerAccount& Account() const { return FAccount; }
  // The next key announced by the last response without an error text; empty at first.
  const std::string& NextKey() const { return FNextKey; }

  // A handler's own state for this session, made on first use.
  template <class T>
  T& Data() {
    auto& slot = FData[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  friend class TExchangeCore;
  const std::string FID;
  const TServerAccount FAccount;
  std::string FNextKey;
  std::string FLastQueryBody;  // the body of the last query served, to know it when resent
  std::string FLastReplyBody;
  std::string FPreviousReplyBody;
  int FGeneration = 0;  // the connection that currently carries the session
  std::mutex FLock;     // held while a query is served
  std::map<std::type_index, std::shared_ptr<void>> FData;
};

// What a handler sees of one query.
struct TRequest {
  TServerSession& Connection;
  TSessionState& Session;
  TAbstractPacketQuery& Query;
  // Owns Query, for a handler that keeps it once it has answered (it must not change it: the
  // transcript may show it).
  std::shared_ptr<TAbstractPacketQuery> SharedQuery = nullptr;
  // A query of a grouped packet: only an error text of its answer counts, so the handler may
  // answer nothing (nullptr) when all is well.
  bool Grouped = false;
  // Set by a handler whose answer is mostly data the client encrypted (a chunk): the reply is
  // packed without looking for repeats, which such data never has.
  bool AnswerIsEncryptedData = false;
};

// Raised by a handler to answer with a status word ("SupportNotFound"...) instead of a response.
class EStatusReply : public std::runtime_error {
 public:
  explicit EStatusReply(const std::string& Word) : std::runtime_error(Word) {}
};

// Raised by a handler to close the connection without a reply (a scripted fault); the query
// counts as not served, so the client's resent query is served again.
class EDropConnection : public std::runtime_error {
 public:
  EDropConnection() : std::runtime_error("connection dropped") {}
};

using TPacketHandler = std::function<std::unique_ptr<TAbstractPacketResponse>(TRequest&)>;

enum class TFaultKind {
  CloseBeforeReply,  // the query is served and its reply kept, the connection closed unsent
  DropQuery,         // the connection is closed and the query is not served
  CloseAfterReply,   // the connection is closed once the reply is sent
  ReplayPrevious,    // the previous reply is sent again before this one
  CorruptReply,      // one byte of the reply's encrypted part is flipped
  WrongSessionID,    // the reply carries another session id
  EmptyBody,         // an empty block instead of the reply (the query is not served)
  StatusWord,        // Text: this status word instead of the reply (the query is not served)
  RawBody,           // Text: these bytes instead of the reply (the query is not served)
  PlainReply,        // Text: these plain bytes sealed instead of the response and the id
  ErrorText,         // Text: the response's error text
  KeepAlives,        // Count keep-alive frames before the reply, each after DelayMs
  Delay,             // DelayMs before the reply
  Hold,              // the reply waits until ReleaseHeld() (or the server stops)
};

struct TFault {
  TFaultKind Kind = TFaultKind::Delay;
  std::string Text = {};
  int Count = 0;
  int DelayMs = 0;
};

std::string_view FaultKindName(TFaultKind Kind);

class TExchangeCore : public TProtocolCore {
 public:
  TExchangeCore();

  void AddAccount(TServerAccount Account);
  // Replaces the handler of a query class (matched without regard to case).
  void SetHandler(std::string_view ClassName, TPacketHandler Handler);
  // A fault for the Nth query (1 for the first). Every query frame counts except a resent
  // query that the server answers from its store.
  void AddFault(int QueryNumber, TFault Fault);
  // The answer to a resumed connection of a known session: "OK1" unless set ("OK", "OK0"...).
  void SetResumeAnswer(std::string Answer);
  // Forgets every session: a resumed connection then hears "SessionNotFound".
  void ForgetSessions();
  int QueryCount() const { return FQueryCount.load(); }
  // Held replies: a test keeps the server at a known point (the query served, its reply not
  // sent) for as long as it needs, instead of hoping that a delay lasts long enough.
  // Waits until a reply is held; false after TimeoutMs.
  bool WaitUntilHeld(int TimeoutMs);
  // Lets every held reply go, and those of later Hold faults at once.
  void ReleaseHeld();

  // How long a connection may stay silent between queries.
  int IdleTimeout = 600000;

  void Serve(TServerSession& Connection) override;

 private:
  // False when the connection must close.
  bool Resume(TServerSession& Connection, std::shared_ptr<TSessionState>& Session, int& Generation);
  std::shared_ptr<TSessionState> OpenSession(TServerSession& Connection, const std::string& Body);
  bool ServeQuery(TServerSession& Connection, TQueryOpener& Opener, TSessionState& Session, int Generation,
                  std::string Body);
  std::unique_ptr<TAbstractPacketResponse> Dispatch(TRequest& Request);
  // Shared, not copied: a handler may hold state whose copy costs an allocation, and every
  // packet of a group looks its handler up.
  std::shared_ptr<const TPacketHandler> FindHandler(std::string_view ClassName) const;
  // The built-in handlers: the connection test and the grouped packet.
  std::unique_ptr<TAbstractPacketResponse> ServeStartBackup(TRequest& Request);
  std::unique_ptr<TAbstractPacketResponse> ServeGroup(TRequest& Request);
  void Send(TServerSession& Connection, const std::string& Body);
  void SendStatus(TServerSession& Connection, const std::string& Word);
  std::vector<TFault> TakeFaults(int QueryNumber);
  // Forgets one session: its connection is closed and a resume hears "SessionNotFound".
  void EndSession(const std::string& ID);

  mutable std::mutex FLock;  // accounts, handlers, sessions, faults
  std::vector<TServerAccount> FAccounts;
  // Class names compared without regard to ASCII case, looked up without a lower-case copy.
  struct TNoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const;
  };
  std::map<std::string, std::shared_ptr<const TPacketHandler>, TNoCaseLess> FHandlers;
  std::map<std::string, std::shared_ptr<TSessionState>> FSessions;
  std::multimap<int, TFault> FFaults;
  std::string FResumeAnswer = "OK1";
  std::atomic<int> FQueryCount{0};
  std::mutex FHoldLock;
  std::condition_variable FHoldChanged;
  int FHeld = 0;
  bool FReleased = false;
};
