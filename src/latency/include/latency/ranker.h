// Which location is fastest, and the order by round trip: pure functions
// of the measures, their times and the moment asked, nothing measured.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quellor::latency {

// A measure older than this is measured again when asked for.
inline constexpr std::chrono::seconds kFreshFor{300};

// One measure of a location's server: whether it answered within the
// limit, the round trip when it did, and when it was taken (wall clock).
struct Measure {
  bool answered = false;
  std::chrono::microseconds roundTrip{0};
  std::time_t at = 0;

  friend bool operator==(const Measure&, const Measure&) = default;
};

// Whether `m`, taken at m.at, still stands at `now`.
bool Fresh(const Measure& m, std::time_t now, std::chrono::seconds freshFor = kFreshFor);

// A location as the ranker sees it: the protocols it offers (the system's
// names) and its last measure, if any.
struct Candidate {
  std::vector<std::string> protocols;
  std::optional<Measure> measure;
};

// The index of the location with the lowest round trip among those that
// offer `protocol` (empty: any) and answered in a measure fresh at `now`;
// of equal round trips the first in the list. None when no such location.
std::optional<std::size_t> Fastest(std::span<const Candidate> candidates, const std::string& protocol,
                                   std::time_t now, std::chrono::seconds freshFor = kFreshFor);

// The indices in the order of their round trips: those that answered
// first, lowest first, then the rest (no answer, not measured); equal
// keys keep the list's order.
std::vector<std::size_t> ByRoundTrip(std::span<const Candidate> candidates);

// Whole milliseconds of a round trip, at least 1 for any answer, so that
// "0 ms" never reads as no time at all.
long long Milliseconds(std::chrono::microseconds roundTrip);

}  // namespace quellor::latency
