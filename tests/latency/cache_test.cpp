// The cache over a scripted prober and clock: fresh measures are kept,
// stale and missing ones measured in one round, a server shared by
// several locations asked once, and what the round had no time for keeps
// its older measure.
#include <gtest/gtest.h>

#include <map>

#include "latency/cache.h"

namespace quellor::latency {
namespace {

using std::chrono::milliseconds;

class ScriptedProber : public Prober {
 public:
  std::vector<Outcome> Probe(std::span<const Target> targets, const Limits&) override {
    rounds.emplace_back(targets.begin(), targets.end());
    std::vector<Outcome> out;
    for (const Target& t : targets) {
      const auto found = script.find(t.address);
      out.push_back(found == script.end() ? Outcome{true, false, {}} : found->second);
    }
    return out;
  }
  std::map<std::string, Outcome> script;
  std::vector<std::vector<Target>> rounds;
};

std::vector<std::string> addresses(const std::vector<Target>& targets) {
  std::vector<std::string> out;
  for (const Target& t : targets) out.push_back(t.address + ":" + std::to_string(t.tcpPort));
  return out;
}

TEST(CacheTest, MeasuresOnlyWhatIsStaleOrMissingAndKeepsTheRest) {
  ScriptedProber prober;
  std::time_t now = 1000;
  Cache cache(prober, [&] { return now; });
  prober.script["192.0.2.1"] = {true, true, milliseconds(12)};
  const std::vector<Target> targets = {{"192.0.2.1", 0}, {"192.0.2.9", 0}, {"192.0.2.1", 0}, {"192.0.2.1", 443}};

  const auto first = cache.Measures(targets);
  ASSERT_EQ(prober.rounds.size(), 1u);
  // A server shared by two locations is asked once; another port is another probe.
  EXPECT_EQ(addresses(prober.rounds[0]), (std::vector<std::string>{"192.0.2.1:0", "192.0.2.9:0", "192.0.2.1:443"}));
  EXPECT_EQ(first[0], (Measure{true, milliseconds(12), 1000}));
  EXPECT_EQ(first[1], (Measure{false, {}, 1000}));
  EXPECT_EQ(first[2], first[0]);

  now += 299;
  prober.script["192.0.2.1"].roundTrip = milliseconds(50);
  const auto fresh = cache.Measures(targets);
  EXPECT_EQ(prober.rounds.size(), 1u) << "nothing was stale";
  EXPECT_EQ(fresh, first);

  now += 1;  // five minutes after the first measure
  const auto again = cache.Measures(std::vector<Target>{{"192.0.2.1", 0}});
  ASSERT_EQ(prober.rounds.size(), 2u);
  EXPECT_EQ(again[0], (Measure{true, milliseconds(50), 1300}));
  EXPECT_EQ(cache.Latest("192.0.2.1"), again[0]);
  EXPECT_EQ(cache.Latest("192.0.2.9"), (Measure{false, {}, 1000}));
  EXPECT_EQ(cache.Latest("192.0.2.77"), std::nullopt);
}

TEST(CacheTest, WhatTheRoundHadNoTimeForKeepsItsOlderMeasure) {
  ScriptedProber prober;
  std::time_t now = 1000;
  Cache cache(prober, [&] { return now; });
  prober.script["192.0.2.1"] = {true, true, milliseconds(12)};
  ASSERT_TRUE(cache.Measures(std::vector<Target>{{"192.0.2.1", 0}})[0]);

  now += 600;
  prober.script["192.0.2.1"] = {false, false, {}};  // the round ended before it
  const auto kept = cache.Measures(std::vector<Target>{{"192.0.2.1", 0}, {"192.0.2.2", 0}});
  EXPECT_EQ(kept[0], (Measure{true, milliseconds(12), 1000}));
  EXPECT_EQ(kept[1], (Measure{false, {}, 1600}));
  // Still stale: asked again next time.
  (void)cache.Measures(std::vector<Target>{{"192.0.2.1", 0}});
  EXPECT_EQ(prober.rounds.size(), 3u);
}

}  // namespace
}  // namespace quellor::latency
