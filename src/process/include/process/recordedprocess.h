// Ends a background process that one of our tools started and recorded in
// a pid file, and nothing else. The pid file must belong to this process's
// user and be writable by nobody else; the process it names must run the
// expected executable, as this user, with the expected first arguments. A
// PID reused by another process, or a file another user could have
// written, is left alone. Signals go through a pidfd taken before the
// checks, so a PID reused after them is never signalled.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quellor::process {

struct RecordedProcess {
  std::string pidFile;
  std::string executable;              // what /proc/PID/exe must name
  std::vector<std::string> arguments;  // the start of /proc/PID/cmdline
};

enum class Ending {
  kNone,          // no pid file, or it names no such process
  kEnded,         // it was running and has exited
  kStillRunning,  // it outlived SIGTERM and SIGKILL (stuck in the kernel)
};

// SIGTERM, then SIGKILL once `patience` has passed; waits up to `patience`
// again for the end. The pid file goes once the process has.
Ending EndRecordedProcess(const RecordedProcess& process, std::chrono::milliseconds patience);

// Whether `pid` is a live process that matches `process` (a pid file aside).
bool RunsAs(int pid, const RecordedProcess& process);

}  // namespace quellor::process
