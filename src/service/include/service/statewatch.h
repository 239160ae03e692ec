// Streams of the connection's state for GET /connect/watch: each watcher
// gets the state when it comes, then the state again each time it has
// changed. The service's event loop builds the state once for all watchers
// whenever it may have changed (Changed, from the supervisor's every
// change), so that the caller of Changed never waits for NetworkManager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "eventloop/loop.h"
#include "httpserver/router.h"

namespace quellor::service {

class StateWatch final : private eventloop::Source {
 public:
  // `stateLine` gives the state as one line with its newline; empty when
  // it cannot be read (no line is sent then). It runs on `loop`'s thread,
  // and `loop` must outlive this.
  StateWatch(eventloop::EventLoop& loop, std::function<std::string()> stateLine);
  ~StateWatch() override;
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
  // Due at once while the state may have changed.
  std::optional<eventloop::TimePoint> Deadline() override EXCLUDES(mu_);
  // Builds the state and sends it to every watcher it is new to.
  void Dispatch(short ready, eventloop::TimePoint now) override EXCLUDES(mu_);

  eventloop::EventLoop& loop_;
  std::function<std::string()> stateLine_;
  Mutex mu_;
  bool changed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Watcher>> watchers_ GUARDED_BY(mu_);
};

}  // namespace quellor::service
