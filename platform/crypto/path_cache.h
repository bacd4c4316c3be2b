// A bounded, thread-safe LRU of path-validation results, with hit and miss
// counters. It only remembers what a validation found out about a set of
// certificates; its users decide what may be kept (see revocation.cpp).
// The lock is held only to look an entry up or to put one in, never over a
// validation.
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
class PathCache {
 public:
  // Capacity 0 keeps nothing and counts nothing.
  explicit PathCache(size_t capacity) : capacity_(capacity) {}
  PathCache(const PathCache&) = delete;
  PathCache& operator=(const PathCache&) = delete;

  bool enabled() const { return capacity_ > 0; }

  // The value kept for key when usable(value) holds, which then becomes the
  // most recently used; counts a hit, or a miss (no value, or not usable).
  template <class Usable>
  std::optional<Value> Find(const std::string& key, Usable usable) {
    if (capacity_ == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || !usable(it->second.value)) {
      ++misses_;
      return std::nullopt;
    }
    ++hits_;
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.value;
  }
  std::optional<Value> Find(const std::string& key) {
    return Find(key, [](const Value&) { return true; });
  }

  // Adds or replaces key's value; the least recently used goes when full.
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
