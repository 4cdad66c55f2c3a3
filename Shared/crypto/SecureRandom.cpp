#include "SecureRandom.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {
std::mutex g_Lock;
TRandomSource g_TestSource;
// Set while a test source is installed: looked at on every request without the lock.
std::atomic<bool> g_TestSourceSet{false};

// Moves on in a child after fork(), so that the child throws away the pool it inherited
// instead of handing out the bytes its parent hands out too.
std::atomic<uint64_t> g_ForkGeneration{0};
void OnForkChild() { g_ForkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Bytes drawn from the DRBG in one go for this thread's small requests (each call into the
// DRBG costs a fork check and a lock). Every byte is handed out once and wiped as it goes.
struct TPool {
  unsigned char Bytes[kRandomPoolSize];
  size_t Next = kRandomPoolSize;  // all used
  uint64_t Generation = 0;
  ~TPool() { OPENSSL_cleanse(Bytes, sizeof Bytes); }
};
thread_local TPool t_Pool;

void DrawBytes(unsigned char* p, size_t Count) {
  while (Count > 0) {
    const int n = static_cast<int>(Count > INT_MAX ? INT_MAX : Count);
    if (RAND_bytes(p, n) != 1) throw std::runtime_error("Source d'aléa indisponible");
    p += n;
    Count -= static_cast<size_t>(n);
  }
}

void Refill(TPool& Pool) {
  // Registered before any pool holds a byte, so that every fork after it is seen.
  static const bool registered = [] {
    if (pthread_atfork(nullptr, nullptr, OnForkChild) != 0) throw std::runtime_error("Source d'aléa indisponible");
    return true;
  }();
  (void)registered;
  Pool.Next = kRandomPoolSize;
  OPENSSL_cleanse(Pool.Bytes, sizeof Pool.Bytes);
  Pool.Generation = g_ForkGeneration.load(std::memory_order_relaxed);
  DrawBytes(Pool.Bytes, sizeof Pool.Bytes);
  Pool.Next = 0;
}
}  // namespace

void RandomBytes(void* Buffer, size_t Count) {
  if (g_TestSourceSet.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_TestSource) {
      g_TestSource(Buffer, Count);
      return;
    }
  }
  auto* p = static_cast<unsigned char*>(Buffer);
  if (Count > kRandomPoolSize) {
    DrawBytes(p, Count);
    return;
  }
  TPool& pool = t_Pool;
  if (pool.Generation != g_ForkGeneration.load(std::memory_order_relaxed)) pool.Next = kRandomPoolSize;
  while (Count > 0) {
    if (pool.Next == kRandomPoolSize) Refill(pool);
    const size_t n = std::min(Count, kRandomPoolSize - pool.Next);
    std::memcpy(p, pool.Bytes + pool.Next, n);
    OPENSSL_cleanse(pool.Bytes + pool.Next, n);
    pool.Next += n;
    p += n;
    Count -= n;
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
  g_TestSourceSet.store(static_cast<bool>(g_TestSource), std::memory_order_release);
}
