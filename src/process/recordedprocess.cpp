#include "process/recordedprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <string_view>

namespace quellor::process {
namespace {

// The PID a pid file of ours names; 0 when the file is missing, is not
// ours alone, or holds anything but a PID.
int recordedPid(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  char text[32];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
    got = ::read(fd, text, sizeof text);
  }
  ::close(fd);
  if (got <= 0 || got == static_cast<ssize_t>(sizeof text)) return 0;
  std::string_view digits(text, static_cast<size_t>(got));
  if (digits.back() == '\n') digits.remove_suffix(1);
  int pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '0' || pid <= 1) return 0;
  return pid;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real uid in /proc/PID/status; -1 when it cannot be read.
long realUid(const std::string& proc) {
  const std::string status = readWhole(proc + "/status");
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 5, nullptr, 10);
}

bool exitedWithin(int pidfd, std::chrono::milliseconds wait) {
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

int pidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

bool RunsAs(int pid, const RecordedProcess& process) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[PATH_MAX];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
  if (n <= 0 || std::string_view(exe, static_cast<size_t>(n)) != process.executable) return false;
  if (realUid(proc) != static_cast<long>(::geteuid())) return false;
  std::string expected;
  for (const std::string& argument : process.arguments) expected += argument + '\0';
  return readWhole(proc + "/cmdline").starts_with(expected);
}

Ending EndRecordedProcess(const RecordedProcess& process, std::chrono::milliseconds patience) {
  const int pid = recordedPid(process.pidFile);
  if (pid == 0) return Ending::kNone;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Ending::kNone;  // gone already
  Ending ending = Ending::kNone;
  if (RunsAs(pid, process) && pidfdSignal(pidfd, SIGTERM) == 0) {
    bool exited = exitedWithin(pidfd, patience);
    if (!exited && pidfdSignal(pidfd, SIGKILL) == 0) exited = exitedWithin(pidfd, patience);
    if (exited) {
      ending = Ending::kEnded;
      // A process ended by SIGKILL leaves its file; one that a new start
      // has written meanwhile names another PID and stays.
      if (recordedPid(process.pidFile) == pid) ::unlink(process.pidFile.c_str());
    } else {
      ending = Ending::kStillRunning;
    }
  }
  ::close(pidfd);
  return ending;
}

}  // namespace quellor::process
