/*
 * Provides the shared helpers for checking, formatting and escaping text, appending to logs,
 * loading files, searching sorted lists and handling IPv4 addresses. Apart from the log append,
 * which serialises its callers on a process-wide mutex, the routines work from their arguments and
 * share no changing state of this code. The log append and the retrying load both treat a sharing
 * violation as temporary and wait for it within a time limit, but the former gives up silently
 * while the latter raises.
 */
#include "CommonUtils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "CodePage.h"
#include "FileStream.h"
#include "Paths.h"
#include "WinError.h"

bool IsValidSupportID(std::string_view Text) {
  if (Text.size() > 128) return false;
  for (const char c : Text) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || c == '@' || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Log lines

namespace {

std::mutex LogFileBusy;  // one append at a time within the process

// The unsigned casts matter: where char is signed, the bytes of accented UTF-8 letters would
// compare as negative and be trimmed as if they were controls.
std::string_view TrimControls(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= 32) Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= 32) Text.remove_suffix(1);
  return Text;
}

std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Another process of ours writing the same log holds it only for one line.
constexpr auto kLogShareWait = std::chrono::seconds(5);
// Waits of 5 to 15 ms: two writers that refused each other do not retry in step forever.
std::chrono::microseconds LogShareStep() {
  // One generator per thread needs no lock, and mixing the process number with the thread's hash
  // gives different writers different sequences. The step is 5000 plus 0 to 9999 microseconds.
  thread_local std::minstd_rand jitter(static_cast<unsigned>(::getpid()) ^
                                       static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  return std::chrono::microseconds(5000 + jitter() % 10000);
}

}  // namespace

void AppendLogLine(const std::string& FileName, const std::string& Text, bool AddCrLf) {
  try {
    std::string body = AddCrLf ? std::string(TrimControls(Text)) + "\r\n" : Text;
    const std::string path = IsAbsolutePath(FileName) ? FileName : ProgramFolder() + FileName;

    // Taken before the time stamp is made, so the lines of this process are stamped in the order
    // they are written. It stays held during the retries below, so other threads that log wait as
    // well.
    std::lock_guard<std::mutex> lock(LogFileBusy);
    const std::string line = Utf8ToAnsi(LocalTimeStamp() + " - " + body);
    // The steady clock keeps the wait at its set length even if the system time is changed
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kLogShareWait;
    // Declared after the lock, so it is destroyed first: the file object is gone before another
    // thread can enter.
    std::unique_ptr<TvlkFileStream> file;
    for (;;) {
      try {
        // Sharing for reading only is what makes a second writer fail with a sharing violation,
        // and so what keeps lines whole between processes. The open creates a missing log.
        file = TvlkFileStream::CreateCustom(path, winfile::GENERIC_READ | winfile::GENERIC_WRITE,
                                            winfile::FILE_SHARE_READ, winfile::OPEN_ALWAYS,
                                            winfile::FILE_ATTRIBUTE_NORMAL);
        break;
      } catch (const EFOpenErrorCode& e) {
        // Losing the line on a collision would lose what the other writer's moment hid.
        if (e.ErrorCode() != winerr::ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(LogShareStep());
      }
    }
    // The end is looked up only once the file is held, so it takes in whatever another process
    // appended during the wait.
    if (file->Seek(0, TSeekOrigin::soEnd) < 0) return;
    file->WriteBuffer(line);
  } catch (...) {
    // A log line must never break the caller.
  }
}

// ---------------------------------------------------------------------------------------------
// Sizes

std::string FormatByteSize(int64_t Size) {
  struct TUnit {
    int64_t Bytes;
    const char* Name;
  };
  // The limits are strict, so 1048576 is shown as "1024 Ko" and only 1048577 moves on to "Mo".
  // Negative sizes pass none of the tests and stay in bytes.
  TUnit unit{1, " octet(s)"};
  if (Size > 1073741824) unit = {1073741824, " Go"};
  else if (Size > 1048576) unit = {1048576, " Mo"};
  else if (Size > 1024) unit = {1024, " Ko"};

  // Hundredths rounded half away from zero, in exact integer arithmetic.
  const __int128 scaled = static_cast<__int128>(Size) * 100;
  // Adding half a unit before the division rounds to the nearest hundredth. 1536 bytes give
  // (153600 + 512) / 1024 = 150, shown as "1.5 Ko". The 128-bit type is needed because a large
  // Size times 100 does not fit in 64 bits.
  const __int128 half = unit.Bytes / 2;
  const __int128 hundredths = scaled >= 0 ? (scaled + half) / unit.Bytes : -((-scaled + half) / unit.Bytes);
  const bool negative = hundredths < 0;
  const __int128 magnitude = negative ? -hundredths : hundredths;
  const auto whole = static_cast<unsigned long long>(magnitude / 100);
  int cents = static_cast<int>(magnitude % 100);

  std::string text = negative ? "-" : "";
  text += std::to_string(whole);
  if (cents != 0) {
    const lconv* lc = std::localeconv();
    text += (lc && lc->decimal_point && *lc->decimal_point) ? lc->decimal_point : ".";
    // The tens digit is written even when it is zero, otherwise 5 hundredths would read as 5
    // tenths: 5 gives "05", 50 gives "5".
    text += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
  }
  return text + unit.Name;
}

// ---------------------------------------------------------------------------------------------
// Lists sorted by their integers

int CompareIntegers(int32_t A, int32_t B) { return A > B ? 1 : A < B ? -1 : 0; }

int CompareObjectsAsIntegers(const TStringList& List, int Index1, int Index2) {
  return CompareIntegers(List.Objects(Index1), List.Objects(Index2));
}

// The search does not stop at a match but narrows to the left, so lo ends on the first item not
// below Value. For 3, 5, 5, 8, Value 5 gives true with Index 1, and Value 6 gives false with Index
// 3. An empty list gives false with Index 0. The list must already be in ascending order of its
// integers.
bool IndexOfSortedObject(const TStringList& List, int32_t Value, int& Index) {
  int lo = 0;
  int hi = List.Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareIntegers(List.Objects(mid), Value);
    if (c < 0) {
      lo = mid + 1;
    } else {
      // A match may have equal neighbours on its left: keep looking there.
      if (c == 0) found = true;
      hi = mid - 1;
    }
  }
  Index = lo;
  return found;
}

