/*
 * Pins the byte layout of the stream helpers and the way they refuse malformed input. A typical
 * test writes to a memory stream, compares the bytes with a hex literal, rewinds and reads the
 * values back; without the rewind a read would start at the end of what was written. Text lists
 * build on the counted string: the joined lines come first, deflated on request, followed by one
 * integer per line when objects are asked for. The failure tests feed counts that promise more
 * than the stream holds, and check both the error and that no stale or partial list is left
 * behind.
 */
#include "StreamEncoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "BlockSocket.h"
#include "CodePage.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

std::string Bytes(TMemoryStream& s) { return s.ToString(); }

TEST(StreamEncodingTest, FixedWidthValuesAreLittleEndian) {
  TMemoryStream s;
  StreamWriteInteger(s, -2);
  StreamWriteInt64(s, 0x0102030405060708LL);
  StreamWriteByte(s, 0xAB);
  EXPECT_EQ(ToHex(Bytes(s)), "feffffff" "0807060504030201" "ab");
  s.SetPosition(0);
  EXPECT_EQ(StreamReadInteger(s), -2);
  EXPECT_EQ(StreamReadInt64(s), 0x0102030405060708LL);
  EXPECT_EQ(StreamReadByte(s), 0xAB);
  // The 4 + 8 + 1 bytes are used up, so one more read must throw instead of returning a default.
  EXPECT_THROW(StreamReadByte(s), EReadError);
}

TEST(StreamEncodingTest, StringsCarryTheirByteCount) {
  TMemoryStream s;
  StreamWriteString(s, "");
  // The explicit length keeps the NUL inside the string; built from the bare literal it would stop
  // after the a. The 0xFF byte shows that plain strings are not converted.
  StreamWriteString(s, std::string("a\0\xFF", 3));
  EXPECT_EQ(ToHex(Bytes(s)), "00000000" "03000000" "6100ff");
  s.SetPosition(0);
  EXPECT_EQ(StreamReadString(s), "");
  EXPECT_EQ(StreamReadString(s), std::string("a\0\xFF", 3));
}

TEST(StreamEncodingTest, LyingCountsFailWithTheReadErrorBeforeAllocating) {
  const std::string cases[] = {
      Hex("05000000 6162"),          // str longer than the rest
      Hex("ffffffff"),               // negative str count
      Hex("ffffff7f"),               // 2 GiB str on a 4-byte stream
      Hex("0000000000000040"),       // stream64 of 2^62 bytes
  };
  // The first three cases start with a 32-bit string count. The fourth holds a 64-bit block count
  // and is read separately below.
  for (size_t i = 0; i < 3; ++i) {
    TMemoryStream s(cases[i]);
    EXPECT_THROW(StreamReadString(s), EReadError) << i;
  }
  TMemoryStream s(cases[3]);
  TMemoryStream dest;
  EXPECT_THROW(StreamReadStream(s, dest), EReadError);

  // The count claims 2147483647 integers, about 8 GiB, while a single one follows.
  TMemoryStream ints(Hex("ffffff7f 01000000"));
  std::vector<int32_t> list;
  EXPECT_THROW(StreamReadIntList(ints, list), EReadError);
}

TEST(StreamEncodingTest, IntList) {
  TMemoryStream s;
  StreamWriteIntList(s, {1, -1});
  EXPECT_EQ(ToHex(Bytes(s)), "02000000" "01000000" "ffffffff");
  s.SetPosition(0);
  // The 7 must disappear: reading replaces the list and does not append to it.
  std::vector<int32_t> list{7};
  StreamReadIntList(s, list);
  EXPECT_EQ(list, (std::vector<int32_t>{1, -1}));

  // A negative count raises the list error with the count in its text, whereas one that is too
  // large raises the read error.
  TMemoryStream neg(Hex("feffffff"));
  try {
    StreamReadIntList(neg, list);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Capacité de liste hors limites (-2)");
  }
}

