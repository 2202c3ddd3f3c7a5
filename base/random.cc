#include "base/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace base {

uint64_t RandomUint64() {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    // The clock only adds to the device's entropy, in case the device is a
    // deterministic fallback.
    const auto now =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    std::seed_seq seq{rd(),
                      rd(),
                      rd(),
                      rd(),
                      rd(),
                      rd(),
                      rd(),
                      rd(),
                      static_cast<unsigned>(now),
                      static_cast<unsigned>(now >> 32)};
    return std::mt19937_64(seq);
  }();
  std::lock_guard<std::mutex> lock(mu);
  return gen();
}

int64_t RandomNonNegativeInt64() { return static_cast<int64_t>(RandomUint64() >> 1); }

}  // namespace base
