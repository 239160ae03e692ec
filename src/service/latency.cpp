// GET /servers/latency and its kin: the round trips of the account's
// locations, measured through the latency cache.
#include <algorithm>

#include "jsonform/jsonform.h"
#include "localapi/latency.h"
#include "networkmanager/networkmanager.h"
#include "service/handlers.h"

namespace quellor::service {
namespace {

using httpserver::Context;
using settingsapi::QuellorServer;

// How `protocol`'s tunnel would reach a server: a TCP connect to its
// port, or (UDP) an echo.
int probedPort(const std::string& protocol) {
  if (networkmanager::UsesRelay(protocol)) return static_cast<int>(networkmanager::kScintraServerPort);
  const networkmanager::TunnelTraffic traffic = networkmanager::ServerTraffic(protocol);
  return traffic.tcp ? static_cast<int>(traffic.port) : 0;
}

// The locations in the server list's order.
std::vector<const QuellorServer*> listed(const settingsapi::Settings& settings) {
  std::vector<const QuellorServer*> out;
  if (settings.Vpn.Locations) {
    for (const QuellorServer& l : *settings.Vpn.Locations) out.push_back(&l);
  }
  std::stable_sort(out.begin(), out.end(), [](const QuellorServer* a, const QuellorServer* b) { return a->Name < b->Name; });
  return out;
}

localapi::LatencyJson shown(const QuellorServer& l, const std::optional<latency::Measure>& m, std::time_t now) {
  localapi::LatencyJson j;
  j.Name = l.Name;
  j.Hostname = l.Hostname;
  j.Ip = l.IP;
  if (l.Protocols) j.Protocols = settingsapi::SystemProtocols(*l.Protocols);
  if (m) {
    j.Measured = true;
    j.Answered = m->answered;
    j.Ms = m->answered ? latency::Milliseconds(m->roundTrip) : 0;
    j.Age = std::max<std::int64_t>(0, now - m->at);
  }
  return j;
}

}  // namespace

void Handlers::ServersLatency(Context& ctx) {
  auto state = loggedIn(ctx);
  if (!state) return;
  std::string protocol = ctx.Param("protocol");
  if (protocol.empty()) protocol = state->properties.Protocol;
  if (protocol.empty()) protocol = state->properties.UserSettings.GetPreferredProtocol();
  const int port = probedPort(protocol);
  const std::vector<const QuellorServer*> locations = listed(state->properties.UserSettings);
  std::vector<latency::Target> targets;
  targets.reserve(locations.size());
  for (const QuellorServer* l : locations) targets.push_back({l->IP, port});
  const std::vector<std::optional<latency::Measure>> measures = latency_->Measures(targets);
  const std::time_t now = latency_->Now();
  std::vector<localapi::LatencyJson> answer;
  answer.reserve(locations.size());
  for (std::size_t i = 0; i < locations.size(); ++i) answer.push_back(shown(*locations[i], measures[i], now));
  ctx.JSON(200, jsonform::Write(answer));
}

void Handlers::ServersLatencyKept(Context& ctx) {
  auto state = loggedIn(ctx);
  if (!state) return;
  const std::time_t now = latency_->Now();
  std::vector<localapi::LatencyJson> answer;
  for (const QuellorServer* l : listed(state->properties.UserSettings)) {
    answer.push_back(shown(*l, latency_->Latest(l->IP), now));
  }
  ctx.JSON(200, jsonform::Write(answer));
}

}  // namespace quellor::service
