// RC6-32/20/b: 32-bit words, 20 rounds, keys of up to 2048 bits (256 bytes). OpenSSL has no
// RC6, so the key schedule and the block functions are ours.
#pragma once

#include <array>

#include "CryptBlockCiphers.h"

class TCrypt_rc6 : public TCrypt_blockcipher128 {
 public:
  static constexpr int kId = 4;
  static constexpr const char* kAlgorithm = "RC6";
  static constexpr int kMaxKeySize = 2048;
  static constexpr int kRounds = 20;

  TCrypt_rc6();
  ~TCrypt_rc6() override;

  int GetId() const override { return kId; }
  std::string GetAlgorithm() const override { return kAlgorithm; }
  int GetMaxKeySize() const override { return kMaxKeySize; }
  // The 128-bit and 256-bit examples of the cipher's published definition, both ways.
  static bool SelfTest();

  void Burn() override;
  void EncryptECB(const void* Indata, void* Outdata) override;
  void DecryptECB(const void* Indata, void* Outdata) override;

 protected:
  // Keys of fewer than 8 bits still give one key word, all zero.
  void ExpandKey(const void* Key, uint32_t Size) override;

 private:
  std::array<uint32_t, 2 * kRounds + 4> KeyData;  // S[0] to S[43]
};
