// OpenSSL's own modes and digests, as independent oracles for the cipher framework's tests.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CryptBlockCiphers.h"

namespace oracle {

inline const EVP_CIPHER* AesCipher(const char* Mode, size_t KeyBytes) {
  const std::string name = "AES-" + std::to_string(KeyBytes * 8) + "-" + Mode;
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
  if (!cipher) throw std::runtime_error("no cipher " + name);
  return cipher;
}

// One pass of an OpenSSL AES mode without padding.
inline std::string Aes(const char* Mode, std::string_view Key, std::string_view IV, std::string_view Data,
                       bool Encrypting) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(Data.size() + 32, '\0');
  int n = 0, m = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, AesCipher(Mode, Key.size()), nullptr, reinterpret_cast<const unsigned char*>(Key.data()),
                        IV.empty() ? nullptr : reinterpret_cast<const unsigned char*>(IV.data()), Encrypting) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(Data.data()), static_cast<int>(Data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL AES failed");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline std::string AesBlock(std::string_view Key, std::string_view Block) { return Aes("ECB", Key, {}, Block, true); }

inline std::string Digest(const char* Name, std::string_view Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(Data.data(), Data.size(), md, &len, EVP_get_digestbyname(Name), nullptr) != 1)
    throw std::runtime_error("OpenSSL digest failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string Xor(std::string_view A, std::string_view B) {
  std::string out(A.size(), '\0');
  for (size_t i = 0; i < A.size(); ++i) out[i] = static_cast<char>(A[i] ^ B[i]);
  return out;
}

}  // namespace oracle

// Non-repeating test data; the fixed vectors of the tests are computed over these bytes.
inline std::string Plain(size_t Length) {
  std::string s(Length, '\0');
  for (size_t i = 0; i < Length; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// AES through the framework's generic chaining: only the one-block function comes from
// OpenSSL, so every mode of TCrypt_blockcipher128 is checked as written (TCrypt_rijndael runs
// CBC through OpenSSL's own CBC).
class TGenericAes : public TCrypt_blockcipher128 {
 public:
  int GetMaxKeySize() const override { return 256; }
  void EncryptECB(const void* In, void* Out) override { Block(In, Out, true); }
  void DecryptECB(const void* In, void* Out) override { Block(In, Out, false); }

 protected:
  void ExpandKey(const void* Key, uint32_t Size) override { FKey.assign(static_cast<const char*>(Key), Size / 8); }

 private:
  void Block(const void* In, void* Out, bool Encrypting) {
    CheckInitialized();
    const std::string out =
        oracle::Aes("ECB", FKey, {}, std::string_view(static_cast<const char*>(In), 16), Encrypting);
    std::memcpy(Out, out.data(), 16);
  }
  std::string FKey;
};
