// The children of runs under way, shared by the runner and the reaper of
// adopted children. A run starts its child and records it here in one step
// under the lock, so the reaper can tell a run's child from an orphan and
// never takes a run's exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace quellor::process {

class RunChildren {
 public:
  // The one set of the process.
  static RunChildren& Instance();

  // Calls spawn(pid), which starts a child, sets pid and returns 0 or an
  // errno value, and records the child when it was started, all under the
  // lock. Returns what spawn returned.
  template <class Spawn>
  int Start(pid_t& pid, Spawn spawn) EXCLUDES(mutex_) {
    int rc;
    {
      MutexLock lock(mutex_);
      rc = spawn(pid);
      if (rc == 0) pids_.insert(pid);
    }
    changed_.SignalAll();
    return rc;
  }

  // The run has collected its child's status.
  void Forget(pid_t pid) EXCLUDES(mutex_);

  // If `pid` is a run's child, waits until its run has collected it and
  // returns true; false at once for any other process.
  bool AwaitRun(pid_t pid) EXCLUDES(mutex_);

  // Waits until a run starts or forgets a child, or until `limit` passed.
  void AwaitChange(std::chrono::steady_clock::duration limit) EXCLUDES(mutex_);

 private:
  RunChildren() = default;

  Mutex mutex_;
  CondVar changed_;  // a child was recorded or forgotten
  std::set<pid_t> pids_ GUARDED_BY(mutex_);
};

}  // namespace quellor::process
