#include "split/cgroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/file.h"

namespace quellor::split {
namespace {

constexpr const char* kSysfsCgroup = "/sys/fs/cgroup";
// The slice's place in the tree: systemd nests a slice in the one its name
// starts with.
constexpr const char* kSliceDirectory = "quellor.slice/quellor-exclude.slice";

// The fields of mountinfo escape blanks and backslashes as octal.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

int depth(const std::string& path) {
  int n = 0;
  bool inName = false;
  for (char c : path) {
    if (c == '/') {
      inName = false;
    } else if (!inName) {
      inName = true;
      ++n;
    }
  }
  return n;
}

Error writeProcs(const std::string& directory, pid_t pid) {
  const std::string path = directory + "/cgroup.procs";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  const std::string text = std::to_string(pid) + "\n";
  const ssize_t wrote = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (wrote != static_cast<ssize_t>(text.size())) return ErrnoError("move process " + std::to_string(pid), err);
  return {};
}

}  // namespace

Error NoCgroup2() {
  return Error::NotFound("split tunnelling needs the cgroup v2 hierarchy, which this host does not mount");
}

bool MatchesSocketCgroups(std::string_view release) {
  int major = 0, minor = 0;
  const char* end = release.data() + release.size();
  const auto m = std::from_chars(release.data(), end, major);
  if (m.ec != std::errc() || m.ptr == end || *m.ptr != '.') return false;
  if (std::from_chars(m.ptr + 1, end, minor).ec != std::errc()) return false;
  return major > 5 || (major == 5 && minor >= 13);
}

Error NoSocketCgroupMatch() {
  return Error::NotFound("this kernel cannot tell the excluded programs' packets (Linux 5.13 or later can)");
}

std::vector<Cgroup2Mount> Cgroup2Mounts(std::string_view mountinfo) {
  std::vector<Cgroup2Mount> out;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::vector<std::string_view> w = words(mountinfo.substr(0, end));
    mountinfo = mountinfo.substr(std::min(end + 1, mountinfo.size()));
    // id parent major:minor root mount-point options [optional...] - type source super-options
    for (std::size_t i = 6; i + 1 < w.size(); ++i) {
      if (w[i] != "-") continue;
      if (w[i + 1] == "cgroup2" && w.size() > 4) out.push_back({unescaped(w[4]), unescaped(w[3])});
      break;
    }
  }
  return out;
}

std::optional<Cgroup2Mount> ReachableCgroup2() {
  const Result<std::string> mountinfo = file::ReadWhole("/proc/self/mountinfo", 4 << 20);
  if (!mountinfo.err.ok()) return std::nullopt;
  const std::vector<Cgroup2Mount> mounts = Cgroup2Mounts(mountinfo.value);
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
    struct stat st{};
    if (::stat((m->mountPoint + "/cgroup.procs").c_str(), &st) == 0) return *m;
  }
  return std::nullopt;
}

Result<killswitch::CgroupRef> RefOf(const Cgroup2Mount& mount, const std::string& relative) {
  const std::string directory = mount.mountPoint + "/" + relative;
  struct stat st{};
  if (::stat(directory.c_str(), &st) != 0) return {{}, ErrnoError("stat " + directory, errno)};
  killswitch::CgroupRef ref;
  ref.level = depth(mount.root) + depth(relative);
  ref.id = st.st_ino;
  const std::string sysfs = kSysfsCgroup;
  if (mount.mountPoint == sysfs) {
    ref.path = relative;
  } else if (mount.mountPoint.rfind(sysfs + "/", 0) == 0) {
    ref.path = mount.mountPoint.substr(sysfs.size() + 1) + "/" + relative;
  } else {
    ref.path = relative;  // nft cannot find it there; the netlink writer needs only the id
  }
  return {ref, {}};
}

Result<std::string> CgroupOf(pid_t pid) {
  const Result<std::string> text = file::ReadWhole("/proc/" + std::to_string(pid) + "/cgroup", 64 * 1024);
  if (!text.err.ok()) return {{}, text.err};
  std::string_view rest = text.value;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.rfind("0::", 0) == 0) return {std::string(line.substr(3)), {}};
    rest = rest.substr(std::min(end + 1, rest.size()));
  }
  return {{}, NoCgroup2()};
}

