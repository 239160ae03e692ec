#include "peeraccess/sshsession.h"

#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string_view>

#include "common/file.h"

namespace quellor::peeraccess {
namespace {

using PidNumber = long;

std::optional<PidNumber> number(std::string_view text) {
  PidNumber value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::string link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The names in a directory that are numbers: its processes, or its
// descriptors.
std::vector<PidNumber> numbered(const std::string& dir) {
  std::vector<PidNumber> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* entry = ::readdir(d)) {
    if (const std::optional<PidNumber> n = number(entry->d_name)) out.push_back(*n);
  }
  ::closedir(d);
  return out;
}

// The inodes of the sockets among `pid`'s descriptors ("socket:[INODE]").
std::vector<std::uint64_t> socketInodes(const std::string& proc) {
  std::vector<std::uint64_t> out;
  for (PidNumber fd : numbered(proc + "/fd")) {
    const std::string target = link(proc + "/fd/" + std::to_string(fd));
    constexpr std::string_view kHead = "socket:[";
    if (!target.starts_with(kHead) || !target.ends_with(']')) continue;
    const std::string_view digits = std::string_view(target).substr(kHead.size(), target.size() - kHead.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && end == digits.data() + digits.size() && inode != 0) out.push_back(inode);
  }
  return out;
}

// The parent in PID/stat: the field after the state, after the command's
// closing parenthesis (the command itself may hold any character).
std::optional<PidNumber> parentOf(const std::string& proc) {
  const Result<std::string> stat = file::ReadWhole(proc + "/stat", 4096);
  if (!stat.err.ok()) return std::nullopt;
  const std::size_t close = stat.value.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.value.size()) return std::nullopt;
  const std::string_view rest = std::string_view(stat.value).substr(close + 4);  // ") S " then the parent
  return number(rest.substr(0, rest.find(' ')));
}

// The real uid in PID/status ("Uid:\treal\teffective...").
std::optional<long> realUid(const std::string& proc) {
  const Result<std::string> status = file::ReadWhole(proc + "/status", 64 * 1024);
  if (!status.err.ok()) return std::nullopt;
  const std::size_t at = status.value.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t p = at + 5;
  while (p < status.value.size() && (status.value[p] == '\t' || status.value[p] == ' ')) ++p;
  long uid = -1;
  const auto [end, ec] = std::from_chars(status.value.data() + p, status.value.data() + status.value.size(), uid);
  if (ec != std::errc() || end == status.value.data() + p) return std::nullopt;
  return uid;
}

// The SSH daemon's session process: its program sshd (before the daemon
// split its sessions off) or sshd-session, also when the package was
// upgraded under it, and root's.
bool sessionProcess(const std::string& proc) {
  std::string exe = link(proc + "/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  const std::string_view name = std::string_view(exe).substr(exe.rfind('/') + 1);
  if (exe.empty() || (name != "sshd" && name != "sshd-session")) return false;
  return realUid(proc) == 0;
}

}  // namespace

Result<SshSession> FindSshSession(const std::string& procRoot, const DiagSocket& caller,
                                  const std::vector<DiagSocket>& established) {
  if (caller.inode == 0) return {{}, Error::NotFound("the caller's socket is held by no program")};
  std::optional<PidNumber> holder;
  // The caller is most often one of the youngest programs: newest first.
  std::vector<PidNumber> pids = numbered(procRoot);
  std::sort(pids.rbegin(), pids.rend());
  for (PidNumber pid : pids) {
    for (std::uint64_t inode : socketInodes(procRoot + "/" + std::to_string(pid))) {
      if (inode == caller.inode) holder = pid;
    }
    if (holder) break;
  }
  if (!holder) return {{}, Error::NotFound("no program holds the caller's socket")};

  std::optional<PidNumber> session;
  std::optional<PidNumber> at = holder;
  for (int depth = 0; at && *at > 1 && depth <= kMaxSessionDepth; ++depth) {
    const std::string proc = procRoot + "/" + std::to_string(*at);
    if (sessionProcess(proc)) {
      session = at;
      break;
    }
    at = parentOf(proc);
  }
  if (!session) return {{}, Error::NotFound("the caller runs in no SSH session")};

  const std::vector<std::uint64_t> held = socketInodes(procRoot + "/" + std::to_string(*session));
  std::optional<SshSession> found;
  for (const DiagSocket& s : established) {
    if (s.state != TCP_ESTABLISHED || s.inode == 0 || std::find(held.begin(), held.end(), s.inode) == held.end()) continue;
    if (found) return {{}, Error::NotFound("the SSH session holds more than one connection")};
    found = SshSession{s.source, s.destination};
  }
  if (!found) return {{}, Error::NotFound("the SSH session holds no established connection")};
  return {*found, {}};
}

}  // namespace quellor::peeraccess
