// The connection's state as GET /connect answers it and GET /connect/watch
// streams it: NetworkManager's word, what the supervisor keeps and knows,
// and the kill switch, put together at one moment read from injected
// clocks.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "localapi/connection.h"
#include "service/connection.h"
#include "service/pause.h"
#include "service/store.h"
#include "service/properties.h"
#include "supervisor/machine.h"
#include "supervisor/supervisor.h"

namespace quellor::service {

// One moment on both clocks: the supervisor's times are steady ones, the
// answer's are wall-clock ones.
struct StatusMoment {
  supervisor::TimePoint steady;
  std::time_t wall = 0;
};

// The answer from what each owner knows at `now`. A connection that is
// wanted is "connected" only while the supervisor has it up and carrying
// traffic and NetworkManager has it activated; otherwise it is on its way
// back.
// How the tunnel up fares: when something last came back through it and
// the last probe's round trip.
struct TunnelHealth {
  std::optional<supervisor::TimePoint> lastHeard;
  std::optional<supervisor::Clock::duration> roundTrip;
};

// `pausedUntil`: when a pause that holds the connection down ends.
localapi::ConnectionJson ComposeStatus(const ConnectionStatus& connection, const properties::ServiceProperties& stored,
                                       const supervisor::Status& kept, StatusMoment now,
                                       std::optional<std::time_t> pausedUntil = std::nullopt,
                                       const TunnelHealth& health = {});

struct StatusClocks {
  std::function<supervisor::TimePoint()> steady = {};  // the supervisor's; empty: the steady clock
  std::function<std::time_t()> wall = {};              // empty: the system clock
};

class StatusBuilder {
 public:
  StatusBuilder(const Store& store, const Connection& connection, const supervisor::Supervisor& supervisor,
                StatusClocks clocks)
      : store_(store), connection_(connection), supervisor_(supervisor), clocks_(std::move(clocks)) {}
  StatusBuilder(const StatusBuilder&) = delete;
  StatusBuilder& operator=(const StatusBuilder&) = delete;

  using HealthSource = std::function<TunnelHealth()>;
  // Set before the service answers requests.
  void SetHealthSource(HealthSource source) { health_ = std::move(source); }

  // The state now; the error when NetworkManager cannot be asked.
  Result<localapi::ConnectionJson> Build() const;
  // The same as one JSON line with its newline; empty when it cannot be
  // built.
  std::string Line() const;
  // Where the pause is kept; set before the routes serve.
  void SetPause(const Pause& pause) { pause_ = &pause; }

 private:
  StatusMoment now() const;

  const Store& store_;
  const Connection& connection_;
  const supervisor::Supervisor& supervisor_;
  StatusClocks clocks_;
  const Pause* pause_ = nullptr;
  HealthSource health_;
};

}  // namespace quellor::service
