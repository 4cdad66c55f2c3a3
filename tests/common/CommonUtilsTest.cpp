/*
 * Checks the shared text and file helpers, mostly by running tables of inputs against exact
 * results. Output arguments are preset to a wrong value where the helper must write them even when
 * it answers no. The file tests work in a TempDir, and those on held or shared files fork children
 * through TChildProcess. There the child's verdict byte orders the two processes: the parent acts
 * on the file once the child has reported that it holds it, or that its lines are written.
 */
#include "CommonUtils.h"

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "CodePage.h"
#include "FileStream.h"
#include "Paths.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Accepted here are letters, digits, '-', '_' and '@', up to 128 characters; the empty id passes
// too. The last case gives its length explicitly, so the string really contains a NUL and the
// check can't stop at "a".
TEST(CommonUtilsTest, SupportIds) {
  const struct {
    std::string Text;
    bool Valid;
  } cases[] = {
      {"", true},
      {"jean-dupont_42", true},
      {"a@b", true},
      {"ABCxyz09", true},
      {"jean.dupont", false},
      {"jean dupont", false},
      {"é", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IsValidSupportID(c.Text), c.Valid);
  }
}

// The unit changes only above a full 1024 of the one before: 1024 stays in octets and 1025 is the
// first size in Ko. Up to two decimals are kept and trailing zeros dropped, so 1536 / 1024 gives
// "1.5". Go is the largest unit, even for INT64_MAX.
TEST(CommonUtilsTest, ByteSizes) {
  const struct {
    int64_t Size;
    const char* Text;
  } cases[] = {
      {0, "0 octet(s)"},
      {-3, "-3 octet(s)"},
      {1, "1 octet(s)"},
      {1024, "1024 octet(s)"},
      {1025, "1 Ko"},
      {1536, "1.5 Ko"},
      {1100, "1.07 Ko"},   // 1.0742 rounds down
      {1029, "1 Ko"},      // 1.0049 rounds down to 1.00, zeros dropped
      {1034, "1.01 Ko"},   // 1.0098 rounds up
      {2047, "2 Ko"},      // 1.999 rounds up to a whole unit
      {1048576, "1024 Ko"},
      {1048577, "1 Mo"},
      {1073741824, "1024 Mo"},
      {1073741825, "1 Go"},
      {3221225472, "3 Go"},
      {5905580032, "5.5 Go"},
      {int64_t{1} << 50, "1048576 Go"},
      {INT64_MAX, "8589934592 Go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    EXPECT_EQ(FormatByteSize(c.Size), c.Text);
  }
}

// The list must already be in ascending order of its objects. A hit gives the first of the equal
// values; a miss gives the place where the value would be inserted: 5 belongs before the 7, at
// index 4, and 10 after the last item, at index 6.
TEST(CommonUtilsTest, SortedObjectSearch) {
  TStringList list;
  for (int v : {2, 4, 4, 4, 7, 9}) list.Add("line" + std::to_string(v), v);
  const struct {
    int32_t Value;
    bool Found;
    int Index;
  } cases[] = {{4, true, 1}, {2, true, 0}, {9, true, 5}, {1, false, 0}, {5, false, 4}, {10, false, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // Starting from -1 proves that the index is written on a miss as well, since no expected index
    // is negative.
    int index = -1;
    EXPECT_EQ(IndexOfSortedObject(list, c.Value, index), c.Found);
    EXPECT_EQ(index, c.Index);
  }
  int index = -1;
  EXPECT_FALSE(IndexOfSortedObject(TStringList(), 3, index));
  EXPECT_EQ(index, 0);
  // Lowest match among many equal values, whatever the list length.
  TStringList same;
  // A search by halves that stopped at its first hit would land inside this run of equal values
  // instead of at index 0.
  for (int i = 0; i < 33; ++i) same.Add("x", 5);
  EXPECT_TRUE(IndexOfSortedObject(same, 5, index));
  EXPECT_EQ(index, 0);

  EXPECT_EQ(CompareIntegers(INT32_MIN, INT32_MAX), -1);  // no subtraction overflow
  EXPECT_EQ(CompareIntegers(3, 3), 0);
  // Compares the objects at two positions, not the positions themselves: item 4 holds 7 and item 0
  // holds 2, hence 1.
  EXPECT_EQ(CompareObjectsAsIntegers(list, 4, 0), 1);
}

// The mark is replaced at each place it occurs. It is matched with its exact case and needs both
// percent signs; otherwise the text comes back unchanged.
TEST(CommonUtilsTest, ServerErrorText) {
  EXPECT_EQ(ExpandServerErrorText("Erreur: %SupportIsFull% (%SupportIsFull%)"),
            "Erreur: Le support de sauvegarde est plein. Veuillez augmenter sa taille. (Le support de sauvegarde est "
            "plein. Veuillez augmenter sa taille.)");
  EXPECT_EQ(ExpandServerErrorText("%supportisfull%"), "%supportisfull%");
  EXPECT_EQ(ExpandServerErrorText("%SupportIsFull"), "%SupportIsFull");
  EXPECT_EQ(ExpandServerErrorText(""), "");
}

TEST(CommonUtilsTest, IPv4Texts) {
  const struct {
    const char* Text;
    bool Valid;
    const char* Port;
  } cases[] = {
      {"10.0.0.1", true, ""},
      {"10.0.0.1:8080", true, "8080"},
      {"10.0.0.1:", true, ""},
      {"10.0.0.1:abc:1", true, "abc:1"},  // everything after the first colon
      {"10.0.0.1.", true, ""},            // a trailing dot adds no part
      {"0.0.0.0", true, ""},
      {"254.254.254.254", true, ""},
      {"10.0.0.255", false, ""},
      {"255.0.0.1", false, ""},
      {"10.0.0.255:80", false, ""},
      {"10.0.1", false, ""},
      {"10.0.0.1.5", false, ""},
      {"10..0.1", false, ""},
      {"a.b.c.d", false, ""},
      {"10.0.0.-1", false, ""},
      {"10.0.0.1 ", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // The old content must be overwritten even when there is no port or the address is refused.
    std::string port = "stale";
    EXPECT_EQ(IsIPv4Address(c.Text, port), c.Valid);
    EXPECT_EQ(port, c.Port);
  }
}

// Uses a literal address and an empty name, so the expected results need no name server's answer.
TEST(CommonUtilsTest, ResolvesLoopbackOnly) {
  EXPECT_EQ(ResolveHostIP("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ResolveHostIP(""), "");
}

TEST(CommonUtilsTest, LoadFileToString) {
  TempDir dir;
  std::string bytes;
  // As 7 and 256 have no common factor, the bytes run through all 256 values, NUL, CR and LF
  // included. A load that stopped at a NUL or converted line ends would differ.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(dir / "big", bytes);
  EXPECT_EQ(LoadFileToString((dir / "big").string()), bytes);
  // The comma operator writes the empty file first, then yields its name for the load.
  EXPECT_EQ(LoadFileToString((WriteFile(dir / "empty", ""), (dir / "empty").string())), "");
  try {
    LoadFileToString((dir / "none").string());
    ADD_FAILURE() << "loaded";
  } catch (const EFOpenErrorCode& e) {
    // 2 is the Windows code for a file not found.
    EXPECT_EQ(e.ErrorCode(), 2u);
  }
  // Missing file: empty text. Missing folder: a failure, as the system reports it.
  EXPECT_EQ(LoadFileToStringWithRetry((dir / "none").string(), 5), "");
  EXPECT_THROW(LoadFileToStringWithRetry((dir / "nofolder" / "f").string(), 5), EFOpenErrorCode);
}

// A file that another process holds with no sharing.
TEST(CommonUtilsTest, LoadWithRetryWaitsForTheHolder) {
  TempDir dir;
  const std::string name = (dir / "held.log").string();
  WriteFile(name, "line 1\r\n");

  {
    // Released within the time: the content comes back once the holder lets go.
    TChildProcess child(
        [&] {
          // Static, so that the stream outlives the lambda: the child must go on holding the file
          // after it has sent its verdict. The child leaves by _exit, which runs no destructors,
          // and the system closes the descriptor then.
          static std::unique_ptr<TvlkFileStream> held;
          held = std::make_unique<TvlkFileStream>(name, fmOpenReadWrite | fmShareExclusive);
          return 'o';
        },
        1200);
    // Without this wait the load could run before the child has opened the file and succeed at
    // once.
    ASSERT_EQ(child.Verdict(), 'o');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadFileToStringWithRetry(name, 10), "line 1\r\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The child's 1200 ms start around the moment its verdict is sent, slightly before this clock,
    // so the lower bound leaves 300 ms of slack.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // Well below the limit of 10 seconds given to the load, so the return came from the release
    // and not from the limit.
    EXPECT_LT(waited, std::chrono::seconds(8));
  }
  {
    // Held past the time: the sharing violation is raised.
    TChildProcess child([&] {
      // The first child has been waited for by its destructor at the end of its block, so the file
      // is free again here. This one holds it for the default 10 seconds, far beyond the 1 second
      // allowed below.
      static std::unique_ptr<TvlkFileStream> held;
      held = std::make_unique<TvlkFileStream>(name, fmOpenRead | fmShareExclusive);
      return 'o';
    });
    ASSERT_EQ(child.Verdict(), 'o');
    const auto start = std::chrono::steady_clock::now();
    try {
      LoadFileToStringWithRetry(name, 1);
      ADD_FAILURE() << "loaded a held file";
    } catch (const EFOpenErrorCode& e) {
      // 32 is the Windows sharing violation.
      EXPECT_EQ(e.ErrorCode(), 32u);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// Every line of a log: stamp, " - ", then the text of one append, nothing mixed in.
void ExpectWholeLines(const std::string& Content, size_t Lines, const std::string& Payload) {
  static const std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - [A-Z]\d+-\d+ )");
  std::istringstream in(Content);
  size_t count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_FALSE(l.empty());
    // getline removes the LF only, so the CR of the line end must still be the last character.
    ASSERT_EQ(l.back(), '\r');
    // The stamp takes 19 characters and " - " three more, so the writer's tag starts at 22 and the
    // first space from there ends it.
    const size_t sep = l.find(' ', 22);
    ASSERT_NE(sep, std::string::npos);
    ASSERT_TRUE(std::regex_match(l.substr(0, sep + 1), line)) << l.substr(0, 80);
    // The length leaves out the space after the tag and the final CR.
    ASSERT_EQ(l.substr(sep + 1, l.size() - sep - 2), Payload);
  }
  EXPECT_EQ(count, Lines);
}

TEST(CommonUtilsTest, AppendLogLineFormat) {
  TempDir dir;
  const std::string name = (dir / "a.log").string();
  AppendLogLine(name, "  \t première ligne \r\n", true);
  AppendLogLine(name, "sans fin", false);
  AppendLogLine(name, "suite", true);
  const std::string content = ReadFile(name);
  // Blanks and line ends around the text are trimmed, and "è" given in UTF-8 is stored as the
  // single byte E8. The second append asks for no line end, so the next stamp follows directly on
  // the same line.
  static const std::regex expected(
      "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d - premi\xE8re ligne\r\n"
      "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d - sans fin"
      "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d - suite\r\n");
  EXPECT_TRUE(std::regex_match(content, expected)) << content;

  // A relative name lies beside the program.
  const std::string relative = "ulvo-append-test-" + std::to_string(::getpid()) + ".log";
  AppendLogLine(relative, "ici", true);
  EXPECT_TRUE(std::filesystem::exists(ProgramFolder() + relative));
  std::filesystem::remove(ProgramFolder() + relative);

  // Never fails towards the caller.
  AppendLogLine((dir / "no" / "such" / "folder.log").string(), "lost", true);
  // The missing folders aren't created on the way either.
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(CommonUtilsTest, ConcurrentAppendsNeverInterleave) {
  TempDir dir;
  const std::string name = (dir / "busy.log").string();
  const std::string payload(3000, 'p');
  constexpr int kThreads = 6, kThreadLines = 60, kProcesses = 3, kProcessLines = 60;

  std::vector<std::unique_ptr<TChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any thread starts: a fork copies only the calling thread, so
    // a lock held by another one would stay locked in the child.
    children.push_back(std::make_unique<TChildProcess>(
        [&, p] {
          for (int i = 0; i < kProcessLines; ++i)
            AppendLogLine(name, "P" + std::to_string(p) + "-" + std::to_string(i) + " " + payload, true);
          return 'o';
        },
        0));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kThreadLines; ++i)
        AppendLogLine(name, "T" + std::to_string(t) + "-" + std::to_string(i) + " " + payload, true);
    });
  for (auto& t : threads) t.join();
  // The byte is sent after a child's last append, so 'o' means its 60 lines are done; a throw
  // would give 'x'.
  for (auto& c : children) EXPECT_EQ(c->Verdict(30000), 'o');
  children.clear();

  // 6 x 60 lines from the threads and 3 x 60 from the processes make 540.
  ExpectWholeLines(ReadFile(name), kThreads * kThreadLines + kProcesses * kProcessLines, payload);
}

}  // namespace

// A peer's text never reaches a terminal or a log with its control characters live.
TEST(CommonUtilsTest, EscapeControlCharsShowsControlsAndKeepsTheRest) {
  struct TCase {
    std::string In, Out;
  };
  const TCase cases[] = {
      {"", ""},
      {"Support plein. Réessayez à 20 h", "Support plein. Réessayez à 20 h"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1B[2J\x1B]0;titre\x07", "\\x1B[2J\\x1B]0;titre\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7F", "del\\x7F"},
      {"c1 \xC2\x9B" "31m \xC2\x85", "c1 \\u009B31m \\u0085"},
      {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80"},  // no-break space, euro, emoji
      {"ansi \xE9t\xE9", "ansi \\xE9t\\xE9"},         // not UTF-8
      {"\xC0\x9B \xE0\x80\x80 \xED\xA0\x80", "\\xC0\\x9B \\xE0\\x80\\x80 \\xED\\xA0\\x80"},  // overlong, surrogate
      {"coupé \xE2\x82", "coupé \\xE2\\x82"},
      {"C:\\Data\\x1B", "C:\\Data\\x1B"},  // backslashes stay as they are
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.In);
    const std::string once = EscapeControlChars(c.In);
    EXPECT_EQ(once, c.Out);
    // A second pass must change nothing, which holds because backslashes are not escaped
    // themselves.
    EXPECT_EQ(EscapeControlChars(once), once);
  }
}
