// The message digests of the cipher framework: SHA-1, SHA-256, SHA-512 (FIPS 180-4) and MD5
// (RFC 1321), computed by OpenSSL. Init, Update any number of times, Final (which burns the
// object); Update or Final on an object that is not initialised raises ECrypt_hash.
//
// TMD5 (MD5.h) computes the same MD5 for files and packets; this one is the framework's kind,
// for HashText and cipher keys.
#pragma once

#include <memory>

#include "CryptBase.h"

// The common part of the digests that OpenSSL computes; the concrete classes name the
// algorithm and give their facts.
class TCrypt_opensslhash : public TCrypt_hash {
 public:
  ~TCrypt_opensslhash() override;

  void Init() override;
  void Final(void* Digest) override;
  void Burn() override;
  void Update(const void* Buffer, uint32_t Size) override;

 protected:
  explicit TCrypt_opensslhash(const char* DigestName);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

class TCrypt_sha1 : public TCrypt_opensslhash {
 public:
  static constexpr int kId = 2;
  static constexpr const char* kAlgorithm = "SHA1";
  static constexpr int kHashSize = 160;
  TCrypt_sha1() : TCrypt_opensslhash("SHA1") {}
  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetHashSize() const override { return kHashSize; }
  static bool SelfTest();
};

class TCrypt_sha256 : public TCrypt_opensslhash {
 public:
  static constexpr int kId = 28;
  static constexpr const char* kAlgorithm = "SHA256";
  static constexpr int kHashSize = 256;
  TCrypt_sha256() : TCrypt_opensslhash("SHA256") {}
  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetHashSize() const override { return kHashSize; }
  static bool SelfTest();
};

class TCrypt_sha512 : public TCrypt_opensslhash {
 public:
  static constexpr int kId = 30;
  static constexpr const char* kAlgorithm = "SHA512";
  static constexpr int kHashSize = 512;
  TCrypt_sha512() : TCrypt_opensslhash("SHA512") {}
  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetHashSize() const override { return kHashSize; }
  static bool SelfTest();
};

class TCrypt_md5 : public TCrypt_opensslhash {
 public:
  static constexpr int kId = 16;
  static constexpr const char* kAlgorithm = "MD5";
  static constexpr int kHashSize = 128;
  TCrypt_md5() : TCrypt_opensslhash("MD5") {}
  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetHashSize() const override { return kHashSize; }
  static bool SelfTest();
};
