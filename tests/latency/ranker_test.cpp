// The ranker as a table: which location is fastest, and the order by
// round trip, from measures, their ages and the protocol asked for.
#include <gtest/gtest.h>

#include "latency/ranker.h"

namespace quellor::latency {
namespace {

using std::chrono::milliseconds;

constexpr std::time_t kNow = 1'000'000;

Candidate answered(int ms, std::time_t age = 0, std::vector<std::string> protocols = {"openvpn160", "pptp"}) {
  return {std::move(protocols), Measure{true, milliseconds(ms), kNow - age}};
}
Candidate silent(std::time_t age = 0) { return {{"openvpn160", "pptp"}, Measure{false, {}, kNow - age}}; }
Candidate unmeasured() { return {{"openvpn160", "pptp"}, std::nullopt}; }

TEST(RankerTest, FastestPicksTheLowestFreshAnswerOfferingTheProtocol) {
  struct Row {
    const char* what;
    std::vector<Candidate> list;
    std::string protocol;
    std::optional<std::size_t> want;
  };
  const std::vector<Row> rows = {
      {"lowest wins", {answered(40), answered(12), answered(30)}, "", 1},
      {"ties go to the first in the list", {answered(20), answered(12), answered(12)}, "", 1},
      {"no answer never wins", {silent(), answered(90), unmeasured()}, "", 1},
      {"all dead", {silent(), silent(), unmeasured()}, "", std::nullopt},
      {"empty list", {}, "", std::nullopt},
      {"protocol filter", {answered(5, 0, {"pptp"}), answered(50, 0, {"openvpn256", "scintra"})}, "scintra", 1},
      {"nobody offers it", {answered(5, 0, {"pptp"})}, "openvpn256", std::nullopt},
      {"a stale measure counts as none", {answered(5, 300), answered(80, 299)}, "", 1},
      {"only stale measures", {answered(5, 301), answered(6, 10'000)}, "", std::nullopt},
      {"a measure from the future is not trusted", {answered(5, -60), answered(9)}, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Fastest(row.list, row.protocol, kNow), row.want);
  }
}

TEST(RankerTest, ByRoundTripPutsAnswersFirstAndKeepsTheListOrderOfEqualKeys) {
  const std::vector<Candidate> list = {silent(), answered(30), unmeasured(), answered(10), answered(30), silent()};
  EXPECT_EQ(ByRoundTrip(list), (std::vector<std::size_t>{3, 1, 4, 0, 2, 5}));
}

TEST(RankerTest, MillisecondsRoundAndNeverReadZero) {
  EXPECT_EQ(Milliseconds(std::chrono::microseconds(12'400)), 12);
  EXPECT_EQ(Milliseconds(std::chrono::microseconds(12'600)), 13);
  EXPECT_EQ(Milliseconds(std::chrono::microseconds(80)), 1);
}

}  // namespace
}  // namespace quellor::latency
