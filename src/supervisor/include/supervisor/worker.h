// The Scheduler of the service: one thread that runs the supervisor's jobs
// in order and its one timed job when its time comes. It sleeps while
// there is nothing to run: no polling.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "supervisor/supervisor.h"

namespace quellor::supervisor {

class WorkerThread final : public Scheduler {
 public:
  WorkerThread();
  ~WorkerThread() override;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Run(std::function<void()> job) EXCLUDES(mu_) override;
  void RunAt(TimePoint at, std::function<void()> job) EXCLUDES(mu_) override;
  void CancelTimed() EXCLUDES(mu_) override;

  // Lets the job under way end and drops the rest; no job runs after it.
  void Stop() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar changed_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::optional<TimePoint> at_ GUARDED_BY(mu_);
  std::function<void()> timed_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quellor::supervisor
