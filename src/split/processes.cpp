#include "split/processes.h"

#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "common/file.h"
#include "common/text.h"

namespace quellor::split {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The real uid from /proc/PID/status ("Uid:\treal\teffective...").
std::optional<uid_t> realUid(const std::string& status) {
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t p = at + 5;
  while (p < status.size() && (status[p] == '\t' || status[p] == ' ')) ++p;
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(status.data() + p, status.data() + status.size(), uid);
  if (ec != std::errc() || end == status.data() + p) return std::nullopt;
  return uid;
}

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string commandLine(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

}  // namespace

PidFd::PidFd(PidFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PidFd& PidFd::operator=(PidFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PidFd::~PidFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool PidFd::Alive() const {
  // Readable once the process has ended. A signal 0 would ask for the
  // right to signal it, which the service's unit does not give for other
  // users' processes.
  if (fd_ < 0) return false;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int ready;
  while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {}
  return ready == 0;
}

std::string CommandLine(pid_t pid, const std::string& procRoot) {
  const Result<std::string> raw = file::ReadWhole(procRoot + "/" + std::to_string(pid) + "/cmdline", 64 * 1024);
  return raw.err.ok() ? commandLine(raw.value) : std::string();
}

Result<Process> OpenProcess(pid_t pid, std::optional<uid_t> caller, const std::string& procRoot) {
  const std::string number = std::to_string(pid);
  const Error gone = Error::NotFound("process " + number + " does not exist");
  if (pid <= 0) return {{}, gone};
  PidFd fd(pidfdOpen(pid));
  if (fd.Fd() < 0) return {{}, errno == ESRCH ? gone : ErrnoError("open process " + number, errno)};
  const Result<std::string> status = file::ReadWhole(procRoot + "/" + number + "/status", 64 * 1024);
  const Result<std::string> cmdline = file::ReadWhole(procRoot + "/" + number + "/cmdline", 64 * 1024);
  // Read while the pidfd's process lived: then the PID was still its own.
  if (!fd.Alive() || !status.err.ok()) return {{}, gone};
  const std::optional<uid_t> uid = realUid(status.value);
  if (!uid) return {{}, Error::Internal("process " + number + ": no uid in its status")};
  if (caller && *caller != *uid) return {{}, Error::Rejected("process " + number + " is not yours")};
  Process out;
  out.pid = pid;
  out.uid = *uid;
  out.user = userName(*uid);
  out.command = cmdline.err.ok() ? commandLine(cmdline.value) : std::string();
  out.pidfd = std::move(fd);
  return {std::move(out), {}};
}

}  // namespace quellor::split
