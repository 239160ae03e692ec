#include "split/splitter.h"

#include <sys/utsname.h>

#include <memory>
#include <utility>

#include "common/file.h"

namespace quellor::split {

Splitter::Splitter(std::unique_ptr<Placement> placement, std::unique_ptr<Routing> routing, eventloop::EventLoop& loop,
                   std::function<void()> changed)
    : placement_(std::move(placement)), routing_(std::move(routing)), loop_(loop), changed_(std::move(changed)) {}

Splitter::~Splitter() {
  std::map<pid_t, Entry> programs;
  {
    MutexLock lock(mu_);
    programs.swap(programs_);
  }
  // The loop may be dispatching one of them, which takes mu_.
  for (auto& [pid, entry] : programs) loop_.Remove(entry.source.get());
  MutexLock lock(mu_);
  for (auto& [pid, entry] : programs) {
    if (entry.process.pidfd.Alive()) (void)placement_->Return(pid, entry.home);
  }
  tidyLocked();
  if (routing_ && routed_) (void)routing_->Remove(killswitch::kSplitMark);
}

std::unique_ptr<Placement> Splitter::PlacementForHost(process::Runner& runner) {
  std::optional<Cgroup2Mount> mount = ReachableCgroup2();
  if (!mount) return nullptr;
  if (SystemdRuns()) return std::make_unique<SystemdPlacement>(std::move(*mount), runner);
  return std::make_unique<OwnPlacement>(std::move(*mount));
}

Error Splitter::AddProgram(pid_t pid, std::optional<uid_t> caller) {
  if (!placement_) return NoCgroup2();
  // Asked once: the kernel does not change under the service.
  static const bool matches = [] {
    utsname host{};
    return ::uname(&host) == 0 && MatchesSocketCgroups(host.release);
  }();
  if (!matches) return NoSocketCgroupMatch();
  Result<Process> process = OpenProcess(pid, caller);
  if (!process.err.ok()) return process.err;
  eventloop::Readable* source = nullptr;
  {
    MutexLock lock(mu_);
    if (programs_.count(pid) != 0) return {};
    Result<std::string> home = CgroupOf(pid);
    if (!home.err.ok()) return home.err;
    if (!cgroup_) {
      Result<killswitch::CgroupRef> made = placement_->Prepare();
      if (!made.err.ok()) return made.err;
      cgroup_ = made.value;
    }
    if (Error err = placement_->Place(pid); !err.ok()) {
      tidyLocked();
      return err;
    }
    // Moved while its pidfd's process lived: it was the process checked.
    if (!process.value.pidfd.Alive()) {
      tidyLocked();
      return Error::NotFound("process " + std::to_string(pid) + " does not exist");
    }
    Entry entry{std::move(process.value), std::move(home.value), nullptr};
    entry.source = std::make_unique<eventloop::Readable>(entry.process.pidfd.Fd(), [this, pid] { Ended(pid); });
    source = entry.source.get();
    programs_.emplace(pid, std::move(entry));
  }
  loop_.Add(source);
  if (changed_) changed_();
  return {};
}

Error Splitter::RemoveProgram(pid_t pid, std::optional<uid_t> caller) {
  std::optional<Entry> gone;
  {
    MutexLock lock(mu_);
    auto found = programs_.find(pid);
    if (found == programs_.end()) {
      return Error::NotFound("process " + std::to_string(pid) + " is not outside the tunnel");
    }
    if (caller && *caller != found->second.process.uid) {
      return Error::Rejected("process " + std::to_string(pid) + " is not yours");
    }
    if (found->second.process.pidfd.Alive()) {
      if (Error err = placement_->Return(pid, found->second.home); !err.ok()) return err;
    }
    gone.emplace(std::move(found->second));
    programs_.erase(found);
    tidyLocked();
  }
  // Outside mu_: the loop may be dispatching its end, which takes it.
  loop_.Remove(gone->source.get());
  if (changed_) changed_();
  return {};
}

void Splitter::Ended(pid_t pid) {
  {
    MutexLock lock(mu_);
    auto found = programs_.find(pid);
    if (found == programs_.end()) return;
    // On the loop's thread, in the source's own dispatch: it is taken off
    // at once, and destroyed once that dispatch has returned.
    loop_.Remove(found->second.source.get());
    auto done = std::make_shared<Entry>(std::move(found->second));
    loop_.Post([done] {});
    programs_.erase(found);
    tidyLocked();
  }
  if (changed_) changed_();
}

void Splitter::SetSubnets(std::vector<hostnet::Prefix> subnets) {
  {
    MutexLock lock(mu_);
    subnets = hostnet::Merged(std::move(subnets));
    if (subnets == subnets_) return;
    subnets_ = std::move(subnets);
  }
  if (changed_) changed_();
}

Listing Splitter::List() const {
  MutexLock lock(mu_);
  Listing out;
  for (const auto& [pid, entry] : programs_) {
    // What it runs now: `quellor exclude` has become its command since.
    std::string command = entry.process.pidfd.Alive() ? CommandLine(pid) : std::string();
    out.programs.push_back({pid, entry.process.uid, entry.process.user,
                            command.empty() ? entry.process.command : std::move(command)});
  }
  out.subnets = subnets_;
  return out;
}

killswitch::Exclusions Splitter::Exclusions(const killswitch::Passage* passage, Error* routingError) {
  MutexLock lock(mu_);
  killswitch::Exclusions out;
  if (!programs_.empty()) out.cgroup = cgroup_;
  out.subnets = subnets_;
  out.tunnelUp = passage != nullptr;
  const bool wanted = passage != nullptr && !out.Empty();
  Error err;
  if (routing_ && wanted) {
    const std::string pattern = passage->devicePattern;
    err = routing_->Install(killswitch::kSplitMark, [&pattern](const std::string& device) {
      const bool wildcard = !pattern.empty() && pattern.back() == '*';
      const std::string stem = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
      return wildcard ? device.rfind(stem, 0) == 0 : device == stem;
    });
    routed_ = true;
  } else if (routing_ && routed_) {
    err = routing_->Remove(killswitch::kSplitMark);
    routed_ = !err.ok();
  }
  if (routingError) *routingError = err;
  return out;
}

void Splitter::tidyLocked() {
  if (!programs_.empty() || !cgroup_ || !placement_) return;
  if (placement_->Remove().ok()) cgroup_.reset();
}

}  // namespace quellor::split
