#include "SecureRandom.h"

#include <openssl/rand.h>

#include <climits>
#include <mutex>
#include <stdexcept>

namespace {
std::mutex g_Lock;
TRandomSource g_TestSource;
}  // namespace

void RandomBytes(void* Buffer, size_t Count) {
  {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_TestSource) {
      g_TestSource(Buffer, Count);
      return;
    }
  }
  auto* p = static_cast<unsigned char*>(Buffer);
  while (Count > 0) {
    const int n = static_cast<int>(Count > INT_MAX ? INT_MAX : Count);
    if (RAND_bytes(p, n) != 1) throw std::runtime_error("Source d'aléa indisponible");
    p += n;
    Count -= static_cast<size_t>(n);
  }
}

uint32_t RandomBelow(uint32_t Bound) {
  if (Bound == 0) throw std::invalid_argument("RandomBelow: empty range");
  // Rejection sampling keeps the result uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % Bound;
  uint32_t v;
  do RandomBytes(&v, sizeof v);
  while (v >= limit);
  return v % Bound;
}

void SetRandomSourceForTesting(TRandomSource Source) {
  std::lock_guard<std::mutex> lock(g_Lock);
  g_TestSource = std::move(Source);
}