TEST(StreamEncodingTest, TextListWithIntegers) {
  TStringList list;
  list.Add("a", 1);
  list.Add("", 2);
  list.Add("b", 3);
  TMemoryStream s;
  StreamWriteStringList(s, list, true, false);
  // The text takes 1 + 2 + 0 + 2 + 1 = 6 bytes, with CR LF between lines and none after the last.
  // The integers carry no count of their own: the reader takes as many as it found lines.
  EXPECT_EQ(ToHex(Bytes(s)), "06000000" "610d0a0d0a62" "01000000" "02000000" "03000000");
  s.SetPosition(0);
  TStringList back;
  StreamReadStringList(s, back, true, false);
  EXPECT_EQ(back, list);
  EXPECT_EQ(s.Remaining(), 0);
}

TEST(StreamEncodingTest, EmptyTextListIsOnlyAZeroCount) {
  TStringList empty;
  TMemoryStream s;
  StreamWriteStringList(s, empty, true, false);
  EXPECT_EQ(ToHex(Bytes(s)), "00000000");
  s.SetPosition(0);
  TStringList back;
  // An empty list read from the stream must still clear what the target held.
  back.Add("stale");
  StreamReadStringList(s, back, true, false);
  EXPECT_EQ(back.Count(), 0);
}

TEST(StreamEncodingTest, TextListIsTrimmedAndSplitOnAnyLineBreak) {
  TStringList list;
  list.Add("  x");
  TMemoryStream s;
  StreamWriteStringList(s, list, false, false);
  s.SetPosition(0);
  TStringList back;
  StreamReadStringList(s, back, false, false);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.Strings(0), "x");

  // CR LF counts as one break, so two in a row enclose one empty line. A break at the very end
  // adds no line.
  const std::pair<std::string, std::vector<std::string>> splits[] = {
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n", {"a"}},
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},  // taken up to the first NUL
      {"", {}},
  };
  for (const auto& [text, lines] : splits) {
    TMemoryStream t;
    StreamWriteString(t, text);
    t.SetPosition(0);
    StreamReadStringList(t, back, false, false);
    std::vector<std::string> got;
    for (const auto& item : back) got.push_back(item.Text);
    EXPECT_EQ(got, lines) << ToHex(text);
  }
}

TEST(StreamEncodingTest, TextListTravelsInTheCodePage) {
  TStringList list;
  list.Add("caf\xC3\xA9");  // café in UTF-8
  TMemoryStream s;
  StreamWriteStringList(s, list, false, false);
  // The é is two bytes in UTF-8 but one, e9, on the wire, and the count of 4 is that of the
  // converted text.
  EXPECT_EQ(ToHex(Bytes(s)), "04000000" "636166e9");
  s.SetPosition(0);
  TStringList back;
  StreamReadStringList(s, back, false, false);
  EXPECT_EQ(back.Strings(0), "caf\xC3\xA9");
}

TEST(StreamEncodingTest, CompressedTextListRoundTrip) {
  TStringList list;
  list.Add("/home/anne/Documents/", 1);
  list.Add("/home/anne/\xE6\x97\xA5\xE6\x9C\xAC/", 2);  // not in Windows-1252: survives here
  TMemoryStream s;
  StreamWriteStringList(s, list, true, true);
  s.SetPosition(0);
  const int32_t len = StreamReadInteger(s);
  // Takes out the counted block by hand to look at its first byte; the stream is then rewound so
  // that the reader sees the count again.
  const std::string z = [&] { std::string b(static_cast<size_t>(len), '\0'); s.ReadBuffer(b.data(), len); return b; }();
  EXPECT_EQ(static_cast<uint8_t>(z[0]), 0x78);  // a zlib stream (RFC 1950)
  s.SetPosition(0);
  TStringList back;
  StreamReadStringList(s, back, true, true);
  EXPECT_EQ(back, list);

  TMemoryStream bad;
  StreamWriteString(bad, "not zlib");
  bad.SetPosition(0);
  EXPECT_ANY_THROW(StreamReadStringList(bad, back, false, true));
}

