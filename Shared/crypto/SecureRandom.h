// The system's secure random source (OpenSSL's DRBG, seeded by the kernel). Salts, IVs and
// next keys come from here, never from a clock-seeded generator. Tests may install a
// deterministic source to check fixed vectors; production code never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

void RandomBytes(void* Buffer, size_t Count);
// A uniform integer in [0, Bound); Bound > 0.
uint32_t RandomBelow(uint32_t Bound);

using TRandomSource = std::function<void(void* Buffer, size_t Count)>;
// Replaces the source for this process (an empty function restores the real one).
void SetRandomSourceForTesting(TRandomSource Source);
