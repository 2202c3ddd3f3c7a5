// Cancellation contexts: the lifetime every thread, child process and wait of
// the project hangs off.
//
// A Context is a cheap, copyable handle to shared state. It ends when its own
// cancel function is called, when its deadline passes, or when its parent ends;
// once ended it stays ended and Err() says why. Waiting code either polls Done(),
// blocks in Wait/WaitFor, or registers a callback with OnDone so it can wait on
// "my own condition or cancellation" with one condition variable (the bounded
// queue and the signal do this). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// The error of a context ended by its cancel function: "context canceled".
const Error& Canceled();
// The error of a context ended by its deadline: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace internal {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed (or on Reset). When the callback
// is running on another thread at that moment, Reset waits for it to finish, so
// whatever the callback touches may be destroyed right after.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<internal::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A default-constructed context is Background().
  Context();

  bool Done() const;
  // Nil while the context is active; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes; true when it has ended.
  bool WaitFor(Clock::duration d) const;

  // Runs fn exactly once when the context ends, on the thread that ends it, or
  // at once on this thread when it already has. fn must not block for long.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

using CancelFunc = std::function<void()>;

// A child of parent that also ends when the returned function is called. The
// function may be called any number of times from any thread.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child of parent that also ends at deadline (with DeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for d unless ctx ends first; returns ctx.Err() in that case.
Error SleepFor(const Context& ctx, Clock::duration d);

}  // namespace base
