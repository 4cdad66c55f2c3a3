/*
 * Computes MD5 digests over data added piece by piece, using OpenSSL's EVP interface, and CRC-32
 * through zlib. Whatever its type, added data ends up as bytes in AddBuffer, which feeds one
 * running context and marks the cached digest as stale. Digest recomputes only when that mark,
 * BufferChanged, is set, and the text and word forms are built on it. The free functions run a
 * whole stream or string through a temporary TMD5, or convert digests and the MD5 and CRC pair to
 * their text and wire forms.
 */
#include "MD5.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "CodePage.h"
#include "FileStream.h"

// Owns the OpenSSL context. EVP_MD_CTX_new returns null when it cannot allocate, which the
// TCustomMD5 constructor checks; EVP_MD_CTX_free accepts null, so the destructor needs no test.
struct TCustomMD5::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

namespace {
void CheckEvp(int ok) {
  if (ok != 1) throw std::runtime_error("MD5 indisponible");
}

// The algorithm is looked up once: an implicit lookup at every start takes a lock that the
// threads digesting chunks side by side would share.
const EVP_MD* Md5Algorithm() {
  // Initialised once even if several threads arrive together, and kept until the process ends, so
  // no caller frees it. If the fetch fails, EVP_md5() stands in, at the price of the implicit
  // lookup.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md ? md : EVP_md5();
}
}  // namespace

TCustomMD5::TCustomMD5() : FCtx(std::make_unique<Ctx>()) {
  if (!FCtx->ctx) throw std::bad_alloc();
  // BufferChanged starts true, so a Digest call before any data computes the MD5 of empty input
  // instead of returning the zeroed FDigest.
  CheckEvp(EVP_DigestInit_ex(FCtx->ctx, Md5Algorithm(), nullptr));
}

// Defined here because unique_ptr needs the complete Ctx type to delete it, and the header only
// declares it.
TCustomMD5::~TCustomMD5() = default;

const TDigest& TCustomMD5::Digest() {
  if (BufferChanged) {
    // Finish on a copy: the running state stays open for more data.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy) throw std::bad_alloc();
    unsigned len = 0;
    const bool ok = EVP_MD_CTX_copy_ex(copy, FCtx->ctx) == 1 &&
                    EVP_DigestFinal_ex(copy, FDigest.data(), &len) == 1;
    // Freed before the check, which may throw. The flag is cleared only after the check passes, so
    // a failed computation is tried again on the next call.
    EVP_MD_CTX_free(copy);
    CheckEvp(ok ? 1 : 0);
    BufferChanged = false;
  }
  return FDigest;
}

TDigestStr TCustomMD5::DigestStr() { return MD5DigestToStr(Digest()); }

TDigestLongWord TCustomMD5::DigestLongWord() {
  TDigestLongWord words;
  // The words take the machine's own byte order: on a little-endian machine the digest bytes 01 02
  // 03 04 give 0x04030201.
  std::memcpy(words.data(), Digest().data(), sizeof words);
  return words;
}

void TMD5::Reset() {
  CheckEvp(EVP_DigestInit_ex(FCtx->ctx, Md5Algorithm(), nullptr));
  // No data need follow a Reset, so the cached digest is marked stale here; otherwise Digest would
  // return the one from before.
  BufferChanged = true;
}

void TMD5::AddBuffer(const void* ChkBuf, uint32_t Len) {
  // Adding nothing keeps the cached digest valid, and a null pointer with length 0 never reaches
  // OpenSSL.
  if (Len == 0) return;
  CheckEvp(EVP_DigestUpdate(FCtx->ctx, ChkBuf, Len));
  BufferChanged = true;
}

void TMD5::Add(char16_t Value) {
  // Low byte first whatever the machine's order: U+20AC is added as AC 20.
  const uint8_t b[2] = {static_cast<uint8_t>(Value & 0xFF), static_cast<uint8_t>(Value >> 8)};
  AddBuffer(b, 2);
}
void TMD5::Add(uint8_t Value) { AddBuffer(&Value, 1); }
void TMD5::Add(uint16_t Value) {
  const uint8_t b[2] = {static_cast<uint8_t>(Value & 0xFF), static_cast<uint8_t>(Value >> 8)};
  AddBuffer(b, 2);
}
// The conversion is modulo 2^32, so -1 is added as FF FF FF FF.
void TMD5::Add(int32_t Value) { Add(static_cast<uint32_t>(Value)); }
void TMD5::Add(uint32_t Value) {
  const uint8_t b[4] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
                        static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
  AddBuffer(b, 4);
}
void TMD5::Add(std::string_view Value) {
  // Large strings go through in pieces that fit the 32-bit length.
  while (!Value.empty()) {
    const size_t n = std::min<size_t>(Value.size(), 1u << 30);
    AddBuffer(Value.data(), static_cast<uint32_t>(n));
    Value.remove_prefix(n);
  }
}
void TMD5::Add(const TStringList& Value) {
  // The converted string is a temporary that lives until Add returns, so the view stays valid.
  // Line boundaries leave no trace: "ab", "c" digests like "a", "bc".
  for (const auto& item : Value) Add(std::string_view(Utf8ToAnsi(item.Text)));
}

