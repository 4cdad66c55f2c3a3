// Throughput of the salted AES stream (AesEncryptStream/AesDecryptStream) on 256 MiB, beside
// OpenSSL's own AES-256-CBC over the same bytes in one call, on the same machine and run.
// The target is at least 0.9 of OpenSSL's throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Classes.h"
#include "SecureRandom.h"
#include "vlkCrypt.h"

namespace {

constexpr int64_t kDataSize = int64_t{256} << 20;
constexpr const char* kKeyText = "clé de données de l'utilisateur";

// The plain data and a stream holding its encrypted form, made once.
struct TData {
  TMemoryStream Plain;
  TMemoryStream Encrypted;
  TData() {
    std::vector<uint8_t> bytes(static_cast<size_t>(kDataSize));
    RandomBytes(bytes.data(), bytes.size());
    Plain.WriteBuffer(bytes.data(), kDataSize);
    if (!AesEncryptStream(Plain, Encrypted, kKeyText, 0)) throw std::runtime_error("encryption failed");
  }
};

TData& Data() {
  static TData data;
  return data;
}

// An output block allocated and touched before timing, rewritten from its start each time.
void Rewind(TMemoryStream& Out, int64_t Size) {
  if (Out.Size() < Size) {
    Out.SetSize(Size);
    std::memset(Out.Memory(), 0, static_cast<size_t>(Size));
  }
  Out.SetPosition(0);
}

void BM_AesEncryptStream(benchmark::State& State) {
  TData& data = Data();
  TMemoryStream out;
  Rewind(out, kDataSize + kAesStreamHeaderSize);
  for (auto _ : State) {
    Rewind(out, kDataSize + kAesStreamHeaderSize);
    if (!AesEncryptStream(data.Plain, out, kKeyText, 0)) State.SkipWithError("AesEncryptStream failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  State.SetBytesProcessed(State.iterations() * kDataSize);
}

// The general path, for streams other than memory blocks (files, sockets): the same bytes
// through the 8192-byte piece buffer.
class TForwardingStream : public TStream {
 public:
  explicit TForwardingStream(TMemoryStream& Target) : FTarget(Target) {}
  int64_t Read(void* Buffer, int64_t Count) override { return FTarget.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override { return FTarget.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FTarget.Seek(Offset, Origin); }
  void SetSize(int64_t NewSize) override { FTarget.SetSize(NewSize); }

 private:
  TMemoryStream& FTarget;
};

void BM_AesEncryptStreamPieces(benchmark::State& State) {
  TData& data = Data();
  TMemoryStream out;
  TForwardingStream in(data.Plain), outStream(out);
  Rewind(out, kDataSize + kAesStreamHeaderSize);
  for (auto _ : State) {
    Rewind(out, kDataSize + kAesStreamHeaderSize);
    if (!AesEncryptStream(in, outStream, kKeyText, 0)) State.SkipWithError("AesEncryptStream failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  State.SetBytesProcessed(State.iterations() * kDataSize);
}

void BM_AesDecryptStream(benchmark::State& State) {
  TData& data = Data();
  TMemoryStream out;
  Rewind(out, kDataSize);
  for (auto _ : State) {
    Rewind(out, kDataSize);
    if (!AesDecryptStream(data.Encrypted, out, kKeyText, 0)) State.SkipWithError("AesDecryptStream failed");
    benchmark::DoNotOptimize(out.Memory());
  }
  State.SetBytesProcessed(State.iterations() * kDataSize);
}

// OpenSSL alone: one EVP AES-256-CBC pass over the whole buffer, no stream, no key derivation.
void OpenSslCbc(benchmark::State& State, bool Encrypting) {
  TData& data = Data();
  const uint8_t* in = Encrypting ? data.Plain.Memory() : data.Encrypted.Memory() + kAesStreamHeaderSize;
  std::vector<uint8_t> out(static_cast<size_t>(kDataSize) + 16);
  uint8_t key[32], iv[16];
  RandomBytes(key, sizeof key);
  RandomBytes(iv, sizeof iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : State) {
    int n = 0, m = 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, Encrypting ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(kDataSize)) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + n, &m) != 1)
      State.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  State.SetBytesProcessed(State.iterations() * kDataSize);
}

void BM_OpenSslAes256CbcEncrypt(benchmark::State& State) { OpenSslCbc(State, true); }
void BM_OpenSslAes256CbcDecrypt(benchmark::State& State) { OpenSslCbc(State, false); }

}  // namespace

BENCHMARK(BM_OpenSslAes256CbcEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AesEncryptStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AesEncryptStreamPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenSslAes256CbcDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AesDecryptStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
