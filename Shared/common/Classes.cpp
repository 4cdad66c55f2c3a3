/*
 * Builds whole transfers out of the partial ones that Read and Write may make, and supplies the
 * two in-memory streams and the string list's search. The transfer loops ask again until the count
 * is met or a call moves nothing, at which point they raise or, for ReadUpTo, stop. Each in-memory
 * stream keeps its own position, which Read and Seek share, so a transfer starts where the last
 * one ended. TMemoryStream also owns its block, which changes address when it grows: a pointer
 * taken from Memory() does not outlive growth.
 */
#include "Classes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

EListError EListError::Capacity(int64_t Count) {
  return EListError("Capacité de liste hors limites (" + std::to_string(Count) + ")");
}

// Finds the end by going there, then returns to where it was, so the caller's position survives.
// It suits only streams that can seek; the in-memory ones override it with a stored size.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetPosition(int64_t Pos) {
  if (Seek(Pos, TSeekOrigin::soBeginning) != Pos) throw EStreamError("Position de flux invalide");
}

int64_t TStream::ReadUpTo(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t got = 0;
  while (got < Count) {
    const int64_t n = Read(p + got, Count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError();
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError();
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // A memory source is written straight from its block, without the intermediate buffer. The
  // length is checked first, so a short source raises before anything is written; the loop below
  // may already have written some blocks when it raises.
  if (auto* mem = dynamic_cast<TMemoryStream*>(&Source)) {
    const int64_t pos = mem->Position();
    if (Count > mem->Size() - pos) throw EReadError();
    WriteBuffer(mem->Memory() + pos, Count);
    mem->SetPosition(pos + Count);
    return Count;
  }
  constexpr int64_t kBuf = 64 * 1024;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(Count, kBuf)));
  const int64_t total = Count;
  while (Count > 0) {
    const int64_t n = std::min(Count, kBuf);
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
  }
  return total;
}

void TMemoryStream::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= FSize) return 0;
  const int64_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FData.get() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const int64_t end = FPosition + Count;
  // Growing by half keeps repeated appends cheap. With 8192 bytes held, a write ending at 8193
  // asks for 12288, which Reserve rounds up to 16384.
  if (end > FCapacity) Reserve(std::max(end, FCapacity + FCapacity / 2));
  if (end > FSize) FSize = end;
  std::memcpy(FData.get() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == TSeekOrigin::soCurrent) base = FPosition;
  else if (Origin == TSeekOrigin::soEnd) base = FSize;
  // Moving before the start is refused and leaves the position alone: offset -101 from the end of
  // 100 bytes gives -1. There is no upper bound, so Read must cope with a position past the end.
  if (Offset < -base) return -1;
  FPosition = base + Offset;
  return FPosition;
}

void TMemoryStream::Reserve(int64_t NewCapacity) {
  if (NewCapacity <= FCapacity) return;
  // Round up to 8 KiB so that small appends do not reallocate each time.
  NewCapacity = (NewCapacity + 8191) & ~int64_t(8191);
  auto* p = static_cast<uint8_t*>(std::realloc(FData.get(), static_cast<size_t>(NewCapacity)));
  // When realloc fails the old block is still valid and still owned by FData, so the content
  // survives the exception.
  if (!p) throw std::bad_alloc();
  // realloc has already taken over the old block; without the release, reset would free it a
  // second time.
  FData.release();
  FData.reset(p);
  FCapacity = NewCapacity;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Taille de flux invalide");
  Reserve(NewSize);
  FSize = NewSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  FData.reset();
  FSize = FCapacity = FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  Source.SetPosition(0);
  const int64_t n = Source.Size();
  SetSize(n);
  Source.ReadBuffer(FData.get(), n);
  FPosition = 0;
}

int64_t TBytesViewStream::Read(void* Buffer, int64_t Count) {
  const auto size = static_cast<int64_t>(FBytes.size());
  if (Count <= 0 || FPosition >= size) return 0;
  const int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TBytesViewStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = 0;
  if (Origin == TSeekOrigin::soCurrent) base = FPosition;
  else if (Origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(FBytes.size());
  if (Offset < -base) return -1;
  FPosition = base + Offset;
  return FPosition;
}

int TStringList::IndexOf(std::string_view Text) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].Text == Text) return static_cast<int>(i);
  return -1;
}
