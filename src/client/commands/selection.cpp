#include "commands/selection.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "commands/nearnames.h"
#include "localapi/connection.h"

namespace quellor::commands {
namespace {

// The client's own order: it differs on purpose from the
// service's (Settings::GetPreferredProtocol, with ipsec where this has l2tp).
constexpr std::array<std::string_view, 5> kProtocolPreference = {
    "openvpn256", "openvpn160", "scintra", "l2tp", "pptp"};

constexpr char kServersHeading[] = "Quellor Servers";
constexpr char kProtocolsHeading[] = "Quellor Protocols";
constexpr char kNoLocations[] = "The account has no server locations.";

// "%2d: " - the number right-aligned in two columns.
std::string numbered(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%2zu: ", n);
  return buf;
}

}  // namespace

Result<SelectionCommands::ServerInfo> SelectionCommands::getServer() {
  const auto current = console_.client().ServiceSettingsServer();
  if (current.err.ok() && !current.value.Name.empty() && !current.value.Hostname.empty()) {
    return {{current.value.Name, current.value.Hostname}, {}};
  }
  return getDefaultServer();
}

Result<SelectionCommands::ServerInfo> SelectionCommands::getDefaultServer() {
  const auto settings = console_.client().ServiceSettingsUser();
  if (!settings.err.ok()) return {{}, settings.err};
  const auto& locations = settings.value.Vpn.Locations;
  if (!locations || locations->empty()) return {{}, Error::NotFound(kNoLocations)};
  const accountsettings::QuellorServer* best = &locations->front();
  for (const auto& server : *locations) {
    if (server.Rank < best->Rank) best = &server;  // the first of equal ranks stays
  }
  return {{best->Name, best->Hostname}, {}};
}

Result<std::string> SelectionCommands::getProtocol() {
  auto current = console_.client().ServiceSettingsProtocol();
  if (current.err.ok() && !current.value.empty()) return current;
  return getDefaultProtocol();
}

Result<std::string> SelectionCommands::getDefaultProtocol() {
  const auto offered = console_.client().ServiceProtocols();
  if (!offered.err.ok()) return {"", offered.err};
  for (const std::string_view preferred : kProtocolPreference) {
    for (const auto& p : offered.value) {
      if (p == preferred) return {p, {}};
    }
  }
  return {"", Error::NotFound(kProtocolNotFound)};
}

Error SelectionCommands::procShowServer(commandtree::Invocation& ctx) {
  account_.checkAuthState(ctx);
  const Result<ServerInfo> s = getServer();
  if (!s.err.ok()) return console_.fail("Could not show server: ", s.err);
  console_.say(s.value.hostname + "   " + s.value.name);
  return {};
}

Error SelectionCommands::procListServers(commandtree::Invocation& ctx) {
  // The round trips' options (--sort and --json imply --latency); the
  // plain list stays as it is.
  if (ctx.Option("latency") == "true" || !ctx.Option("sort").empty() || ctx.Option("json") == "true") {
    return latency_.ListLatency(ctx);
  }
  account_.checkAuthState(ctx);
  const auto list = console_.client().ServiceServersList();
  if (!list.err.ok()) return console_.fail("Could not list servers: ", list.err);
  console_.out() << kServersHeading << "\n";
  for (const accountsettings::LocationName& location : list.value) {
    console_.say(location.Hostname + " " + location.Name);
  }
  return {};
}

Error SelectionCommands::procSetServer(commandtree::Invocation& ctx) {
  account_.checkAuthState(ctx);
  const std::string text = ctx.Arg(0);  // looked up as typed
  std::vector<std::string> near;
  const auto chosen = text.empty() ? getServerByNumber() : getServerByString(text, near);
  if (!chosen.err.ok()) return console_.fail("Could not set server: ", chosen.err, near);
  latency_.WarnIfDead(chosen.value);
  if (Error err = updateServer(chosen.value); !err.ok()) return console_.fail("Could not set server: ", err);
  console_.say("Success: " + chosen.value + " set as new default");
  tellKeptUp(chosen.value);
  return {};
}

// Case-sensitive on purpose; the service's look-up
// (Settings::FindServerByString) ignores letter case.
Result<std::string> SelectionCommands::getServerByString(const std::string& text, std::vector<std::string>& near) {
  const auto settings = console_.client().ServiceSettingsUser();
  if (!settings.err.ok()) return {"", settings.err};
  if (!settings.value.Vpn.Locations) return {"", Error::NotFound(kServerNotFound)};
  const auto& locations = *settings.value.Vpn.Locations;
  for (const auto& server : locations) {
    if (server.Hostname == text || server.Name.find(text) != std::string::npos) {
      return {server.Name, {}};
    }
  }
  near = NearServers(text, locations);
  return {"", Error::NotFound(kServerNotFound)};
}

Result<std::vector<accountsettings::LocationName>> SelectionCommands::listNumberedServers() {
  Result<std::vector<accountsettings::LocationName>> list = console_.client().ServiceServersList();
  if (!list.err.ok()) return {{}, list.err};
  console_.out() << kServersHeading << "\n";
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    console_.say(numbered(i + 1) + list.value[i].Hostname + " " + list.value[i].Name);
  }
  return list;
}

