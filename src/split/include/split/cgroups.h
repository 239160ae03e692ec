// Where the excluded programs run: a cgroup v2 directory of their own,
// whose sockets the firewall table marks.
//  - On a host run by systemd, the slice quellor-exclude.slice, with each
//    program put in a transient scope of it through systemd's D-Bus API,
//    so that systemd keeps its view of the tree (SystemdPlacement).
//  - Elsewhere, a child cgroup of the service's own on the cgroup v2
//    mount that /proc/self/mountinfo lists (OwnPlacement).
// A program that rejoins the tunnel goes back to the cgroup it came from
// (under systemd: to a scope of its own beside it, see SystemdPlacement).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "killswitch/table.h"
#include "process/runner.h"

namespace quellor::split {

inline constexpr const char* kSliceName = "quellor-exclude.slice";
inline constexpr const char* kOwnCgroupName = "quellor-exclude";

// The error of a host without the hierarchy.
Error NoCgroup2();

// Whether a kernel of `release` (uname's, "6.1.0-18-amd64") matches a
// socket's cgroup v2 in nftables (from 5.13 on); and the error of one that
// does not.
bool MatchesSocketCgroups(std::string_view release);
Error NoSocketCgroupMatch();

// The cgroup v2 mounts that `mountinfo` (the text of /proc/self/mountinfo)
// lists, in its order: each one's mount point and the path of the
// hierarchy it shows.
struct Cgroup2Mount {
  std::string mountPoint;  // "/sys/fs/cgroup"
  std::string root;        // "/" unless the mount shows a part of the tree
  friend bool operator==(const Cgroup2Mount&, const Cgroup2Mount&) = default;
};
std::vector<Cgroup2Mount> Cgroup2Mounts(std::string_view mountinfo);

// Of this process's cgroup v2 mounts the last one that can be reached (a
// later mount over a parent directory hides an earlier one); none without.
std::optional<Cgroup2Mount> ReachableCgroup2();

// The reference a socket match takes for the directory `relative` (below
// the mount point): its level, its id (inode) and its path below
// /sys/fs/cgroup as nft resolves it.
Result<killswitch::CgroupRef> RefOf(const Cgroup2Mount& mount, const std::string& relative);

// The cgroup of `pid` in the v2 hierarchy, from /proc/PID/cgroup ("0::/a/b").
Result<std::string> CgroupOf(pid_t pid);

class Placement {
 public:
  virtual ~Placement() = default;
  // Makes the cgroup if it is not there; its reference.
  virtual Result<killswitch::CgroupRef> Prepare() = 0;
  // Moves `pid` (checked by the caller) into it.
  virtual Error Place(pid_t pid) = 0;
  // Moves `pid` to `home`, the cgroup it was in before (a path below the
  // hierarchy's root as CgroupOf gives it).
  virtual Error Return(pid_t pid, const std::string& home) = 0;
  // Takes the cgroup away once no program is left in it.
  virtual Error Remove() = 0;
};

// A child cgroup of the mount's root directory.
class OwnPlacement : public Placement {
 public:
  OwnPlacement(Cgroup2Mount mount, std::string name = kOwnCgroupName);
  Result<killswitch::CgroupRef> Prepare() override;
  Error Place(pid_t pid) override;
  Error Return(pid_t pid, const std::string& home) override;
  Error Remove() override;
  std::string Directory() const { return mount_.mountPoint + "/" + name_; }

 private:
  Cgroup2Mount mount_;
  std::string name_;
};

// The slice, its scopes made and joined through systemd's manager over
// D-Bus (busctl, an argument list with a time limit). systemd moves a
// process only into a new scope or a delegated unit: a program that
// rejoins the tunnel goes into a scope of its own in the slice of the unit
// it came from, not into that unit.
class SystemdPlacement : public Placement {
 public:
  SystemdPlacement(Cgroup2Mount mount, process::Runner& runner);
  Result<killswitch::CgroupRef> Prepare() override;
  Error Place(pid_t pid) override;
  Error Return(pid_t pid, const std::string& home) override;
  Error Remove() override;

  // The system manager's slice that holds `home` (a cgroup path as
  // CgroupOf gives it): the last slice before the first other unit, the
  // root slice when there is none.
  static std::string SliceOf(const std::string& home);

 private:
  Error call(const std::vector<std::string>& args, const std::string& what);
  // A transient scope named `stem`-PID-N.scope in `slice`, holding `pid`
  // once this returns.
  Error startScope(pid_t pid, const std::string& stem, const std::string& slice);

  Cgroup2Mount mount_;
  process::Runner& runner_;
  unsigned scopes_ = 0;
};

// Whether systemd runs the host (its runtime directory exists), as
// sd_booted() tells.
bool SystemdRuns();

}  // namespace quellor::split
