#include "service/statewatch.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace quellor::service {

// One watcher: where its lines go, and the last line it was sent.
struct StateWatch::Watcher {
  Mutex mu;
  httpserver::Stream::Send send GUARDED_BY(mu);
  std::string last GUARDED_BY(mu);
  // Set without taking mu, so stopping does not wait for a send; the next round drops the watcher.
  std::atomic<bool> gone{false};
};

class StateWatch::WatcherStream final : public httpserver::Stream {
 public:
  WatcherStream(StateWatch& watch, std::shared_ptr<Watcher> watcher)
      : watch_(watch), watcher_(std::move(watcher)) {}

  void Start(Send send) override {
    {
      MutexLock lock(watcher_->mu);
      watcher_->send = std::move(send);
    }
    // Added only once send is set, because the thread calls it without testing it.
    watch_.add(watcher_);
  }
  void Stop() override { watcher_->gone = true; }

 private:
  StateWatch& watch_;
  std::shared_ptr<Watcher> watcher_;
};

StateWatch::StateWatch(eventloop::EventLoop& loop, std::function<std::string()> stateLine)
    : loop_(loop), stateLine_(std::move(stateLine)) {
  loop_.Add(this);
}

StateWatch::~StateWatch() { loop_.Remove(this); }

std::shared_ptr<httpserver::Stream> StateWatch::Open() {
  return std::make_shared<WatcherStream>(*this, std::make_shared<Watcher>());
}

void StateWatch::Changed() {
  {
    MutexLock lock(mu_);
    changed_ = true;
  }
  loop_.Wake();
}

void StateWatch::add(const std::shared_ptr<Watcher>& watcher) {
  {
    MutexLock lock(mu_);
    watchers_.push_back(watcher);
    // The new watcher's first line: the state as it is now.
    changed_ = true;
  }
  loop_.Wake();
}

std::optional<eventloop::TimePoint> StateWatch::Deadline() {
  MutexLock lock(mu_);
  if (!changed_) return std::nullopt;
  return eventloop::TimePoint::min();
}

void StateWatch::Dispatch(short, eventloop::TimePoint) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    MutexLock lock(mu_);
    if (!changed_) return;
    changed_ = false;
    std::erase_if(watchers_, [](const std::shared_ptr<Watcher>& w) { return w->gone.load(); });
    watchers = watchers_;
  }
  if (watchers.empty()) return;
  // Built once for every watcher, outside the lock: NetworkManager may
  // take its time to answer.
  const std::string line = stateLine_();
  if (line.empty()) return;
  for (const std::shared_ptr<Watcher>& w : watchers) {
    MutexLock lock(w->mu);
    if (w->last == line) continue;
    w->last = line;
    w->send(line);
  }
}

}  // namespace quellor::service