Result<std::string> SelectionCommands::getServerByNumber() {
  const Result<std::vector<accountsettings::LocationName>> list = listNumberedServers();
  if (!list.err.ok()) return {"", list.err};
  const auto picked = console_.pickListed(list.value.size());
  if (!picked.err.ok()) return {"", picked.err};
  return {list.value[picked.value].Name, {}};
}

Error SelectionCommands::updateServer(const std::string& serverName) {
  const auto protocol = getProtocol();
  if (!protocol.err.ok()) return protocol.err;
  return installError(console_.client().ServiceServerInstall(serverName, protocol.value));
}

// A connection that is up stays on what it came up with; the user learns
// when the new choice takes effect. Quiet when nothing is up or the state
// cannot be read: the choice itself was made.
void SelectionCommands::tellKeptUp(const std::string& chosen) {
  const auto state = console_.client().ServiceConnectionState();
  if (!state.err.ok()) return;
  const localapi::TargetJson& kept = state.value.Target;
  if (kept.State != localapi::kStateConnected || chosen == kept.Server || chosen == kept.Protocol) return;
  const std::string& server = kept.Server.empty() ? kept.ServerHostname : kept.Server;
  console_.say((state.value.State == localapi::kStateConnected ? "Connected to " : "Reconnecting to ") + server +
               " now; " + chosen + " is used from the next connect");
}

Error SelectionCommands::installError(const serviceclient::ActionResult& r) {
  if (r.refused()) return Error::Rejected(r.refusal);
  return r.err;
}

Error SelectionCommands::procShowProtocol(commandtree::Invocation& ctx) {
  account_.checkAuthState(ctx);
  const auto p = getProtocol();
  if (!p.err.ok()) return console_.fail("Could not show protocol: ", p.err);
  console_.say(p.value);
  return {};
}

Error SelectionCommands::procListProtocols(commandtree::Invocation& ctx) {
  account_.checkAuthState(ctx);
  const auto offered = console_.client().ServiceProtocols();
  if (!offered.err.ok()) return console_.fail("Could not list protocols: ", offered.err);
  console_.out() << kProtocolsHeading << "\n";
  for (const auto& p : offered.value) console_.say(p);
  return {};
}

Error SelectionCommands::procSetProtocol(commandtree::Invocation& ctx) {
  account_.checkAuthState(ctx);
  const std::string text = Trimmed(ctx.Arg(0));
  std::vector<std::string> near;
  const auto chosen = text.empty() ? getProtocolByNumber() : getProtocolByString(text, near);
  if (!chosen.err.ok()) return console_.fail("Could not set protocol: ", chosen.err, near);
  if (Error err = updateProtocol(chosen.value); !err.ok()) return console_.fail("Could not set protocol: ", err);
  console_.say("Success: " + chosen.value + " set as new default");
  tellKeptUp(chosen.value);
  return {};
}

Result<std::string> SelectionCommands::getProtocolByString(const std::string& text, std::vector<std::string>& near) {
  const auto offered = console_.client().ServiceProtocols();
  if (!offered.err.ok()) return {"", offered.err};
  for (const auto& p : offered.value) {
    if (p == text) return {p, {}};
  }
  near = NearProtocols(text, offered.value);
  return {"", Error::NotFound(kProtocolNotFound)};
}

Result<std::vector<std::string>> SelectionCommands::listNumberedProtocols() {
  auto offered = console_.client().ServiceProtocols();
  if (!offered.err.ok()) return {{}, offered.err};
  console_.out() << kProtocolsHeading << "\n";
  for (std::size_t i = 0; i < offered.value.size(); ++i) {
    console_.say(numbered(i + 1) + offered.value[i]);
  }
  return offered;
}

Result<std::string> SelectionCommands::getProtocolByNumber() {
  const auto list = listNumberedProtocols();
  if (!list.err.ok()) return {"", list.err};
  const auto picked = console_.pickListed(list.value.size());
  if (!picked.err.ok()) return {"", picked.err};
  return {list.value[picked.value], {}};
}

Error SelectionCommands::updateProtocol(const std::string& protocol) {
  const Result<ServerInfo> server = getServer();
  if (!server.err.ok()) return server.err;
  return installError(console_.client().ServiceServerInstall(server.value.name, protocol));
}

}  // namespace quellor::commands
