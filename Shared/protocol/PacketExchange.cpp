#include "PacketExchange.h"

#include <array>

#include "LzoPack.h"
#include "MD5.h"
#include "vlkCrypt.h"

namespace {

constexpr std::array<TStatusWord, 8> kStatusWords{{
    {"WrongPassword", "Clé de communication ou mot de passe incorrect."},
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

[[noreturn]] void PacketAltered() { throw std::runtime_error(std::string(kMsgPacketAltered)); }

}  // namespace

std::string MessageKeyText(std::string_view PasswordMd5, std::string_view cKey, std::string_view SupportID,
                           std::string_view NextCryptKey) {
  std::string key;
  key.reserve(PasswordMd5.size() + cKey.size() + SupportID.size() + NextCryptKey.size());
  key.append(PasswordMd5).append(cKey).append(SupportID).append(NextCryptKey);
  return key;
}

void PrepareMessage(TMemoryStream& Plain, TPreparedMessage& Message, TLzoEffort Effort) {
  Message.Packed.Clear();
  PackStream(Plain, Message.Packed, Effort);
  Message.Digest = MD5DigestToStr(MD5OfStream(Message.Packed));
}

int64_t SealedMessageSize(TPreparedMessage& Message) {
  return static_cast<int64_t>(kMessageDigestLength) + kAesStreamHeaderSize + Message.Packed.Size();
}

void WriteSealedMessage(TPreparedMessage& Message, std::string_view KeyText, TStream& Body) {
  Body.WriteBuffer(Message.Digest);
  Message.Packed.SetPosition(0);
  // The packed size is known, so only a broken cipher could make this fail.
  if (!AesEncryptStream(Message.Packed, Body, KeyText, Message.Packed.Size()))
    throw std::runtime_error("Chiffrement du message impossible.");
}

std::string SealMessage(TMemoryStream& Plain, std::string_view KeyText, TLzoEffort Effort) {
  TPreparedMessage message;
  PrepareMessage(Plain, message, Effort);
  TMemoryStream sealed;
  sealed.Reserve(SealedMessageSize(message));
  WriteSealedMessage(message, KeyText, sealed);
  return sealed.ToString();
}

void OpenMessage(std::string_view Body, std::string_view KeyText, TMemoryStream& Plain) {
  Plain.Clear();
  if (Body.size() < kMessageDigestLength) PacketAltered();
  TBytesViewStream encrypted(Body.substr(kMessageDigestLength));
  TMemoryStream packed;
  if (!AesDecryptStream(encrypted, packed, KeyText, encrypted.Size())) PacketAltered();
  if (MD5DigestToStr(MD5OfStream(packed)) != MessageDigest(Body)) PacketAltered();
  UnpackStream(packed, Plain);
}

const TStatusWord* FindStatusWord(std::string_view Body) {
  for (const TStatusWord& s : kStatusWords)
    if (s.Word == Body) return &s;
  return nullptr;
}

std::span<const TStatusWord> StatusWords() { return kStatusWords; }
