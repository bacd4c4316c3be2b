// The registries of one OpenSslCryptoApi's handles: what it handed out and
// has not yet been given back, so that an unknown, freed or foreign handle
// is refused instead of followed. Every registry is thread-safe; its lock is
// held only while an entry is looked up, added or removed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quelor::platform::ossl {

// Objects handed out as integer handles. Values count up from 1 and are never
// reused, so a stale or made-up value is found missing instead of naming
// another object. The registry owns its objects through Holder.
template <class T, class Holder = std::unique_ptr<T>>
class HandleTable {
 public:
  uintptr_t Add(Holder obj) {
    std::lock_guard<std::mutex> lock(mu_);
    uintptr_t id = next_++;
    map_.emplace(id, std::move(obj));
    return id;
  }
  // The object of a live handle; null when id names none. The pointer stays
  // valid until the handle is removed.
  T* Find(uintptr_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &*it->second;
  }
  // A holder of a live handle's object (for a shared Holder), which keeps
  // the object alive even if the handle ends meanwhile; null when id names
  // none.
  Holder Share(uintptr_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  // Ends a handle and gives its object to the caller; null when id names none.
  Holder Remove(uintptr_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    Holder obj = std::move(it->second);
    map_.erase(it);
    return obj;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uintptr_t, Holder> map_;
  uintptr_t next_ = 1;
};

// Objects handed out as their own address. The registry owns its objects
// through Holder.
template <class T, class Holder = std::unique_ptr<T>>
class LiveObjects {
 public:
  // Registers obj; the address is the handle.
  T* Add(Holder obj) {
    T* p = &*obj;
    std::lock_guard<std::mutex> lock(mu_);
    live_.emplace(p, std::move(obj));
    return p;
  }
  bool Contains(const T* p) {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.count(p) != 0;
  }
  // Ends a handle and gives its object to the caller; null when p is not live.
  Holder Remove(const T* p) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.find(p);
    if (it == live_.end()) return nullptr;
    Holder obj = std::move(it->second);
    live_.erase(it);
    return obj;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const T*, Holder> live_;
};

}  // namespace quelor::platform::ossl
