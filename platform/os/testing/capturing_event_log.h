// An event log for tests: keeps every entry in memory, errors, warnings and
// information entries apart.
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
  void ReportWarning(const std::string& source, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    warnings_.push_back({source, message});
  }
  void ReportInfo(const std::string& source, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    infos_.push_back({source, message});
  }
  // A copy of the error entries so far, in the order they were written.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // A copy of the warning entries so far, in order.
  std::vector<Entry> warnings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return warnings_;
  }
  // A copy of the information entries so far, in order.
  std::vector<Entry> infos() const {
    std::lock_guard<std::mutex> lock(mu_);
    return infos_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Entry> warnings_;
  std::vector<Entry> infos_;
};

}  // namespace quelor::platform::testing
