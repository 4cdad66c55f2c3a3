// The crypto routines through which the rest of the system encrypts and hashes. Each call
// makes its own hash and cipher objects, so the routines may run on several threads at once.
//
// The AES stream format, as the backup server reads and writes it:
//   offset 0   8 bytes   salt (secure random)
//   offset 8   16 bytes  initial vector (secure random)
//   offset 24  n bytes   the n plain bytes in AES-256-CBC without padding, a final partial
//                        block by the partial-block rule of TCrypt_blockcipher128
// The AES key is the first 32 bytes of SHA-512(salt followed by the key text's bytes). There is
// no integrity field: callers check a digest of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Classes.h"

// HashText types.
constexpr int htSHA1 = 0;
constexpr int htSHA256 = 1;
constexpr int htSHA512 = 2;
constexpr int htMD5 = 3;

// The sizes of the AES stream format's header.
constexpr int64_t kAesStreamSaltSize = 8;
constexpr int64_t kAesStreamIVSize = 16;
constexpr int64_t kAesStreamHeaderSize = kAesStreamSaltSize + kAesStreamIVSize;

// The digest of Text's bytes: AsHex, two upper-case hexadecimal digits per byte; otherwise each
// digest byte taken as the character U+0000..U+00FF, converted to the ANSI code page (under
// Windows-1252 the bytes 0x80..0x9F it cannot hold, all but 0x81, 0x8D, 0x8F, 0x90 and 0x9D,
// become "?"). A type outside htSHA1..htMD5 gives the empty text.
std::string HashText(std::string_view Text, int HashType, bool AsHex);

// RC6 under the SHA-512 digest of KeyText (a 512-bit key, no initial vector): IsBase64 false,
// Text decrypted in CBC (same length); true, Text base64-decoded and decrypted in 8-bit CFB.
// Cipher errors propagate.
std::string DecryptText(std::string_view Text, std::string_view KeyText, bool IsBase64);

// Reads Size plain bytes from InStream's position (Size 0: the whole of InStream from its
// start) and appends their encrypted form, 24 + Size bytes, to OutStream's position. False on
// any failure, including an input shorter than Size; OutStream may then hold a partial result
// for the caller to discard.
[[nodiscard]] bool AesEncryptStream(TStream& InStream, TStream& OutStream, std::string_view KeyText, int64_t Size);

class TCrypt_rijndael;

// The same format made in place, for a buffer that already has room for the header in front
// of the plain bytes: the salt and the initial vector are drawn (in that order, as above) and
// written to Header, then the bytes are encrypted where they lie, in any number of pieces.
class TAesStreamEncryptor {
 public:
  TAesStreamEncryptor(std::string_view KeyText, uint8_t* Header);
  ~TAesStreamEncryptor();
  TAesStreamEncryptor(const TAesStreamEncryptor&) = delete;
  TAesStreamEncryptor& operator=(const TAesStreamEncryptor&) = delete;

  // Encrypts the next Size bytes in place. Every piece but the last is a multiple of 16 bytes
  // long, so that the pieces chain as one whole would.
  void EncryptInPlace(uint8_t* Data, size_t Size);

 private:
  std::unique_ptr<TCrypt_rijndael> FCipher;
};

// The counterpart of TAesStreamEncryptor: the salt and the initial vector are read from
// Header, then the encrypted bytes that follow it are decrypted where they lie, in any number
// of pieces (every piece but the last a multiple of 16 bytes long). The same bytes as
// AesDecryptStream; a wrong key text likewise gives other bytes of the right length.
class TAesStreamDecryptor {
 public:
  TAesStreamDecryptor(std::string_view KeyText, const uint8_t* Header);
  ~TAesStreamDecryptor();
  TAesStreamDecryptor(const TAesStreamDecryptor&) = delete;
  TAesStreamDecryptor& operator=(const TAesStreamDecryptor&) = delete;

  void DecryptInPlace(uint8_t* Data, size_t Size);

 private:
  std::unique_ptr<TCrypt_rijndael> FCipher;
};

// Reads an encrypted form of Size bytes from InStream's position (Size 0: the whole of
// InStream from its start) and appends the Size - 24 plain bytes to OutStream. False on any
// failure: fewer than 24 bytes, an input shorter than Size, a stream error. A wrong key text
// is not detected: it yields other bytes of the right length.
[[nodiscard]] bool AesDecryptStream(TStream& InStream, TStream& OutStream, std::string_view KeyText, int64_t Size);
