#include "sysutils/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/file.h"

extern char** environ;

namespace quellor::sysutils {
namespace {

// Used only when the service was started without any PATH at all.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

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

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

// Reads both pipes until both reach end of file, so that neither stream
// can fill up and stall the child while the other is being read.
void drain(Fd& outFd, Fd& errFd, std::string& out, std::string& err) {
  char buf[65536];
  while (outFd.fd >= 0 || errFd.fd >= 0) {
    pollfd fds[2] = {{outFd.fd, POLLIN, 0}, {errFd.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* owners[2] = {&outFd, &errFd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (owners[i]->fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(owners[i]->fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
}

}  // namespace

Error ExitStatusError(int status) { return Error::ToolFailed("exit status " + std::to_string(status)); }

std::string SignalName(int signal) {
  static constexpr std::string_view names[] = {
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
  if (signal > 0 && signal < static_cast<int>(std::size(names))) return std::string(names[signal]);
  return "signal " + std::to_string(signal);
}

Error SignalError(int signal, bool coreDumped) {
  return Error::ToolFailed("signal: " + SignalName(signal) + (coreDumped ? " (core dumped)" : ""));
}

Error NotFoundError(const std::string& name) {
  return Error::NotFound("exec: \"" + name + "\": executable file not found in $PATH");
}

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

RunResult ProcessRunner::Run(const std::vector<std::string>& argv) {
  RunResult result;
  if (argv.empty()) {
    result.error = Error::InvalidInput("exec: no command");
    return result;
  }
  const std::string path = LookPath(argv[0]);
  if (path.empty()) {
    result.error = NotFoundError(argv[0]);
    return result;
  }

  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    result.error = ErrnoError("pipe", errno);
    return result;
  }

  // The pipes are close-on-exec, so a child started by another thread at
  // the same moment cannot inherit our write ends and hold them open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  // Only the three streams go to the tool. The HTTP library's sockets are
  // not close-on-exec, and a tool that leaves a daemon behind (the relay
  // script) would keep the listening socket and client connections open
  // after the service ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The service may ignore or block signals (SIGPIPE for its sockets);
  // tools expect the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    result.error = ErrnoError("fork/exec " + path, rc);
    return result;
  }

  drain(outRead, errRead, result.out, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = ErrnoError("wait", errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result.error = ExitStatusError(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = SignalError(WTERMSIG(status), WCOREDUMP(status));
  }
  return result;
}

}  // namespace quellor::sysutils
