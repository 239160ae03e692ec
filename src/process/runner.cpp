#include "process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/file.h"
#include "run_children.h"

extern char** environ;

namespace quellor::process {
namespace {

using Clock = std::chrono::steady_clock;

// Used only when the service was started without any PATH at all.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// How long a run waits for a killed child to die. A process stuck in the
// kernel dies only when it comes back; the run does not wait for that.
constexpr auto kDeathWait = std::chrono::seconds(2);
// The most a run reads from each pipe after its child has ended.
constexpr size_t kTakeAtEnd = 4 << 20;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Closes the descriptors it owns when the run ends, whatever the path out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Our read end does not block, so that the last of the output can be taken
// without waiting once the child has exited; the child's end stays as it
// was (the flag belongs to the end, and the child's end is its stdout).
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK) == 0;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The child's standard input when the run has input: one end of a socket
// pair rather than a pipe, so that writing after the child has gone fails
// with EPIPE instead of raising SIGPIPE in a process that may not ignore it.
bool makeInput(Fd& ours, Fd& childs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ours.fd = fds[0];
  childs.fd = fds[1];
  return ::shutdown(ours.fd, SHUT_RD) == 0;
}

enum class Ending { Exited, TimedOut, Canceled, Failed };

// Reads both pipes while the child runs, so that neither stream can fill up
// and stall the child while the other is being read, and writes its input
// as it takes it, until the child exits, the deadline passes or the run is
// canceled.
class Watch {
 public:
  Watch(Fd& in, std::string_view input, Fd& out, Fd& err, int pidfd, const CancelToken* cancel,
        std::size_t outputKept)
      : sinks{OutputSink(outputKept), OutputSink(outputKept)},
        in_(&in),
        input_(input),
        pipes_{&out, &err},
        pidfd_(pidfd),
        cancelFd_(cancel ? cancel->Fd() : -1) {}

  Ending run(Clock::time_point deadline) {
    while (true) {
      int timeout = millisUntil(deadline);
      if (timeout == 0) return Ending::TimedOut;
      pollfd fds[5] = {{pipes_[0]->fd, POLLIN, 0},
                       {pipes_[1]->fd, POLLIN, 0},
                       {pidfd_, POLLIN, 0},
                       {cancelFd_, POLLIN, 0},
                       {in_->fd, POLLOUT, 0}};
      if (::poll(fds, 5, timeout) < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return Ending::Failed;
      }
      if (fds[3].revents != 0) return Ending::Canceled;
      if (fds[4].revents != 0) writeSome();
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents != 0) readOnce(i);
      }
      if (fds[2].revents != 0) {
        takeWhatIsThere();
        return Ending::Exited;
      }
    }
  }

  // Once the child has exited (or was killed) what it wrote is all in the
  // pipes; a process it left behind may hold them open and keep writing,
  // so this takes what is there, up to a bound, and waits for nothing.
  void takeWhatIsThere() {
    for (int i = 0; i < 2; ++i) {
      for (size_t taken = 0; taken < kTakeAtEnd && pipes_[i]->fd >= 0 && readOnce(i); taken += sizeof buf_) {
      }
    }
  }

  OutputSink sinks[2];
  int error = 0;

 private:
  // Writes what the child's input buffer takes; the input ends once all of
  // it is written, or when the child will take no more.
  void writeSome() {
    ssize_t n = ::send(in_->fd, input_.data(), input_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) input_.remove_prefix(static_cast<size_t>(n));
    if (input_.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in_->reset();
  }

  // Reads once from pipe i; false when nothing more is there for now.
  bool readOnce(int i) {
    ssize_t n = ::read(pipes_[i]->fd, buf_, sizeof buf_);
    if (n > 0) {
      sinks[i].Append(buf_, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return errno == EINTR;
    pipes_[i]->reset();  // end of file, or the pipe is unusable
    return false;
  }

  Fd* in_;
  std::string_view input_;
  Fd* pipes_[2];
  int pidfd_;
  int cancelFd_;
  char buf_[65536];
};

// Collects the exit status of a run's child. After a kill it waits only a
// moment; a child that is not dead by then is reaped by a thread of its
// own. False when the status is not known.
bool reapRunChild(pid_t pid, int pidfd, bool killed, int& status) {
  if (killed) {
    pollfd fd = {pidfd, POLLIN, 0};
    int waited = ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kDeathWait).count()));
    if (waited <= 0) {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        RunChildren::Instance().Forget(pid);
      }).detach();
      return false;
    }
  }
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  RunChildren::Instance().Forget(pid);
  return got == pid;
}

std::string secondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

}  // namespace

Error ExitStatusError(int status) { return Error::ToolFailed("exit status " + std::to_string(status)); }

std::string SignalName(int signal) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal > 0 && signal < static_cast<int>(std::size(kNames))) return std::string(kNames[signal]);
  return "signal " + std::to_string(signal);
}

Error SignalError(int signal, bool coreDumped) {
  return Error::ToolFailed("signal: " + SignalName(signal) + (coreDumped ? " (core dumped)" : ""));
}

Error NotFoundError(const std::string& name) {
  return Error::NotFound("exec: \"" + name + "\": executable file not found in $PATH");
}

Error TimeLimitError(const RunOptions& options) {
  return Error::Unreachable(options.name + ": no answer in " + secondsText(options.limit) + " s");
}

