// A thread that waits on descriptors and, whenever one becomes readable,
// calls its handler: how the service hears the kernel's notices (the
// firewall table changed, links or routes changed) as they come, without
// polling. Each handler must read what waits on its descriptor, or it is
// called again at once.
//
//   Watcher watcher;
//   watcher.Add(tableWatch.Fd(), [&] { if (tableWatch.Touched().value) reassert(); });
//   if (Error err = watcher.Start(); !err.ok()) ...
//   ...
//   watcher.Stop();  // or the destructor
#pragma once

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quellor::sysutils {

class Watcher {
 public:
  Watcher() = default;
  ~Watcher() { Stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Before Start: `onReadable` runs on the watcher's thread each time `fd`
  // is readable. The descriptor stays the caller's.
  void Add(int fd, std::function<void()> onReadable) { watched_.emplace_back(fd, std::move(onReadable)); }

  // Starts the thread.
  Error Start();

  // Wakes the thread and waits until it has ended; a handler under way
  // finishes first. Quiet when not started or stopped already.
  void Stop();

 private:
  void run();

  std::vector<std::pair<int, std::function<void()>>> watched_;
  int stopFd_ = -1;  // an eventfd, readable once Stop() was called
  std::thread thread_;
};

}  // namespace quellor::sysutils
