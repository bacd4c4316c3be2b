/*
 * Runs a thread that reads the heartbeat once a period and notifies the service manager on a
 * change; the destructor sets a flag under the mutex, wakes the thread and joins it.
 */
#include "service/watchdog.h"

#include <utility>

namespace quelor::service {

Watchdog::Watchdog(platform::ServiceControl& control, std::chrono::microseconds period,
                   std::function<uint64_t()> heartbeat)
    : control_(control), period_(period), heartbeat_(std::move(heartbeat)) {
  const uint64_t first = heartbeat_();
  thread_ = std::thread(&Watchdog::Run, this, first);
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::Run(uint64_t last) {
  auto next = std::chrono::steady_clock::now() + period_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (wake_.wait_until(lock, next, [this] { return ending_; })) return;
    // Steps from the previous deadline, not from now, so time spent in the calls below does not
    // shift the schedule.
    next += period_;
    lock.unlock();
    const uint64_t now = heartbeat_();
    // A failed send is not retried: the next period sends again.
    if (now != last) control_.Notify("WATCHDOG=1");
    last = now;
    lock.lock();
  }
}

}  // namespace quelor::service
