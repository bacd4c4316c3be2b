// The clock: local wall-clock time for report names.
#pragma once

namespace quelor::platform {

struct LocalDateTime {
  int year = 0, month = 0, day = 0;       // 1-based month and day
  int hour = 0, minute = 0, second = 0;   // 00 to 23, 00 to 59, 00 to 60
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The local date and time now, in the process's time zone. Never fails;
  // thread-safe.
  virtual LocalDateTime LocalNow() = 0;
};

// The system clock. Never null; lives for the whole process.
Clock* DefaultClock();

}  // namespace quelor::platform
