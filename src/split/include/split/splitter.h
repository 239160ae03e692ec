// What is outside the tunnel now, and the one owner of it: the programs
// (each until it ends, its pidfd a source of the event loop), the subnets
// (the service keeps them in its properties), the cgroup they run in and
// the routing rule and table of the way around. The firewall's rules are
// not written here: whoever writes them asks Exclusions() for their part,
// and is told through `changed` when it has changed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "eventloop/loop.h"
#include "hostnet/prefix.h"
#include "killswitch/ruleset.h"
#include "split/cgroups.h"
#include "split/processes.h"
#include "split/routing.h"

namespace quellor::split {

struct ExcludedProgram {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string user;
  std::string command;
};

struct Listing {
  std::vector<ExcludedProgram> programs;  // ascending by PID
  std::vector<hostnet::Prefix> subnets;   // as Merged sorts them
};

class Splitter {
 public:
  // `placement` null: the host mounts no cgroup v2 hierarchy (programs are
  // refused with NoCgroup2); `routing` null: no routing socket could be
  // had. `changed` is called, with no lock of this held, whenever what
  // Exclusions() gives has changed.
  Splitter(std::unique_ptr<Placement> placement, std::unique_ptr<Routing> routing, eventloop::EventLoop& loop,
           std::function<void()> changed);
  ~Splitter();
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  // The placement this host calls for: systemd's slice where systemd runs,
  // else a cgroup of the service's own; null without cgroup v2.
  static std::unique_ptr<Placement> PlacementForHost(process::Runner& runner);

  // Takes `pid` (and the children it starts from now on) out of the
  // tunnel, when `caller` may (nullopt: root). Errors as OpenProcess's,
  // NoCgroup2, or the placement's.
  Error AddProgram(pid_t pid, std::optional<uid_t> caller) EXCLUDES(mu_);
  // Puts it back in the tunnel: NotFound when it is not excluded, Rejected
  // when it is another user's.
  Error RemoveProgram(pid_t pid, std::optional<uid_t> caller) EXCLUDES(mu_);

  // The subnets outside the tunnel; each call replaces them all.
  void SetSubnets(std::vector<hostnet::Prefix> subnets) EXCLUDES(mu_);

  Listing List() const EXCLUDES(mu_);

  // The firewall's part, for the rules of `passage`'s tunnel (null: no
  // tunnel is wanted, and the host's own routes are the way around, for
  // lockdown's rules or for none at all). Brings the routing
  // table in line with the host's routes first: the rules are written
  // whenever those change. A failure of the routing is `routingError`.
  killswitch::Exclusions Exclusions(const killswitch::Passage* passage, Error* routingError = nullptr)
      EXCLUDES(mu_);

  // The end of a program's exclusion (its pidfd became readable); public
  // so that tests can call it.
  void Ended(pid_t pid) EXCLUDES(mu_);

 private:
  struct Entry {
    Process process;
    std::string home;  // its cgroup before
    std::unique_ptr<eventloop::Readable> source;
  };
  // Leaves what is no longer needed: the cgroup once no program is in it.
  void tidyLocked() REQUIRES(mu_);

  std::unique_ptr<Placement> placement_;
  std::unique_ptr<Routing> routing_;
  eventloop::EventLoop& loop_;
  std::function<void()> changed_;

  mutable Mutex mu_;
  std::map<pid_t, Entry> programs_ GUARDED_BY(mu_);
  std::vector<hostnet::Prefix> subnets_ GUARDED_BY(mu_);
  std::optional<killswitch::CgroupRef> cgroup_ GUARDED_BY(mu_);
  bool routed_ GUARDED_BY(mu_) = false;
};

}  // namespace quellor::split
