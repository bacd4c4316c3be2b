// Whether a call that might block on a FIFO returns within a few seconds,
// for tests that plant FIFOs where files are read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quelor::testing {

// Runs f on a thread of its own; false when it has not returned within 3 s.
// A read stuck on one of fifos is then let go (a writer that opens and
// closes it gives the reader its end), so that the thread can be joined:
// this returns only once f has.
inline bool ReturnsInTime(const std::function<void()>& f, const std::vector<std::string>& fifos) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool in_time = done;
  while (!done) {
    for (const std::string& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  return in_time;
}

}  // namespace quelor::testing
