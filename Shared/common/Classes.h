// The byte streams and string lists that every layer reads and writes through.
//
// TStream is the abstract byte stream: Read and Write move up to Count bytes and return how
// many moved. Read returns 0 only at the end of the data: a device error raises (EReadError
// or a subclass), so no caller can take a failed read for the end of a file. ReadBuffer and
// WriteBuffer move exactly Count bytes or raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EReadError : public EStreamError {
 public:
  EReadError() : EStreamError("Erreur de lecture du flux") {}
  using EStreamError::EStreamError;
};

class EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError("Erreur d'écriture du flux") {}
  using EStreamError::EStreamError;
};

// A list asked to hold a negative or impossible number of items.
class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static EListError Capacity(int64_t Count);
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // The new position, or -1 when the position cannot be moved there.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual void SetSize(int64_t NewSize) = 0;
  virtual int64_t Size();
  // False for a stream that only goes forward (one that packs or sends its bytes as they
  // come): a writer that would go back to patch a value must work it out beforehand.
  virtual bool CanSeekBack() const { return true; }

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Pos);
  // Bytes between the position and the end; what a reader may still ask for.
  int64_t Remaining() { return Size() - Position(); }

  void ReadBuffer(void* Buffer, int64_t Count);
  // Reads until Count bytes have come or the data ends (a stream may return less than asked
  // in the middle of its data); returns the bytes read. Errors raise as in Read.
  int64_t ReadUpTo(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  void WriteBuffer(std::string_view Bytes) { WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size())); }

  // Copies Count bytes from Source's position; Count 0 copies all of Source from its start.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A growable block of memory. Growth does not zero the new bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view Bytes) { WriteBuffer(Bytes); SetPosition(0); }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return FSize; }

  uint8_t* Memory() { return FData.get(); }
  const uint8_t* Memory() const { return FData.get(); }
  void Clear();
  // Makes room for at least NewCapacity bytes without changing the size.
  void Reserve(int64_t NewCapacity);
  // The whole content as bytes, whatever the position.
  std::string ToString() const { return std::string(reinterpret_cast<const char*>(FData.get()), static_cast<size_t>(FSize)); }
  std::string_view View() const { return {reinterpret_cast<const char*>(FData.get()), static_cast<size_t>(FSize)}; }
  void LoadFromStream(TStream& Source);  // replaces the content with all of Source
  void SaveToStream(TStream& Dest) { Dest.WriteBuffer(FData.get(), FSize); }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeDeleter> FData;
  int64_t FSize = 0;
  int64_t FCapacity = 0;
  int64_t FPosition = 0;
};

// A read-only stream over bytes owned elsewhere; they must outlive the stream.
class TBytesViewStream : public TStream {
 public:
  explicit TBytesViewStream(std::string_view Bytes) : FBytes(Bytes) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t) override { throw EStreamError("Flux en lecture seule"); }
  int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }

 private:
  std::string_view FBytes;
  int64_t FPosition = 0;
};

// An ordered list of text lines, each with one 32-bit integer beside it (the runtime's
// string list with its objects, as the wire's text lists carry them).
class TStringList {
 public:
  struct TItem {
    std::string Text;
    int32_t Object = 0;
    bool operator==(const TItem&) const = default;
  };

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  void Clear() { FItems.clear(); }
  void Add(std::string Text, int32_t Object = 0) { FItems.push_back({std::move(Text), Object}); }
  const std::string& Strings(int Index) const { return FItems.at(static_cast<size_t>(Index)).Text; }
  std::string& Strings(int Index) { return FItems.at(static_cast<size_t>(Index)).Text; }
  int32_t Objects(int Index) const { return FItems.at(static_cast<size_t>(Index)).Object; }
  void SetObject(int Index, int32_t Value) { FItems.at(static_cast<size_t>(Index)).Object = Value; }
  // First line equal to Text (exact comparison), or -1.
  int IndexOf(std::string_view Text) const;
  void Delete(int Index) { FItems.erase(FItems.begin() + Index); }
  void Reserve(size_t N) { FItems.reserve(N); }

  const std::vector<TItem>& Items() const { return FItems; }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  bool operator==(const TStringList&) const = default;

 private:
  std::vector<TItem> FItems;
};
