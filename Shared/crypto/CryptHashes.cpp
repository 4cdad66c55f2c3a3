/*
 * Runs a message digest through one OpenSSL EVP context owned by FState. Init burns the object,
 * binds the context to the algorithm looked up by name and only then sets fInitialized, which
 * Update and Final test before touching the context. Final writes the digest and burns the object,
 * so the next message needs a new Init.
 */
#include "CryptHashes.h"

#include <openssl/evp.h>

#include <new>

#include "CryptSelfTest.h"

namespace {
constexpr const char* kHashFailed = "Hash operation failed";
}  // namespace

struct TCrypt_opensslhash::TState {
  const char* DigestName;
  EVP_MD_CTX* Ctx = nullptr;
  ~TState() { EVP_MD_CTX_free(Ctx); }  // frees and wipes the running state
};

TCrypt_opensslhash::TCrypt_opensslhash(const char* DigestName) : FState(std::make_unique<TState>()) {
  FState->DigestName = DigestName;
}

TCrypt_opensslhash::~TCrypt_opensslhash() = default;

void TCrypt_opensslhash::Init() {
  Burn();
  // Burn resets the context but keeps it allocated, so only the first Init has to create one.
  if (!FState->Ctx) {
    FState->Ctx = EVP_MD_CTX_new();
    if (!FState->Ctx) throw std::bad_alloc();
  }
  const EVP_MD* md = EVP_get_digestbyname(FState->DigestName);
  if (!md || EVP_DigestInit_ex(FState->Ctx, md, nullptr) != 1)
    throw ECrypt_hash(std::string(FState->DigestName) + " unavailable");
  fInitialized = true;
}

void TCrypt_opensslhash::Update(const void* Buffer, uint32_t Size) {
  if (!fInitialized) throw ECrypt_hash(kHashNotInitialized);
  // With Size 0 OpenSSL is not called, so Buffer is never read.
  if (Size > 0 && EVP_DigestUpdate(FState->Ctx, Buffer, Size) != 1) throw ECrypt_hash(kHashFailed);
}

void TCrypt_opensslhash::Final(void* Digest) {
  if (!fInitialized) throw ECrypt_hash(kHashNotInitialized);
  unsigned len = 0;
  const bool ok = EVP_DigestFinal_ex(FState->Ctx, static_cast<unsigned char*>(Digest), &len) == 1;
  // Burning before the result is tested means a failed Final also leaves no running state behind.
  Burn();
  if (!ok) throw ECrypt_hash(kHashFailed);
}

void TCrypt_opensslhash::Burn() {
  if (FState->Ctx) EVP_MD_CTX_reset(FState->Ctx);  // wipes the running state
  TCrypt_hash::Burn();
}

// Each digest has its own specialisation because it pairs a concrete class with its own answer
// table.
template <>
bool TCrypt_digestof<TSha1Facts>::SelfTest() { return SelfTestHash<TCrypt_sha1>(kSha1KnownAnswers); }
template <>
bool TCrypt_digestof<TSha256Facts>::SelfTest() { return SelfTestHash<TCrypt_sha256>(kSha256KnownAnswers); }
template <>
bool TCrypt_digestof<TSha512Facts>::SelfTest() { return SelfTestHash<TCrypt_sha512>(kSha512KnownAnswers); }
template <>
bool TCrypt_digestof<TMd5Facts>::SelfTest() { return SelfTestHash<TCrypt_md5>(kMd5KnownAnswers); }
