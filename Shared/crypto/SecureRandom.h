// The system's secure random source (OpenSSL's DRBG, seeded by the kernel). Salts, IVs and
// next keys come from here, never from a clock-seeded generator. Small requests are served
// from bytes each thread draws from the DRBG in blocks of kRandomPoolSize: every byte is
// handed out once and wiped from the block as it goes, the block is wiped when its thread
// ends, and a child process after fork() draws a fresh block rather than share its parent's.
// Larger requests go to the DRBG directly. Tests may install a deterministic source to check
// fixed vectors; production code never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr size_t kRandomPoolSize = 4096;

void RandomBytes(void* Buffer, size_t Count);
// A uniform integer in [0, Bound); Bound > 0.
uint32_t RandomBelow(uint32_t Bound);

using TRandomSource = std::function<void(void* Buffer, size_t Count)>;
// Replaces the source for this process, for every thread from its next request on (an empty
// function restores the real one).
void SetRandomSourceForTesting(TRandomSource Source);
