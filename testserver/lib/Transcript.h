// What the reference server received and did, in order, for the tests to assert on: every
// connection's clear greeting, TLS outcome, greeting line and later traffic (frames with
// their times, key texts, packets, status words, faults). Kept in memory and, when a file is
// given, appended to it one escaped line per entry (key texts are not written there).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum class TTranscriptKind {
  Accepted,        // Data: the peer's address and port
  ClearGreeting,   // Data: the clear bytes before the handshake
  TlsEstablished,  // Data: the subject of the client's certificate
  TlsFailed,       // Data: why the handshake failed
  GreetingLine,    // Data: the first line inside TLS, without its CR LF
  Block,           // Data: the body of a length-prefixed block received
  Error,           // Data: what was wrong with what the client sent
  Closed,          // Data: empty
  // The protocol core's entries.
  ResumeAnswer,    // Data: the answer line to a resumed connection ("OK1", "SessionNotFound")
  ResumeConfirm,   // Data: the client's confirmation line ("ROK0", "ROK1")
  SessionOpened,   // Data: the id of a new session
  KeyText,         // Data: the message key a query was read with (never written to the file)
  Query,           // Data: the query's class name; Packet: the query as rebuilt
  GroupedQuery,    // Data and Packet: as Query, for each query of a grouped packet served
  Reply,           // Data: the response's class name; Packet: the response
  Status,          // Data: the status word sent in place of a response
  Sent,            // Data: the body of a block sent
  KeepAlive,       // Data: empty; a keep-alive frame received
  Cancel,          // Data: empty; a cancel frame received
  Replayed,        // Data: why a stored reply was sent again ("resent query", "resume", "fault")
  Fault,           // Data: the scripted fault that was applied
};

std::string_view TranscriptKindName(TTranscriptKind Kind);

class TAbstractPacket;

struct TTranscriptEntry {
  int Connection = 0;  // 1 for the first connection accepted, and so on
  TTranscriptKind Kind = TTranscriptKind::Error;
  std::string Data;
  std::chrono::steady_clock::time_point Time;
  std::shared_ptr<const TAbstractPacket> Packet;  // Query and Reply entries
};

class TTranscript {
 public:
  using TPredicate = std::function<bool(const std::vector<TTranscriptEntry>&)>;

  // Appends every later entry to the file too (created or truncated here).
  void SetFile(const std::string& FileName);
  // False: entries go to the file only (a long-running server would otherwise keep every
  // block it received). Tests keep them, the default.
  void SetKeepInMemory(bool Keep);
  // Data is copied only when the entry is kept (a block received is half a megabyte).
  void Add(int Connection, TTranscriptKind Kind, const std::string& Data,
           std::shared_ptr<const TAbstractPacket> Packet = nullptr);
  void Add(int Connection, TTranscriptKind Kind, std::string&& Data = {},
           std::shared_ptr<const TAbstractPacket> Packet = nullptr);
  // Whether an entry added now goes anywhere (kept in memory or written to the file): a caller
  // that must build an entry's text may skip it when not.
  bool Recording() const { return FRecording.load(std::memory_order_relaxed); }
  std::vector<TTranscriptEntry> Entries() const;
  // The data of every entry of that kind, in order.
  std::vector<std::string> DataOf(TTranscriptKind Kind) const;
  // Waits until the entries satisfy Predicate, for at most TimeoutMs; false on time-out.
  bool WaitFor(const TPredicate& Predicate, int TimeoutMs) const;
  // Waits until at least Count entries of that kind are there.
  bool WaitForCount(TTranscriptKind Kind, size_t Count, int TimeoutMs) const;

 private:
  // Movable: Data itself, which may be moved into the entry; else the entry copies Data.
  void Record(int Connection, TTranscriptKind Kind, std::string_view Data, std::string* Movable,
              std::shared_ptr<const TAbstractPacket> Packet);

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TTranscriptEntry> FEntries;
  std::ofstream FFile;
  bool FKeepInMemory = true;
  std::atomic<bool> FRecording{true};  // FKeepInMemory or FFile open
};

// Text with controls, quotes, backslashes and bytes above 0x7E escaped as \r, \n, \", \\ or \xNN.
std::string EscapeTranscriptText(std::string_view Bytes);
