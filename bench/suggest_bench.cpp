// "Did you mean": the names near a mistyped one among the names and host
// names of 2,000 locations, as quellor works them out when connect or
// server set names no server. Each case prints its time and, as
// x_of_5ms, that time's share of the 5 ms a suggestion may take.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/nearnames.h"

namespace {

struct Location {
  std::string name, hostname;
};

std::vector<Location> MakeLocations() {
  static const char* const kCities[] = {"Amsterdam", "New York", "Tokyo", "S\u00e3o Paulo", "Johannesburg",
                                        "Frankfurt", "Stockholm", "Z\u00fcrich", "France - Paris", "Oslo"};
  std::vector<Location> list;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    list.push_back({std::string(kCities[i % 10]) + " " + n, "srv" + n + ".vpn.quellor.example"});
  }
  return list;
}

void Suggest(benchmark::State& state, const char* typed) {
  const std::vector<Location> locations = MakeLocations();
  std::size_t found = 0;
  for (auto _ : state) {
    quellor::commands::NearNames near(typed);
    for (const Location& l : locations) near.Offer({l.name, l.hostname});
    found = near.Best().size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["suggested"] = static_cast<double>(found);
  state.counters["x_of_5ms"] = benchmark::Counter(0.005, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(Suggest, typo, "Amsterdm 1234")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Suggest, host_prefix, "srv12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Suggest, nothing_near, "Atlantis")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
