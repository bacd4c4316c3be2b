#include "platform/revocation/network_cancel.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quelor::platform {

namespace {

UniqueFd NewEventFd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

// An epoll descriptor that is readable while either descriptor is: both are
// watched level-triggered for POLLIN, and neither is ever read.
UniqueFd NewWatch(int own, const NetworkCanceller* parent) {
  if (parent == nullptr) return UniqueFd();
  UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch.valid()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  for (int fd : {own, parent->wait_fd()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
  return watch;
}

}  // namespace

NetworkCanceller::NetworkCanceller() : NetworkCanceller(nullptr) {}

NetworkCanceller::NetworkCanceller(std::shared_ptr<const NetworkCanceller> parent)
    : parent_(std::move(parent)), fd_(NewEventFd()), watch_(NewWatch(fd_.get(), parent_.get())) {}

void NetworkCanceller::Cancel() {
  if (cancelled_.exchange(true)) return;
  // The counter goes from 0 to 1 and is never read back, so the write cannot
  // find it full; only a signal can interrupt it.
  const uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace quelor::platform