// ---------------------------------------------------------------------------------------------
// Server texts

std::string ExpandServerErrorText(std::string_view Text) {
  static constexpr std::string_view kToken = "%SupportIsFull%";
  static constexpr std::string_view kSentence = "Le support de sauvegarde est plein. Veuillez augmenter sa taille.";
  std::string out;
  size_t pos = 0;
  // Each search resumes after the token in the source text, so the inserted sentence is never
  // scanned itself.
  for (size_t hit; (hit = Text.find(kToken, pos)) != std::string_view::npos; pos = hit + kToken.size()) {
    out.append(Text.substr(pos, hit - pos));
    out.append(kSentence);
  }
  out.append(Text.substr(pos));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Whole files

std::string LoadFileToString(const std::string& FileName) {
  TvlkFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  // The reservation below is capped at 64 MiB, so a huge reported size does not claim that much
  // memory up front; longer content simply grows the string.
  std::string content;
  // The size is a hint only: the file is read to its end, whatever it holds by then.
  content.reserve(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(file.Size(), 0), int64_t{64} << 20)));
  char buf[65536];
  for (int64_t n; (n = file.Read(buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
  return content;
}

std::string LoadFileToStringWithRetry(const std::string& FileName, int TimeoutSeconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      return LoadFileToString(FileName);
    } catch (const EFOpenErrorCode& e) {
      // The caller cannot tell a missing file from an empty one, as both give the empty text.
      if (e.ErrorCode() == winerr::ERROR_FILE_NOT_FOUND) return {};
      if (e.ErrorCode() != winerr::ERROR_SHARING_VIOLATION) throw;
      // Checked only after a failed attempt, so the file is tried at least once, even with a
      // timeout of 0. With 1 second, attempts fall at about 0, 0.5 and 1 second, and the last one
      // raises.
      if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(TimeoutSeconds)) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::string ResolveHostIP(const std::string& Host) {
  if (Host.empty()) return {};
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(Host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  // The address lies inside the result list, so it must be turned into text before the list is
  // freed.
  const bool ok = ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(res);
  return ok ? text : std::string();
}

namespace {

// A number from 0 to 254 written in decimal digits.
bool IsAddressByte(std::string_view Part) {
  // Three digits at most keep the value under 1000, so the sum cannot overflow. Leading zeros are
  // accepted: "007" is 7.
  if (Part.empty() || Part.size() > 3) return false;
  int v = 0;
  for (const char c : Part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 254;
}

}  // namespace

bool IsIPv4Address(std::string_view Text, std::string& Port) {
  Port.clear();
  // Split as text lines split: a dot at the very end adds no empty part.
  std::vector<std::string_view> parts;
  std::string_view rest = Text;
  // "10.0.0.1." leaves nothing after its last dot and still gives four parts, while "10..0.1"
  // gives an empty second part that IsAddressByte refuses.
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4) return false;
  for (int i = 0; i < 3; ++i)
    if (!IsAddressByte(parts[static_cast<size_t>(i)])) return false;
  const std::string_view last = parts[3];
  const size_t colon = last.find(':');
  if (colon == std::string_view::npos) return IsAddressByte(last);
  if (!IsAddressByte(last.substr(0, colon))) return false;
  Port = std::string(last.substr(colon + 1));
  return true;
}

// Walks the text one UTF-8 sequence at a time and copies or escapes each. A backslash already in
// the text is copied unchanged; doubling it would break the rule that a second pass changes
// nothing.
std::string EscapeControlChars(std::string_view Text) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto hexByte = [](std::string& Out, const char* Prefix, unsigned Value) {
    Out += Prefix;
    Out += kHex[(Value >> 4) & 0xF];
    Out += kHex[Value & 0xF];
  };
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    const auto b = static_cast<unsigned char>(Text[i]);
    if (b < 0x80) {
      if (b == '\r') out += "\\r";
      else if (b == '\n') out += "\\n";
      else if (b == '\t') out += "\\t";
      else if (b < 0x20 || b == 0x7F) hexByte(out, "\\x", b);
      else out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length and the smallest code point of a sequence starting with this byte.
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F, least = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F, least = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07, least = 0x10000;
    // A sequence cut off by the end of the text is invalid; testing this first keeps the loop from
    // reading past the end.
    bool valid = len != 0 && i + len <= Text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(Text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above the Unicode range. E0 80 80, for
    // instance, decodes to 0, below the 0x800 that three bytes must reach.
    valid = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      hexByte(out, "\\x", b);
      // Only the lead byte is escaped and skipped, so a valid character right after it is kept: E9
      // followed by "t" gives "\xE9t".
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) hexByte(out, "\\u00", cp);
    else out.append(Text.substr(i, len));
    i += len;
  }
  return out;
}
