// AES (FIPS-197) with keys of 128, 192 or 256 bits, on OpenSSL's AES block function.
// A key of other size is zero-padded to the next of those sizes (a 64-bit key is AES-128 with
// 8 zero bytes appended). The CBC mode runs whole blocks through OpenSSL's own CBC, which
// gives the same bytes as the chaining of TCrypt_blockcipher128, only faster.
#pragma once

#include <memory>

#include "CryptBlockCiphers.h"

class TCrypt_rijndael : public TCrypt_blockcipher128 {
 public:
  static constexpr int kId = 9;
  static constexpr const char* kAlgorithm = "Rijndael";
  static constexpr int kMaxKeySize = 256;

  TCrypt_rijndael();
  ~TCrypt_rijndael() override;

  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetMaxKeySize() const override { return kMaxKeySize; }
  // The FIPS-197 known answers for 128, 192 and 256-bit keys, both ways.
  static bool SelfTest();

  void Burn() override;
  void EncryptECB(const void* Indata, void* Outdata) override;
  void DecryptECB(const void* Indata, void* Outdata) override;
  void EncryptCBC(const void* Indata, void* Outdata, uint32_t Size) override;
  void DecryptCBC(const void* Indata, void* Outdata, uint32_t Size) override;

  // The number of rounds of the current key (10, 12 or 14), 0 when burnt.
  int NumRounds() const;

 protected:
  void ExpandKey(const void* Key, uint32_t Size) override;

 private:
  // Whole blocks through OpenSSL's CBC, then the partial-block rule.
  void ChainCbc(const void* Indata, void* Outdata, uint32_t Size, bool Encrypting);

  struct TKeyState;
  std::unique_ptr<TKeyState> FKey;
};
