// The one result type of the code below the cryptography interface: a value,
// or why there is none as an enumerated reason with a detail text for
// diagnostics. A caller decides by the reason, never by the text; the text
// only says more (a URL, OpenSSL's own words) in logs and reports.
//
// Win32-style codes and the thread's last error belong to the interfaces that
// keep the Windows calling shape (crypto.h, files.h); code under them returns
// a Result, and the interface maps the reason to its code at the boundary.
//
// Both types are [[nodiscard]]: a result dropped unread is a compile warning,
// and the builds treat warnings as errors. Neither is thread-safe to mutate;
// reading one from several threads is.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quelor::platform {

// Why there is no value: a reason of the caller's enumeration and a text.
template <typename Reason>
struct Failure {
  Reason reason;
  std::string detail;
};

// A failure of any value type; converts to every Result of its reason.
template <typename Reason>
Failure<Reason> Fail(Reason reason, std::string detail = std::string()) {
  return Failure<Reason>{reason, std::move(detail)};
}

template <typename T, typename Reason>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure<Reason> failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // Why there is no value; only when !ok().
  Reason reason() const {
    assert(!ok());
    return std::get<1>(v_).reason;
  }
  const std::string& detail() const {
    assert(!ok());
    return std::get<1>(v_).detail;
  }
  const Failure<Reason>& failure() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Failure<Reason>> v_;
};

// A result without a value: success, or a failure.
template <typename Reason>
class [[nodiscard]] Result<void, Reason> {
 public:
  Result() = default;  // success
  Result(Failure<Reason> failure) : failure_(std::move(failure)) {}  // NOLINT: implicit by design

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }

  Reason reason() const {
    assert(!ok());
    return failure_->reason;
  }
  const std::string& detail() const {
    assert(!ok());
    return failure_->detail;
  }
  const Failure<Reason>& failure() const {
    assert(!ok());
    return *failure_;
  }

 private:
  std::optional<Failure<Reason>> failure_;
};

template <typename Reason>
using Status = Result<void, Reason>;

}  // namespace quelor::platform
