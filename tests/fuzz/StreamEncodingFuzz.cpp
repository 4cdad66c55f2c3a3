// The wire primitives read from hostile bytes. The first byte picks what the rest is read as,
// again and again until the bytes end or a read is refused. What reads must write back: the
// exact forms to the very bytes they were read from, the text lists (which trim and split
// their text) to a list that reads back the same.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "StreamEncoding.h"

namespace {

// The bytes of Stream between From and its position.
std::string Consumed(TBytesViewStream& Stream, std::string_view All, int64_t From) {
  return std::string(All.substr(static_cast<size_t>(From), static_cast<size_t>(Stream.Position() - From)));
}

// A list that its own text gives back unchanged (no blank or trimmed first or last line, no
// NUL) must survive a write and a read whole, objects included.
bool TextStable(const TStringList& List) {
  TStringList again;
  SplitTextLines(JoinTextLines(List), again);
  if (again.Count() != List.Count()) return false;
  for (int i = 0; i < List.Count(); ++i)
    if (again.Strings(i) != List.Strings(i)) return false;
  return true;
}

void CheckList(const TStringList& List, bool WithObjects, bool Compressed) {
  TMemoryStream written;
  StreamWriteStringList(written, List, WithObjects, Compressed);
  written.SetPosition(0);
  TStringList back;
  StreamReadStringList(written, back, WithObjects, Compressed);
  if (TextStable(List)) {
    FUZZ_CHECK(back.Count() == List.Count());
    for (int i = 0; i < List.Count(); ++i) {
      FUZZ_CHECK(back.Strings(i) == List.Strings(i));
      if (WithObjects) FUZZ_CHECK(back.Objects(i) == List.Objects(i));
    }
    FUZZ_CHECK(written.Position() == written.Size());
  }
  // Written once, the text is stable: a second round changes nothing.
  FUZZ_CHECK(TextStable(back));
}

// One item of the kind Op names, read and checked; false when the reader refused it.
bool ReadOne(uint8_t Op, TBytesViewStream& Stream, std::string_view All) {
  const int64_t from = Stream.Position();
  TMemoryStream again;
  switch (Op % 8) {
    case 0:
      StreamWriteString(again, StreamReadString(Stream));
      break;
    case 1:
    case 2: {
      const bool compressed = Op % 8 == 2, withObjects = (Op & 8) != 0;
      TStringList list;
      StreamReadStringList(Stream, list, withObjects, compressed);
      CheckList(list, withObjects, compressed);
      return true;
    }
    case 3: {
      std::vector<int32_t> list;
      StreamReadIntList(Stream, list);
      StreamWriteIntList(again, list);
      break;
    }
    case 4: {
      TMemoryStream nested;
      StreamReadStream(Stream, nested);
      // A size of 0 or less reads as an empty block, which writes as size 0.
      if (nested.Size() == 0) return true;
      StreamWriteStream(again, nested);
      break;
    }
    case 5: {
      TMemoryStream nested;
      StreamReadSized32(Stream, nested);
      if (nested.Size() == 0) return true;
      StreamWriteSized32(again, nested);
      break;
    }
    case 6:
      StreamWriteInteger(again, StreamReadInteger(Stream));
      StreamWriteInt64(again, StreamReadInt64(Stream));
      StreamWriteByte(again, StreamReadByte(Stream));
      StreamWriteDigest(again, StreamReadDigest(Stream));
      StreamWriteDateTime(again, StreamReadDateTime(Stream));
      break;
    default: {
      // The split and the join shared with the other text formats.
      TStringList lines;
      SplitTextLines(StreamReadString(Stream), lines);
      for (const auto& item : lines) FUZZ_CHECK(item.Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
      TStringList back;
      SplitTextLines(JoinTextLines(lines), back);
      FUZZ_CHECK(TextStable(back));
      return true;
    }
  }
  FUZZ_CHECK(again.View() == Consumed(Stream, All, from));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const uint8_t op = input.Byte();
  const std::string_view all = input.Rest();
  TBytesViewStream stream(all);
  try {
    // Each read consumes at least one byte, so this ends.
    while (stream.Position() < stream.Size()) ReadOne(op, stream, all);
  } catch (const std::runtime_error&) {
    // Refused: a count past the end, a bad nested length, a text that does not inflate.
  }
  return 0;
}
