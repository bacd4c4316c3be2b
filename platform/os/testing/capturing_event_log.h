// An event log for tests: keeps every entry in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/os/event_log.h"

namespace quelor::platform::testing {

class CapturingEventLog : public EventLog {
 public:
  struct Entry {
    std::string source, message;
    bool operator==(const Entry&) const = default;
  };

  void ReportError(const std::string& source, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({source, message});
  }
  // A copy of the entries so far, in the order they were written.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quelor::platform::testing
