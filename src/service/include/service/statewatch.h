// Streams of the connection's state for GET /connect/watch: each watcher
// gets the state when it comes, then the state again each time it has
// changed. A thread of its own builds the state once for all watchers
// whenever it may have changed (Changed, from the supervisor's every
// change), so that the caller of Changed never waits for NetworkManager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "httpserver/router.h"

namespace quellor::service {

class StateWatch {
 public:
  // `stateLine` gives the state as one line with its newline; empty when
  // it cannot be read (no line is sent then).
  explicit StateWatch(std::function<std::string()> stateLine);
  ~StateWatch();
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // A stream for one watcher.
  std::shared_ptr<httpserver::Stream> Open();
  // The state may have changed; from any thread, without waiting.
  void Changed() EXCLUDES(mu_);

 private:
  struct Watcher;
  class WatcherStream;
  void add(const std::shared_ptr<Watcher>& watcher) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  std::function<std::string()> stateLine_;
  Mutex mu_;
  CondVar wake_;
  bool changed_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quellor::service
