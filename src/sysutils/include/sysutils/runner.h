// Runs external tools as child processes: an argument vector (never a
// shell), no standard input, no descriptor beyond the three streams,
// standard output and standard error each collected completely while the
// child runs, then waited for.
//
// Runner is the seam: the service uses ProcessRunner, tests substitute a
// recording runner. Failures are values with the texts "exit status N",
// "signal: NAME" or the reason the tool could not be started.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quellor::sysutils {

struct RunResult {
  std::string out;
  std::string err;
  Error error;  // empty when the tool ran and ended with exit status 0
};

class Runner {
 public:
  virtual ~Runner() = default;
  // argv[0] is looked up through PATH unless it holds a slash. No stdin;
  // both outputs collected; waited for. A child that leaves a background
  // process holding its output pipes open keeps Run waiting until that
  // process closes them.
  virtual RunResult Run(const std::vector<std::string>& argv) = 0;
  // The path Run would execute for `name`; empty when none is found.
  virtual std::string LookPath(const std::string& name) = 0;
};

class ProcessRunner final : public Runner {
 public:
  RunResult Run(const std::vector<std::string>& argv) override;
  std::string LookPath(const std::string& name) override;
};

// The error texts every Runner reports, kept in one place.
Error ExitStatusError(int status);               // "exit status N"
Error SignalError(int signal, bool coreDumped);  // "signal: killed"
Error NotFoundError(const std::string& name);    // tool missing from PATH
std::string SignalName(int signal);              // "killed", "terminated", ...

// The command as shown in logs: the resolved path (or the bare name when it
// was not found) followed by the arguments, separated by spaces.
std::string CommandLine(Runner& runner, const std::vector<std::string>& argv);

}  // namespace quellor::sysutils