void TMD5::AddStream(TStream& Value) {
  std::vector<uint8_t> buf(8192);
  for (;;) {
    const int64_t n = Value.Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n > 0) AddBuffer(buf.data(), static_cast<uint32_t>(n));
    // A read shorter than the buffer is taken for the end. Content of exactly 8192 bytes therefore
    // takes a second read, which returns 0.
    if (n < static_cast<int64_t>(buf.size())) break;
  }
}

void TMD5::AddFile(const std::string& FileName) {
  std::unique_ptr<TvlkFileStream> file;
  try {
    file = std::make_unique<TvlkFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  } catch (const EFOpenErrorCode& e) {
    // Raised again with the same error code, so that callers can still tell the cause while the
    // message names the file.
    throw EFOpenErrorCode("Impossible d'ouvrir le fichier " + FileName, e.ErrorCode());
  }
  AddStream(*file);
}

TDigest MD5OfStream(TStream& Value) {
  // The size is 64-bit and goes to AddBuffer in pieces that fit its 32-bit length: a memory
  // block's in place, another stream's through a buffer.
  TMD5 md5;
  auto* memory = dynamic_cast<TMemoryStream*>(&Value);
  std::vector<uint8_t> buffer(memory ? 0 : 64 * 1024);
  const int64_t pieceSize = memory ? int64_t{1} << 30 : static_cast<int64_t>(buffer.size());
  const int64_t size = Value.Size();
  if (!memory) Value.SetPosition(0);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(size - done, pieceSize);
    const uint8_t* piece = buffer.data();
    if (memory)
      piece = memory->Memory() + done;
    else
      Value.ReadBuffer(buffer.data(), n);  // a short read raises: never a digest of part of it
    // The cast loses nothing: a piece is at most 2^30 bytes.
    md5.AddBuffer(piece, static_cast<uint32_t>(n));
    done += n;
  }
  Value.Seek(0, TSeekOrigin::soEnd);
  return md5.Digest();
}

TDigest MD5OfString(std::string_view Value) {
  TMD5 md5;
  md5.Add(Value);
  return md5.Digest();
}

TDigestStr MD5DigestToStr(const TDigest& Digest) {
  static const char* digits = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < Digest.size(); ++i) {
    out[2 * i] = digits[Digest[i] >> 4];
    out[2 * i + 1] = digits[Digest[i] & 15];
  }
  return out;
}

bool SameMD5Digest(const TDigest& A, const TDigest& B) { return A == B; }

uint32_t UpdateCRC32(uint32_t Crc, const void* Data, size_t Len) {
  const auto* p = static_cast<const Bytef*>(Data);
  while (Len > 0) {
    // zlib's length is a uInt, so large data goes in pieces; carrying Crc from one to the next
    // gives the same value as a single pass.
    const uInt n = static_cast<uInt>(std::min<size_t>(Len, 1u << 30));
    Crc = static_cast<uint32_t>(crc32(Crc, p, n));
    p += n;
    Len -= n;
  }
  return Crc;
}

void WriteDigestCRC(TStream& Stream, const TDigestCRC& Value) {
  uint8_t buf[kDigestCRCWireSize];
  std::memcpy(buf, Value.MD5.data(), 16);
  for (int i = 0; i < 4; ++i) buf[16 + i] = static_cast<uint8_t>(Value.CRC32 >> (8 * i));
  Stream.WriteBuffer(buf, sizeof buf);
}

TDigestCRC ReadDigestCRC(TStream& Stream) {
  uint8_t buf[kDigestCRCWireSize];
  Stream.ReadBuffer(buf, sizeof buf);
  TDigestCRC v;
  std::memcpy(v.MD5.data(), buf, 16);
  // Widened before the shift, since a byte promoted to int and shifted by 24 could run into the
  // sign bit. The bytes 78 56 34 12 give 0x12345678.
  for (int i = 0; i < 4; ++i) v.CRC32 |= static_cast<uint32_t>(buf[16 + i]) << (8 * i);
  return v;
}
