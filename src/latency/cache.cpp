#include "latency/cache.h"

namespace quellor::latency {

std::vector<std::optional<Measure>> Cache::Measures(std::span<const Target> targets, std::uint64_t* generation) {
  MutexLock round(roundMu_);
  const std::time_t now = now_();
  std::vector<std::optional<Measure>> out(targets.size());
  std::vector<Target> stale;
  std::vector<std::size_t> staleAt;
  {
    MutexLock lock(mu_);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto found = kept_.find({targets[i].address, targets[i].tcpPort});
      if (found != kept_.end()) out[i] = found->second;
      if (found == kept_.end() || !Fresh(found->second, now, freshFor_)) {
        stale.push_back(targets[i]);
        staleAt.push_back(i);
      }
    }
    if (generation) *generation = generation_;
  }
  if (stale.empty()) return out;
  // Several locations may share one server; it is asked once.
  std::map<Key, std::size_t> first;
  std::vector<Target> unique;
  std::vector<std::size_t> slot(stale.size());
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const auto [it, added] = first.try_emplace({stale[i].address, stale[i].tcpPort}, unique.size());
    if (added) unique.push_back(stale[i]);
    slot[i] = it->second;
  }
  const std::vector<Outcome> outcomes = prober_.Probe(unique, limits_);
  const std::time_t at = now_();
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const Outcome& o = outcomes[slot[i]];
    if (!o.measured) continue;
    const Measure m{o.answered, o.roundTrip, at};
    kept_[{stale[i].address, stale[i].tcpPort}] = m;
    out[staleAt[i]] = m;
  }
  ++generation_;
  if (generation) *generation = generation_;
  return out;
}

std::uint64_t Cache::Generation() const {
  MutexLock lock(mu_);
  return generation_;
}

std::optional<Measure> Cache::Latest(const std::string& address) const {
  MutexLock lock(mu_);
  std::optional<Measure> latest;
  for (auto it = kept_.lower_bound({address, 0}); it != kept_.end() && it->first.first == address; ++it) {
    if (!latest || it->second.at >= latest->at) latest = it->second;
  }
  return latest;
}

}  // namespace quellor::latency
