/*
 * Turns the system time into local calendar fields; callers share one clock that is never
 * destroyed.
 */
#include "platform/os/clock.h"

#include <ctime>

namespace quelor::platform {

namespace {

class SystemClock : public Clock {
 public:
  LocalDateTime LocalNow() override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm counts years from 1900 and months from 0.
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
};

}  // namespace

Clock* DefaultClock() {
  static SystemClock* clock = new SystemClock();
  return clock;
}

}  // namespace quelor::platform
