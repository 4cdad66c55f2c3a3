// A server reply read the way the client reads it, through the unpacking stream's window as
// the frame is decoded (ReadReplyFrame: the window drops what it no longer needs, and a file
// list's backward seek to its items decodes the frame again from its start), must give what
// the same reply unpacked whole and read from memory gives: the same failure, or the same
// session id and the same response (written again byte for byte), or the same reason why the
// packet could not be read. The first byte says what the rest is:
//   bit 0 clear  the plain reply (a response packet, then the 32-character session id),
//                packed here;
//   bit 0 set    a packed block (its length header, then its body), framed here with both
//                check values right, so that the decoding meets whatever the body holds;
//   bit 1        only the response's common part is read, as a caller that needs only the
//                outcome does.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "AbstractClient.h"
#include "FuzzSupport.h"
#include "LzoPack.h"
#include "PacketExchange.h"

namespace {

void StoreLE32(std::string& S, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) S[At + static_cast<size_t>(i)] = static_cast<char>(V >> (8 * i));
}

// What raised: its type and message.
std::string Failure(const std::exception_ptr& E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

// The reference: the plain reply unpacked whole, its session id taken from its end, and the
// packet read from a memory stream of its own bytes.
TReplyRead ReadWhole(std::span<const uint8_t> Frame, bool Whole) {
  TMemoryStream plain;
  UnpackFrame(Frame.data(), Frame.size(), plain);
  const int64_t packetSize = plain.Size() - static_cast<int64_t>(kSessionIDLength);
  if (packetSize < 0) throw std::runtime_error(std::string(kMsgPacketAltered));
  TReplyRead read;
  read.SessionID = std::string(plain.View().substr(static_cast<size_t>(packetSize)));
  plain.SetSize(packetSize);
  plain.SetPosition(0);
  try {
    read.Response = ReadResponse(plain, Whole);
  } catch (...) {
    read.Unreadable = std::current_exception();
  }
  return read;
}

// A reading's outcome as text: what raised, or the session id, then the response (its bytes
// written again, or why they could not be) or why it could not be read.
std::string Outcome(TReplyRead (*Read)(std::span<const uint8_t>, bool), std::span<const uint8_t> Frame, bool Whole) {
  TReplyRead read;
  try {
    read = Read(Frame, Whole);
  } catch (...) {
    return "raised " + Failure(std::current_exception());
  }
  FUZZ_CHECK(read.SessionID.size() == kSessionIDLength);
  std::string out = "id " + read.SessionID + "\n";
  if (read.Unreadable) {
    FUZZ_CHECK(!read.Response);
    return out + "unreadable " + Failure(read.Unreadable);
  }
  FUZZ_CHECK(read.Response != nullptr);
  TAbstractPacketResponse& r = *read.Response;
  out += std::string(r.ClassName()) + "\n" + r.NextCryptKey() + "\n" + r.ErrorMsg() + "\n";
  if (Whole) {
    try {
      TMemoryStream again;
      r.SaveToStream(again);
      out += again.ToString();
    } catch (...) {
      out += "not written " + Failure(std::current_exception());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const uint8_t mode = input.Byte();
  const std::string_view rest = input.Rest();
  const bool whole = (mode & 2) == 0;
  std::string frame;
  if ((mode & 1) == 0) {
    if (rest.size() > kLzoMaxPlainLength) return 0;
    frame.resize(PackedFrameBound(rest.size()));
    frame.resize(PackFrame(rest.data(), rest.size(), frame.data()));
  } else {
    // The block framed, its plain check value that of the bytes it decodes to (0 when it does
    // not decode, or states more than its body or a message can give: both readers then
    // refuse it).
    const int64_t length = SynLZODecompressedLength(rest.data(), rest.size());
    uint32_t plainCheck = 0;
    if (length >= 0 && static_cast<uint64_t>(length) <= kLzoMaxUnpackedLength &&
        static_cast<uint64_t>(length) <= 255 * static_cast<uint64_t>(rest.size())) {
      std::string plain(static_cast<size_t>(length), '\0');
      if (SynLZODecompress(rest.data(), rest.size(), plain.data(), plain.size()) == length)
        plainCheck = Checksum32(plain.data(), plain.size());
    }
    frame.assign(8, '\0');
    frame.append(rest);
    StoreLE32(frame, 0, plainCheck);
    StoreLE32(frame, 4, Checksum32(frame.data() + 8, frame.size() - 8));
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  const std::string streamed = Outcome(&ReadReplyFrame, bytes, whole);
  const std::string unpacked = Outcome(&ReadWhole, bytes, whole);
  if (streamed != unpacked) {
    std::fprintf(stderr, "streamed:\n%.2000s\nwhole:\n%.2000s\n", streamed.c_str(), unpacked.c_str());
    FUZZ_CHECK(streamed == unpacked);
  }
  return 0;
}
