/*
 * Settings text made of "[section]" headers and "key=value" lines is parsed, queried and changed
 * as a list of lines, so comments, blank lines and unknown lines survive an edit. TCustomIniFile
 * turns each typed read or write into a callback that View or Edit runs on a TIniText. TIniFile
 * reads the file anew for each View, and its Edit holds the folder's lock across reading, changing
 * and replacing, so that two writers cannot lose each other's change. TMemIniFile reads the file
 * once, at construction, and puts its text back in UpdateFile. Both ways of writing fill a
 * temporary file and rename it over the target, so readers take no lock.
 */
#include "IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "SafeFileRead.h"
#include "WinError.h"

namespace {

// Atomic because SetIniLockWait may change it while another thread is about to take a folder lock.
std::atomic<std::chrono::milliseconds::rep> g_IniLockWaitMs{10000};
std::chrono::milliseconds IniLockWait() { return std::chrono::milliseconds(g_IniLockWaitMs.load()); }

// No "\n" here: lines are already split at it. "\r" counts as a blank, so a stray one never
// becomes part of a name or value.
constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The result is a view into S and lives no longer than the text behind it.
std::string_view Trim(std::string_view S) {
  const size_t b = S.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return S.substr(b, S.find_last_not_of(kBlanks) - b + 1);
}

// ASCII letters only, whatever the locale: accented letters in names must match byte for byte.
char Lower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

// "[name]" (blanks allowed around and inside); the name is what lies before the first "]".
bool SectionName(std::string_view Line, std::string_view& Name) {
  const std::string_view t = Trim(Line);
  if (t.empty() || t[0] != '[') return false;
  const size_t close = t.find(']');
  // "[ab]" has its "]" at 3, so two characters are taken from 1. Without a "]" the name runs to
  // the end of the line: "[ab" also names "ab".
  Name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  return true;
}

// "key = value"; comments, blank lines, headers and lines without "=" are not keys.
bool KeyLine(std::string_view Line, std::string_view& Key, std::string_view& Value) {
  const std::string_view t = Trim(Line);
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  // The first "=" splits the line, so "a=b=c" is key "a" with value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  Key = Trim(t.substr(0, eq));
  Value = Trim(t.substr(eq + 1));
  // One matching pair of quotes is removed, after the trimming, so blanks inside the quotes are
  // kept. The size test stops a lone quote from being taken as both ends of a pair.
  if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') && Value.back() == Value.front())
    Value = Value.substr(1, Value.size() - 2);
  return true;
}

// A line break inside a name or value would add lines of its own to the file.
std::string OneLine(std::string_view S) {
  // Breaks are dropped, not replaced: "a\r\nb" becomes "ab".
  std::string out;
  out.reserve(S.size());
  for (char c : S)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

[[noreturn]] void WriteFailed(const std::string& FileName, int Error) {
  throw EIniFileError("Impossible d'écrire le fichier \"" + FileName + "\". " + ErrnoMessage(Error));
}

// "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc".
std::string FolderOf(const std::string& FileName) {
  const size_t slash = FileName.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return FileName.substr(0, slash);
}

// An exclusive lock on the folder that holds a file, held for the object's life. Locking the
// folder rather than the file survives the rename that replaces the file.
class TFolderLock {
 public:
  explicit TFolderLock(const std::string& FileName) {
    FFd = ::open(FolderOf(FileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd < 0) WriteFailed(FileName, errno);
    // Bounded: the folder may be another account's (a user's folder, written by the root
    // service), and that account could hold its lock for ever.
    const auto deadline = std::chrono::steady_clock::now() + IniLockWait();
    // flock has no time limit of its own, so the lock is tried without blocking every 10 ms. The
    // deadline is looked at only after a failed try, so even a wait of zero makes one attempt.
    while (::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EINTR) continue;
      // A constructor that throws gets no destructor call, so the descriptor is closed here. The
      // error was saved beforehand because close may change errno.
      if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ::close(FFd);
        if (e == EWOULDBLOCK)
          throw EIniFileError("Impossible d'écrire le fichier \"" + FileName +
                              "\". Le dossier reste verrouillé par un autre programme.");
        WriteFailed(FileName, e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TFolderLock() { ::close(FFd); }  // closing releases the lock
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

 private:
  int FFd = -1;
};

void WriteFileAtomically(const std::string& FileName, std::string_view Text) {
  // The temporary file lies beside the target because rename is atomic only within one file
  // system.
  std::string tmp = FileName + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) WriteFailed(FileName, errno);
  auto fail = [&](int Error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    WriteFailed(FileName, Error);
  };
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from what was taken.
  while (done < Text.size()) {
    const ssize_t n = ::write(fd, Text.data() + done, Text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file for its owner alone. An existing file hands its permissions on to the
  // replacement; a new one keeps the private mode.
  struct stat st {};
  if (::stat(FileName.c_str(), &st) == 0) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail(errno);
    // Only root can give the file back to its owner; for anyone else the owner is unchanged.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) [[maybe_unused]] int r = ::fchown(fd, st.st_uid, st.st_gid);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) fail(errno);
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    WriteFailed(FileName, errno);
  }
  if (::rename(tmp.c_str(), FileName.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    WriteFailed(FileName, e);
  }
  // Syncing the folder makes the rename itself last through a crash. Its result is ignored: the
  // new content is already in place by then.
  const int dfd = ::open(FolderOf(FileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The file's text for a reader: a missing file, and one that is refused or cannot be read,
// read as empty (the defaults).
std::string ReadWholeFile(const std::string& FileName, const TSafeReadRules& Rules) {
  try {
    return ReadFileSafely(FileName, Rules).value_or(std::string());
  } catch (const EFileReadRefused&) {
    return {};
  }
}

// The file's text for a rewrite, read under the folder's lock: only a missing file reads as
// empty; one that is refused (a link or a pipe swapped in, another account's file, a file
// beyond the bound) or unreadable is never replaced by a rewrite of nothing.
std::string ReadFileToRewrite(const std::string& FileName, const TSafeReadRules& Rules) {
  try {
    return ReadFileSafely(FileName, Rules).value_or(std::string());
  } catch (const EFileReadRefused& e) {
    // Turned into the error type that the write failures raise, so a caller of Edit handles both
    // alike.
    throw EIniFileError(e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIniText

TIniText::TIniText(std::string_view Text) {
  // Left in place, the mark would precede the first "[" and hide that header. It is remembered so
  // that Text can put it back.
  if (Text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    FByteOrderMark = true;
    Text.remove_prefix(kUtf8Bom.size());
  }
  if (Text.empty()) return;
  size_t start = 0;
  // The first line break decides the ending for the whole text: "a\r\nb\n" is written back with
  // "\r\n" after both lines.
  bool eolSeen = false;
  while (start < Text.size()) {
    const size_t nl = Text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The last line has no break, and Text must not add one. A text that does end in a break
      // leaves the loop without an extra empty line.
      FLines.emplace_back(Text.substr(start));
      FFinalEol = false;
      break;
    }
    std::string_view line = Text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      if (!eolSeen) FEol = "\r\n";
    }
    eolSeen = true;
    FLines.emplace_back(line);
    start = nl + 1;
  }
}

std::string TIniText::Text() const {
  std::string out = FByteOrderMark ? std::string(kUtf8Bom) : std::string();
  for (size_t i = 0; i < FLines.size(); ++i) {
    out += FLines[i];
    if (i + 1 < FLines.size() || FFinalEol) out += FEol;
  }
  return out;
}

// Finds the first section of that name; a later one with the same name is not looked at. The range
// holds line positions, so it is stale once lines are inserted or erased.
bool TIniText::FindSection(std::string_view Section, TRange& Range) const {
  const std::string_view wanted = Trim(Section);
  for (size_t i = 0; i < FLines.size(); ++i) {
    std::string_view name;
    if (!SectionName(FLines[i], name) || !SameText(name, wanted)) continue;
    size_t end = i + 1;
    while (end < FLines.size() && !SectionName(FLines[end], name)) ++end;
    // End is one past the last line: for "[a]", "x=1", "[b]", section "a" gives header 0, begin 1,
    // end 2.
    Range = {i, i + 1, end};
    return true;
  }
  return false;
}

size_t TIniText::FindKey(const TRange& Range, std::string_view Ident) const {
  const std::string_view wanted = Trim(Ident);
  for (size_t i = Range.Begin; i < Range.End; ++i) {
    std::string_view key, value;
    if (KeyLine(FLines[i], key, value) && SameText(key, wanted)) return i;
  }
  return std::string::npos;
}

// Value is touched only on success. A key with nothing after its "=" is found and gives an empty
// string.
bool TIniText::ReadValue(std::string_view Section, std::string_view Ident, std::string& Value) const {
  TRange r;
  if (!FindSection(Section, r)) return false;
  const size_t k = FindKey(r, Ident);
  if (k == std::string::npos) return false;
  std::string_view key, value;
  KeyLine(FLines[k], key, value);
  Value.assign(value);
  return true;
}

bool TIniText::SectionExists(std::string_view Section) const {
  TRange r;
  return FindSection(Section, r);
}

void TIniText::ReadSection(std::string_view Section, TStringList& Idents) const {
  Idents.Clear();
  TRange r;
  if (!FindSection(Section, r)) return;
  for (size_t i = r.Begin; i < r.End; ++i) {
    std::string_view key, value;
    if (KeyLine(FLines[i], key, value)) Idents.Add(std::string(key));
  }
}

// Lists each header as it comes, so a repeated section is added again.
void TIniText::ReadSections(TStringList& Sections) const {
  Sections.Clear();
  for (const auto& line : FLines) {
    std::string_view name;
    if (SectionName(line, name)) Sections.Add(std::string(name));
  }
}

// The lines are rebuilt from the parsed parts: a line reading a = "b" comes out as a=b, and
// comments are left out.
void TIniText::ReadSectionValues(std::string_view Section, TStringList& Lines) const {
  Lines.Clear();
  TRange r;
  if (!FindSection(Section, r)) return;
  for (size_t i = r.Begin; i < r.End; ++i) {
    std::string_view key, value;
    if (KeyLine(FLines[i], key, value)) Lines.Add(std::string(key) + "=" + std::string(value));
  }
}

void TIniText::WriteValue(std::string_view Section, std::string_view Ident, std::string_view Value) {
  const std::string section = OneLine(Trim(Section));
  const std::string ident = OneLine(Trim(Ident));
  const std::string value = OneLine(Value);
  TRange r;
  if (!FindSection(section, r)) {
    // A blank line sets the new section apart, unless the text is empty or already ends in one.
    if (!FLines.empty() && !Trim(FLines.back()).empty()) FLines.emplace_back();
    FLines.push_back("[" + section + "]");
    FLines.push_back(ident + "=" + value);
    return;
  }
  const size_t k = FindKey(r, ident);
  if (k != std::string::npos) {
    std::string_view key, old;
    KeyLine(FLines[k], key, old);
    // key is a view into the very line being replaced; it stays valid because the new string is
    // built in full before the assignment.
    FLines[k] = std::string(key) + "=" + value;  // the key keeps the spelling it had
    return;
  }
  // The key goes after the section's last non-blank line, so the blank lines before the next
  // header stay there. With "[a]", "x=1", "", "[b]", the position moves from 3 back to 2.
  size_t at = r.End;
  while (at > r.Begin && Trim(FLines[at - 1]).empty()) --at;
  FLines.insert(FLines.begin() + static_cast<ptrdiff_t>(at), ident + "=" + value);
}

void TIniText::DeleteKey(std::string_view Section, std::string_view Ident) {
  TRange r;
  if (!FindSection(Section, r)) return;
  const size_t k = FindKey(r, Ident);
  if (k != std::string::npos) FLines.erase(FLines.begin() + static_cast<ptrdiff_t>(k));
}

void TIniText::EraseSection(std::string_view Section) {
  TRange r;
  if (!FindSection(Section, r)) return;
  // Everything up to the next header goes, comments and blank lines included.
  FLines.erase(FLines.begin() + static_cast<ptrdiff_t>(r.Header), FLines.begin() + static_cast<ptrdiff_t>(r.End));
}

// ---------------------------------------------------------------------------------------------
// Integers and the shared accessors

int32_t IniStrToIntDef(std::string_view Text, int32_t Default) {
  std::string_view t = Trim(Text);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  // A sign or prefix without digits, such as "-", "$" or "0x", is no number.
  if (t.empty()) return Default;
  int64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') d = Lower(c) - 'a' + 10;
    else return Default;
    // Checking the limit after each digit keeps v far below the 64-bit range, however long the
    // text is.
    v = v * base + d;
    // Hexadecimal reaches the whole 32-bit pattern; decimal the signed range.
    if (v > (base == 16 ? int64_t(0xFFFFFFFF) : int64_t(0x80000000))) return Default;
  }
  // The 32 bits are read as a signed number: "$FFFFFFFF" is -1.
  if (base == 16) v = static_cast<int32_t>(static_cast<uint32_t>(v));
  if (negative) v = -v;
  // Decimal 2147483648 passes the loop because "-2147483648" is valid; without the minus it is
  // refused here.
  if (v < INT32_MIN || v > INT32_MAX) return Default;
  return static_cast<int32_t>(v);
}

std::string TCustomIniFile::ReadString(std::string_view Section, std::string_view Ident,
                                       std::string_view Default) const {
  std::string value(Default);
  View([&](const TIniText& t) {
    if (!t.ReadValue(Section, Ident, value)) value = Default;
  });
  return value;
}

void TCustomIniFile::WriteString(std::string_view Section, std::string_view Ident, std::string_view Value) {
  Edit([&](TIniText& t) { t.WriteValue(Section, Ident, Value); });
}

bool TCustomIniFile::SectionExists(std::string_view Section) const {
  bool found = false;
  View([&](const TIniText& t) { found = t.SectionExists(Section); });
  return found;
}

bool TCustomIniFile::ValueExists(std::string_view Section, std::string_view Ident) const {
  bool found = false;
  View([&](const TIniText& t) {
    std::string value;
    found = t.ReadValue(Section, Ident, value);
  });
  return found;
}

void TCustomIniFile::ReadSection(std::string_view Section, TStringList& Idents) const {
  View([&](const TIniText& t) { t.ReadSection(Section, Idents); });
}

void TCustomIniFile::ReadSections(TStringList& Sections) const {
  View([&](const TIniText& t) { t.ReadSections(Sections); });
}

void TCustomIniFile::DeleteKey(std::string_view Section, std::string_view Ident) {
  Edit([&](TIniText& t) { t.DeleteKey(Section, Ident); });
}

void TCustomIniFile::EraseSection(std::string_view Section) {
  Edit([&](TIniText& t) { t.EraseSection(Section); });
}

int32_t TCustomIniFile::ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) const {
  const std::string s = ReadString(Section, Ident, "");
  // An empty value counts as missing here, whereas ReadString returns it as it is.
  return s.empty() ? Default : IniStrToIntDef(s, Default);
}

void TCustomIniFile::WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

bool TCustomIniFile::ReadBool(std::string_view Section, std::string_view Ident, bool Default) const {
  // Any number but 0 is true; a word such as "true" is not a number and gives Default.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(std::string_view Section, std::string_view Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

// ---------------------------------------------------------------------------------------------
// TIniFile and TMemIniFile

void TIniFile::View(const std::function<void(const TIniText&)>& Reader) const {
  // The parsed text is a temporary: Reader must copy what it wants to keep.
  Reader(TIniText(ReadWholeFile(FFileName, FReadRules)));
}

// The lock comes before the read, so the change is applied to the latest content. If Change
// throws, the file is left as it was; if it alters nothing, the file is still rewritten. Change
// must not start another edit in the same folder: that one would wait for this lock until its
// deadline and then fail.
void TIniFile::Edit(const std::function<void(TIniText&)>& Change) {
  TFolderLock lock(FFileName);
  TIniText text(ReadFileToRewrite(FFileName, FReadRules));
  Change(text);
  WriteFileAtomically(FFileName, text.Text());
}

// FText is read by FFileName, which the base class has already set; the parameter has been moved
// from by then.
TMemIniFile::TMemIniFile(std::string FileName)
    : TCustomIniFile(std::move(FileName)), FText(ReadWholeFile(FFileName, TSafeReadRules{kSettingsFileMaxBytes, 1})) {}

// Nothing is merged: the text in memory replaces whatever the file holds by now.
void TMemIniFile::UpdateFile() { ReplaceFileContent(FFileName, FText.Text()); }

// A wait already under way keeps the deadline it computed at its start.
void SetIniLockWait(std::chrono::milliseconds Wait) { g_IniLockWaitMs.store(Wait.count()); }

// For a caller that has the whole new text. The lock keeps this write from falling between the
// read and the replacement of an Edit.
void ReplaceFileContent(const std::string& FileName, std::string_view Text) {
  TFolderLock lock(FileName);
  WriteFileAtomically(FileName, Text);
}
