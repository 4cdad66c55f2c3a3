// What one exchange of the session puts on the wire, shared by the client and the reference
// server: the exception classes of the protocol layer, the message key, the sealed message
// body, the raw frames and the server's status words.
//
// A message body is H followed by E: H is the 32-character lower-case hexadecimal MD5 of the
// packed plain message P (PackStream), E is P encrypted by AesEncryptStream under the message
// key (8 salt bytes, 16 IV bytes, then the ciphertext). Every body travels as a block: a
// 4-byte little-endian length, then the body.
#pragma once

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Classes.h"
#include "LzoPack.h"

// The network failed: no response, or the reconnection was given up.
class ESockException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered with an error text.
class EServerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered with one of its status words in place of a response (the exception's
// text is the word's message): it was reached and refused.
class EServerStatusWord : public std::runtime_error {
 public:
  EServerStatusWord(std::string Word, const std::string& Message)
      : std::runtime_error(Message), FWord(std::move(Word)) {}
  const std::string& Word() const { return FWord; }

 private:
  std::string FWord;
};

// The user asked to stop.
class EStopProcessException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A client-side failure that stops a backup; the server hears of it by a TClientErrorPacket.
class EClientException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr size_t kMessageDigestLength = 32;
// Raw frames: neither packed, nor encrypted, nor given a digest.
inline constexpr std::string_view kKeepAliveFrame = "KeepAlive";
inline constexpr std::string_view kCancelFrame = "CancelProcess";

inline constexpr std::string_view kMsgPacketAltered = "Packet altered";
inline constexpr std::string_view kMsgNoResponse = "No response received.";
inline constexpr std::string_view kMsgStopRequested = "Arrêt de la sauvegarde demandé par l'utilisateur.";

// The key text of every message of an exchange: the password digest, the communication key,
// the lower-case support ID and the next key announced by the last successful response
// (empty for the first exchange of a session), as 8-bit text.
std::string MessageKeyText(std::string_view PasswordMd5, std::string_view cKey, std::string_view SupportID,
                           std::string_view NextCryptKey);

// The room in front of a prepared message's packed bytes: the digest and the cipher's header.
inline constexpr size_t kSealedHeaderSize = kMessageDigestLength + 24;

// A message made ahead of its key: the packed plain bytes and their digest. The packed bytes
// lie in Body after kSealedHeaderSize bytes of room, where sealing writes the digest and the
// cipher's header before it encrypts them in place: the message's largest form is held
// once, and the sealed body is what a resumed exchange sends again.
struct TPreparedMessage {
  TMemoryStream Body;
  std::string Digest;  // kMessageDigestLength lower-case hexadecimal characters
  bool Sealed = false;

  // The packed bytes (before sealing).
  std::string_view Packed() const { return Body.View().substr(kSealedHeaderSize); }
};

// Packs Plain's whole content and digests it.
void PrepareMessage(TMemoryStream& Plain, TPreparedMessage& Message, TLzoEffort Effort = TLzoEffort::Search);
// Packs what Write writes, as it is written: the plain bytes are never held whole (a check
// packet of a million files). The same bytes as packing them afterwards.
void PrepareMessage(const std::function<void(TStream&)>& Write, TPreparedMessage& Message);
// Turns a prepared message into its body under KeyText, in place. OnPart, when given, gets
// the body's bytes in order as they are made, so that they can be sent meanwhile.
void SealPreparedMessage(TPreparedMessage& Message, std::string_view KeyText,
                         const std::function<void(std::string_view Part)>& OnPart = {});
// The body of a message whose plain bytes are Plain's whole content.
// Effort Store suits a message whose bulk is already encrypted (a restored chunk).
std::string SealMessage(TMemoryStream& Plain, std::string_view KeyText, TLzoEffort Effort = TLzoEffort::Search);

// The digest header of a body of at least kMessageDigestLength bytes.
inline std::string_view MessageDigest(std::string_view Body) { return Body.substr(0, kMessageDigestLength); }

// Empties Plain and fills it with the plain bytes of a body. A body that is too short, that
// does not decrypt or whose digest differs raises "Packet altered"; a packed message that
// does not unpack raises the unpacker's message (ELzoError).
void OpenMessage(std::string_view Body, std::string_view KeyText, TMemoryStream& Plain);

// Opens a body where it lies: decrypts it in place and checks its digest, with the failures of
// OpenMessage ("Packet altered"). Returns the packed frame, which lies inside Body; unpacking
// it (UnpackFrame, TLzoUnpackingStream) is left to the caller.
std::span<const uint8_t> OpenMessageInPlace(std::span<uint8_t> Body, std::string_view KeyText);

// A server refusal carried as a short body in place of a response.
struct TStatusWord {
  std::string_view Word;
  std::string_view Message;
};

// The word of a session the server could not open: an unknown login, or a password or
// communication key that does not match it.
inline constexpr std::string_view kStatusWrongPassword = "WrongPassword";

// The status word that Body is exactly, or nullptr.
const TStatusWord* FindStatusWord(std::string_view Body);
// Every status word, in the order they are looked up.
std::span<const TStatusWord> StatusWords();
