// One thread that waits on every source of system events at once: a
// descriptor each (the system bus, rtnetlink) and a deadline each (the
// bus's own time-outs, the tunnel's receive check). It wakes only when a
// descriptor is ready or a deadline comes: no polling.
//
//   EventLoop loop;
//   loop.Add(&netWatch);
//   loop.Start();
//   loop.Post([&] { stallWatch.Watch(...); });  // from any thread
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "supervisor/machine.h"

namespace quellor::sysevents {

using supervisor::Clock;
using supervisor::TimePoint;

// Where the sources tell what they saw.
using Sink = std::function<void(const supervisor::Event& event)>;

// A source the loop waits on. Every call comes on the loop's thread.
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

  // Before Start, or on the loop's thread. The source is not owned.
  void Add(Source* source);
  void Remove(Source* source);

  // Runs `fn` on the loop's thread, soon, in the order posted.
  void Post(std::function<void()> fn) EXCLUDES(mu_);

  void Start();
  // Ends the thread once the dispatch under way has returned.
  void Stop() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Runs what was posted; false once the loop is to stop.
  bool runPosted() EXCLUDES(mu_);

  int wake_;  // an eventfd: something was posted
  Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Source*> sources_;  // the loop's thread only, once started
  std::thread thread_;
};

}  // namespace quellor::sysevents
