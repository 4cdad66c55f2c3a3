// Block ciphers and their chaining modes on 128-bit blocks.
//
// A concrete cipher supplies the key schedule and one-block operations (ExpandKey,
// EncryptECB, DecryptECB); TCrypt_blockcipher128 chains the blocks. No mode pads: the output
// is as long as the input, and a final partial block of n bytes (1 to 15) is the input xor
// the first n bytes of E(CV) (of E(counter) in CTR), in both directions. CV keeps its value
// after each call, so the next call continues the chain.
#pragma once

#include <array>
#include <cstdint>

#include "CryptBase.h"

enum class TCrypt_ciphermode { cmCBC = 0, cmCFB8bit = 1, cmCFBblock = 2, cmOFB = 3, cmCTR = 4 };

class TCrypt_blockcipher : public TCrypt_cipher {
 public:
  virtual int GetBlockSize() const { return -1; }  // bits

  TCrypt_ciphermode CipherMode() const { return fCipherMode; }
  void SetCipherMode(TCrypt_ciphermode Mode) { fCipherMode = Mode; }

  // The mode routine that CipherMode names.
  void Encrypt(const void* Indata, void* Outdata, uint32_t Size) override;
  void Decrypt(const void* Indata, void* Outdata, uint32_t Size) override;

  virtual void SetIV(const void* /*Value*/) {}
  virtual void GetIV(void* /*Value*/) {}
  // One block; Indata and Outdata may be the same.
  virtual void EncryptECB(const void* /*Indata*/, void* /*Outdata*/) {}
  virtual void DecryptECB(const void* /*Indata*/, void* /*Outdata*/) {}

  // The mode routines; Indata and Outdata may be the same.
  virtual void EncryptCBC(const void*, void*, uint32_t) {}
  virtual void DecryptCBC(const void*, void*, uint32_t) {}
  virtual void EncryptCFB8bit(const void*, void*, uint32_t) {}
  virtual void DecryptCFB8bit(const void*, void*, uint32_t) {}
  virtual void EncryptCFBblock(const void*, void*, uint32_t) {}
  virtual void DecryptCFBblock(const void*, void*, uint32_t) {}
  virtual void EncryptOFB(const void*, void*, uint32_t) {}
  virtual void DecryptOFB(const void*, void*, uint32_t) {}
  virtual void EncryptCTR(const void*, void*, uint32_t) {}
  virtual void DecryptCTR(const void*, void*, uint32_t) {}

 protected:
  // The key schedule of the concrete cipher: the first Size div 8 bytes of Key.
  virtual void ExpandKey(const void* /*Key*/, uint32_t /*Size*/) {}

  void EncryptForString(uint8_t* Data, uint32_t Size) override { EncryptCFB8bit(Data, Data, Size); }
  void DecryptForString(uint8_t* Data, uint32_t Size) override { DecryptCFB8bit(Data, Data, Size); }

  TCrypt_ciphermode fCipherMode = TCrypt_ciphermode::cmCBC;
};

class TCrypt_blockcipher128 : public TCrypt_blockcipher {
 public:
  static constexpr int kBlockSize = 128;
  using TBlock = std::array<uint8_t, 16>;

  ~TCrypt_blockcipher128() override;

  int GetBlockSize() const override { return kBlockSize; }

  // The size check, the key schedule, then IV := InitVector's 16 bytes or, without one,
  // the encryption of 16 zero bytes under the new key; then CV := IV.
  void Init(const void* Key, uint32_t Size, const void* InitVector) override;
  void Burn() override;
  void Reset() override;                    // CV := IV
  void SetIV(const void* Value) override;   // IV := Value, then Reset
  void GetIV(void* Value) override;         // the current chaining value CV

  void EncryptCBC(const void* Indata, void* Outdata, uint32_t Size) override;
  void DecryptCBC(const void* Indata, void* Outdata, uint32_t Size) override;
  void EncryptCFB8bit(const void* Indata, void* Outdata, uint32_t Size) override;
  void DecryptCFB8bit(const void* Indata, void* Outdata, uint32_t Size) override;
  void EncryptCFBblock(const void* Indata, void* Outdata, uint32_t Size) override;
  void DecryptCFBblock(const void* Indata, void* Outdata, uint32_t Size) override;
  void EncryptOFB(const void* Indata, void* Outdata, uint32_t Size) override;
  void DecryptOFB(const void* Indata, void* Outdata, uint32_t Size) override;
  void EncryptCTR(const void* Indata, void* Outdata, uint32_t Size) override;
  void DecryptCTR(const void* Indata, void* Outdata, uint32_t Size) override;

 protected:
  void CheckInitialized() const;
  // The final partial block of CBC, CFB and OFB: CV := E(CV), out := in xor CV's first n bytes.
  void FinishPartialBlock(const uint8_t* In, uint8_t* Out, uint32_t N);

  TBlock IV{};
  TBlock CV{};

 private:
  void ApplyCFBblock(const uint8_t* In, uint8_t* Out, uint32_t Size, bool Encrypting);
  void ApplyCFB8bit(const uint8_t* In, uint8_t* Out, uint32_t Size, bool Encrypting);
  void ApplyCTR(const uint8_t* In, uint8_t* Out, uint32_t Size);
  void AdvanceCounter();
};
