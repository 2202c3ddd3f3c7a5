// AwaitCache: a keyed store whose readers can wait for a key's first value.
//
// Get makes an entry when there is none, so a reader can take the entry before
// any value exists and Await it. Set gives the entry a value and releases every
// waiter (once; later values replace the stored one without signalling again).
// Delete releases waiters with the empty value and forgets the entry.
//
// A cache made with a capacity keeps at most that many entries: making one
// more first evicts the entry least recently made or set, as Delete would (its
// waiters are released with the empty value). Clear does the same to all.
// Capacity 0 means no bound.
//
// Threads: every operation may run on any thread. mu_ guards the dictionary and
// the recency list and is held by Get, Set, Delete and Clear for their whole
// duration; it is never held while waiting. Each entry guards its value with
// its own lock, so a reader sees the old or the new value whole. Lock order:
// cache mu_ before an entry's lock.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/signal.h"

namespace base {

template <typename V>
class AwaitCacheValue {
 public:
  // Stores value; the first call gives the readiness signal.
  void SetValue(V value) {
    {
      base::MutexLock lock(mu_);
      value_ = std::move(value);
    }
    readyChan_.Fire();  // a Signal fires once, which is the readyOnce guard
  }
  bool IsReady() const { return readyChan_.Fired(); }
  // Waits for the signal and returns the value stored at that moment.
  V Await() const {
    readyChan_.Wait();
    base::MutexLock lock(mu_);
    return value_;
  }

 private:
  mutable base::Mutex mu_;
  V value_ GUARDED_BY(mu_){};
  base::Signal readyChan_;
};

template <typename V>
std::shared_ptr<AwaitCacheValue<V>> NewAwaitCacheValue() {
  return std::make_shared<AwaitCacheValue<V>>();
}

template <typename K, typename V>
class AwaitCache {
 public:
  explicit AwaitCache(size_t capacity = 0) : capacity_(capacity) {}

  std::shared_ptr<AwaitCacheValue<V>> Get(const K& key) {
    base::MutexLock lock(mu_);
    return entryLocked(key, /*touch=*/false);
  }

  void Set(const K& key, V value) {
    base::MutexLock lock(mu_);
    entryLocked(key, /*touch=*/true)->SetValue(std::move(value));
  }

  void Delete(const K& key) {
    base::MutexLock lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    eraseLocked(it);
  }

  // Releases every waiter with the empty value and forgets every entry.
  void Clear() {
    base::MutexLock lock(mu_);
    while (!cache_.empty()) eraseLocked(cache_.begin());
  }

  size_t Size() const {
    base::MutexLock lock(mu_);
    return cache_.size();
  }

 private:
  struct Slot {
    std::shared_ptr<AwaitCacheValue<V>> value;
    typename std::list<K>::iterator recency;
  };
  using Map = std::map<K, Slot>;

  std::shared_ptr<AwaitCacheValue<V>> entryLocked(const K& key, bool touch) REQUIRES(mu_) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (touch) recency_.splice(recency_.end(), recency_, it->second.recency);
      return it->second.value;
    }
    if (capacity_ > 0) {
      while (cache_.size() >= capacity_) eraseLocked(cache_.find(recency_.front()));
    }
    recency_.push_back(key);
    Slot s{NewAwaitCacheValue<V>(), std::prev(recency_.end())};
    return cache_.emplace(key, std::move(s)).first->second.value;
  }

  void eraseLocked(typename Map::iterator it) REQUIRES(mu_) {
    it->second.value->SetValue(V{});
    recency_.erase(it->second.recency);
    cache_.erase(it);
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  Map cache_ GUARDED_BY(mu_);
  std::list<K> recency_ GUARDED_BY(mu_);  // least recently made or set first
};

template <typename K, typename V>
std::shared_ptr<AwaitCache<K, V>> NewAwaitCache(size_t capacity = 0) {
  return std::make_shared<AwaitCache<K, V>>(capacity);
}

}  // namespace base
