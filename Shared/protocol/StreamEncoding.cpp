#include "StreamEncoding.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "BlockSocket.h"
#include "CodePage.h"

static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

namespace {

// A count read from the wire that claims more bytes than the stream still holds.
void CheckRemaining(TStream& Stream, int64_t Bytes) {
  if (Bytes < 0 || Bytes > Stream.Remaining()) throw EReadError();
}

// A nested block of Size bytes (none for 0 or less) into Dest, left at its end.
void ReadBlock(TStream& Stream, TMemoryStream& Dest, int64_t Size) {
  Dest.Clear();
  if (Size <= 0) return;
  CheckRemaining(Stream, Size);
  Dest.SetSize(Size);
  Stream.ReadBuffer(Dest.Memory(), Size);
  Dest.Seek(0, TSeekOrigin::soEnd);
}

std::string TrimControls(std::string_view Text) {
  size_t b = 0, e = Text.size();
  while (b < e && static_cast<uint8_t>(Text[b]) <= 32) ++b;
  while (e > b && static_cast<uint8_t>(Text[e - 1]) <= 32) --e;
  return std::string(Text.substr(b, e - b));
}

std::string ZlibCompress(std::string_view Data) {
  uLongf len = compressBound(static_cast<uLong>(Data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(Data.data()),
                static_cast<uLong>(Data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("Erreur de compression");
  out.resize(len);
  return out;
}

// A compressed text list inflates to no more than a whole message may hold: a small list
// could otherwise ask for gigabytes.
std::string ZlibInflate(std::string_view Data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("Erreur de décompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  zs.avail_in = static_cast<uInt>(Data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("Erreur de décompression");
    }
    const size_t produced = sizeof buf - zs.avail_out;
    if (produced > kMaxMessageSize - out.size()) {
      inflateEnd(&zs);
      throw std::runtime_error("Erreur de décompression : texte de plus de " + std::to_string(kMaxMessageSize) + " octets");
    }
    out.append(buf, produced);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {  // input ended early
      inflateEnd(&zs);
      throw std::runtime_error("Erreur de décompression");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace

void StreamWriteInteger(TStream& Stream, int32_t Value) { Stream.WriteBuffer(&Value, 4); }

int32_t StreamReadInteger(TStream& Stream) {
  int32_t v;
  Stream.ReadBuffer(&v, 4);
  return v;
}

void StreamWriteInt64(TStream& Stream, int64_t Value) { Stream.WriteBuffer(&Value, 8); }

int64_t StreamReadInt64(TStream& Stream) {
  int64_t v;
  Stream.ReadBuffer(&v, 8);
  return v;
}

void StreamWriteByte(TStream& Stream, uint8_t Value) { Stream.WriteBuffer(&Value, 1); }

uint8_t StreamReadByte(TStream& Stream) {
  uint8_t v;
  Stream.ReadBuffer(&v, 1);
  return v;
}

void StreamWriteString(TStream& Stream, std::string_view Value) {
  if (Value.size() > INT32_MAX) throw EWriteError();
  StreamWriteInteger(Stream, static_cast<int32_t>(Value.size()));
  Stream.WriteBuffer(Value);
}

std::string StreamReadString(TStream& Stream, size_t MaxBytes) {
  const int32_t n = StreamReadInteger(Stream);
  CheckRemaining(Stream, n);
  if (static_cast<size_t>(n) > MaxBytes)
    throw EReadError("Texte de " + std::to_string(n) + " octets reçu, au plus " + std::to_string(MaxBytes) + " attendus.");
  std::string s(static_cast<size_t>(n), '\0');
  Stream.ReadBuffer(s.data(), n);
  return s;
}

std::string JoinTextLines(const TStringList& List) {
  std::string text;
  for (const auto& item : List) {
    text += item.Text;
    text += "\r\n";
  }
  return TrimControls(text);
}

namespace {

// The text up to its first NUL: what a text list is made of.
std::string_view UpToNul(std::string_view Text) {
  const size_t nul = Text.find('\0');
  return nul == std::string_view::npos ? Text : Text.substr(0, nul);
}

// The end of the line that starts at Start (its line break, or the text's end), and in Next
// the start of the line after it.
size_t LineEnd(std::string_view Text, size_t Start, size_t& Next) {
  const size_t end = std::min(Text.find_first_of("\r\n", Start), Text.size());
  Next = end + (end + 1 < Text.size() && Text[end] == '\r' && Text[end + 1] == '\n' ? 2 : 1);
  return end;
}

}  // namespace

TTextLines CountedTextLines(std::string_view Text) {
  Text = UpToNul(Text);
  // One line per line break (CR LF being one), and the last one when no break ends it.
  size_t breaks = 0;
  const size_t n = Text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = Text[i];
    breaks += c == '\n' || (c == '\r' && (i + 1 == n || Text[i + 1] != '\n'));
  }
  return {Text, breaks + (n > 0 && Text[n - 1] != '\n' && Text[n - 1] != '\r')};
}

size_t CountTextLines(std::string_view Text) { return CountedTextLines(Text).Count; }

void SplitTextLines(std::string_view Text, TStringList& List, size_t MaxLines) {
  SplitTextLines(CountedTextLines(Text), List, MaxLines);
}

void SplitTextLines(const TTextLines& Lines, TStringList& List, size_t MaxLines) {
  List.Clear();
  // Counted first: a text of bare line breaks must not become millions of entries before
  // its reader can say that it holds too many.
  if (Lines.Count > MaxLines)
    throw EReadError("Trop de lignes dans une liste reçue (" + std::to_string(Lines.Count) + ", au plus " +
                     std::to_string(MaxLines) + ").");
  List.Reserve(Lines.Count);
  const std::string_view text = Lines.Text;
  for (size_t start = 0, next = 0; start < text.size(); start = next) {
    const size_t end = LineEnd(text, start, next);
    List.Add(std::string(text.substr(start, end - start)));
  }
}

void StreamWriteStringList(TStream& Stream, const TStringList& List, bool WithObjects, bool Compressed) {
  const std::string text = JoinTextLines(List);
  if (Compressed) {
    const std::u16string wide = Utf8ToUtf16(text);
    std::string bytes(wide.size() * 2, '\0');
    std::memcpy(bytes.data(), wide.data(), bytes.size());
    StreamWriteString(Stream, ZlibCompress(bytes));
  } else {
    StreamWriteString(Stream, Utf8ToAnsi(text));
  }
  // One integer per line of the list, as the reader's peers expect, even for lines the
  // trimming dropped: callers never write blank first or last lines with objects.
  if (WithObjects)
    for (const auto& item : List) StreamWriteInteger(Stream, item.Object);
}

void StreamReadStringList(TStream& Stream, TStringList& List, bool WithObjects, bool Compressed, size_t MaxLines) {
  List.Clear();
  std::string text;
  {
    const std::string bytes = StreamReadString(Stream);
    if (Compressed) {
      const std::string raw = ZlibInflate(bytes);
      std::u16string wide(raw.size() / 2, u'\0');
      std::memcpy(wide.data(), raw.data(), wide.size() * 2);
      text = Utf16ToUtf8(wide);
    } else {
      text = AnsiToUtf8(bytes);
    }
  }
  // What the lines need is known from their count: the integers that follow them, or their
  // share of the text. Nothing is built for a list that cannot be read whole.
  const TTextLines lines = CountedTextLines(text);
  if (WithObjects)
    CheckRemaining(Stream, int64_t{4} * static_cast<int64_t>(lines.Count));
  else
    MaxLines = std::min(MaxLines, MaxTextListLines(lines.Text.size()));
  SplitTextLines(lines, List, MaxLines);
  if (WithObjects)
    for (int i = 0; i < List.Count(); ++i) List.SetObject(i, StreamReadInteger(Stream));
}

void StreamWriteIntList(TStream& Stream, const std::vector<int32_t>& List) {
  if (List.size() > INT32_MAX) throw EWriteError();
  StreamWriteInteger(Stream, static_cast<int32_t>(List.size()));
  if (!List.empty()) Stream.WriteBuffer(List.data(), static_cast<int64_t>(List.size()) * 4);
}

void StreamReadIntList(TStream& Stream, std::vector<int32_t>& List) {
  List.clear();
  const int32_t n = StreamReadInteger(Stream);
  if (n < 0) throw EListError::Capacity(n);
  CheckRemaining(Stream, int64_t{4} * n);
  List.resize(static_cast<size_t>(n));
  if (n > 0) Stream.ReadBuffer(List.data(), int64_t{4} * n);
}

void StreamWriteStream(TStream& Stream, TMemoryStream& Source) {
  StreamWriteInt64(Stream, Source.Size());
  Stream.WriteBuffer(Source.Memory(), Source.Size());
  Source.Seek(0, TSeekOrigin::soEnd);
}

void StreamReadStream(TStream& Stream, TMemoryStream& Dest) { ReadBlock(Stream, Dest, StreamReadInt64(Stream)); }

void StreamWriteDigest(TStream& Stream, const TDigest& Value) {
  Stream.WriteBuffer(Value.data(), static_cast<int64_t>(Value.size()));
}

TDigest StreamReadDigest(TStream& Stream) {
  TDigest v;
  Stream.ReadBuffer(v.data(), static_cast<int64_t>(v.size()));
  return v;
}

void StreamWriteSized32(TStream& Stream, TMemoryStream& Source) {
  if (Source.Size() > INT32_MAX) throw EWriteError();
  StreamWriteInteger(Stream, static_cast<int32_t>(Source.Size()));
  Stream.WriteBuffer(Source.Memory(), Source.Size());
  Source.Seek(0, TSeekOrigin::soEnd);
}

void StreamReadSized32(TStream& Stream, TMemoryStream& Dest) { ReadBlock(Stream, Dest, StreamReadInteger(Stream)); }

bool SameClassName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < A.size(); ++i)
    if (lower(A[i]) != lower(B[i])) return false;
  return true;
}

void StreamWriteDateTime(TStream& Stream, double Value) { Stream.WriteBuffer(&Value, 8); }

double StreamReadDateTime(TStream& Stream) {
  double v;
  Stream.ReadBuffer(&v, 8);
  return v;
}
