// Runs external tools as child processes: an argument vector (never a
// shell), standard input from /dev/null or the run's input text, no
// descriptor beyond the three streams (and a listening socket the run hands
// over), and always a time limit. The child
// leads a process group of its own; when the limit passes or the run is
// canceled from another thread, the whole group is killed and the run
// fails. Of each output stream the first
// kOutputKept bytes (or the run's own bound) are kept, the rest is read and
// dropped and the text marked as cut. Every child is reaped.
//
// Runner is the seam: the service uses ProcessRunner, tests substitute a
// recording runner. Failures are values with the texts "exit status N",
// "signal: NAME", "NAME: no answer in N s", "NAME: canceled" or the reason
// the tool could not be started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quellor::process {

// Bytes kept of each output stream of a run.
inline constexpr std::size_t kOutputKept = 64 * 1024;

// Lets another thread end runs early. Cancel() kills the child of the run
// under way with this token (and its process group); every later run with
// it fails at once without starting anything.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Safe from any thread, any number of times.
  void Cancel();
  bool Canceled() const;
  // Becomes readable once canceled, so a run can poll it beside its pipes.
  int Fd() const { return fd_; }

 private:
  std::atomic<bool> canceled_{false};
  int fd_;  // an eventfd
};

struct RunOptions {
  std::string name;                     // names the run in errors: "nmcli connection up"
  std::chrono::milliseconds limit;      // after this the child and its group are killed
  const CancelToken* cancel = nullptr;  // null: nobody cancels the run
  // Written to the child's standard input, which then ends; empty: the
  // child reads /dev/null. Input is the way to hand a tool a secret: its
  // arguments and environment are visible to every user.
  std::string_view input = {};
  std::size_t outputKept = kOutputKept;  // bytes kept of each output stream
  // A listening socket the child receives as descriptor 3, announced with
  // LISTEN_FDS=1 in its environment the way socket activation hands one
  // over (the child sets LISTEN_PID for whatever it runs); -1: none.
  int listeningSocket = -1;
};

// What a run of a tool left: both output streams and how it ended. Every
// module that runs tools hands this one record on.
struct RunResult {
  std::string stdoutText;
  std::string stderrText;
  Error err;  // ok when the tool ran and ended with exit status 0
};

class Runner {
 public:
  virtual ~Runner() = default;
  // argv[0] is looked up through PATH unless it holds a slash. Standard
  // input is written and both outputs collected while the child runs. The
  // run ends when the child has exited (what it wrote is read to the end,
  // but a background process it left holding the pipes does not hold up
  // the run), at the time limit, or when canceled.
  virtual RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
  // The path Run would execute for `name`; empty when none is found.
  virtual std::string LookPath(const std::string& name) = 0;
};

class ProcessRunner final : public Runner {
 public:
  RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) override;
  std::string LookPath(const std::string& name) override;
};

// The error texts every Runner reports, kept in one place.
Error ExitStatusError(int status);               // "exit status N"
Error SignalError(int signal, bool coreDumped);  // "signal: killed"
Error NotFoundError(const std::string& name);    // tool missing from PATH
Error TimeLimitError(const RunOptions& options); // "nmcli connection up: no answer in 60 s"
Error CanceledError(const RunOptions& options);  // "nmcli connection up: canceled"
std::string SignalName(int signal);              // "killed", "terminated", ...

// Keeps the first `kept` bytes of a stream (never splitting a UTF-8
// sequence) and counts the rest; Text() marks a cut stream with a last
// line "[output cut: N more bytes dropped]".
class OutputSink {
 public:
  explicit OutputSink(std::size_t kept = kOutputKept) : limit_(kept) {}
  void Append(const char* data, std::size_t size);
  std::string Text() &&;

 private:
  std::size_t limit_;
  std::string kept_;
  std::size_t dropped_ = 0;
};

// The command as shown in logs: the resolved path (or the bare name when it
// was not found) followed by the arguments, separated by spaces.
std::string CommandLine(Runner& runner, const std::vector<std::string>& argv);

// For a process that adopts orphans (the first process of a PID namespace,
// as in a container, or a child subreaper): starts a thread that reaps
// every child that ends other than the children of runs under way, such as
// a relay a tool started in the background and that was later killed.
// Elsewhere orphans go to another process, and this does nothing. Call it
// once, before any run.
void ReapAdoptedChildren();

}  // namespace quellor::process
