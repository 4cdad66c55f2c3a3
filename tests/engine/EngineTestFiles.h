// Test files and streams shared by the engine tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClientFile.h"
#include "FileStream.h"

namespace enginetest {

// The reference content of the digest tables: byte i is (7i + i div 1000) mod 251.
inline std::string Content(int64_t Size) {
  std::string s(static_cast<size_t>(Size), '\0');
  for (int64_t i = 0; i < Size; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 1000) % 251);
  return s;
}

// A stream over bytes in memory that raises a read error once FailAt bytes have been read.
class TFailingStream : public TMemoryStream {
 public:
  TFailingStream(std::string_view Bytes, int64_t AFailAt, uint32_t ACode)
      : TMemoryStream(Bytes), FailAt(AFailAt), Code(ACode) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t pos = Position();
    if (pos >= FailAt) throw EFReadErrorCode("Erreur de lecture simulée", Code);
    return TMemoryStream::Read(Buffer, std::min(Count, FailAt - pos));
  }
  int64_t FailAt;
  uint32_t Code;
};

// A client file whose opens give a failing stream over Bytes; opens before FailFromOpen read
// without failure.
class TFailingFile : public TClientFile {
 public:
  TFailingFile(std::string ABytes, int64_t AFailAt, uint32_t ACode, int AFailFromOpen = 1)
      : Bytes(std::move(ABytes)), FailAt(AFailAt), Code(ACode), FailFromOpen(AFailFromOpen) {}
  int Opens = 0;

 protected:
  std::unique_ptr<TStream> OpenStream(const std::string&) override {
    ++Opens;
    const int64_t failAt = Opens >= FailFromOpen ? FailAt : static_cast<int64_t>(Bytes.size()) + 1;
    return std::make_unique<TFailingStream>(Bytes, failAt, Code);
  }

 private:
  std::string Bytes;
  int64_t FailAt;
  uint32_t Code;
  int FailFromOpen;
};

}  // namespace enginetest
