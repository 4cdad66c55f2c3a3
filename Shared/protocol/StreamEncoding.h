// The wire primitives that every packet, file list and catalogue is made of. Little-endian,
// unaligned, untagged. Every count read from a stream is checked against the bytes that
// remain before anything is allocated, so a short or lying stream fails with the stream's
// read error and never with a huge allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Classes.h"
#include "MD5.h"

void StreamWriteInteger(TStream& Stream, int32_t Value);
int32_t StreamReadInteger(TStream& Stream);
void StreamWriteInt64(TStream& Stream, int64_t Value);
int64_t StreamReadInt64(TStream& Stream);
void StreamWriteByte(TStream& Stream, uint8_t Value);
uint8_t StreamReadByte(TStream& Stream);

// An 8-bit string: i32 byte count, then the bytes as held. A reader that knows how long a
// real one is gives MaxBytes: a longer one is refused (EReadError) before it is read.
void StreamWriteString(TStream& Stream, std::string_view Value);
std::string StreamReadString(TStream& Stream, size_t MaxBytes = SIZE_MAX);

// A text list: the lines (UTF-8 in memory) joined by CR LF and trimmed; in the plain form
// converted to the ANSI code page, in the compressed form zlib over UTF-16LE. WithObjects
// adds one i32 per line. Reader and writer must agree on both flags. A compressed list that
// inflates past the largest message (kMaxMessageSize bytes) is refused.
void StreamWriteStringList(TStream& Stream, const TStringList& List, bool WithObjects, bool Compressed);
// The lines are counted before any is built, and refused (EReadError) when there are more
// than MaxLines, or, with objects, more than the integers the stream still holds. A list read
// without objects is also refused past MaxTextListLines of its text.
void StreamReadStringList(TStream& Stream, TStringList& List, bool WithObjects, bool Compressed,
                          size_t MaxLines = SIZE_MAX);

// The most lines a text list without objects may bring from the wire: one per 8 bytes of its
// text, and 4 whatever its size. A line costs some 40 bytes in memory, while a real one (a
// file name, a line of a log or of an error report) travels in tens of bytes: a text of bare
// line breaks would cost 40 times its size.
inline size_t MaxTextListLines(size_t TextBytes) { return 4 + TextBytes / 8; }

void StreamWriteIntList(TStream& Stream, const std::vector<int32_t>& List);
void StreamReadIntList(TStream& Stream, std::vector<int32_t>& List);

// A nested block: i64 size, then all of Source from its start (left at its end).
void StreamWriteStream(TStream& Stream, TMemoryStream& Source);
// Empties Dest and fills it with the nested block (a count of 0 or less gives an empty one).
void StreamReadStream(TStream& Stream, TMemoryStream& Dest);

// A 16-byte MD5 digest, raw, without a prefix.
void StreamWriteDigest(TStream& Stream, const TDigest& Value);
TDigest StreamReadDigest(TStream& Stream);

// A block with a 32-bit size: i32 size, then all of Source from its start (left at its end).
void StreamWriteSized32(TStream& Stream, TMemoryStream& Source);
// Empties Dest and fills it with the block (a size of 0 or less gives an empty one).
void StreamReadSized32(TStream& Stream, TMemoryStream& Dest);

// Class names on the wire (packet and file item type tags) match without regard to ASCII case.
bool SameClassName(std::string_view A, std::string_view B);

// A truth value as the owning format carries it: exactly 1 is true.
inline bool WireBool(int64_t Value) { return Value == 1; }

// The date-time of the wire and of the catalogue: an OLE Automation date (days since
// 30 December 1899, the fraction the time of day), as an 8-byte little-endian double.
void StreamWriteDateTime(TStream& Stream, double Value);
double StreamReadDateTime(TStream& Stream);

// The trimmed text of a text list and its line split, shared with the other text formats.
std::string JoinTextLines(const TStringList& List);
// The lines SplitTextLines makes of Text, counted without making them.
size_t CountTextLines(std::string_view Text);
// Text up to its first NUL, with the count of its lines: a reader that checks the count
// before splitting scans the text for it once.
struct TTextLines {
  std::string_view Text;
  size_t Count = 0;
};
TTextLines CountedTextLines(std::string_view Text);
// Refuses (EReadError) a text of more than MaxLines lines before building any; List is then
// left empty. The counted form splits Lines.Text without counting it again.
void SplitTextLines(std::string_view Text, TStringList& List, size_t MaxLines = SIZE_MAX);
void SplitTextLines(const TTextLines& Lines, TStringList& List, size_t MaxLines = SIZE_MAX);
