/*
 * Runs queued tasks on threads that Submit starts and that end themselves when idle. A thread
 * moves its own list node from threads_ to ended_, and a later Submit or the destructor joins it.
 */
#include "handler_threads.h"

#include <iterator>
#include <utility>

namespace quellor::httpserver {

HandlerThreads::~HandlerThreads() {
  std::list<std::thread> all;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    all.splice(all.end(), threads_);
    all.splice(all.end(), ended_);
  }
  wake_.SignalAll();
  for (std::thread& t : all) t.join();
}

bool HandlerThreads::Submit(std::function<void()> task) {
  std::list<std::thread> ended;
  {
    MutexLock lock(mutex_);
    ended.swap(ended_);
    // Idle threads already signalled still count until they wake, so each queued task claims one:
    // with one idle and one queued, the next task needs a new thread.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(task));
    } else if (threads_.size() < maxThreads_) {
      queue_.push_back(std::move(task));
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { work(self); });
    } else if (queue_.size() < maxQueued_) {
      queue_.push_back(std::move(task));
    } else {
      return false;
    }
  }
  wake_.Signal();
  for (std::thread& t : ended) t.join();
  return true;
}

void HandlerThreads::work(std::list<std::thread>::iterator self) {
  mutex_.Lock();
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      mutex_.Unlock();
      task();
      mutex_.Lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + kIdleEnd;
    bool woken = true;
    while (!stopping_ && queue_.empty()) {
      if (!wake_.WaitUntil(mutex_, deadline)) {
        // Looks again under the lock: once stopping_ is set the destructor has taken the list
        // nodes, so the thread must not splice its own.
        woken = stopping_ || !queue_.empty();
        break;
      }
    }
    --idle_;
    if (!woken) {
      // Joined by the next Submit or at the end.
      ended_.splice(ended_.end(), threads_, self);
      break;
    }
  }
  mutex_.Unlock();
}

}  // namespace quellor::httpserver
