// The service manager's watchdog: a thread that tells the manager the
// service is alive, as long as the service shows that it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os/service_control.h"

namespace quelor::service {

class Watchdog {
 public:
  // Starts the thread: every period it reads heartbeat and sends
  // "WATCHDOG=1" through control when the value has changed since its last
  // look (the first look compares with the value at construction). A
  // heartbeat that stands still, stuck or gone, sends nothing, and the
  // manager then ends the service as it was told to. heartbeat and control
  // must outlive the watchdog.
  Watchdog(platform::ServiceControl& control, std::chrono::microseconds period, std::function<uint64_t()> heartbeat);
  // Ends and joins the thread; no ping is sent afterwards.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run(uint64_t last);

  platform::ServiceControl& control_;
  const std::chrono::microseconds period_;
  const std::function<uint64_t()> heartbeat_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool ending_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace quelor::service
