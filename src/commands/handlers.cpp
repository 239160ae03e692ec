#include "commands/handlers.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string_view>
#include <utility>

#include "commands/prompt.h"
#include "common/text.h"
#include "jsonform/jsonform.h"

namespace quellor::commands {
namespace {

// The client's own order, as specified: it differs on purpose from the
// service's (Settings::GetPreferredProtocol, with ipsec where this has l2tp).
constexpr std::array<std::string_view, 5> kProtocolPreference = {
    "openvpn256", "openvpn160", "scintra", "l2tp", "pptp"};

constexpr char kServersHeading[] = "Quellor Servers";
constexpr char kProtocolsHeading[] = "Quellor Protocols";
constexpr char kSelectionPrompt[] = "Please enter the number of your selection:";
constexpr char kInvalidSelection[] = "Number of selection is invalid.";
constexpr char kServerNotFound[] = "Server not found.";
constexpr char kProtocolNotFound[] = "Protocol not found.";
constexpr char kNoLocations[] = "The account has no server locations.";

std::string killSwitchLine(bool on) { return std::string("Kill switch: ") + (on ? "on" : "off"); }

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// "%2d: " - the number right-aligned in two columns.
std::string numbered(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%2zu: ", n);
  return buf;
}

// "14:02:11" for a time of the same local day as `now`, else
// "2026-12-15 14:02:11".
std::string localTime(std::time_t t, std::time_t now) {
  std::tm at{}, today{};
  localtime_r(&t, &at);
  localtime_r(&now, &today);
  const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  char buf[32];
  std::strftime(buf, sizeof buf, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
  return buf;
}

// Reads "YYYY-MM-DDTHH:MM:SSZ" as the service writes it.
bool parseUtc(const std::string& text, std::time_t& t) {
  std::tm tm{};
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z') {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  t = timegm(&tm);
  return t != static_cast<std::time_t>(-1);
}

std::string withoutPrefix(const std::string& address) { return address.substr(0, address.find('/')); }

}  // namespace

std::string DescribeConnection(const localapi::ConnectionJson& c, std::time_t now) {
  std::string line;
  if (c.State == localapi::kStateConnected) {
    line = "Connected to";
  } else if (c.State == localapi::kStateConnecting) {
    line = "Connecting to";
  } else if (c.State == localapi::kStateDisconnecting) {
    line = "Disconnecting from";
  } else {
    return "Disconnected";
  }
  if (!c.Server.empty()) {
    line += " " + c.Server;
    if (!c.Hostname.empty()) line += " (" + c.Hostname + ")";
  } else if (!c.Hostname.empty()) {
    line += " " + c.Hostname;
  } else {
    line += " the VPN";
  }
  if (!c.Protocol.empty()) line += " over " + c.Protocol;
  if (std::time_t since; parseUtc(c.Since, since)) line += " since " + localTime(since, now);
  if (c.Addresses && !c.Addresses->empty()) {
    line += c.Addresses->size() == 1 ? ", tunnel address " : ", tunnel addresses ";
    for (std::size_t i = 0; i < c.Addresses->size(); ++i) {
      line += (i > 0 ? ", " : "") + withoutPrefix((*c.Addresses)[i]);
    }
  }
  return line;
}

std::string DescribeKillSwitch(const localapi::ConnectionJson& state) {
  std::string line = killSwitchLine(state.KillSwitch);
  if (state.Blocking) return line + ", blocking traffic outside the VPN";
  if (state.KillSwitch) return line + ", not blocking (no connection wanted)";
  return line;
}

Handlers::Handlers(Deps deps)
    : deps_(std::move(deps)), out_(deps_.out ? *deps_.out : std::cout) {}

void Handlers::exit(int status) {
  out_.flush();
  if (deps_.exit) {
    deps_.exit(status);
  } else {
    std::exit(status);
  }
}

Error Handlers::fail(const char* prefix, const Error& err) {
  out_ << prefix << " " << err.message() << "\n";
  return err;
}

Error Handlers::failed(const Error& err) {
  // A service that cannot be reached is told in a sentence of its own.
  if (err.IsNoAnswer()) {
    out_ << err.message() << "\n";
    return err;
  }
  return fail("Error:", err);
}

Error Handlers::refused(const serviceclient::ActionResult& r) {
  if (!r.answered()) return failed(r.err);
  out_ << "Error: " << r.refusal << "\n";
  return Error::Rejected(r.refusal);
}

// --- prompts -------------------------------------------------------------

Result<std::string> Handlers::interact(const std::string& prompt, bool hidden) {
  Result<std::string> r;
  if (hidden && !IsTerminal(deps_.inFd)) {
    // A script passes the password as one line of input, out of sight of
    // ps and shell history; there is nobody to prompt.
    r = ReadLine(deps_.inFd);
    if (r.err.ok() && !r.value.empty() && r.value.back() == '\r') r.value.pop_back();
  } else {
    out_ << prompt << ": " << std::flush;
    r = hidden ? ReadHiddenLine(deps_.inFd, out_) : ReadLine(deps_.inFd);
  }
  if (!r.err.ok()) return {"", r.err};
  return {trim(r.value), {}};
}

Handlers::Credentials Handlers::getUserInfoInteractive(std::string username,
                                                       std::string password) {
  if (username.empty()) {
    auto r = interact("Username", false);
    if (!r.err.ok()) return {"", "", r.err};
    username = std::move(r.value);
  }
  if (password.empty()) {
    auto r = interact("Password", true);
    return {std::move(username), std::move(r.value), r.err};
  }
  return {std::move(username), std::move(password), {}};
}

Result<std::int64_t> Handlers::getSelectionByNumber() {
  out_ << kSelectionPrompt << "\n" << std::flush;
  return ReadNumber(deps_.inFd);
}

Result<std::size_t> Handlers::pickListed(std::size_t count) {
  const auto n = getSelectionByNumber();
  if (!n.err.ok()) return {0, n.err};
  if (n.value < 1 || static_cast<std::uint64_t>(n.value) > count) {
    return {0, Error::InvalidInput(kInvalidSelection)};
  }
  return {static_cast<std::size_t>(n.value - 1), {}};
}

// --- login state ---------------------------------------------------------

void Handlers::checkAuthState(commandtree::Invocation&) {
  const Error state = deps_.client.ServiceAuthState();
  if (state.ok()) return;
  if (!state.IsUnauthorized()) {
    // Nobody to log in to: say so before asking anything.
    failed(state);
    exit(1);
    return;
  }
  out_ << "Missing login details, please enter them now\n";
  const Credentials c = getUserInfoInteractive("", "");
  if (!c.err.ok()) return;  // the command goes on and meets the refusal itself
  const auto r = deps_.client.ServiceLogin(c.username, c.password);
  if (!r.err.ok() || r.refused()) {
    out_ << "Login failed! " << r.text << "\n";
    exit(1);
  }
}

// --- account commands ----------------------------------------------------

Error Handlers::procLogin(commandtree::Invocation& ctx) {
  std::string username = trim(ctx.Arg(0));
  std::string password = trim(ctx.Arg(1));
  if (username.empty() || password.empty()) {
    // Asking for a password the service cannot take would waste it.
    if (Error state = deps_.client.ServiceAuthState(); state.IsNoAnswer()) {
      return failed(state);
    }
    Credentials c = getUserInfoInteractive(std::move(username), std::move(password));
    if (!c.err.ok()) return c.err;
    username = std::move(c.username);
    password = std::move(c.password);
  }
  const auto r = deps_.client.ServiceLogin(username, password);
  if (!r.answered()) return failed(r.err);
  if (!r.err.ok() || r.refused()) {
    out_ << "Login failed! " << r.text << "\n";
    return !r.err.ok() ? r.err : Error::Rejected(r.refusal);
  }
  out_ << "Login result: " << r.text << "\n";
  return {};
}

Error Handlers::procLogout(commandtree::Invocation&) {
  const auto r = deps_.client.ServiceLogout();
  if (!r.answered()) return failed(r.err);
  if (!r.err.ok() || r.refused()) {
    out_ << "Logout failed! " << r.text << "\n";
    return !r.err.ok() ? r.err : Error::Rejected(r.refusal);
  }
  out_ << "Logout result: " << r.text << "\n";
  return {};
}

Error Handlers::procRefresh(commandtree::Invocation&) {
  const auto r = deps_.client.ServiceRefresh();
  if (!r.answered()) return failed(r.err);
  if (!r.err.ok() || r.refused()) {
    out_ << "Refresh failed! " << r.text << "\n";
    return !r.err.ok() ? r.err : Error::Rejected(r.refusal);
  }
  out_ << "Refresh result: " << r.text << "\n";
  return {};
}

// --- connection commands -------------------------------------------------

Handlers::Target Handlers::getServerInfo(commandtree::Invocation& ctx) {
  std::string server = ctx.Option("servername");
  std::string protocol = ctx.Option("protocol");
  if (ctx.HasArgs()) {
    server = ctx.Arg(0);
    if (std::string second = ctx.Arg(1); !second.empty()) protocol = std::move(second);
  }
  if (trim(server).empty()) {
    ServerInfo current = getServer();
    if (!current.err.ok()) return {"", "", current.err};
    server = std::move(current.name);
  }
  if (trim(protocol).empty()) {
    auto current = getProtocol();
    if (!current.err.ok()) return {"", "", current.err};
    protocol = std::move(current.value);
  }
  return {trim(server), trim(protocol), {}};
}

Error Handlers::procConnect(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const Target t = getServerInfo(ctx);
  if (!t.err.ok()) return fail("Error:", t.err);
  const auto installed = deps_.client.ServiceServerInstall(t.server, t.protocol);
  // A refused choice stops here: connecting now would bring up whatever
  // profile was written last, and a running tunnel stays as it is.
  if (!installed.answered() || installed.refused()) return refused(installed);
  if (!installed.err.ok()) return failed(installed.err);
  // The service answers once NetworkManager holds the new profile.
  const auto connected = deps_.client.ServiceServerConnect();
  if (!connected.answered() || connected.refused()) return refused(connected);
  if (!connected.err.ok()) return failed(connected.err);
  out_ << "Success! " << connected.text << "\n";
  return {};
}

Error Handlers::procDisconnect(commandtree::Invocation&) {
  const auto r = deps_.client.ServiceServerDisconnect();
  if (!r.answered() || r.refused()) return refused(r);
  if (!r.err.ok()) return failed(r.err);
  if (r.text == localapi::kNotConnected) {
    out_ << r.text << "\n";
    return {};
  }
  out_ << "Success! " << r.text << "\n";
  return {};
}

Error Handlers::procStatus(commandtree::Invocation& ctx) {
  const auto state = deps_.client.ServiceConnectionState();
  if (!state.err.ok()) return failed(state.err);
  if (ctx.Option("json") == "true") {
    out_ << jsonform::Write(state.value) << "\n";
  } else {
    out_ << DescribeConnection(state.value, deps_.now ? deps_.now() : std::time(nullptr)) << "\n"
         << DescribeKillSwitch(state.value) << "\n";
  }
  return {};
}

// --- current and default server and protocol -----------------------------

Handlers::ServerInfo Handlers::getServer() {
  const auto current = deps_.client.ServiceSettingsServer();
  if (current.err.ok() && !current.value.Name.empty() && !current.value.Hostname.empty()) {
    return {current.value.Name, current.value.Hostname, {}};
  }
  return getDefaultServer();
}

Handlers::ServerInfo Handlers::getDefaultServer() {
  const auto settings = deps_.client.ServiceSettingsUser();
  if (!settings.err.ok()) return {"", "", settings.err};
  const auto& locations = settings.value.Vpn.Locations;
  if (!locations || locations->empty()) return {"", "", Error::NotFound(kNoLocations)};
  const settingsapi::QuellorServer* best = &locations->front();
  for (const auto& server : *locations) {
    if (server.Rank < best->Rank) best = &server;  // the first of equal ranks stays
  }
  return {best->Name, best->Hostname, {}};
}

Result<std::string> Handlers::getProtocol() {
  auto current = deps_.client.ServiceSettingsProtocol();
  if (current.err.ok() && !current.value.empty()) return current;
  return getDefaultProtocol();
}

Result<std::string> Handlers::getDefaultProtocol() {
  const auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return {"", offered.err};
  for (const std::string_view preferred : kProtocolPreference) {
    for (const auto& p : offered.value) {
      if (p == preferred) return {p, {}};
    }
  }
  return {"", Error::NotFound(kProtocolNotFound)};
}

// --- server selection ----------------------------------------------------

Error Handlers::procShowServer(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const ServerInfo s = getServer();
  if (!s.err.ok()) return fail("Could not show server: ", s.err);
  out_ << s.hostname << "   " << s.name << "\n";
  return {};
}

Error Handlers::procListServers(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const auto list = deps_.client.ServiceServersList();
  if (!list.err.ok()) return fail("Could not list servers: ", list.err);
  out_ << kServersHeading << "\n";
  for (const settingsapi::LocationName& location : list.value) {
    out_ << location.Hostname << " " << location.Name << "\n";
  }
  return {};
}

Error Handlers::procSetServer(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const std::string text = ctx.Arg(0);  // looked up as typed
  const auto chosen = text.empty() ? getServerByNumber() : getServerByString(text);
  if (!chosen.err.ok()) return fail("Could not set server: ", chosen.err);
  if (Error err = updateServer(chosen.value); !err.ok()) return fail("Could not set server: ", err);
  out_ << "Success: " << chosen.value << " set as new default\n";
  return {};
}

// Case-sensitive on purpose, as specified; the service's look-up
// (Settings::FindServerByString) ignores letter case.
Result<std::string> Handlers::getServerByString(const std::string& text) {
  const auto settings = deps_.client.ServiceSettingsUser();
  if (!settings.err.ok()) return {"", settings.err};
  if (settings.value.Vpn.Locations) {
    for (const auto& server : *settings.value.Vpn.Locations) {
      if (server.Hostname == text || server.Name.find(text) != std::string::npos) {
        return {server.Name, {}};
      }
    }
  }
  return {"", Error::NotFound(kServerNotFound)};
}

Result<std::vector<settingsapi::LocationName>> Handlers::listNumberedServers() {
  Result<std::vector<settingsapi::LocationName>> list = deps_.client.ServiceServersList();
  if (!list.err.ok()) return {{}, list.err};
  out_ << kServersHeading << "\n";
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    out_ << numbered(i + 1) << list.value[i].Hostname << " " << list.value[i].Name << "\n";
  }
  return list;
}

Result<std::string> Handlers::getServerByNumber() {
  const Result<std::vector<settingsapi::LocationName>> list = listNumberedServers();
  if (!list.err.ok()) return {"", list.err};
  const auto picked = pickListed(list.value.size());
  if (!picked.err.ok()) return {"", picked.err};
  return {list.value[picked.value].Name, {}};
}

Error Handlers::updateServer(const std::string& serverName) {
  const auto protocol = getProtocol();
  if (!protocol.err.ok()) return protocol.err;
  return installError(deps_.client.ServiceServerInstall(serverName, protocol.value));
}

Error Handlers::installError(const serviceclient::ActionResult& r) {
  if (r.refused()) return Error::Rejected(r.refusal);
  return r.err;
}

// --- protocol selection --------------------------------------------------

Error Handlers::procShowProtocol(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const auto p = getProtocol();
  if (!p.err.ok()) return fail("Could not show protocol: ", p.err);
  out_ << p.value << "\n";
  return {};
}

Error Handlers::procListProtocols(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return fail("Could not list protocols: ", offered.err);
  out_ << kProtocolsHeading << "\n";
  for (const auto& p : offered.value) out_ << p << "\n";
  return {};
}

Error Handlers::procSetProtocol(commandtree::Invocation& ctx) {
  checkAuthState(ctx);
  const std::string text = trim(ctx.Arg(0));
  const auto chosen = text.empty() ? getProtocolByNumber() : getProtocolByString(text);
  if (!chosen.err.ok()) return fail("Could not set protocol: ", chosen.err);
  if (Error err = updateProtocol(chosen.value); !err.ok()) return fail("Could not set protocol: ", err);
  out_ << "Success: " << chosen.value << " set as new default\n";
  return {};
}

Result<std::string> Handlers::getProtocolByString(const std::string& text) {
  const auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return {"", offered.err};
  for (const auto& p : offered.value) {
    if (p == text) return {p, {}};
  }
  return {"", Error::NotFound(kProtocolNotFound)};
}

Result<std::vector<std::string>> Handlers::listNumberedProtocols() {
  auto offered = deps_.client.ServiceProtocols();
  if (!offered.err.ok()) return {{}, offered.err};
  out_ << kProtocolsHeading << "\n";
  for (std::size_t i = 0; i < offered.value.size(); ++i) {
    out_ << numbered(i + 1) << offered.value[i] << "\n";
  }
  return offered;
}

Result<std::string> Handlers::getProtocolByNumber() {
  const auto list = listNumberedProtocols();
  if (!list.err.ok()) return {"", list.err};
  const auto picked = pickListed(list.value.size());
  if (!picked.err.ok()) return {"", picked.err};
  return {list.value[picked.value], {}};
}

Error Handlers::updateProtocol(const std::string& protocol) {
  const ServerInfo server = getServer();
  if (!server.err.ok()) return server.err;
  return installError(deps_.client.ServiceServerInstall(server.name, protocol));
}

// --- kill switch -----------------------------------------------------------

Error Handlers::procShowKillSwitch(commandtree::Invocation& ctx) {
  // The group's own action also runs for a word that is no sub-command.
  if (ctx.HasArgs()) {
    return fail("Error:", Error::InvalidInput("unknown kill switch setting \"" + ctx.Arg(0) + "\"; use on or off"));
  }
  const auto state = deps_.client.ServiceKillSwitch();
  if (!state.err.ok()) return failed(state.err);
  out_ << killSwitchLine(state.value.On) << "\n";
  return {};
}

Error Handlers::procKillSwitchOn(commandtree::Invocation&) { return setKillSwitch(true); }
Error Handlers::procKillSwitchOff(commandtree::Invocation&) { return setKillSwitch(false); }

Error Handlers::setKillSwitch(bool on) {
  const auto r = deps_.client.ServiceSetKillSwitch(on);
  if (!r.answered() || r.refused()) return refused(r);
  if (!r.err.ok()) return failed(r.err);
  out_ << killSwitchLine(on) << "\n";
  return {};
}

}  // namespace quellor::commands
