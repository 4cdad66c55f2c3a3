/*
 * Turns a serialised packet into a sealed message body and back. PrepareMessage packs the plain
 * bytes behind room left for the header and takes their digest; SealPreparedMessage then writes
 * the digest and encrypts the packed bytes in place, so it must come second and once per
 * preparation. Opening runs the other way: decrypt, compare the digest, and only then unpack. A
 * body may also be a bare status word, which FindStatusWord recognises.
 */
#include "PacketExchange.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "BlockSocket.h"
#include "LzoPack.h"
#include "MD5.h"
#include "vlkCrypt.h"

namespace {

constexpr std::array<TStatusWord, 8> kStatusWords{{
    {kStatusWrongPassword, "Clé de communication ou mot de passe incorrect."},
    {"PacketCorrupted", "Le packet a été altéré."},
    {"SupportNotFound", "Support non trouvé."},
    {"SupportOpened", "Le support de sauvegarde est en cours d'utilisation."},
    {"SupportHasActiveBackup", "Une sauvegarde est en cours sur ce support."},
    {"CheckSupportPending",
     "Une vérification du support est planifiée. Veuillez attendre la fin de cette vérification pour démarrer une "
     "nouvelle sauvegarde."},
    {"CertificateError", "Le certificat SSL utilisé est invalide."},
    {"UnknownError", "Une erreur inconnue s'est produite sur le serveur."},
}};

// A body that is too short and a digest that does not match give the same error.
[[noreturn]] void PacketAltered() { throw std::runtime_error(std::string(kMsgPacketAltered)); }

}  // namespace

// The four parts are joined in this order with nothing between them; another order gives another
// key, so both ends must build it alike.
std::string MessageKeyText(std::string_view PasswordMd5, std::string_view cKey, std::string_view SupportID,
                           std::string_view NextCryptKey) {
  std::string key;
  key.reserve(PasswordMd5.size() + cKey.size() + SupportID.size() + NextCryptKey.size());
  key.append(PasswordMd5).append(cKey).append(SupportID).append(NextCryptKey);
  return key;
}

static_assert(kSealedHeaderSize == kMessageDigestLength + kAesStreamHeaderSize);
// No message unpacks to more than the socket takes in one block.
static_assert(kLzoMaxUnpackedLength == kMaxMessageSize);

namespace {

// The digest covers the packed bytes before encryption, which is what OpenMessageInPlace
// recomputes after decrypting. Clearing Sealed lets a reused message be sealed again.
void DigestPacked(TPreparedMessage& Message) {
  Message.Digest = MD5DigestToStr(MD5OfString(Message.Packed()));
  Message.Sealed = false;
}

}  // namespace

void PrepareMessage(TMemoryStream& Plain, TPreparedMessage& Message, TLzoEffort Effort) {
  const auto L = static_cast<size_t>(Plain.Size());
  Message.Body.Clear();
  // Sized for the worst case so that PackFrame can write straight into the body, then cut below to
  // the real frame length.
  Message.Body.SetSize(static_cast<int64_t>(kSealedHeaderSize + (L > 0 ? PackedFrameBound(L) : 0)));
  const size_t frame = PackFrame(Plain.Memory(), L, Message.Body.Memory() + kSealedHeaderSize, Effort);
  Message.Body.SetSize(static_cast<int64_t>(kSealedHeaderSize + frame));
  // PackFrame took the bytes from memory without moving the position; this leaves Plain as if it
  // had been read to its end.
  Plain.Seek(0, TSeekOrigin::soEnd);
  DigestPacked(Message);
}

void PrepareMessage(const std::function<void(TStream&)>& Write, TPreparedMessage& Message) {
  Message.Body.Clear();
  TLzoPackingStream packer(Message.Body, static_cast<int64_t>(kSealedHeaderSize));
  Write(packer);
  // The packing must be finished before the digest is taken, since that covers the whole packed
  // content.
  packer.Finish();
  DigestPacked(Message);
}

void SealPreparedMessage(TPreparedMessage& Message, std::string_view KeyText,
                         const std::function<void(std::string_view Part)>& OnPart) {
  // Encryption works in place, so sealing twice would encrypt bytes already encrypted; a body
  // shorter than the header was never prepared.
  if (Message.Sealed || Message.Body.Size() < static_cast<int64_t>(kSealedHeaderSize))
    throw std::logic_error("Message déjà chiffré ou non préparé.");
  uint8_t* const body = Message.Body.Memory();
  const auto size = static_cast<size_t>(Message.Body.Size());
  std::memcpy(body, Message.Digest.data(), kMessageDigestLength);
  // The cipher's key and the random header are made once; the pieces are whole blocks, so
  // the body is the one a single pass would give, and each goes out as soon as it is made.
  TAesStreamEncryptor encryptor(KeyText, body + kMessageDigestLength);
  constexpr size_t kPiece = 64 * 1024;
  size_t made = 0;
  size_t pos = kSealedHeaderSize;
  // With 150000 packed bytes the pieces are 65536, 65536 and 18928. As made starts at 0 and pos
  // after the header, the first part handed out also carries the header. The loop runs at least
  // once, so a body of header alone still reaches OnPart.
  do {
    const size_t n = std::min(kPiece, size - pos);
    encryptor.EncryptInPlace(body + pos, n);
    pos += n;
    if (OnPart) OnPart(std::string_view(reinterpret_cast<const char*>(body) + made, pos - made));
    made = pos;
  } while (pos < size);
  Message.Sealed = true;
}

std::string SealMessage(TMemoryStream& Plain, std::string_view KeyText, TLzoEffort Effort) {
  TPreparedMessage message;
  PrepareMessage(Plain, message, Effort);
  SealPreparedMessage(message, KeyText);
  return message.Body.ToString();
}

void OpenMessage(std::string_view Body, std::string_view KeyText, TMemoryStream& Plain) {
  // Cleared first, so a message refused by OpenMessageInPlace leaves Plain empty.
  Plain.Clear();
  // The body is kept as it came: it is opened in a copy.
  TMemoryStream sealed(Body);
  const std::span<const uint8_t> frame =
      OpenMessageInPlace(std::span<uint8_t>(sealed.Memory(), static_cast<size_t>(sealed.Size())), KeyText);
  UnpackFrame(frame.data(), frame.size(), Plain);
}

// Decrypts inside Body and returns a view into it, so the caller must keep Body alive while using
// the result. Body has already been overwritten when the digest turns out wrong.
std::span<const uint8_t> OpenMessageInPlace(std::span<uint8_t> Body, std::string_view KeyText) {
  if (Body.size() < kSealedHeaderSize) PacketAltered();
  uint8_t* const header = Body.data() + kMessageDigestLength;
  const std::span<uint8_t> packed = Body.subspan(kSealedHeaderSize);
  TAesStreamDecryptor(KeyText, header).DecryptInPlace(packed.data(), packed.size());
  const std::string digest = MD5DigestToStr(MD5OfString(
      std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size())));
  // A wrong key yields other bytes and ends here as well. Checking before returning keeps such
  // bytes from reaching UnpackFrame.
  if (digest != std::string_view(reinterpret_cast<const char*>(Body.data()), kMessageDigestLength)) PacketAltered();
  return packed;
}

// The whole body must equal the word exactly, case included; nullptr means it is not a status
// word. The pointer leads into a constant table and stays valid.
const TStatusWord* FindStatusWord(std::string_view Body) {
  for (const TStatusWord& s : kStatusWords)
    if (s.Word == Body) return &s;
  return nullptr;
}

std::span<const TStatusWord> StatusWords() { return kStatusWords; }
