// The process-wide pseudo-random generator, seeded unpredictably once at first
// use. For identifiers that must not collide or be guessed easily (client IDs,
// collector IDs); not for cryptography. Thread-safe.
#pragma once

#include <cstdint>

namespace base {

// A uniformly distributed 64-bit value.
uint64_t RandomUint64();

// A uniformly distributed non-negative signed 64-bit value (63 random bits).
int64_t RandomNonNegativeInt64();

}  // namespace base
