// The answers of GET /servers/latency[/PROTOCOL] and /servers/latency/kept:
// every location's round trip in the server list's order, by the transport
// of the protocol (a TCP connect to its port, an echo for UDP). The last
// answer is kept as written while the account settings, the transport and
// the measures stay the same and fresh, so that asking again costs no more
// than the plain list.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "httpserver/router.h"
#include "latency/cache.h"
#include "service/store.h"

namespace quellor::service {

class LatencyAnswers {
 public:
  explicit LatencyAnswers(latency::Cache& cache) : cache_(cache) {}

  // The measures by `protocol`'s transport (empty: the stored protocol's,
  // else the preferred one), what is stale measured now.
  void Measured(httpserver::Context& ctx, const State& state, std::string protocol) EXCLUDES(mu_);
  // The latest measures of any transport; nothing is measured.
  void Kept(httpserver::Context& ctx, const State& state);

  // The location with the lowest round trip among those that offer
  // `protocol` (the system's name) and answered, measured as Measured
  // does; none when nothing answered.
  struct Pick {
    accountsettings::QuellorServer server;
    long long ms = 0;
  };
  std::optional<Pick> Fastest(const State& state, const std::string& protocol);

 private:
  struct Written {
    std::shared_ptr<const WrittenSettings> settings;  // of the account settings it lists
    int port = 0;
    std::uint64_t generation = 0;
    std::time_t freshUntil = 0;  // 0: holds a location not measured, so never stands
    std::shared_ptr<const std::string> text;
  };

  latency::Cache& cache_;
  Mutex mu_;
  Written last_ GUARDED_BY(mu_);
};

}  // namespace quellor::service
