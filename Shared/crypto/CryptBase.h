// The common bases of the message digests and ciphers.
//
// TCrypt_hash: Init, any number of Update, Final (which writes the digest and burns the object).
// TCrypt_cipher: Init (key, size in bits, optional initial vector) or InitStr (a key derived
// from a text by a digest), then Encrypt/Decrypt, which continue the chaining from call to
// call; EncryptStream/DecryptStream do the same over a stream in pieces of 8192 bytes.
//
// Every object is used by one thread for one task; nothing is shared between objects.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Classes.h"

// "Hash not initialized"
class ECrypt_hash : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// "Invalid key size", "Unable to allocate sufficient memory for hash digest"
class ECrypt_cipher : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// "Cipher not initialized"
class ECrypt_blockcipher : public ECrypt_cipher {
 public:
  using ECrypt_cipher::ECrypt_cipher;
};

inline constexpr const char* kHashNotInitialized = "Hash not initialized";
inline constexpr const char* kInvalidKeySize = "Invalid key size";
inline constexpr const char* kHashDigestAllocation = "Unable to allocate sufficient memory for hash digest";
inline constexpr const char* kCipherNotInitialized = "Cipher not initialized";

// The base of every message digest. Each concrete class also answers its facts without an
// instance (static kId, kAlgorithm, kHashSize and SelfTest()).
class TCrypt_hash {
 public:
  TCrypt_hash() = default;
  virtual ~TCrypt_hash() = default;
  TCrypt_hash(const TCrypt_hash&) = delete;
  TCrypt_hash& operator=(const TCrypt_hash&) = delete;

  virtual int GetId() const { return -1; }
  virtual std::string GetAlgorithm() const { return {}; }
  virtual int GetHashSize() const { return -1; }  // bits
  static bool SelfTest() { return false; }

  virtual void Init() {}
  // Writes GetHashSize()/8 bytes to Digest, then burns the object.
  virtual void Final(void* /*Digest*/) {}
  virtual void Burn() { fInitialized = false; }
  virtual void Update(const void* /*Buffer*/, uint32_t /*Size*/) {}

  // Size bytes from the stream's position, in pieces of 8192 bytes.
  void UpdateStream(TStream& Stream, int64_t Size);
  void UpdateStr(std::string_view Str);     // the bytes of an 8-bit string
  void UpdateStr(std::u16string_view Str);  // its UTF-16LE code units

  bool Initialized() const { return fInitialized; }

 protected:
  bool fInitialized = false;
};

// A hash kind: what InitStr needs of a digest class without having an instance of it.
struct TCrypt_hashclass {
  int HashSize;  // bits
  std::unique_ptr<TCrypt_hash> (*Create)();
};
template <class THash>
inline constexpr TCrypt_hashclass HashClassOf{THash::kHashSize, []() -> std::unique_ptr<TCrypt_hash> {
                                                return std::make_unique<THash>();
                                              }};

// The base of every cipher. Sizes of keys are in bits, sizes of data in bytes.
class TCrypt_cipher {
 public:
  TCrypt_cipher() = default;
  virtual ~TCrypt_cipher() = default;
  TCrypt_cipher(const TCrypt_cipher&) = delete;
  TCrypt_cipher& operator=(const TCrypt_cipher&) = delete;

  virtual int GetId() const { return -1; }
  virtual std::string GetAlgorithm() const { return {}; }
  virtual int GetMaxKeySize() const { return -1; }  // bits
  static bool SelfTest() { return false; }

  // Burns an initialised object first. Size must be positive, a multiple of 4 and at most
  // GetMaxKeySize(), else ECrypt_cipher "Invalid key size" and the object stays not
  // initialised. InitVector may be null.
  virtual void Init(const void* Key, uint32_t Size, const void* InitVector);
  // The key is the digest of the text's bytes (or UTF-16LE units) under HashType, cut to the
  // cipher's largest key size; no initial vector. Any failure inside is reported as
  // ECrypt_cipher "Unable to allocate sufficient memory for hash digest".
  void InitStr(std::string_view Key, const TCrypt_hashclass& HashType);
  void InitStr(std::u16string_view Key, const TCrypt_hashclass& HashType);

  virtual void Burn() { fInitialized = false; }
  virtual void Reset() {}
  // In place allowed (Indata == Outdata).
  virtual void Encrypt(const void* /*Indata*/, void* /*Outdata*/, uint32_t /*Size*/) {}
  virtual void Decrypt(const void* /*Indata*/, void* /*Outdata*/, uint32_t /*Size*/) {}

  // Base64 (RFC 4648, "=" padding, no line breaks) of the encrypted bytes, and back.
  // Block ciphers use 8-bit CFB here, whatever their CipherMode.
  std::string EncryptString(std::string_view Str);
  std::string DecryptString(std::string_view Str);
  // UTF-16 forms: encrypt the UTF-16LE bytes; decrypting takes the base64 text through the
  // ANSI code page and reads the plain bytes back as UTF-16LE.
  std::u16string EncryptString(std::u16string_view Str);
  std::u16string DecryptString(std::u16string_view Str);

  // Size bytes from InStream's position, transformed in pieces of 8192 bytes with the chaining
  // carried across pieces, written to OutStream. Each piece is filled completely unless the
  // input ends, so the result never depends on how the stream splits its reads. Returns the
  // number of bytes read (less than Size only when InStream ran out).
  int64_t EncryptStream(TStream& InStream, TStream& OutStream, int64_t Size);
  int64_t DecryptStream(TStream& InStream, TStream& OutStream, int64_t Size);

  bool Initialized() const { return fInitialized; }

 protected:
  // The transformation of the string forms.
  virtual void EncryptForString(uint8_t* Data, uint32_t Size) { Encrypt(Data, Data, Size); }
  virtual void DecryptForString(uint8_t* Data, uint32_t Size) { Decrypt(Data, Data, Size); }

  bool fInitialized = false;

 private:
  void Transform(const uint8_t* In, uint8_t* Out, uint32_t Size, bool Encrypting);
  int64_t TransformStream(TStream& InStream, TStream& OutStream, int64_t Size, bool Encrypting);
};

// RFC 4648 base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view Bytes);
// Decodes whole groups of four characters; characters outside the alphabet are skipped and an
// incomplete last group is dropped.
std::string Base64Decode(std::string_view Text);
