// The processes a caller may exclude, checked by the service itself: the
// PID is opened once as a pidfd, the process's real uid read from /proc
// and compared with the caller's, and the pidfd asked afterwards whether
// its process still lives, so a PID that was reused in between is never
// taken for the one that was checked. The pidfd is kept: it becomes
// readable when the process ends, which ends its exclusion.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace quellor::split {

// An open pidfd, closed with the value.
class PidFd {
 public:
  PidFd() = default;
  explicit PidFd(int fd) : fd_(fd) {}
  PidFd(PidFd&& other) noexcept;
  PidFd& operator=(PidFd&& other) noexcept;
  ~PidFd();
  int Fd() const { return fd_; }
  // Whether its process has not ended.
  bool Alive() const;

 private:
  int fd_ = -1;
};

struct Process {
  pid_t pid = 0;
  uid_t uid = 0;        // its real uid
  std::string user;     // the uid's name, or the number
  std::string command;  // its command line, arguments joined by spaces
  PidFd pidfd;
};

// The command line of `pid` now, arguments joined by spaces; empty when
// it cannot be read.
std::string CommandLine(pid_t pid, const std::string& procRoot = "/proc");

// The process `pid` when `caller` may exclude it: root (nullopt) any
// process, any other caller only its own. NotFound "process N does not
// exist" (gone, or gone while it was read); Rejected "process N is not
// yours" (refused).
Result<Process> OpenProcess(pid_t pid, std::optional<uid_t> caller, const std::string& procRoot = "/proc");

}  // namespace quellor::split