Error CanceledError(const RunOptions& options) { return Error::ToolFailed(options.name + ": canceled"); }

void OutputSink::Append(const char* data, std::size_t size) {
  const std::size_t room = limit_ - kept_.size();
  const std::size_t taken = size < room ? size : room;
  kept_.append(data, taken);
  dropped_ += size - taken;
}

std::string OutputSink::Text() && {
  if (dropped_ == 0) return std::move(kept_);
  // A UTF-8 sequence that the cut split in two is dropped whole.
  std::size_t end = kept_.size();
  std::size_t lead = end;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(kept_[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(kept_[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (lead - 1 + length > end) end = lead - 1;
  }
  dropped_ += kept_.size() - end;
  kept_.resize(end);
  if (!kept_.empty() && kept_.back() != '\n') kept_ += '\n';
  kept_ += "[output cut: " + std::to_string(dropped_) + " more bytes dropped]";
  return std::move(kept_);
}

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::Cancel() {
  canceled_.store(true);
  const std::uint64_t one = 1;
  // The counter only grows; a failed write finds it readable already.
  (void)!::write(fd_, &one, sizeof one);
}

bool CancelToken::Canceled() const { return canceled_.load(); }

std::string CommandLine(Runner& runner, const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  std::string line = runner.LookPath(argv[0]);
  if (line.empty()) line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  return line;
}

std::string ProcessRunner::LookPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : kDefaultPath;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty and relative entries would resolve against the working
    // directory; a root service must not run whatever lies there.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {};
}

RunResult ProcessRunner::Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty()) {
    result.err = Error::InvalidInput("exec: no command");
    return result;
  }
  if (options.cancel && options.cancel->Canceled()) {
    result.err = CanceledError(options);
    return result;
  }
  const std::string path = LookPath(argv[0]);
  if (path.empty()) {
    result.err = NotFoundError(argv[0]);
    return result;
  }

  Fd inOurs, inChilds, outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) ||
      (!options.input.empty() && !makeInput(inOurs, inChilds))) {
    result.err = ErrnoError("pipe", errno);
    return result;
  }

  // The pipes are close-on-exec, so a child started by another thread at
  // the same moment cannot inherit our write ends and hold them open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inChilds.fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inChilds.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  // A descriptor duplicated onto itself would keep its close-on-exec flag.
  Fd handedCopy;
  int handed = options.listeningSocket;
  if (handed == 3) handed = handedCopy.fd = ::fcntl(handed, F_DUPFD_CLOEXEC, 4);
  if (handed >= 0) posix_spawn_file_actions_adddup2(&actions, handed, 3);
  // Only the three streams (and the handed socket) go to the tool. The
  // HTTP library's sockets are not close-on-exec, and a tool that leaves a
  // daemon behind (the relay script) would keep the service's listening
  // socket and client connections open after the service ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, handed >= 0 ? 4 : 3);

  // The service may ignore or block signals (SIGPIPE for its sockets);
  // tools expect the defaults. The child leads a process group of its own,
  // so that a kill at the limit also ends whatever it started meanwhile.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // With a handed socket, the environment says so; a LISTEN_ variable of
  // our own would mislead the child.
  std::vector<char*> handedEnvironment;
  char listenFds[] = "LISTEN_FDS=1";
  if (handed >= 0) {
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("LISTEN_")) continue;
      handedEnvironment.push_back(*e);
    }
    handedEnvironment.push_back(listenFds);
    handedEnvironment.push_back(nullptr);
  }
  char** environment = handed >= 0 ? handedEnvironment.data() : environ;

  pid_t pid = -1;
  const int rc = RunChildren::Instance().Start(pid, [&](pid_t& started) {
    return ::posix_spawn(&started, path.c_str(), &actions, &attr, args.data(), environment);
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inChilds.reset();
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    result.err = ErrnoError("fork/exec " + path, rc);
    return result;
  }

  Fd pidfd;
  // Readable once the child has exited, so the wait can sit in the same
  // poll as the pipes and the token.
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Ending ending = Ending::Failed;
  Watch watch(inOurs, options.input, outRead, errRead, pidfd.fd, options.cancel, options.outputKept);
  if (pidfd.fd >= 0) {
    ending = watch.run(Clock::now() + options.limit);
  } else {
    watch.error = errno;
  }
  if (ending != Ending::Exited) ::kill(-pid, SIGKILL);

  int status = 0;
  const bool reaped = reapRunChild(pid, pidfd.fd, ending != Ending::Exited, status);
  if (ending != Ending::Exited) watch.takeWhatIsThere();
  result.stdoutText = std::move(watch.sinks[0]).Text();
  result.stderrText = std::move(watch.sinks[1]).Text();
  switch (ending) {
    case Ending::TimedOut:
      result.err = TimeLimitError(options);
      break;
    case Ending::Canceled:
      result.err = CanceledError(options);
      break;
    case Ending::Failed:
      result.err = ErrnoError(options.name + ": watching the child failed", watch.error);
      break;
    case Ending::Exited:
      if (!reaped) {
        result.err = ErrnoError("wait", errno);
      } else if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0) result.err = ExitStatusError(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        result.err = SignalError(WTERMSIG(status), WCOREDUMP(status));
      }
      break;
  }
  return result;
}

}  // namespace quellor::process
