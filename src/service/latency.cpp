#include "service/latency.h"

#include <algorithm>
#include <vector>

#include "jsonform/jsonform.h"
#include "localapi/latency.h"
#include "networkmanager/networkmanager.h"
#include "service/handlers.h"

namespace quellor::service {
namespace {

using accountsettings::QuellorServer;

// How `protocol`'s tunnel would reach a server: a TCP connect to its
// port, or (UDP) an echo.
int probedPort(const std::string& protocol) {
  if (networkmanager::UsesRelay(protocol)) return static_cast<int>(networkmanager::kScintraServerPort);
  const networkmanager::TunnelTraffic traffic = networkmanager::ServerTraffic(protocol);
  return traffic.tcp ? static_cast<int>(traffic.port) : 0;
}

// The locations in the server list's order.
std::vector<const QuellorServer*> listed(const accountsettings::Settings& settings) {
  std::vector<const QuellorServer*> out;
  if (settings.Vpn.Locations) {
    for (const QuellorServer& l : *settings.Vpn.Locations) out.push_back(&l);
  }
  std::stable_sort(out.begin(), out.end(), [](const QuellorServer* a, const QuellorServer* b) { return a->Name < b->Name; });
  return out;
}

localapi::LatencyJson shown(const QuellorServer& l, const std::optional<latency::Measure>& m) {
  localapi::LatencyJson j;
  j.Name = l.Name;
  j.Hostname = l.Hostname;
  j.Ip = l.IP;
  if (l.Protocols) j.Protocols = accountsettings::SystemProtocols(*l.Protocols);
  if (m) {
    j.Measured = true;
    j.Answered = m->answered;
    j.Ms = m->answered ? latency::Milliseconds(m->roundTrip) : 0;
    j.At = m->at;
  }
  return j;
}

}  // namespace

void LatencyAnswers::Measured(httpserver::Context& ctx, const State& state, std::string protocol) {
  if (protocol.empty()) protocol = state.properties.Protocol;
  if (protocol.empty()) protocol = state.properties.UserSettings.GetPreferredProtocol();
  const int port = probedPort(protocol);
  {
    MutexLock lock(mu_);
    if (last_.text && last_.settings == state.written && last_.port == port &&
        last_.generation == cache_.Generation() && cache_.Now() < last_.freshUntil) {
      return ctx.JSON(200, last_.text, *last_.text);
    }
  }
  const std::vector<const QuellorServer*> locations = listed(state.properties.UserSettings);
  std::vector<latency::Target> targets;
  targets.reserve(locations.size());
  for (const QuellorServer* l : locations) targets.push_back({l->IP, port});
  std::uint64_t generation = 0;
  const std::vector<std::optional<latency::Measure>> measures = cache_.Measures(targets, &generation);
  std::vector<localapi::LatencyJson> answer;
  answer.reserve(locations.size());
  std::time_t freshUntil = 0;
  bool allMeasured = true;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    answer.push_back(shown(*locations[i], measures[i]));
    if (!measures[i]) {
      allMeasured = false;
    } else {
      const std::time_t until = measures[i]->at + latency::kFreshFor.count();
      freshUntil = i == 0 ? until : std::min(freshUntil, until);
    }
  }
  auto text = std::make_shared<const std::string>(jsonform::Write(answer));
  {
    MutexLock lock(mu_);
    last_ = {state.written, port, generation, allMeasured && !locations.empty() ? freshUntil : 0, text};
  }
  ctx.JSON(200, text, *text);
}

void LatencyAnswers::Kept(httpserver::Context& ctx, const State& state) {
  std::vector<localapi::LatencyJson> answer;
  for (const QuellorServer* l : listed(state.properties.UserSettings)) answer.push_back(shown(*l, cache_.Latest(l->IP)));
  ctx.JSON(200, jsonform::Write(answer));
}

std::optional<LatencyAnswers::Pick> LatencyAnswers::Fastest(const State& state, const std::string& protocol) {
  const std::vector<const QuellorServer*> locations = listed(state.properties.UserSettings);
  std::vector<latency::Target> targets;
  targets.reserve(locations.size());
  for (const QuellorServer* l : locations) targets.push_back({l->IP, probedPort(protocol)});
  const std::vector<std::optional<latency::Measure>> measures = cache_.Measures(targets);
  std::vector<latency::Candidate> candidates;
  candidates.reserve(locations.size());
  for (std::size_t i = 0; i < locations.size(); ++i) {
    candidates.push_back({locations[i]->Protocols ? accountsettings::SystemProtocols(*locations[i]->Protocols)
                                                  : std::vector<std::string>{},
                          measures[i]});
  }
  const std::optional<std::size_t> best = latency::Fastest(candidates, protocol, cache_.Now());
  if (!best) return std::nullopt;
  return Pick{*locations[*best], latency::Milliseconds(measures[*best]->roundTrip)};
}

void Handlers::ServersLatency(httpserver::Context& ctx) {
  if (auto state = loggedIn(ctx)) latency_->Measured(ctx, *state, ctx.Param("protocol"));
}

void Handlers::ServersLatencyKept(httpserver::Context& ctx) {
  if (auto state = loggedIn(ctx)) latency_->Kept(ctx, *state);
}

}  // namespace quellor::service