bool SystemdRuns() {
  struct stat st{};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

OwnPlacement::OwnPlacement(Cgroup2Mount mount, std::string name) : mount_(std::move(mount)), name_(std::move(name)) {}

Result<killswitch::CgroupRef> OwnPlacement::Prepare() {
  if (::mkdir(Directory().c_str(), 0755) != 0 && errno != EEXIST) {
    return {{}, ErrnoError("make the cgroup " + Directory(), errno)};
  }
  return RefOf(mount_, name_);
}

Error OwnPlacement::Place(pid_t pid) { return writeProcs(Directory(), pid); }

Error OwnPlacement::Return(pid_t pid, const std::string& home) {
  // `home` is below the hierarchy's root; the mount may show a part of it.
  std::string below = home;
  if (mount_.root != "/" && below.rfind(mount_.root, 0) == 0) below = below.substr(mount_.root.size());
  return writeProcs(mount_.mountPoint + below, pid);
}

Error OwnPlacement::Remove() {
  if (::rmdir(Directory().c_str()) != 0 && errno != ENOENT) return ErrnoError("remove the cgroup " + Directory(), errno);
  return {};
}

namespace {

// systemd answers a call that starts or stops a unit once it has queued
// the job, and runs the job afterwards: what was asked for is in place
// only when `done` says so. A job takes milliseconds; two seconds is a
// manager that is stuck.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SystemdPlacement::SystemdPlacement(Cgroup2Mount mount, process::Runner& runner)
    : mount_(std::move(mount)), runner_(runner) {}

Error SystemdPlacement::call(const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> argv = {"busctl", "--system", "--timeout=5", "call", "org.freedesktop.systemd1",
                                   "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager"};
  argv.insert(argv.end(), args.begin(), args.end());
  const process::RunResult run = runner_.Run(argv, {what, std::chrono::seconds(10)});
  if (!run.err.ok()) {
    // busctl says why on its first line of errors: systemd's answer.
    const std::string why = run.stderrText.substr(0, run.stderrText.find('\n'));
    return Error::ToolFailed(what + ": " + run.err.message() + (why.empty() ? "" : ": " + why));
  }
  return {};
}

Result<killswitch::CgroupRef> SystemdPlacement::Prepare() {
  // A transient slice of no properties: the directory exists from now on.
  if (Result<killswitch::CgroupRef> ref = RefOf(mount_, kSliceDirectory); ref.err.ok()) return ref;
  if (Error err = call({"StartTransientUnit", "ssa(sv)a(sa(sv))", kSliceName, "fail", "0", "0"},
                       "start " + std::string(kSliceName));
      !err.ok()) {
    return {{}, err};
  }
  Result<killswitch::CgroupRef> ref;
  waitFor([&] { return (ref = RefOf(mount_, kSliceDirectory)).err.ok(); });
  return ref;
}

Error SystemdPlacement::startScope(pid_t pid, const std::string& stem, const std::string& slice) {
  const std::string scope = stem + "-" + std::to_string(pid) + "-" + std::to_string(++scopes_) + ".scope";
  if (Error err = call({"StartTransientUnit", "ssa(sv)a(sa(sv))", scope, "fail", "2", "PIDs", "au", "1",
                        std::to_string(pid), "Slice", "s", slice, "0"},
                       "start " + scope);
      !err.ok()) {
    return err;
  }
  // Sockets keep the cgroup they were made in: the program may go on only
  // once it is in the scope.
  const std::string suffix = "/" + scope;
  Error gone;
  const bool moved = waitFor([&] {
    const Result<std::string> now = CgroupOf(pid);
    if (!now.err.ok()) gone = now.err;
    return !gone.ok() || (now.value.size() >= suffix.size() &&
                          now.value.compare(now.value.size() - suffix.size(), suffix.size(), suffix) == 0);
  });
  if (!gone.ok()) return gone;
  if (!moved) return Error::ToolFailed("systemd did not move process " + std::to_string(pid) + " into " + scope);
  return {};
}

Error SystemdPlacement::Place(pid_t pid) { return startScope(pid, "quellor-exclude", kSliceName); }

Error SystemdPlacement::Return(pid_t pid, const std::string& home) {
  return startScope(pid, "quellor-returned", SliceOf(home));
}

std::string SystemdPlacement::SliceOf(const std::string& home) {
  std::string slice = "-.slice";
  std::size_t at = 0;
  while (at < home.size()) {
    const std::size_t end = std::min(home.find('/', at), home.size());
    const std::string_view part = std::string_view(home).substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (!part.ends_with(".slice")) break;
    slice = std::string(part);
  }
  return slice;
}

Error SystemdPlacement::Remove() {
  if (Error err = call({"StopUnit", "ss", kSliceName, "fail"}, "stop " + std::string(kSliceName)); !err.ok()) {
    return err;
  }
  // Gone before the next Prepare, which would take a slice still stopping
  // for one that runs.
  const std::string directory = mount_.mountPoint + "/" + kSliceDirectory;
  if (!waitFor([&] { return !exists(directory); })) {
    return Error::ToolFailed("systemd did not stop " + std::string(kSliceName));
  }
  return {};
}

}  // namespace quellor::split
