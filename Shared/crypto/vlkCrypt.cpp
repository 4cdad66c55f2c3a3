/*
 * Hashes text, decrypts RC6 text, and encrypts and decrypts data with AES-256 in CBC mode. AES
 * data is preceded by a random salt and IV; both directions pass these with the key text to
 * InitStreamCipher, so they arrive at the same key. The stream functions do the whole job in one
 * call and report failures, exceptions included, as false. The encryptor and decryptor classes
 * keep their cipher between calls instead, so their data must be handed over in order.
 */
#include "vlkCrypt.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "CodePage.h"
#include "CryptHashes.h"
#include "CryptRc6.h"
#include "CryptRijndael.h"
#include "SecureRandom.h"
#include "WipedBuffer.h"

namespace {

// An unknown type gives null, which HashText turns into an empty result.
std::unique_ptr<TCrypt_hash> CreateHash(int HashType) {
  switch (HashType) {
    case htSHA1: return std::make_unique<TCrypt_sha1>();
    case htSHA256: return std::make_unique<TCrypt_sha256>();
    case htSHA512: return std::make_unique<TCrypt_sha512>();
    case htMD5: return std::make_unique<TCrypt_md5>();
    default: return nullptr;
  }
}

// The AES-256 key of the stream format: SHA-512 of the salt followed by the key text; the
// cipher takes the first 256 bits of the digest.
void InitStreamCipher(TCrypt_rijndael& Cipher, const uint8_t* Salt, std::string_view KeyText, const uint8_t* IV) {
  // kHashSize is in bits, hence the division: 512 bits make 64 bytes. The buffer wipes itself on
  // every way out, exceptions included.
  TWipedBytes<TCrypt_sha512::kHashSize / 8> digest;
  TCrypt_sha512 hash;
  hash.Init();
  // The salt goes in before the key text. This order is part of the format: swapping the two would
  // derive another key and make existing data undecryptable.
  hash.Update(Salt, kAesStreamSaltSize);
  hash.UpdateStr(KeyText);
  hash.Final(digest.data());
  Cipher.Init(digest.data(), 256, IV);
  Cipher.SetCipherMode(TCrypt_ciphermode::cmCBC);
}

// Size 0 stands for the whole stream from its start.
int64_t WholeStreamWhenZero(TStream& Stream, int64_t Size) {
  // Any other size counts from the stream's current position, which is left alone. A negative one
  // passes through, and both callers refuse it.
  if (Size != 0) return Size;
  Stream.SetPosition(0);
  return Stream.Size();
}

}  // namespace

std::string HashText(std::string_view Text, int HashType, bool AsHex) {
  const std::unique_ptr<TCrypt_hash> hash = CreateHash(HashType);
  if (!hash) return {};
  TWipedVector digest(static_cast<size_t>(hash->GetHashSize()) / 8);
  hash->Init();
  hash->UpdateStr(Text);
  hash->Final(digest.data());

  if (AsHex) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (uint8_t b : digest.Bytes) {
      // High half first, in upper case, unlike MD5DigestToStr: the byte 0xAF becomes "AF".
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }
  // Each byte is the character of the same code, then the code page's own conversion.
  TWipedString unicode;
  // The digest byte 0xE9, for example, is appended as U+00E9, which is C3 A9 in UTF-8.
  for (uint8_t b : digest.Bytes) AppendUtf8(unicode.Text, b);
  return Utf8ToAnsi(unicode.Text);
}

std::string DecryptText(std::string_view Text, std::string_view KeyText, bool IsBase64) {
  TCrypt_rc6 cipher;
  cipher.SetCipherMode(TCrypt_ciphermode::cmCBC);
  cipher.InitStr(KeyText, HashClassOf<TCrypt_sha512>);
  if (IsBase64) return cipher.DecryptString(Text);

  // Decryption runs in place on this copy, so the result is as long as Text and the caller's bytes
  // stay unchanged.
  std::string plain(Text);
  // Pieces of whole blocks keep the chain, so this is one CBC pass over the whole text.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t pos = 0; pos < plain.size(); pos += kPiece) {
    const size_t n = std::min(kPiece, plain.size() - pos);
    cipher.Decrypt(plain.data() + pos, plain.data() + pos, static_cast<uint32_t>(n));
  }
  return plain;
}

