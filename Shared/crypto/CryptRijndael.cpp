#include "CryptRijndael.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <cstring>

#include "CryptSelfTest.h"

namespace {

constexpr uint32_t kBlockBytes = 16;
// EVP counts in int; larger calls go in pieces of whole blocks.
constexpr uint32_t kMaxEvpPiece = 1u << 30;

enum TContextKind { ckEcbEncrypt, ckEcbDecrypt, ckCbcEncrypt, ckCbcDecrypt, ckCount };

const EVP_CIPHER* CipherOf(TContextKind Kind, int KeyBytes) {
  const bool cbc = Kind == ckCbcEncrypt || Kind == ckCbcDecrypt;
  switch (KeyBytes) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

[[noreturn]] void CipherFailure() { throw ECrypt_cipher("AES operation failed"); }

}  // namespace

// The key, zero-padded to 16, 24 or 32 bytes, and the OpenSSL contexts made from it as the
// operations first need them. Freeing a context wipes its key schedule.
struct TCrypt_rijndael::TKeyState {
  uint8_t Key[32] = {};
  int KeyBytes = 0;
  EVP_CIPHER_CTX* Contexts[ckCount] = {};
  // The chaining value each CBC context holds after its last run: when CV still equals it, the
  // chain continues without setting the IV again.
  TBlock ChainOf[ckCount] = {};
  bool ChainKnown[ckCount] = {};

  ~TKeyState() { Wipe(); }

  void Wipe() {
    for (EVP_CIPHER_CTX*& ctx : Contexts) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
    OPENSSL_cleanse(Key, sizeof Key);
    OPENSSL_cleanse(ChainOf, sizeof ChainOf);
    std::fill(std::begin(ChainKnown), std::end(ChainKnown), false);
    KeyBytes = 0;
  }

  EVP_CIPHER_CTX* Context(TContextKind Kind) {
    if (Contexts[Kind]) return Contexts[Kind];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) throw std::bad_alloc();
    const int enc = Kind == ckEcbEncrypt || Kind == ckCbcEncrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, CipherOf(Kind, KeyBytes), nullptr, Key, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      CipherFailure();
    }
    Contexts[Kind] = ctx;
    return ctx;
  }

  // CBC over whole blocks from the chaining value CV, which is left at the last ciphertext block.
  void RunCbc(TContextKind Kind, const uint8_t* In, uint8_t* Out, uint32_t Size, TBlock& CV) {
    EVP_CIPHER_CTX* ctx = Context(Kind);
    if (!ChainKnown[Kind] || ChainOf[Kind] != CV) {
      if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, CV.data(), -1) != 1) CipherFailure();
    }
    TBlock next{};
    if (Kind == ckCbcDecrypt) std::memcpy(next.data(), In + Size - kBlockBytes, kBlockBytes);  // In may be Out
    ChainKnown[Kind] = false;  // until the run has succeeded
    Run(Kind, In, Out, Size);
    if (Kind == ckCbcEncrypt) std::memcpy(next.data(), Out + Size - kBlockBytes, kBlockBytes);
    CV = ChainOf[Kind] = next;
    ChainKnown[Kind] = true;
  }

  // Whole blocks only.
  void Run(TContextKind Kind, const uint8_t* In, uint8_t* Out, uint32_t Size) {
    EVP_CIPHER_CTX* ctx = Context(Kind);
    while (Size > 0) {
      const uint32_t n = Size < kMaxEvpPiece ? Size : kMaxEvpPiece;
      int outl = 0;
      if (EVP_CipherUpdate(ctx, Out, &outl, In, static_cast<int>(n)) != 1 || outl != static_cast<int>(n))
        CipherFailure();
      In += n;
      Out += n;
      Size -= n;
    }
  }
};

TCrypt_rijndael::TCrypt_rijndael() : FKey(std::make_unique<TKeyState>()) {}

TCrypt_rijndael::~TCrypt_rijndael() = default;

void TCrypt_rijndael::Burn() {
  FKey->Wipe();
  TCrypt_blockcipher128::Burn();
}

int TCrypt_rijndael::NumRounds() const {
  return FKey->KeyBytes == 0 ? 0 : FKey->KeyBytes / 4 + 6;
}

void TCrypt_rijndael::ExpandKey(const void* Key, uint32_t Size) {
  FKey->Wipe();
  const uint32_t bytes = Size / 8;
  std::memcpy(FKey->Key, Key, bytes);
  FKey->KeyBytes = bytes <= 16 ? 16 : bytes <= 24 ? 24 : 32;
}

void TCrypt_rijndael::EncryptECB(const void* Indata, void* Outdata) {
  CheckInitialized();
  FKey->Run(ckEcbEncrypt, static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), kBlockBytes);
}

void TCrypt_rijndael::DecryptECB(const void* Indata, void* Outdata) {
  CheckInitialized();
  FKey->Run(ckEcbDecrypt, static_cast<const uint8_t*>(Indata), static_cast<uint8_t*>(Outdata), kBlockBytes);
}

void TCrypt_rijndael::EncryptCBC(const void* Indata, void* Outdata, uint32_t Size) {
  ChainCbc(Indata, Outdata, Size, true);
}

void TCrypt_rijndael::DecryptCBC(const void* Indata, void* Outdata, uint32_t Size) {
  ChainCbc(Indata, Outdata, Size, false);
}

void TCrypt_rijndael::ChainCbc(const void* Indata, void* Outdata, uint32_t Size, bool Encrypting) {
  CheckInitialized();
  auto* in = static_cast<const uint8_t*>(Indata);
  auto* out = static_cast<uint8_t*>(Outdata);
  const uint32_t whole = Size & ~(kBlockBytes - 1);
  if (whole > 0) FKey->RunCbc(Encrypting ? ckCbcEncrypt : ckCbcDecrypt, in, out, whole, CV);
  if (Size > whole) FinishPartialBlock(in + whole, out + whole, Size - whole);
}

bool TCrypt_rijndael::SelfTest() { return SelfTestBlockCipher<TCrypt_rijndael>(kAesKnownAnswers); }
