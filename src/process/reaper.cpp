// Reaps the orphans a process adopts when it is the first of a PID
// namespace or a child subreaper, leaving the children of runs to their
// runs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "run_children.h"
#include "process/runner.h"

namespace quellor::process {
namespace {

// How often the reaper looks again while the process has no child at all.
constexpr auto kIdleLook = std::chrono::seconds(1);

void reapAdopted() {
  RunChildren& children = RunChildren::Instance();
  while (true) {
    siginfo_t info{};
    // Waits for any child to end without reaping it yet.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // No child at all: the kernel may still hand over an orphan at any
      // time, so look again shortly, or at once when a run starts one.
      children.AwaitChange(kIdleLook);
      continue;
    }
    // A run's child: the run collects its status itself.
    if (children.AwaitRun(info.si_pid)) continue;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

}  // namespace

void ReapAdoptedChildren() {
  static std::once_flag once;
  std::call_once(once, [] {
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    if (::getpid() != 1 && subreaper == 0) return;
    std::thread(reapAdopted).detach();
  });
}

}  // namespace quellor::process
