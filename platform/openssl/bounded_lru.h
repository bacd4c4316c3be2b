// A bounded, thread-safe LRU by string key, with hit and miss counters: the
// one kept-in-memory store behind the revocation service's answer cache
// (RevocationCache) and the certificate-level path caches (path_cache.h).
// The lock is held only to look an entry up or to put one in, never over
// the work whose result is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quelor::platform::ossl {

template <class Value>
class BoundedLru {
 public:
  // What a lookup makes of the value it finds.
  enum class Use {
    kUse,   // a hit: the value is returned and becomes the most recently used
    kSkip,  // a miss: the value stays where it is
    kDrop,  // a miss: the value is removed (it can never be used again)
  };

  // Capacity 0 keeps nothing and counts nothing.
  explicit BoundedLru(size_t capacity) : capacity_(capacity) {}
  BoundedLru(const BoundedLru&) = delete;
  BoundedLru& operator=(const BoundedLru&) = delete;

  bool enabled() const { return capacity_ > 0; }
  size_t capacity() const { return capacity_; }

  // The value kept for key when judge(value) says kUse; counts a hit, or a
  // miss (no value, or one judged kSkip or kDrop). judge runs under the
  // lock and must be quick.
  template <class Judge>
  std::optional<Value> Lookup(const std::string& key, Judge judge) {
    if (capacity_ == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) {
      ++misses_;
      return std::nullopt;
    }
    switch (judge(static_cast<const Value&>(it->second.value))) {
      case Use::kUse:
        break;
      case Use::kSkip:
        ++misses_;
        return std::nullopt;
      case Use::kDrop:
        ++misses_;
        order_.erase(it->second.position);
        slots_.erase(it);
        return std::nullopt;
    }
    ++hits_;
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.value;
  }

  // The value kept for key when usable(value) holds (else it stays, and the
  // lookup is a miss).
  template <class Usable>
  std::optional<Value> Find(const std::string& key, Usable usable) {
    return Lookup(key, [&usable](const Value& v) { return usable(v) ? Use::kUse : Use::kSkip; });
  }
  std::optional<Value> Find(const std::string& key) {
    return Lookup(key, [](const Value&) { return Use::kUse; });
  }

  // Adds or replaces key's value, which becomes the most recently used; the
  // least recently used goes when full.
  void Put(const std::string& key, Value value) {
    if (capacity_ == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      it->second.value = std::move(value);
      order_.splice(order_.begin(), order_, it->second.position);
      return;
    }
    if (slots_.size() >= capacity_) {
      slots_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    slots_.emplace(key, Slot{std::move(value), order_.begin()});
  }

  // Adds value for key unless key holds a value that usable(value)
  // accepts, which is then kept instead (and becomes the most recently
  // used); returns the value kept. So two callers that made a value for the
  // same key at once end with the same one.
  template <class Usable>
  Value Keep(const std::string& key, Value value, Usable usable) {
    if (capacity_ == 0) return value;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      if (usable(static_cast<const Value&>(it->second.value))) {
        order_.splice(order_.begin(), order_, it->second.position);
        return it->second.value;
      }
      it->second.value = value;
      order_.splice(order_.begin(), order_, it->second.position);
      return value;
    }
    if (slots_.size() >= capacity_) {
      slots_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    slots_.emplace(key, Slot{value, order_.begin()});
    return value;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    slots_.clear();
    order_.clear();
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return slots_.size();
  }

  std::pair<uint64_t, uint64_t> HitsAndMisses() {
    std::lock_guard<std::mutex> lock(mu_);
    return {hits_, misses_};
  }

 private:
  using Order = std::list<std::string>;
  struct Slot {
    Value value;
    Order::iterator position;
  };
  const size_t capacity_;
  std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Slot> slots_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace quelor::platform::ossl
