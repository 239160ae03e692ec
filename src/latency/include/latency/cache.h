// The measures kept with their times: a request gets the fresh ones as
// kept and the rest measured in one round; nothing is measured otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "latency/prober.h"
#include "latency/ranker.h"

namespace quellor::latency {

class Cache {
 public:
  // `now` is the wall clock the measures' times are read on.
  Cache(Prober& prober, std::function<std::time_t()> now, Limits limits = {}, std::chrono::seconds freshFor = kFreshFor)
      : prober_(prober), now_(std::move(now)), limits_(limits), freshFor_(freshFor) {}

  // The measure of each target, in their order: a fresh one as kept, the
  // others measured now, all in one round. A target the round had no time
  // for keeps its older measure, or none. One round runs at a time; a
  // request that waited for another's finds its measures fresh.
  // `generation`, when given, is set to the generation the answer is of.
  std::vector<std::optional<Measure>> Measures(std::span<const Target> targets, std::uint64_t* generation = nullptr)
      EXCLUDES(roundMu_, mu_);

  // Changes whenever a measure is kept: an answer built from the measures
  // of one generation stands for as long as it is the current one and
  // its measures are fresh.
  std::uint64_t Generation() const EXCLUDES(mu_);

  // The latest measure of `address` by any transport, without measuring.
  std::optional<Measure> Latest(const std::string& address) const EXCLUDES(mu_);

  std::time_t Now() const { return now_(); }

 private:
  using Key = std::pair<std::string, int>;  // address, TCP port (0: echo)

  Prober& prober_;
  const std::function<std::time_t()> now_;
  const Limits limits_;
  const std::chrono::seconds freshFor_;
  Mutex roundMu_;
  mutable Mutex mu_;
  std::map<Key, Measure> kept_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace quellor::latency
