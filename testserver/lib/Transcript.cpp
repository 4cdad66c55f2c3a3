/*
 * Logs what the connections did, in memory, in a file or both, and lets a thread wait for entries
 * to come. Both Add overloads end in Record, which appends under FLock and then wakes the waiters.
 * FRecording says without the lock whether an entry has anywhere to go, and is set again whenever
 * the file or the keeping changes. The readers and waits see the entries in memory only.
 */
#include "Transcript.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

std::string_view TranscriptKindName(TTranscriptKind Kind) {
  switch (Kind) {
    case TTranscriptKind::Accepted: return "Accepted";
    case TTranscriptKind::ClearGreeting: return "ClearGreeting";
    case TTranscriptKind::TlsEstablished: return "TlsEstablished";
    case TTranscriptKind::TlsFailed: return "TlsFailed";
    case TTranscriptKind::GreetingLine: return "GreetingLine";
    case TTranscriptKind::Block: return "Block";
    case TTranscriptKind::Error: return "Error";
    case TTranscriptKind::Closed: return "Closed";
    case TTranscriptKind::ResumeAnswer: return "ResumeAnswer";
    case TTranscriptKind::ResumeConfirm: return "ResumeConfirm";
    case TTranscriptKind::SessionOpened: return "SessionOpened";
    case TTranscriptKind::KeyText: return "KeyText";
    case TTranscriptKind::Query: return "Query";
    case TTranscriptKind::GroupedQuery: return "GroupedQuery";
    case TTranscriptKind::Reply: return "Reply";
    case TTranscriptKind::Status: return "Status";
    case TTranscriptKind::Sent: return "Sent";
    case TTranscriptKind::KeepAlive: return "KeepAlive";
    case TTranscriptKind::Cancel: return "Cancel";
    case TTranscriptKind::Replayed: return "Replayed";
    case TTranscriptKind::Fault: return "Fault";
  }
  return "?";
}

std::string EscapeTranscriptText(std::string_view Bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(Bytes.size());
  for (char ch : Bytes) {
    // A plain char may be signed, and a byte such as 0xE9 would then give a negative index into
    // kHex; unsigned, it becomes \xe9 from kHex[14] and kHex[9].
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\\' || c == '"') (out += '\\') += ch;
    else if (c < 0x20 || c > 0x7E) (((out += "\\x") += kHex[c >> 4]) += kHex[c & 15]);
    else out += ch;
  }
  return out;
}

void TTranscript::SetFile(const std::string& FileName) {
  std::lock_guard<std::mutex> lock(FLock);
  // open fails on a stream that is already open, so an earlier file is closed first.
  FFile.close();
  FFile.open(FileName, std::ios::out | std::ios::trunc);
  // Set before the throw, so the flag is right even when the file cannot be opened.
  FRecording.store(FKeepInMemory || FFile.is_open());
  if (!FFile) throw std::runtime_error("Impossible de créer le fichier \"" + FileName + "\".");
}

void TTranscript::Add(int Connection, TTranscriptKind Kind, const std::string& Data,
                      std::shared_ptr<const TAbstractPacket> Packet) {
  Record(Connection, Kind, Data, nullptr, std::move(Packet));
}

void TTranscript::Add(int Connection, TTranscriptKind Kind, std::string&& Data,
                      std::shared_ptr<const TAbstractPacket> Packet) {
  Record(Connection, Kind, Data, &Data, std::move(Packet));
}

void TTranscript::Record(int Connection, TTranscriptKind Kind, std::string_view Data, std::string* Movable,
                         std::shared_ptr<const TAbstractPacket> Packet) {
  // A long-running server that keeps nothing pays for neither the lock nor the clock.
  if (!Recording()) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The file comes first: Data may view the very string that is moved into the entry below.
    if (FFile.is_open()) {
      // A key text holds the user's password digest and communication key.
      const std::string shown = Kind == TTranscriptKind::KeyText ? std::string("(hidden)") : EscapeTranscriptText(Data);
      FFile << Connection << ' ' << TranscriptKindName(Kind) << " \"" << shown << "\"\n";
      FFile.flush();
    }
    if (FKeepInMemory)
      FEntries.push_back({Connection, Kind, Movable ? std::move(*Movable) : std::string(Data), now, std::move(Packet)});
  }
  // Every waiter is woken, as each has its own predicate; the lock is already released, so they
  // can take it at once.
  FChanged.notify_all();
}

void TTranscript::SetKeepInMemory(bool Keep) {
  std::lock_guard<std::mutex> lock(FLock);
  FKeepInMemory = Keep;
  FRecording.store(FKeepInMemory || FFile.is_open());
  if (!Keep) FEntries.clear();
}

std::vector<TTranscriptEntry> TTranscript::Entries() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries;
}

std::vector<std::string> TTranscript::DataOf(TTranscriptKind Kind) const {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<std::string> out;
  for (const auto& e : FEntries)
    if (e.Kind == Kind) out.push_back(e.Data);
  return out;
}

// Predicate runs with FLock held, so it must not call this transcript's locking methods. It is
// tested before the first wait, so entries already there count.
bool TTranscript::WaitFor(const TPredicate& Predicate, int TimeoutMs) const {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return Predicate(FEntries); });
}

// Counts from the start of the transcript, not from the call: with one Block there, waiting for
// another takes a Count of 2.
bool TTranscript::WaitForCount(TTranscriptKind Kind, size_t Count, int TimeoutMs) const {
  return WaitFor(
      [&](const std::vector<TTranscriptEntry>& Entries) {
        return static_cast<size_t>(std::count_if(Entries.begin(), Entries.end(),
                                                 [&](const TTranscriptEntry& e) { return e.Kind == Kind; })) >= Count;
      },
      TimeoutMs);
}
