// The reaper of adopted children, in a process that adopts orphans (a child
// subreaper here, as the first process of a container would be): children
// left behind by tools are reaped when they end, and runs under way still
// get their own children's exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/runner.h"

namespace quellor::process {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/PID/stat; empty when the process is gone.
std::string state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  return line.substr(line.rfind(')') + 2, 1);
}

// A process whose reaper is waiting ends at once when main returns: nothing
// the reaper waits on is torn down under it.
TEST(Reaper, ProcessExitsWhileTheReaperWaits) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ReapAdoptedChildren();
    std::this_thread::sleep_for(50ms);  // the reaper is waiting by now
    std::exit(7);
  }
  int status = 0;
  pid_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((got = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  if (got == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the process did not end within 10 s of exit()";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Reaper, ReapsOrphansAndLeavesRunsTheirStatus) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ReapAdoptedChildren();
  ProcessRunner runner;

  // Each run leaves a background process that outlives it briefly, then
  // exits with a status of its own; meanwhile other runs come and go.
  std::vector<pid_t> orphans;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      errors[i] = runner.Run({"sh", "-c", "exit " + std::to_string(i % 4 + 1)}, {"sh", 60s}).err.message();
    });
  }
  for (int i = 0; i < 4; ++i) {
    auto r = runner.Run({"sh", "-c", "sleep 0.2 & echo $!"}, {"sh", 60s});
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    orphans.push_back(std::stoi(r.stdoutText));
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(errors[i], "exit status " + std::to_string(i % 4 + 1));

  // Gone altogether, not left as zombies of this process.
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (pid_t pid : orphans) {
    while (!state(pid).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state(pid), "") << "pid " << pid;
  }
}

}  // namespace
}  // namespace quellor::process
