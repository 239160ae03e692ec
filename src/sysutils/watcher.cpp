/*
 * Polls the watched descriptors on a background thread and calls a descriptor's handler when it is
 * ready or has failed. Stop ends the loop through an eventfd and joins the thread before closing
 * it.
 */
#include "sysutils/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quellor::sysutils {

Error Watcher::Start() {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return ErrnoError("eventfd", errno);
  thread_ = std::thread([this] { run(); });
  return {};
}

void Watcher::Stop() {
  // Also covers a Stop without a successful Start, or a second Stop.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

void Watcher::run() {
  std::vector<pollfd> fds = {{stopFd_, POLLIN, 0}};
  for (const auto& [fd, handler] : watched_) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {
        fds[i].fd = -1;  // closed under us: nothing more to hear from it
      } else if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        // Slot 0 holds the stop descriptor, so slot i belongs to watched_[i - 1].
        watched_[i - 1].second();
      }
    }
  }
}

}  // namespace quellor::sysutils
