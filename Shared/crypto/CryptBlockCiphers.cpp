/*
 * Builds the chaining modes on top of a cipher that handles single blocks. Encrypt and Decrypt
 * pick a mode method by fCipherMode, and TCrypt_blockcipher128 implements those methods for
 * 16-byte blocks with ExpandKey, EncryptECB and DecryptECB. IV keeps the starting vector and CV
 * the running chain value, so successive calls continue one message until Reset copies IV back to
 * CV. Only 8-bit CFB may be split at any byte; in the other modes a partial block uses up a whole
 * step of the chain, so every call but the last must pass a multiple of 16 bytes. Init must have
 * succeeded before any of this.
 */
#include "CryptBlockCiphers.h"

#include <openssl/crypto.h>

#include <cstring>

#include "WipedBuffer.h"

namespace {

constexpr uint32_t kBlockBytes = 16;

// Out may be the same memory as A or B, since each byte is read before its own position is
// written; the modes rely on this to work in place.
inline void XorBlock(const uint8_t* A, const uint8_t* B, uint8_t* Out, uint32_t N) {
  for (uint32_t i = 0; i < N; ++i) Out[i] = A[i] ^ B[i];
}

}  // namespace

// ---- TCrypt_blockcipher ----------------------------------------------------------------

void TCrypt_blockcipher::Encrypt(const void* Indata, void* Outdata, uint32_t Size) {
  // There is no default case: a mode without a case would leave Outdata unwritten and raise
  // nothing, so a new mode needs a case both here and in Decrypt.
  switch (fCipherMode) {
    case TCrypt_ciphermode::cmCBC: EncryptCBC(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmCFB8bit: EncryptCFB8bit(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmCFBblock: EncryptCFBblock(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmOFB: EncryptOFB(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmCTR: EncryptCTR(Indata, Outdata, Size); break;
  }
}

void TCrypt_blockcipher::Decrypt(const void* Indata, void* Outdata, uint32_t Size) {
  switch (fCipherMode) {
    case TCrypt_ciphermode::cmCBC: DecryptCBC(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmCFB8bit: DecryptCFB8bit(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmCFBblock: DecryptCFBblock(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmOFB: DecryptOFB(Indata, Outdata, Size); break;
    case TCrypt_ciphermode::cmCTR: DecryptCTR(Indata, Outdata, Size); break;
  }
}

// ---- TCrypt_blockcipher128 -------------------------------------------------------------

TCrypt_blockcipher128::~TCrypt_blockcipher128() {
  // OPENSSL_cleanse is used because a plain memset just before the object dies may be optimised
  // away.
  OPENSSL_cleanse(IV.data(), IV.size());
  OPENSSL_cleanse(CV.data(), CV.size());
}

void TCrypt_blockcipher128::CheckInitialized() const {
  if (!fInitialized) throw ECrypt_blockcipher(kCipherNotInitialized);
}

void TCrypt_blockcipher128::Init(const void* Key, uint32_t Size, const void* InitVector) {
  // Comes first so that a bad key size throws before ExpandKey sees the key.
  TCrypt_blockcipher::Init(Key, Size, InitVector);
  try {
    ExpandKey(Key, Size);
    if (InitVector) {
      std::memcpy(IV.data(), InitVector, IV.size());
    } else {
      // Without a vector, the start value is the encryption of a zero block. It therefore needs
      // the expanded key and depends on the key alone.
      IV.fill(0);
      EncryptECB(IV.data(), IV.data());
    }
  } catch (...) {
    // The object already counts as initialised at this point, so a failure must burn it, or later
    // calls would pass CheckInitialized with an incomplete key.
    Burn();
    throw;
  }
  Reset();
}

void TCrypt_blockcipher128::Burn() {
  IV.fill(0xFF);
  CV.fill(0xFF);
  TCrypt_blockcipher::Burn();
}

void TCrypt_blockcipher128::Reset() {
  CheckInitialized();
  // Starts a new message with the same key and starting vector; nothing is expanded again.
  CV = IV;
}

void TCrypt_blockcipher128::SetIV(const void* Value) {
  CheckInitialized();
  // Replaces the stored vector and not just the running value, so later Resets return to this one
  // too.
  std::memcpy(IV.data(), Value, IV.size());
  Reset();
}

// Hands out the running value CV, not the vector that was set. After whole CBC blocks this is the
// last ciphertext block, and passing it to SetIV continues the chain from there.
void TCrypt_blockcipher128::GetIV(void* Value) {
  CheckInitialized();
  std::memcpy(Value, CV.data(), CV.size());
}

// Handles a tail of fewer than 16 bytes without padding, so output is as long as input: of 20
// bytes, 16 go through the mode and 4 are XORed with the encrypted CV. The XOR undoes itself,
// which is why both directions call this and both use EncryptECB.
void TCrypt_blockcipher128::FinishPartialBlock(const uint8_t* In, uint8_t* Out, uint32_t N) {
  EncryptECB(CV.data(), CV.data());
  XorBlock(In, CV.data(), Out, N);
}

void TCrypt_blockcipher128::EncryptCBC(const void* Indata, void* Outdata, uint32_t Size) {
  CheckInitialized();
  auto* in = static_cast<const uint8_t*>(Indata);
  auto* out = static_cast<uint8_t*>(Outdata);
  for (; Size >= kBlockBytes; Size -= kBlockBytes, in += kBlockBytes, out += kBlockBytes) {
    // CV serves as the work buffer and ends up holding the ciphertext block, which is the chain
    // value for the next round.
    XorBlock(in, CV.data(), CV.data(), kBlockBytes);
    EncryptECB(CV.data(), CV.data());
    std::memcpy(out, CV.data(), kBlockBytes);
  }
  if (Size > 0) FinishPartialBlock(in, out, Size);
}

void TCrypt_blockcipher128::DecryptCBC(const void* Indata, void* Outdata, uint32_t Size) {
  CheckInitialized();
  auto* in = static_cast<const uint8_t*>(Indata);
  auto* out = static_cast<uint8_t*>(Outdata);
  TWipedBytes<kBlockBytes> cipher, plain;
  for (; Size >= kBlockBytes; Size -= kBlockBytes, in += kBlockBytes, out += kBlockBytes) {
    std::memcpy(cipher.data(), in, kBlockBytes);  // in may be out
    DecryptECB(cipher.data(), plain.data());
    // CV still holds the previous ciphertext block here; it may only be replaced after this XOR.
    XorBlock(plain.data(), CV.data(), out, kBlockBytes);
    std::memcpy(CV.data(), cipher.data(), kBlockBytes);
  }
  if (Size > 0) FinishPartialBlock(in, out, Size);
}

// Each byte costs one full block encryption, of which only the first byte is used as keystream.
void TCrypt_blockcipher128::ApplyCFB8bit(const uint8_t* In, uint8_t* Out, uint32_t Size, bool Encrypting) {
  CheckInitialized();
  TWipedBytes<kBlockBytes> t;
  for (uint32_t i = 0; i < Size; ++i) {
    EncryptECB(CV.data(), t.data());
    // Kept in a local because Out may be In, and decryption still needs the ciphertext byte after
    // Out is written.
    const uint8_t in = In[i];
    const uint8_t out = in ^ t.Bytes[0];
    Out[i] = out;
    // Shifts the register left by one byte; the ranges overlap, so memcpy would not do.
    std::memmove(CV.data(), CV.data() + 1, kBlockBytes - 1);
    // The ciphertext byte enters the register in both directions: it is the output when encrypting
    // and the input when decrypting.
    CV[kBlockBytes - 1] = Encrypting ? out : in;
  }
}

void TCrypt_blockcipher128::EncryptCFB8bit(const void* Indata, void* Outdata, uint32_t Size) {
  ApplyCFB8bit(static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), Size, true);
}

void TCrypt_blockcipher128::DecryptCFB8bit(const void* Indata, void* Outdata, uint32_t Size) {
  ApplyCFB8bit(static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), Size, false);
}

void TCrypt_blockcipher128::ApplyCFBblock(const uint8_t* In, uint8_t* Out, uint32_t Size, bool Encrypting) {
  CheckInitialized();
  TWipedBytes<kBlockBytes> cipher;
  for (; Size >= kBlockBytes; Size -= kBlockBytes, In += kBlockBytes, Out += kBlockBytes) {
    // Decryption also uses the forward cipher, as CV is turned into keystream either way.
    EncryptECB(CV.data(), CV.data());
    if (Encrypting) {
      XorBlock(In, CV.data(), CV.data(), kBlockBytes);
      std::memcpy(Out, CV.data(), kBlockBytes);
    } else {
      std::memcpy(cipher.data(), In, kBlockBytes);  // In may be Out
      XorBlock(cipher.data(), CV.data(), Out, kBlockBytes);
      // The next round has to start from the ciphertext, while CV holds keystream at this point;
      // encryption gets there by XORing straight into CV.
      std::memcpy(CV.data(), cipher.data(), kBlockBytes);
    }
  }
  if (Size > 0) FinishPartialBlock(In, Out, Size);
}

void TCrypt_blockcipher128::EncryptCFBblock(const void* Indata, void* Outdata, uint32_t Size) {
  ApplyCFBblock(static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), Size, true);
}

void TCrypt_blockcipher128::DecryptCFBblock(const void* Indata, void* Outdata, uint32_t Size) {
  ApplyCFBblock(static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), Size, false);
}

// OFB is its own inverse: the keystream is the repeated encryption of CV.
void TCrypt_blockcipher128::EncryptOFB(const void* Indata, void* Outdata, uint32_t Size) {
  CheckInitialized();
  auto* in = static_cast<const uint8_t*>(Indata);
  auto* out = static_cast<uint8_t*>(Outdata);
  for (; Size >= kBlockBytes; Size -= kBlockBytes, in += kBlockBytes, out += kBlockBytes) {
    // CV is fed back without ever mixing in data, so the keystream depends only on the key and the
    // starting vector.
    EncryptECB(CV.data(), CV.data());
    XorBlock(in, CV.data(), out, kBlockBytes);
  }
  if (Size > 0) FinishPartialBlock(in, out, Size);
}

void TCrypt_blockcipher128::DecryptOFB(const void* Indata, void* Outdata, uint32_t Size) {
  EncryptOFB(Indata, Outdata, Size);
}

// Adds one, starting from the last byte and going on only while a byte wraps to zero: an ending of
// 00 FF becomes 01 00.
void TCrypt_blockcipher128::AdvanceCounter() {
  // CV as a 128-bit big-endian number; the first byte wraps without carry.
  for (int i = static_cast<int>(kBlockBytes) - 1; i >= 0; --i)
    if (++CV[static_cast<size_t>(i)] != 0) break;
}

void TCrypt_blockcipher128::ApplyCTR(const uint8_t* In, uint8_t* Out, uint32_t Size) {
  CheckInitialized();
  TWipedBytes<kBlockBytes> t;
  while (Size > 0) {
    const uint32_t n = Size < kBlockBytes ? Size : kBlockBytes;
    EncryptECB(CV.data(), t.data());
    // Advancing after the encryption means the first block uses the starting vector itself. A
    // short tail advances the counter too: 20 bytes use two values, and the 12 unused keystream
    // bytes are dropped.
    AdvanceCounter();
    XorBlock(In, t.data(), Out, n);
    In += n;
    Out += n;
    Size -= n;
  }
}

void TCrypt_blockcipher128::EncryptCTR(const void* Indata, void* Outdata, uint32_t Size) {
  ApplyCTR(static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), Size);
}

// The same operation as encryption, because XORing with the same keystream again restores the
// input; CV must start from the same value.
void TCrypt_blockcipher128::DecryptCTR(const void* Indata, void* Outdata, uint32_t Size) {
  ApplyCTR(static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), Size);
}
