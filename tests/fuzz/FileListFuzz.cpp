// The file lists of the packets, read from hostile bytes as each kind of list the client and
// the server exchange. The first byte picks the kind. A list that reads and whose names can
// be written must read back to the same files, and from then on write the same bytes.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "BaseClientFile.h"
#include "ClientFile.h"
#include "FuzzSupport.h"
#include "StreamEncoding.h"

namespace {

template <class TList>
void RoundTrip(std::string_view Bytes, int64_t Offset) {
  // The folder table's position is absolute in the stream that holds the list, which may
  // start inside a packet: the list is read at an offset the input chooses.
  TList list;
  TMemoryStream stream(Bytes);
  try {
    stream.SetPosition(std::min<int64_t>(Offset, stream.Size()));
    list.LoadFromStream(stream);
  } catch (const std::runtime_error&) {
    return;  // refused: a count or position past the end, an unknown folder number
  }
  TMemoryStream written;
  try {
    list.SaveToStream(written);
  } catch (const EFileNameError&) {
    return;  // a name the writer refuses (a folder the table cannot carry)
  }
  written.SetPosition(0);
  TList back;
  back.LoadFromStream(written);
  FUZZ_CHECK(written.Position() == written.Size());
  FUZZ_CHECK(back.Count() == list.Count());
  for (int i = 0; i < list.Count(); ++i) FUZZ_CHECK(back.GetItem(i).FileName() == list.GetItem(i).FileName());
  TMemoryStream again;
  back.SaveToStream(again);
  FUZZ_CHECK(again.View() == written.View());

  // What a sorted list finds is what it holds.
  back.SortByFileName();
  for (int i = 0; i < back.Count(); ++i) {
    int at = -1;
    FUZZ_CHECK(back.IndexOfFileName(back.GetItem(i).FileName(), at));
    FUZZ_CHECK(back.GetItem(at).FileName() == back.GetItem(i).FileName());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const uint8_t pick = input.Byte();
  const int64_t offset = pick >> 2;
  const std::string_view bytes = input.Rest();
  switch (pick & 3) {
    case 0: RoundTrip<TBaseClientFileList>(bytes, offset); break;
    case 1: RoundTrip<TFileDateList>(bytes, offset); break;
    case 2: RoundTrip<TFileWithChunkIndexesList>(bytes, offset); break;
    default: RoundTrip<TClientFileList>(bytes, offset); break;
  }
  return 0;
}