// A zlib stream of Size bytes of UTF-16 text (the letter a over and over), made piece by
// piece: a few hundred kilobytes that inflate to Size.
std::string DeflatedLetters(size_t Size) {
  // Zeroing the structure leaves the allocator fields null, which makes zlib use its own;
  // deflateInit reads them.
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  std::string piece(64 * 1024, '\0');
  // Every second byte stays zero, giving the letter in little-endian UTF-16. The piece has an even
  // length, so the pattern continues unbroken from one piece to the next; Size should be even too.
  for (size_t i = 0; i < piece.size(); i += 2) piece[i] = 'a';
  std::string out;
  char buf[64 * 1024];
  size_t left = Size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const size_t n = std::min(left, piece.size());
    zs.next_in = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_in = static_cast<uInt>(n);
    // Subtracted before deflate is called, so that the last piece is already passed with Z_FINISH.
    // For Size 8 this happens on the first pass.
    left -= n;
    // A full output buffer may mean more is waiting, so deflate is called again until it leaves
    // room. Only then has the piece been consumed and next_in may be reset.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

TEST(StreamEncodingTest, ACompressedListInflatingPastTheLargestMessageIsRefused) {
  // Inflated, the text would be two bytes longer than a whole message may be.
  TMemoryStream s;
  // Two bytes are one UTF-16 letter, the smallest excess that keeps the text well formed.
  StreamWriteString(s, DeflatedLetters(size_t{kMaxMessageSize} + 2));
  // The packed form is small, so its own size gives no reason to refuse it; the limit has to act
  // on the inflated text.
  EXPECT_LT(s.Size(), 2 * 1024 * 1024);
  s.SetPosition(0);
  TStringList back;
  try {
    StreamReadStringList(s, back, false, true);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Erreur de décompression : texte de plus de 268435456 octets");
  }
  EXPECT_EQ(back.Count(), 0);

  // The same form, well under the cap, reads back.
  TMemoryStream small;
  // Eight bytes inflate to four UTF-16 letters.
  StreamWriteString(small, DeflatedLetters(8));
  small.SetPosition(0);
  StreamReadStringList(small, back, false, true);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.Strings(0), "aaaa");
}

TEST(StreamEncodingTest, TextListWithMoreLinesThanIntegersFailsCleanly) {
  TMemoryStream s;
  StreamWriteString(s, "a\r\nb");
  // Two lines need eight bytes of integers and only four follow.
  StreamWriteInteger(s, 1);  // one integer for two lines
  s.SetPosition(0);
  TStringList back;
  EXPECT_THROW(StreamReadStringList(s, back, true, false), EReadError);
}

