/*
 * Connects the protocol core to the backup stores, one per support. Install registers a handler
 * per query class; each handler finds its store through the session's account, then asks it for an
 * answer or hands it a transfer packet. A run opens with the start packet, which resets the
 * store's run state, and closes with the terminate packet, which ends it. FLock guards the
 * settings, the counters and the map of stores. The handlers release it before they call into a
 * store, because such calls can wait for the store's writer thread.
 */
#include "BackupServer.h"

#include <algorithm>
#include <filesystem>

namespace {

std::string Lower(std::string Text) {
  // Only the ASCII letters change, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above
  // 127 stay as they are.
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return Text;
}

// A session's transfer and the store of its support: a session's account never changes, so
// its store is looked up once, not for every packet.
struct TSessionTransfer {
  TBackupStore::TTransfer Transfer;
  // Null until the session's first transfer packet. The pointer stays valid afterwards, since the
  // server never removes a store from its map.
  TBackupStore* Store = nullptr;
};

template <class T>
T& QueryAs(TRequest& Request) {
  // Handlers are picked by class name, so the cast checks that the object really has the type the
  // handler is about to use.
  auto* query = dynamic_cast<T*>(&Request.Query);
  if (!query) throw std::logic_error("handler called for another class");
  return *query;
}

}  // namespace

TBackupServer::TBackupServer(std::string RootFolder) : FRoot(std::move(RootFolder)) {
  std::filesystem::create_directories(FRoot);
}

TBackupStore& TBackupServer::Support(const std::string& SupportID) {
  std::lock_guard lock(FLock);
  const std::string id = Lower(SupportID);
  // A new id gets a null entry here, filled below. If making the store throws, the entry stays
  // null and the next call tries again. The lock is held throughout, so two sessions of one
  // support cannot both open, and truncate, the same pack.
  auto& store = FStores[id];
  if (!store) {
    // The id comes from the account table, but it still never chooses a path outside the root.
    std::string folder;
    // The id "ab.1/x" gives the folder "ab_1_x".
    for (const char c : id) folder += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    store = std::make_unique<TBackupStore>(FRoot + "/" + folder);
    // These calls take the store's own lock while FLock is held, so a store must not call back
    // into the server under its lock.
    store->SetDataKey(FDataKey);
    store->SetKeepAllBackups(FKeepAll);
  }
  return *store;
}

void TBackupServer::SetBackupMode(TBackupMode Mode) {
  std::lock_guard lock(FLock);
  FMode = Mode;
}

void TBackupServer::SetSupportName(std::string Name) {
  std::lock_guard lock(FLock);
  FSupportName = std::move(Name);
}

void TBackupServer::SetDataKey(std::string Key) {
  std::lock_guard lock(FLock);
  FDataKey = std::move(Key);
}

void TBackupServer::SetSupportTotalSize(int64_t Size) {
  std::lock_guard lock(FLock);
  FSupportTotalSize = Size;
}

void TBackupServer::AnswerWithWrongClass(std::string QueryClass) {
  std::lock_guard lock(FLock);
  FWrongClass.insert(Lower(std::move(QueryClass)));
  // Set after the insertion and under the same lock: a query that sees true and then takes the
  // lock finds the name in the set.
  FAnyWrongClass.store(true);
}

void TBackupServer::SetReverseFileList(bool Reverse) {
  std::lock_guard lock(FLock);
  FReverseFileList = Reverse;
}

void TBackupServer::SetKeepAllBackups(bool Keep) {
  std::lock_guard lock(FLock);
  FKeepAll = Keep;
}

void TBackupServer::SetOnTerminate(std::function<void(const std::string&, TBackupStore&)> Handler) {
  std::lock_guard lock(FLock);
  FOnTerminate = std::move(Handler);
}

TPacketHandler TBackupServer::Faulty(std::string_view ClassName, TPacketHandler Handler) {
  // The lower-case name is made once, at installation, not for every query. The wrapper keeps a
  // pointer to this server, which must therefore outlive the handlers in the core.
  return [this, name = Lower(std::string(ClassName)), Handler](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    if (FAnyWrongClass.load()) {
      std::lock_guard lock(FLock);
      // The answer of another query: the client must refuse it.
      if (FWrongClass.count(name)) return std::make_unique<TCommitFilePacketResponse>();
    }
    // Called once the lock is released, because the handlers lock FLock themselves and a
    // std::mutex cannot be locked twice by one thread.
    return Handler(R);
  };
}

int TBackupServer::StartCount() const {
  std::lock_guard lock(FLock);
  return FStartCount;
}

std::string TBackupServer::LastdKeyHash() const {
  std::lock_guard lock(FLock);
  return FLastdKeyHash;
}

