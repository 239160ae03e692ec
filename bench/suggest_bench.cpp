// "Did you mean": the names near a mistyped one among the names and host
// names of 2,000 locations, as quellor works them out when connect or
// server set names no server. Each case prints its time and, as
// x_of_5ms, its CPU time's share of the 5 ms a suggestion may take.
#include <benchmark/benchmark.h>
#include <time.h>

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

// The CPU time of this thread, in seconds: what a busy machine disturbs least.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Suggest(benchmark::State& state, const char* typed) {
  const std::vector<Location> locations = MakeLocations();
  std::size_t found = 0;
  const double start = threadSeconds();
  for (auto _ : state) {
    quellor::commands::NearNames near(typed);
    for (const Location& l : locations) near.Offer({l.name, l.hostname});
    found = near.Best().size();
    benchmark::DoNotOptimize(found);
  }
  const double each = (threadSeconds() - start) / static_cast<double>(state.iterations());
  state.counters["suggested"] = static_cast<double>(found);
  state.counters["x_of_5ms"] = each / 0.005;
}

BENCHMARK_CAPTURE(Suggest, typo, "Amsterdm 1234")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Suggest, host_prefix, "srv12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Suggest, nothing_near, "Atlantis")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
