// Hands memory the process has freed back to the system a moment after a
// large answer. The answer's own buffers are freed only once gRPC has sent
// it, after the handler returned, so the trim runs on a thread of its own,
// a short quiet time after the last request for one.
//
// Thread-safe. The destructor stops the thread without running a pending trim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace provider::server {

// Caps the number of malloc arenas. glibc gives busy threads arenas of their
// own (up to eight per core), and memory freed in one stays there for that
// arena's next use: a provider whose calls run on many gRPC threads holds the
// peak of each. A few shared arenas keep the footprint near the live data.
// Call before the threads start; later calls only limit arenas made later.
void LimitMallocArenas(int arenas);

// Fixes the sizes above which glibc maps a block of its own (256 KiB) and
// gives the free top of a heap back (1 MiB). Left to themselves both grow
// with the largest mapped block ever freed, up to 32 and 64 MiB: after one
// large request (a refused 9 MiB message), every later buffer up to its size
// is carved from an arena, and the free top of an arena's heap, which
// malloc_trim leaves alone, keeps it for good. Call at start-up.
void FixMallocThresholds();

class MemoryTrimmer {
 public:
  // trim defaults to malloc_trim(0); quiet is the time without a new request
  // after which it runs.
  explicit MemoryTrimmer(std::function<void()> trim = nullptr,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(250));
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Asks for one trim once no request has come for the quiet time.
  void Request();

  // Held by a call that is building an answer: no trim runs while one is held
  // (it would hand back pages the call is about to use again, and hold the
  // allocator's locks while the call allocates), and the quiet time counts
  // from the release of the last one. So back-to-back large answers reuse
  // their memory, and it goes back once they stop.
  class Busy {
   public:
    explicit Busy(MemoryTrimmer* t);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    MemoryTrimmer* t_;
  };

 private:
  void run();

  std::function<void()> trim_;
  const std::chrono::milliseconds quiet_;
  base::Mutex mu_;
  std::condition_variable cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  int busy_ GUARDED_BY(mu_) = 0;  // Busy objects alive
  std::chrono::steady_clock::time_point due_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace provider::server
