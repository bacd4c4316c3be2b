#include "platform/revocation/network_cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quelor::platform {

namespace {

UniqueFd NewEventFd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

NetworkCanceller::NetworkCanceller() : fd_(NewEventFd()) {}

void NetworkCanceller::Cancel() {
  if (cancelled_.exchange(true)) return;
  // The counter goes from 0 to 1 and is never read back, so the write cannot
  // find it full; only a signal can interrupt it.
  const uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace quelor::platform
