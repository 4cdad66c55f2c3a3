// The body of a server reply as the client reads it: a status word in place of a response, or
// a sealed message whose plain bytes are a response packet followed by the 32-character
// session id. The first byte says what the rest is:
//   0  the body as it came off the wire (status words, short and altered bodies);
//   1  the packed plain bytes, sealed here with their true digest, so that the unpacker and
//      the reading of the reply run on bytes that passed the digest;
//   2+ the plain reply, sealed and opened again, which must give it back unchanged.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "AbstractClient.h"
#include "FuzzSupport.h"
#include "MD5.h"
#include "PacketExchange.h"
#include "StreamEncoding.h"
#include "vlkCrypt.h"

namespace {

const std::string kKeyText = FuzzMessageKeyText();

// What the client does with a plain reply: the session id from its end, then the response
// packet from its start. Refusals raise.
void ReadPlainReply(TMemoryStream& Plain) {
  if (Plain.Size() < static_cast<int64_t>(kSessionIDLength)) throw std::runtime_error(std::string(kMsgPacketAltered));
  const std::string sessionID(Plain.View().substr(Plain.View().size() - kSessionIDLength));
  FUZZ_CHECK(sessionID.size() == kSessionIDLength);
  std::unique_ptr<TAbstractPacket> packet = TAbstractPacket::CreateFromStream(Plain, true);
  auto* response = dynamic_cast<TAbstractPacketResponse*>(packet.get());
  if (!response) throw std::runtime_error("TAbstractPacketResponse not received.");
  // The response writes again and reads back as the same class with the same key and error.
  TMemoryStream again;
  response->SaveToStream(again);
  auto back = TAbstractPacket::CreateFromStream(again, true);
  auto* backResponse = dynamic_cast<TAbstractPacketResponse*>(back.get());
  FUZZ_CHECK(backResponse != nullptr && backResponse->ClassName() == response->ClassName());
  FUZZ_CHECK(backResponse->NextCryptKey() == response->NextCryptKey());
  FUZZ_CHECK(backResponse->ErrorMsg() == response->ErrorMsg());
}

// The body as the client takes it off the wire, up to the packet.
void ReadBody(std::string_view Body) {
  if (Body.empty() || Body == kKeepAliveFrame) return;  // no response, or the server still works
  if (Body.size() < kMessageDigestLength) {
    if (const TStatusWord* status = FindStatusWord(Body)) FUZZ_CHECK(!status->Message.empty());
    return;
  }
  TMemoryStream plain;
  OpenMessage(Body, kKeyText, plain);
  ReadPlainReply(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const uint8_t mode = input.Byte();
  const std::string_view rest = input.Rest();
  try {
    if (mode == 0) {
      ReadBody(rest);
    } else if (mode == 1) {
      TMemoryStream packed(rest);
      std::string body(MD5DigestToStr(MD5OfStream(packed)));
      TMemoryStream sealed;
      packed.SetPosition(0);
      FUZZ_CHECK(AesEncryptStream(packed, sealed, kKeyText, packed.Size()));
      body += sealed.View();
      ReadBody(body);
    } else {
      TMemoryStream plain(rest);
      const std::string body = SealMessage(plain, kKeyText);
      TMemoryStream opened;
      OpenMessage(body, kKeyText, opened);
      FUZZ_CHECK(opened.View() == rest);
      // Under another key the body is altered, never opened; but an empty message packs to
      // nothing, which no key encrypts.
      bool refused = rest.empty();
      try {
        TMemoryStream other;
        OpenMessage(body, kKeyText + "x", other);
      } catch (const std::runtime_error& e) {
        refused = std::string_view(e.what()) == kMsgPacketAltered;
      }
      FUZZ_CHECK(refused);
      ReadBody(body);
    }
  } catch (const std::runtime_error&) {
    // Refused: altered, not unpacking, too short, not a response.
  }
  return 0;
}
