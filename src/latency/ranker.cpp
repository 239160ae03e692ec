#include "latency/ranker.h"

#include <algorithm>
#include <numeric>

namespace quellor::latency {

bool Fresh(const Measure& m, std::time_t now, std::chrono::seconds freshFor) {
  return now >= m.at && now - m.at < freshFor.count();
}

std::optional<std::size_t> Fastest(std::span<const Candidate> candidates, const std::string& protocol,
                                   std::time_t now, std::chrono::seconds freshFor) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.measure || !c.measure->answered || !Fresh(*c.measure, now, freshFor)) continue;
    if (!protocol.empty() && std::find(c.protocols.begin(), c.protocols.end(), protocol) == c.protocols.end()) {
      continue;
    }
    if (!best || c.measure->roundTrip < candidates[*best].measure->roundTrip) best = i;
  }
  return best;
}

std::vector<std::size_t> ByRoundTrip(std::span<const Candidate> candidates) {
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto answered = [&](std::size_t i) { return candidates[i].measure && candidates[i].measure->answered; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (answered(a) != answered(b)) return answered(a);
    return answered(a) && candidates[a].measure->roundTrip < candidates[b].measure->roundTrip;
  });
  return order;
}

long long Milliseconds(std::chrono::microseconds roundTrip) {
  return std::max<long long>(1, std::chrono::round<std::chrono::milliseconds>(roundTrip).count());
}

}  // namespace quellor::latency
