// A bounded multi-producer multi-consumer queue whose blocking operations also
// return when a Context ends, and which can be closed.
//
// After Close, Put fails with QueueClosed() and Take drains what is left, then
// fails with QueueClosed(). All members are safe to call from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// "queue closed"
const Error& QueueClosed();

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full. Fails with ctx.Err() or QueueClosed().
  Error Put(const Context& ctx, T value) {
    Subscription sub = ctx.OnDone([this] { Wake(); });
    UniqueLock lock(mu_);
    not_full_.wait(lock.native(), [&]() REQUIRES(mu_) {
      return closed_ || items_.size() < capacity_ || ctx.Done();
    });
    if (closed_) return QueueClosed();
    if (items_.size() >= capacity_) return ctx.Err();
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return Error();
  }

  // False when the queue is full or closed.
  bool TryPut(T value) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while the queue is empty. Fails with ctx.Err() or, once closed and
  // drained, QueueClosed().
  Result<T> Take(const Context& ctx) {
    Subscription sub = ctx.OnDone([this] { Wake(); });
    UniqueLock lock(mu_);
    not_empty_.wait(lock.native(),
                    [&]() REQUIRES(mu_) { return closed_ || !items_.empty() || ctx.Done(); });
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      not_full_.notify_one();
      return Result<T>(std::move(v));
    }
    if (closed_) return Result<T>(QueueClosed());
    return Result<T>(ctx.Err());
  }

  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void Wake() {
    MutexLock lock(mu_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