// Writes salt, IV and ciphertext to OutStream, in that order. A failure part way returns false but
// does not take back what was already written.
bool AesEncryptStream(TStream& InStream, TStream& OutStream, std::string_view KeyText, int64_t Size) {
  try {
    Size = WholeStreamWhenZero(InStream, Size);
    if (Size < 0) return false;
    TWipedBytes<kAesStreamSaltSize> salt;
    TWipedBytes<kAesStreamIVSize> iv;
    RandomBytes(salt.data(), kAesStreamSaltSize);
    OutStream.WriteBuffer(salt.data(), kAesStreamSaltSize);
    RandomBytes(iv.data(), kAesStreamIVSize);
    OutStream.WriteBuffer(iv.data(), kAesStreamIVSize);
    TCrypt_rijndael cipher;
    InitStreamCipher(cipher, salt.data(), KeyText, iv.data());
    const int64_t done = cipher.EncryptStream(InStream, OutStream, Size);
    cipher.Burn();
    // Fewer bytes processed than asked for counts as a failure too.
    return done == Size;
  } catch (...) {
    return false;
  }
}

// Header must have room for the salt and the IV, which are drawn here and written side by side.
// The caller has to keep it with the ciphertext, since TAesStreamDecryptor needs the same bytes to
// rebuild the key.
TAesStreamEncryptor::TAesStreamEncryptor(std::string_view KeyText, uint8_t* Header)
    : FCipher(std::make_unique<TCrypt_rijndael>()) {
  RandomBytes(Header, kAesStreamSaltSize);
  RandomBytes(Header + kAesStreamSaltSize, kAesStreamIVSize);
  InitStreamCipher(*FCipher, Header, KeyText, Header + kAesStreamSaltSize);
}

TAesStreamEncryptor::~TAesStreamEncryptor() { FCipher->Burn(); }

namespace {

// Hands Data to Step in pieces of whole blocks that fit the cipher's 32-bit sizes.
template <class TStep>
void InCipherPieces(uint8_t* Data, size_t Size, TStep Step) {
  // 2^30 is a multiple of the 16-byte block, so only the last piece can end inside a block. A size
  // of 2.5 GiB gives pieces of 1, 1 and 0.5 GiB; size 0 never calls Step.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t done = 0; done < Size; done += kPiece)
    Step(Data + done, static_cast<uint32_t>(std::min(kPiece, Size - done)));
}

}  // namespace

// Successive calls carry on one CBC chain, so each call but the last should hold whole 16-byte
// blocks.
void TAesStreamEncryptor::EncryptInPlace(uint8_t* Data, size_t Size) {
  InCipherPieces(Data, Size, [this](uint8_t* Piece, uint32_t N) { FCipher->Encrypt(Piece, Piece, N); });
}

TAesStreamDecryptor::TAesStreamDecryptor(std::string_view KeyText, const uint8_t* Header)
    : FCipher(std::make_unique<TCrypt_rijndael>()) {
  InitStreamCipher(*FCipher, Header, KeyText, Header + kAesStreamSaltSize);
}

TAesStreamDecryptor::~TAesStreamDecryptor() { FCipher->Burn(); }

// Calls must follow the order of the ciphertext, because CBC needs the preceding encrypted block
// to recover the next. The cuts may differ from those made when encrypting, as long as they fall
// between blocks.
void TAesStreamDecryptor::DecryptInPlace(uint8_t* Data, size_t Size) {
  InCipherPieces(Data, Size, [this](uint8_t* Piece, uint32_t N) { FCipher->Decrypt(Piece, Piece, N); });
}

bool AesDecryptStream(TStream& InStream, TStream& OutStream, std::string_view KeyText, int64_t Size) {
  try {
    Size = WholeStreamWhenZero(InStream, Size);
    // Size counts the header as well, so this refuses negative and truncated input and keeps the
    // length computed below from going negative.
    if (Size < kAesStreamHeaderSize) return false;
    TWipedBytes<kAesStreamSaltSize> salt;
    TWipedBytes<kAesStreamIVSize> iv;
    InStream.ReadBuffer(salt.data(), kAesStreamSaltSize);
    InStream.ReadBuffer(iv.data(), kAesStreamIVSize);
    TCrypt_rijndael cipher;
    InitStreamCipher(cipher, salt.data(), KeyText, iv.data());
    const int64_t length = Size - kAesStreamHeaderSize;
    const int64_t done = cipher.DecryptStream(InStream, OutStream, length);
    cipher.Burn();
    return done == length;
  } catch (...) {
    return false;
  }
}
