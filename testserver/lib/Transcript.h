// What the reference server received and did, in order, for the tests to assert on: every
// connection's clear greeting, TLS outcome, greeting line and later traffic. Kept in memory
// and, when a file is given, appended to it one escaped line per entry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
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
};

std::string_view TranscriptKindName(TTranscriptKind Kind);

struct TTranscriptEntry {
  int Connection = 0;  // 1 for the first connection accepted, and so on
  TTranscriptKind Kind = TTranscriptKind::Error;
  std::string Data;
};

class TTranscript {
 public:
  using TPredicate = std::function<bool(const std::vector<TTranscriptEntry>&)>;

  // Appends every later entry to the file too (created or truncated here).
  void SetFile(const std::string& FileName);
  void Add(int Connection, TTranscriptKind Kind, std::string Data = {});
  std::vector<TTranscriptEntry> Entries() const;
  // The data of every entry of that kind, in order.
  std::vector<std::string> DataOf(TTranscriptKind Kind) const;
  // Waits until the entries satisfy Predicate, for at most TimeoutMs; false on time-out.
  bool WaitFor(const TPredicate& Predicate, int TimeoutMs) const;
  // Waits until at least Count entries of that kind are there.
  bool WaitForCount(TTranscriptKind Kind, size_t Count, int TimeoutMs) const;

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TTranscriptEntry> FEntries;
  std::ofstream FFile;
};

// Text with controls, quotes, backslashes and bytes above 0x7E escaped as \r, \n, \", \\ or \xNN.
std::string EscapeTranscriptText(std::string_view Bytes);
