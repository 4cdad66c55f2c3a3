// MD5 digests (RFC 1321): the check value of every packed message, of every 512-KiB chunk and
// of whole files. Reading the digest does not end the computation: more data may be added
// and the next read covers everything since the last Reset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Classes.h"

using TDigest = std::array<uint8_t, 16>;
using TDigestLongWord = std::array<uint32_t, 4>;
using TDigestStr = std::string;  // 32 lower-case hexadecimal characters

// The whole-file check value: the MD5 and the CRC-32 of the same bytes. On the wire, the 16
// digest bytes followed by the CRC as a little-endian word (20 bytes).
struct TDigestCRC {
  TDigest MD5{};
  uint32_t CRC32 = 0;
  bool operator==(const TDigestCRC&) const = default;
};
constexpr size_t kDigestCRCWireSize = 20;
void WriteDigestCRC(TStream& Stream, const TDigestCRC& Value);
TDigestCRC ReadDigestCRC(TStream& Stream);

// CRC-32 (ISO-HDLC, zlib's) continued from Crc over the bytes; start from 0.
uint32_t UpdateCRC32(uint32_t Crc, const void* Data, size_t Len);

class TCustomMD5 {
 public:
  TCustomMD5();
  virtual ~TCustomMD5();
  TCustomMD5(const TCustomMD5&) = delete;
  TCustomMD5& operator=(const TCustomMD5&) = delete;

  const TDigest& Digest();
  TDigestStr DigestStr();
  TDigestLongWord DigestLongWord();

 protected:
  struct Ctx;
  std::unique_ptr<Ctx> FCtx;
  TDigest FDigest{};
  bool BufferChanged = true;
};

class TMD5 : public TCustomMD5 {
 public:
  void Reset();
  void Add(char16_t Value);  // a character: its two UTF-16LE bytes
  void Add(uint8_t Value);
  void Add(uint16_t Value);
  void Add(int32_t Value);
  void Add(uint32_t Value);
  void Add(std::string_view Value);  // the bytes of an 8-bit string
  void Add(const char* Value) { Add(std::string_view(Value)); }
  void Add(const TStringList& Value);  // each line in the ANSI code page, nothing between
  void AddBuffer(const void* ChkBuf, uint32_t Len);
  // From the stream's position to its end, 8 KiB at a time.
  void AddStream(TStream& Value);
  // A whole file, opened for reading while others may read but not write. Fails with
  // EFOpenErrorCode "Impossible d'ouvrir le fichier %s" when it cannot be opened (nothing
  // added), and with EFReadErrorCode when a read fails.
  void AddFile(const std::string& FileName);
};

// The digest of a stream's whole content, whatever its size (a memory block is read in
// place); the stream is left positioned at its end.
TDigest MD5OfStream(TStream& Value);
TDigest MD5OfString(std::string_view Value);
TDigestStr MD5DigestToStr(const TDigest& Digest);
bool SameMD5Digest(const TDigest& A, const TDigest& B);
