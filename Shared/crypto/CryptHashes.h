// The message digests of the cipher framework: SHA-1, SHA-256, SHA-512 (FIPS 180-4) and MD5
// (RFC 1321), computed by OpenSSL. Init, Update any number of times, Final (which burns the
// object); Update or Final on an object that is not initialised raises ECrypt_hash
// "Hash not initialized".
//
// TMD5 (MD5.h) computes the same MD5 for files and packets; this one is the framework's kind,
// for HashText and cipher keys.
#pragma once

#include <memory>

#include "CryptBase.h"

// The common part of the digests that OpenSSL computes.
class TCrypt_opensslhash : public TCrypt_hash {
 public:
  ~TCrypt_opensslhash() override;

  void Init() override;
  void Final(void* Digest) override;
  void Burn() override;
  void Update(const void* Buffer, uint32_t Size) override;

 protected:
  // DigestName: OpenSSL's name of the algorithm.
  explicit TCrypt_opensslhash(const char* DigestName);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// A digest class from its facts: kId, kAlgorithm (also OpenSSL's name for it), kHashSize in bits.
template <class TFacts>
class TCrypt_digestof : public TCrypt_opensslhash {
 public:
  static constexpr int kId = TFacts::kId;
  static constexpr const char* kAlgorithm = TFacts::kAlgorithm;
  static constexpr int kHashSize = TFacts::kHashSize;

  TCrypt_digestof() : TCrypt_opensslhash(kAlgorithm) {}
  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetHashSize() const override { return kHashSize; }
  // The standard's published samples.
  static bool SelfTest();
};

struct TSha1Facts {
  static constexpr int kId = 2;
  static constexpr const char* kAlgorithm = "SHA1";
  static constexpr int kHashSize = 160;
};
struct TSha256Facts {
  static constexpr int kId = 28;
  static constexpr const char* kAlgorithm = "SHA256";
  static constexpr int kHashSize = 256;
};
struct TSha512Facts {
  static constexpr int kId = 30;
  static constexpr const char* kAlgorithm = "SHA512";
  static constexpr int kHashSize = 512;
};
struct TMd5Facts {
  static constexpr int kId = 16;
  static constexpr const char* kAlgorithm = "MD5";
  static constexpr int kHashSize = 128;
};

class TCrypt_sha1 final : public TCrypt_digestof<TSha1Facts> {};
class TCrypt_sha256 final : public TCrypt_digestof<TSha256Facts> {};
class TCrypt_sha512 final : public TCrypt_digestof<TSha512Facts> {};
class TCrypt_md5 final : public TCrypt_digestof<TMd5Facts> {};

template <>
bool TCrypt_digestof<TSha1Facts>::SelfTest();
template <>
bool TCrypt_digestof<TSha256Facts>::SelfTest();
template <>
bool TCrypt_digestof<TSha512Facts>::SelfTest();
template <>
bool TCrypt_digestof<TMd5Facts>::SelfTest();
