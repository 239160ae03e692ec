/*
 * Runs queued jobs and one timed job on a single thread, which sleeps on a condition variable and
 * looks at the shared state afresh after each wake-up. Queued jobs go first, so a due timed job
 * waits until the queue is empty.
 */
#include "supervisor/worker.h"

#include <utility>

namespace quellor::supervisor {

// thread_ is the last member, so the state that loop() uses exists before the thread starts.
WorkerThread::WorkerThread() : thread_([this] { loop(); }) {}

WorkerThread::~WorkerThread() { Stop(); }

void WorkerThread::Run(std::function<void()> job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  changed_.Signal();
}

void WorkerThread::RunAt(TimePoint at, std::function<void()> job) {
  MutexLock lock(mu_);
  at_ = at;
  timed_ = std::move(job);
  changed_.Signal();
}

void WorkerThread::CancelTimed() {
  MutexLock lock(mu_);
  // No signal is needed: a loop waiting for the old time wakes then, finds nothing due and waits
  // again.
  at_.reset();
  timed_ = nullptr;
}

void WorkerThread::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.Signal();
  }
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::loop() {
  mu_.Lock();
  while (!stopping_) {
    std::function<void()> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (at_ && Clock::now() >= *at_) {
      job = std::move(timed_);
      at_.reset();
    } else {
      if (at_) {
        changed_.WaitUntil(mu_, *at_);
      } else {
        changed_.Wait(mu_);
      }
      continue;
    }
    // A job may hand in more work: it runs without the lock.
    mu_.Unlock();
    job();
    mu_.Lock();
  }
  mu_.Unlock();
}

}  // namespace quellor::supervisor
