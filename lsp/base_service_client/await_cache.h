// AwaitCache: a keyed store whose readers can wait for a key's first value.
//
// Get makes an entry when there is none, so a reader can take the entry before
// any value exists and Await it. Set gives the entry a value and releases every
// waiter (once; later values replace the stored one without signalling again).
// Delete releases waiters with the empty value and forgets the entry.
//
// Threads: every operation may run on any thread. mu_ guards the dictionary and
// is held for writing by Get, Set and Delete for their whole duration; it is
// never held while waiting. Each entry guards its value with its own lock, so a
// reader sees the old or the new value whole. Lock order: cache mu_ before an
// entry's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/signal.h"

namespace base_service_client {

template <typename V>
class AwaitCacheValue {
 public:
  // Stores value; the first call gives the readiness signal.
  void SetValue(V value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = std::move(value);
    }
    readyChan_.Fire();  // a Signal fires once, which is the readyOnce guard
  }
  bool IsReady() const { return readyChan_.Fired(); }
  // Waits for the signal and returns the value stored at that moment.
  V Await() const {
    readyChan_.Wait();
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  V value_{};
  base::Signal readyChan_;
};

template <typename V>
std::shared_ptr<AwaitCacheValue<V>> NewAwaitCacheValue() {
  return std::make_shared<AwaitCacheValue<V>>();
}

template <typename K, typename V>
class AwaitCache {
 public:
  std::shared_ptr<AwaitCacheValue<V>> Get(const K& key) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto& e = cache_[key];
    if (!e) e = NewAwaitCacheValue<V>();
    return e;
  }

  void Set(const K& key, V value) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto& e = cache_[key];
    if (!e) e = NewAwaitCacheValue<V>();
    e->SetValue(std::move(value));
  }

  void Delete(const K& key) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    it->second->SetValue(V{});
    cache_.erase(it);
  }

 private:
  std::shared_mutex mu_;
  std::map<K, std::shared_ptr<AwaitCacheValue<V>>> cache_;
};

template <typename K, typename V>
std::shared_ptr<AwaitCache<K, V>> NewAwaitCache() {
  return std::make_shared<AwaitCache<K, V>>();
}

}  // namespace base_service_client
