// The service's one event loop: one thread that waits on every source at
// once, a descriptor each (the system bus, rtnetlink, nftables' notices) and
// a deadline each (the bus's own time-outs, the tunnel's counter reads, a
// state watch with news to send), and runs calls posted from other threads
// (the tunnel to follow). It wakes
// only when a descriptor is ready, a deadline comes or a call is posted: no
// polling, and no thread per source.
//
//   EventLoop loop;
//   loop.Start();
//   Readable table(fd, [&] { ...read what waits... });
//   loop.Add(&table);                          // from any thread
//   loop.Post([&] { stallWatch.Watch(...); });  // from any thread
//   loop.Remove(&table);                       // before `table` goes
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quellor::eventloop {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A source the loop waits on. Every call comes on the loop's thread; the
// loop asks Fd, Events and Deadline anew before each wait.
class Source {
 public:
  virtual ~Source() = default;
  // The descriptor to wait on (-1: none) and the poll events wanted now.
  virtual int Fd() { return -1; }
  virtual short Events() { return 0; }
  // When Dispatch must run at the latest, if ever.
  virtual std::optional<TimePoint> Deadline() { return std::nullopt; }
  // `ready`: the poll events that came on Fd, 0 when the deadline came.
  virtual void Dispatch(short ready, TimePoint now) = 0;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops the thread
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From any thread. The source is not owned; it is waited on from the
  // loop's next turn.
  void Add(Source* source) EXCLUDES(mu_);
  // From any thread: once it returns, the source is never called again (a
  // dispatch of it under way on the loop's thread has ended).
  void Remove(Source* source) EXCLUDES(mu_);

  // Runs `fn` on the loop's thread, soon, in the order posted.
  void Post(std::function<void()> fn) EXCLUDES(mu_);
  // Runs `fn` where the sources may be touched and returns once it has run:
  // on the loop's thread after what was posted before, or at once when
  // called there or while no loop thread runs.
  void Call(const std::function<void()>& fn) EXCLUDES(mu_);
  // Makes the loop ask its sources again for their descriptors and
  // deadlines: for a source whose deadline another thread moved.
  void Wake();

  void Start();
  // Ends the thread once the dispatch under way has returned; what was
  // posted and has not run is dropped.
  void Stop() EXCLUDES(mu_);

  bool OnLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }

 private:
  void run() EXCLUDES(mu_);
  // Runs what was posted; false once the loop is to stop.
  bool runPosted() EXCLUDES(mu_);
  // Whether the sources are the calling thread's to change now: the loop's
  // own thread, or no loop thread running.
  bool ownsSources() const { return !running_.load() || OnLoopThread(); }

  int wake_;  // an eventfd: something was posted
  Mutex mu_;
  CondVar called_;  // a Call's function ran, or the thread ended
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Source*> sources_;  // the loop's thread only, while it runs
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> loopThread_{};
  std::thread thread_;
};

// A descriptor that calls `onReadable` on the loop's thread whenever it is
// readable (or in error). The call must read what waits, or it is made
// again at once. A descriptor closed under it is no longer waited on.
class Readable final : public Source {
 public:
  Readable(int fd, std::function<void()> onReadable) : fd_(fd), onReadable_(std::move(onReadable)) {}
  int Fd() override { return fd_; }
  short Events() override { return POLLIN; }
  void Dispatch(short ready, TimePoint now) override;

 private:
  int fd_;
  std::function<void()> onReadable_;
};

}  // namespace quellor::eventloop