// Lines are counted before any is built, and a list is refused as a whole: with objects when
// the integers of its lines do not follow, without when its text is mostly line breaks.
TEST(StreamEncodingTest, ALineListIsCountedAndRefusedBeforeItIsBuilt) {
  // Count lines of Letters letters each, joined by CR LF.
  const auto Lines = [](int Count, size_t Letters) {
    std::string text;
    for (int i = 0; i < Count; ++i) text += (i ? "\r\n" : "") + std::string(Letters, static_cast<char>('a' + i % 26));
    return text;
  };
  const std::string breaks(16 * 1024 * 1024, '\n');  // 16 M bare line breaks between two letters
  // 16777216 breaks separate 16777217 lines, in a text of 16777218 bytes.
  const std::string hostile = "a" + breaks + "b";
  // One reading and its outcome: either Error holds the expected message, or it is null and Lines
  // gives the number of lines read.
  struct Case {
    const char* Title;
    std::string Text;
    bool WithObjects;
    int32_t Integers;  // written after the text
    size_t MaxLines;
    const char* Error;  // nullptr: read
    size_t Lines;
  };
  // The limits reported without objects match one line per 8 bytes of text, rounded down, plus 4.
  // 698 bytes (100 lines of 5 letters and 99 breaks) allow 87 + 4 = 91 lines, so 100 are refused;
  // with 6 letters the 798 bytes allow 103. The row with three integers supplies all it needs, so
  // only MaxLines can refuse it.
  const Case cases[] = {
      {"16 M lines, no integers after them", hostile, true, 0, SIZE_MAX, "Erreur de lecture du flux", 0},
      {"16 M lines without objects", hostile, false, 0, SIZE_MAX, "Trop de lignes dans une liste reçue (16777217, au plus 2097156).", 0},
      {"more lines than the reader allows", "/a/\r\n/b/\r\n/c/", true, 3, 2, "Trop de lignes dans une liste reçue (3, au plus 2).", 0},
      {"as many lines as allowed", "/a/\r\n/b/", true, 2, 2, nullptr, 2},
      {"four short lines whatever the text", "a\n\n\nb", false, 0, SIZE_MAX, nullptr, 4},
      {"five short lines", "a\n\n\n\nb", false, 0, SIZE_MAX, "Trop de lignes dans une liste reçue (5, au plus 4).", 0},
      {"100 lines of 8 bytes", Lines(100, 6), false, 0, SIZE_MAX, nullptr, 100},
      {"100 lines of 7 bytes", Lines(100, 5), false, 0, SIZE_MAX, "Trop de lignes dans une liste reçue (100, au plus 91).", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    TMemoryStream s;
    StreamWriteString(s, c.Text);
    for (int32_t i = 0; i < c.Integers; ++i) StreamWriteInteger(s, i + 1);
    s.SetPosition(0);
    TStringList back;
    // Left in place to show that a refused list comes back empty, not with its former content.
    back.Add("stale");
    try {
      StreamReadStringList(s, back, c.WithObjects, false, c.MaxLines);
      EXPECT_EQ(c.Error, nullptr);
      EXPECT_EQ(static_cast<size_t>(back.Count()), c.Lines);
      EXPECT_EQ(s.Remaining(), 0);
    } catch (const EReadError& e) {
      // Fatal, because the comparison below needs a message; a null here means a case that should
      // have been read.
      ASSERT_NE(c.Error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.Error);
      EXPECT_EQ(back.Count(), 0);
    }
  }
}

TEST(StreamEncodingTest, LinesAreCountedAsTheyAreSplit) {
  // Mixed and doubled breaks, breaks at the end and embedded NULs, where a counter and a splitter
  // could easily disagree. Only their agreement is checked, since the limits above are applied to
  // the count while the list comes from the split.
  const std::string texts[] = {"",          "a",           "a\r\n",      "\r\n",      "\n\r",  "a\rb\nc\r\nd",
                               "a\r\r\nb", "\r\r\n\n\r", std::string("a\nb\0c\nd", 7), std::string("\0\n", 2)};
  for (const std::string& text : texts) {
    TStringList lines;
    SplitTextLines(text, lines);
    EXPECT_EQ(CountTextLines(text), static_cast<size_t>(lines.Count())) << ToHex(text);
  }
}

TEST(StreamEncodingTest, NestedBlocks) {
  TMemoryStream block(std::string("0123456789"));
  // The writer ignores the source's position: all ten bytes are copied, not the last three, and
  // the source is left at its end.
  block.SetPosition(7);
  TMemoryStream s;
  StreamWriteStream(s, block);
  EXPECT_EQ(ToHex(Bytes(s)), "0a00000000000000" "30313233343536373839");
  EXPECT_EQ(block.Position(), 10);

  s.SetPosition(0);
  // The old content must be replaced, with the position left after the new bytes.
  TMemoryStream dest(std::string("old"));
  StreamReadStream(s, dest);
  EXPECT_EQ(dest.ToString(), "0123456789");
  EXPECT_EQ(dest.Position(), 10);

  // Unlike a string, a block with a negative count reads as empty. Only the 8 count bytes are
  // consumed, so the 61 stays for the next read.
  TMemoryStream neg(Hex("fbffffffffffffff 61"));  // -5, then one more byte
  StreamReadStream(neg, dest);
  EXPECT_EQ(dest.Size(), 0);
  EXPECT_EQ(neg.Position(), 8);
}

TEST(StreamEncodingTest, WireBoolIsExactlyOne) {
  EXPECT_TRUE(WireBool(1));
  EXPECT_FALSE(WireBool(0));
  // Being non-zero is not enough, so WireBool cannot be replaced by a plain conversion to bool.
  EXPECT_FALSE(WireBool(2));
  EXPECT_FALSE(WireBool(-1));
}

}  // namespace
