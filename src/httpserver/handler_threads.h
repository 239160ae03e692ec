// Threads for handlers that may block, started on demand, so that a slow
// account API or tool holds only the threads of its own requests. Past
// maxThreads busy threads tasks wait in a queue; past maxQueued waiting
// tasks Submit refuses. A thread idle for kIdleEnd ends, so an idle server
// keeps none of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quellor::httpserver {

class HandlerThreads {
 public:
  HandlerThreads(std::size_t maxThreads, std::size_t maxQueued) : maxThreads_(maxThreads), maxQueued_(maxQueued) {}
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Runs every task already taken, then joins all threads.
  ~HandlerThreads() EXCLUDES(mutex_);

  // False, without taking it, when the threads and the queue are full.
  bool Submit(std::function<void()> task) EXCLUDES(mutex_);

 private:
  static constexpr std::chrono::seconds kIdleEnd{10};

  void work(std::list<std::thread>::iterator self) EXCLUDES(mutex_);

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  Mutex mutex_;
  CondVar wake_;  // a task was queued, or the pool is stopping
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::list<std::thread> threads_ GUARDED_BY(mutex_);  // running
  std::list<std::thread> ended_ GUARDED_BY(mutex_);    // ended, not yet joined
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace quellor::httpserver
