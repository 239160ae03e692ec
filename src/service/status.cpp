#include "service/status.h"

#include <algorithm>
#include <chrono>

#include "jsonform/jsonform.h"
#include "localapi/killswitch.h"

namespace quellor::service {

namespace {

const char* liveWord(const std::string& nmState) {
  if (nmState == "activated") return localapi::kStateConnected;
  if (nmState == "activating") return localapi::kStateConnecting;
  if (nmState == "deactivating") return localapi::kStateDisconnecting;
  return localapi::kStateDisconnected;
}

const char* resolverWord(networkmanager::DnsManagement dns) {
  switch (dns) {
    case networkmanager::DnsManagement::kResolved: return localapi::kResolverResolved;
    case networkmanager::DnsManagement::kResolvConf: return localapi::kResolverResolvConf;
    case networkmanager::DnsManagement::kOutside: return localapi::kResolverOutside;
    case networkmanager::DnsManagement::kUnknown: break;
  }
  return "";
}

// A past steady time on the wall clock, to the second below.
std::time_t wallOfPast(supervisor::TimePoint at, StatusMoment now) {
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now.steady - at);
  return now.wall - std::max<std::time_t>(0, ago.count());
}

// A coming steady time on the wall clock, to the second above.
std::time_t wallOfComing(supervisor::TimePoint at, StatusMoment now) {
  const auto wait = std::chrono::ceil<std::chrono::seconds>(at - now.steady);
  return now.wall + std::max<std::time_t>(0, wait.count());
}

// What the supervisor keeps and knows, over NetworkManager's word.
void addSupervision(localapi::ConnectionJson& state, const supervisor::Status& kept,
                    const accountsettings::Settings& settings, StatusMoment now) {
  using supervisor::State;
  if (kept.target.Connected) {
    state.Target.State = localapi::kStateConnected;
    static_cast<localapi::Choice&>(state.Target) = kept.target;
    if (Result<accountsettings::QuellorServer> found = settings.FindServerByString(kept.target.ServerHostname);
        found.err.ok()) {
      state.Target.Server = found.value.Name;
    }
    if (kept.state != State::kConnected) {
      state.State = supervisor::StateWord(kept.state);
    } else if (state.State != localapi::kStateConnected) {
      // NetworkManager has already let go; the supervisor hears of it soon.
      state.State = localapi::kStateReconnecting;
    }
    if (state.State != localapi::kStateConnected) {
      state.Since.clear();
      if (state.Hostname.empty()) {
        state.Server = state.Target.Server;
        state.Hostname = state.Target.ServerHostname;
        state.Protocol = state.Target.Protocol;
      }
    }
  } else if (kept.state == State::kDisconnecting) {
    state.State = localapi::kStateDisconnecting;
  }
  state.Attempt = kept.attempt;
  state.Failure = kept.lastFailure;
  state.FailureDetail = kept.failureDetail;
  if (kept.nextAttempt) state.Retry = localapi::FormatTime(wallOfComing(*kept.nextAttempt, now));
}

}  // namespace

localapi::ConnectionJson ComposeStatus(const ConnectionStatus& connection, const properties::ServiceProperties& stored,
                                       const supervisor::Status& kept, StatusMoment now,
                                       std::optional<std::time_t> pausedUntil, const TunnelHealth& health) {
  localapi::ConnectionJson state;
  state.State = liveWord(connection.live.state);
  state.Addresses.emplace();
  state.Dns.emplace();
  state.Blocking = connection.blocking;
  state.Firewall = {connection.firewall.owned, connection.firewall.persistent, connection.firewall.backstop};
  state.KillSwitch = stored.KillSwitch;
  state.Lockdown = stored.Lockdown;
  state.ChosenDns = stored.Dns;
  if (pausedUntil) state.Paused.Until = localapi::FormatTime(*pausedUntil);
  state.Lan = localapi::LanWord(stored.KillSwitchLan);
  state.Wanted = connection.wanted;
  if (state.State != localapi::kStateDisconnected) {
    state.Interface = connection.live.device;
    *state.Addresses = connection.live.addresses;
    state.Server = connection.target.server.Name;
    state.Hostname = connection.target.server.Hostname;
    state.Protocol = connection.target.protocol;
    if (kept.since && state.State == localapi::kStateConnected) {
      state.Since = localapi::FormatTime(wallOfPast(*kept.since, now));
    }
    state.Dns = connection.live.dnsServers;
    state.Resolver = resolverWord(connection.dns);
  }
  addSupervision(state, kept, stored.UserSettings, now);
  state.Autoconnect = stored.AutoConnect;
  // What the next connect brings up, when it is not what is up now.
  const bool up = state.State != localapi::kStateDisconnected;
  if (up && !stored.ServerHostname.empty() &&
      (stored.ServerHostname != connection.target.server.Hostname || stored.Protocol != connection.target.protocol)) {
    const Result<accountsettings::QuellorServer> next = stored.UserSettings.FindServerByString(stored.ServerHostname);
    state.Next.Server = next.err.ok() && !next.value.Name.empty() ? next.value.Name : stored.ServerHostname;
    state.Next.Protocol = stored.Protocol;
  }
  if (state.State == localapi::kStateConnected) {
    using std::chrono::duration_cast;
    if (health.lastHeard) {
      state.Health.LastHeard =
          std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(now.steady - *health.lastHeard).count());
    }
    if (health.roundTrip) {
      state.Health.RoundTrip = duration_cast<std::chrono::milliseconds>(*health.roundTrip).count();
    }
  }
  return state;
}

StatusMoment StatusBuilder::now() const {
  return {clocks_.steady ? clocks_.steady() : supervisor::Clock::now(),
          clocks_.wall ? clocks_.wall() : std::time(nullptr)};
}

Result<localapi::ConnectionJson> StatusBuilder::Build() const {
  Result<ConnectionStatus> connection = connection_.Status();
  if (!connection.err.ok()) return {{}, std::move(connection.err)};
  const auto stored = store_.Snapshot();
  const supervisor::Status kept = supervisor_.Snapshot();
  std::optional<std::time_t> pausedUntil;
  if (pause_ != nullptr) {
    if (const std::optional<Pause::Paused> paused = pause_->Current()) pausedUntil = paused->until;
  }
  return {ComposeStatus(connection.value, stored->properties, kept, now(), pausedUntil,
                        health_ ? health_() : TunnelHealth{}),
          {}};
}

std::string StatusBuilder::Line() const {
  const Result<localapi::ConnectionJson> state = Build();
  if (!state.err.ok()) return {};
  return jsonform::Write(state.value) + "\n";
}

}  // namespace quellor::service
