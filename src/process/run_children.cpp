#include "run_children.h"

namespace quellor::process {

RunChildren& RunChildren::Instance() {
  // Never destroyed: the reaper and the threads that collect a killed child
  // late wait on it until the process ends, and a condition variable
  // destroyed under a waiter blocks exit() for good.
  static RunChildren* const children = new RunChildren;
  return *children;
}

void RunChildren::Forget(pid_t pid) {
  {
    MutexLock lock(mutex_);
    pids_.erase(pid);
  }
  changed_.SignalAll();
}

bool RunChildren::AwaitRun(pid_t pid) {
  MutexLock lock(mutex_);
  if (pids_.count(pid) == 0) return false;
  while (pids_.count(pid) != 0) changed_.Wait(mutex_);
  return true;
}

void RunChildren::AwaitChange(std::chrono::steady_clock::duration limit) {
  MutexLock lock(mutex_);
  changed_.WaitUntil(mutex_, std::chrono::steady_clock::now() + limit);
}

}  // namespace quellor::process
