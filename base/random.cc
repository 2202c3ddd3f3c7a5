#include "base/random.h"

#include <chrono>
#include <random>

#include "base/mutex.h"

namespace base {
namespace {

// The process-wide generator, made on first use (a static initializer of
// another file may draw before this file's globals exist).
struct Generator {
  Mutex mu;
  std::mt19937_64 gen GUARDED_BY(mu) = seeded();

  static std::mt19937_64 seeded() {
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
  }
};

}  // namespace

uint64_t RandomUint64() {
  static Generator g;
  MutexLock lock(g.mu);
  return g.gen();
}

int64_t RandomNonNegativeInt64() { return static_cast<int64_t>(RandomUint64() >> 1); }

}  // namespace base