void TBackupServer::ApplyTransferPacket(TRequest& Request) {
  auto& session = Request.Session.Data<TSessionTransfer>();
  if (!session.Store) session.Store = &Support(Request.Session.Account().SupportID);
  TBackupStore& store = *session.Store;
  // A shared query is kept by the store's writer as it is, without a copy of its payload.
  const bool applied = Request.SharedQuery && Request.SharedQuery.get() == &Request.Query
                           ? store.Apply(std::shared_ptr<TAbstractPacket>(Request.SharedQuery), session.Transfer)
                           : store.Apply(Request.Query, session.Transfer);
  // Apply returns false only for a packet class it does not know. A transfer that fails does so
  // later, on the store's writer, and shows up in the store's errors; the handler has answered by
  // then.
  if (!applied) throw std::logic_error("not a transfer packet: " + std::string(Request.Query.ClassName()));
}

void TBackupServer::Install(TExchangeCore& Core) {
  // The same name goes to the core and to Faulty, so AnswerWithWrongClass can reach each handler
  // installed here.
  const auto set = [&](std::string_view Name, TPacketHandler Handler) { Core.SetHandler(Name, Faulty(Name, Handler)); };
  set("TStartBackupPacket", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    auto& start = QueryAs<TStartBackupPacket>(R);
    TBackupStore& store = Support(R.Session.Account().SupportID);
    // Comes first, so that errors recorded from here on belong to this run's log.
    store.BeginBackup({start.BackupName(), R.Session.Account().Username, start.dKeyHash()});
    auto answer = std::make_unique<TStartBackupPacketResponse>();
    {
      std::lock_guard lock(FLock);
      ++FStartCount;
      FLastdKeyHash = start.dKeyHash();
      answer->SetSupportName(FSupportName);
      answer->SetBackupMode(FMode);
    }
    answer->SetTestOK(true);
    bool reverse = false;
    {
      // Read in its own short scope, because FillFileDateList waits for the store's writer and
      // must not do so under FLock.
      std::lock_guard lock(FLock);
      reverse = FReverseFileList;
    }
    if (!reverse) {
      store.FillFileDateList(answer->FileList());
    } else {
      TFileDateList sorted;
      store.FillFileDateList(sorted);
      // Stored files a, b, c go out as c, b, a. With no files the index starts at -1 and nothing
      // is added.
      for (int i = sorted.Count() - 1; i >= 0; --i) answer->FileList().AddFile(sorted.GetItem(i).FileName(), sorted.GetItem(i).FileDate());
    }
    return answer;
  });
  set("TCheckPacketMinimizeServerUL", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    return Support(R.Session.Account().SupportID).AnswerCheck(QueryAs<TCheckPacketMinimizeServerUL>(R));
  });
  set("TCheckPacketMinimizeClientUL", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    return Support(R.Session.Account().SupportID).AnswerCheck(QueryAs<TCheckPacketMinimizeClientUL>(R));
  });
  // Inside a grouped packet these answer nothing: a response draws a fresh random key, for
  // nothing there.
  set("TStartBackupFilePacket", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    // Applied in both cases: a grouped packet loses only its answer, not its effect.
    ApplyTransferPacket(R);
    return R.Grouped ? nullptr : std::make_unique<TStartBackupFilePacketResponse>();
  });
  set("TFileChunkDataPacket", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    ApplyTransferPacket(R);
    return R.Grouped ? nullptr : std::make_unique<TFileChunkDataPacketResponse>();
  });
  set("TCommitFilePacket", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    ApplyTransferPacket(R);
    return R.Grouped ? nullptr : std::make_unique<TCommitFilePacketResponse>();
  });
  set("TCommitFilePacketMinimizeClientUL", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    ApplyTransferPacket(R);
    return R.Grouped ? nullptr : std::make_unique<TAbstractPacketResponse>();
  });
  set("TClientErrorPacket", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    Support(R.Session.Account().SupportID).RecordClientErrors(R.Query.ClientError());
    return std::make_unique<TClientErrorPacketResponse>();
  });
  set("TTerminateBackupPacket", [this](TRequest& R) -> std::unique_ptr<TAbstractPacketResponse> {
    TBackupStore& store = Support(R.Session.Account().SupportID);
    // Recorded before EndBackup, which copies the run's errors into the kept backup's log.
    store.RecordClientErrors(R.Query.ClientError());
    store.EndBackup();
    auto answer = std::make_unique<TTerminateBackupPacketResponse>();
    answer->SetSupportUsedSize(store.UsedSize());
    std::function<void(const std::string&, TBackupStore&)> onTerminate;
    {
      std::lock_guard lock(FLock);
      answer->SetSupportTotalSize(FSupportTotalSize);
      onTerminate = FOnTerminate;
    }
    // Called on a copy and without the lock, so the handler may use the server's own methods. The
    // run has ended by now, so a kept backup is already visible to it.
    if (onTerminate) onTerminate(R.Session.Account().SupportID, store);
    return answer;
  });
}
