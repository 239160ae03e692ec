#include "networkmanager/networkmanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/file.h"
#include "common/text.h"
#include "networkmanager/template.h"

namespace quellor::networkmanager {
namespace {

// What `ip` separates its columns with.
bool isColumnSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWordByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The next run of non-space bytes of `line` from `pos`, after the spaces
// before it; empty at the end of the line.
std::string_view nextColumn(std::string_view line, size_t& pos) {
  while (pos < line.size() && isColumnSpace(line[pos])) ++pos;
  const size_t from = pos;
  while (pos < line.size() && !isColumnSpace(line[pos])) ++pos;
  return line.substr(from, pos - from);
}

// One line of `ip -o address show`: "3: tun0    inet 198.19.2.2/24 brd ...";
// a link of a pair is shown as "veth0@if5", of which the name is the part
// before the '@'. Returns false for a line of any other shape.
bool parseAddressLine(std::string_view line, std::string& name, std::string& address) {
  size_t pos = 0;
  while (pos < line.size() && isDigit(line[pos])) ++pos;
  if (pos == 0 || pos >= line.size() || line[pos] != ':') return false;
  ++pos;
  if (pos >= line.size() || !isColumnSpace(line[pos])) return false;
  std::string_view link = nextColumn(line, pos);
  const std::string_view family = nextColumn(line, pos);
  if (family != "inet" && family != "inet6") return false;
  const std::string_view held = nextColumn(line, pos);
  if (link.empty() || held.empty()) return false;
  if (const size_t at = link.find('@', 1); at != std::string_view::npos && at + 1 < link.size()) {
    link = link.substr(0, at);
  }
  name.assign(link);
  address.assign(held);
  return true;
}

// The default route as `ip route show` prints it: "default via G dev D...",
// a dotted IPv4 gateway (four runs of digits) and a device of word bytes
// taken up to its last digit ("eth0.100" is eth0, "br-lan" has none).
bool parseDefaultRoute(std::string_view line, std::string& gateway, std::string& device) {
  constexpr std::string_view kHead = "default via ";
  constexpr std::string_view kDev = " dev ";
  if (!line.starts_with(kHead)) return false;
  size_t pos = kHead.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= line.size() || line[pos] != '.') return false;
      ++pos;
    }
    const size_t digits = pos;
    while (pos < line.size() && isDigit(line[pos])) ++pos;
    if (pos == digits) return false;
  }
  const std::string_view dotted = line.substr(kHead.size(), pos - kHead.size());
  if (line.substr(pos, kDev.size()) != kDev) return false;
  pos += kDev.size();
  const size_t from = pos;
  size_t lastDigit = std::string_view::npos;
  for (; pos < line.size() && isWordByte(line[pos]); ++pos) {
    if (isDigit(line[pos])) lastDigit = pos;
  }
  // At least one word byte before the digit that ends the name.
  if (lastDigit == std::string_view::npos || lastDigit == from) return false;
  gateway.assign(dotted);
  device.assign(line.substr(from, lastDigit + 1 - from));
  return true;
}

constexpr const char* kScintraHost = "127.0.0.1";

// Template and port by protocol, and how the tunnel's own packets travel
// to the server; the first row whose id matches the lower-cased protocol
// wins, anything else takes the pptp row. The OpenVPN templates name the
// tunnel's device "quellorN" (dev=quellor%d: the kernel picks the lowest
// free N, as a tunnel just taken down may hold its device a moment
// longer); pppd picks its own "pppN".
struct ProfileKind {
  const char* ids[2];
  const char* templateBase;
  std::int64_t port;  // 0: the caller's port
  bool localRelay;    // the tunnel goes through the scintra relay
  TunnelTraffic traffic;
};
constexpr ProfileKind kProfileKinds[] = {
    {{"openvpn", "openvpn160"}, "openvpn", 1194, false, {false, 1194, false, "quellor*"}},
    {{"openvpn256", nullptr}, "openvpn256", 443, false, {true, 443, false, "quellor*"}},
    {{"scintra", nullptr}, "scintra", kScintraLocalPort, true, {true, kScintraServerPort, false, "quellor*"}},
};
constexpr ProfileKind kDefaultKind = {{"pptp", nullptr}, "pptp", 0, false, {true, 1723, true, "ppp*"}};

const ProfileKind& profileKind(const std::string& lowerProtocol) {
  for (const auto& kind : kProfileKinds) {
    for (const char* id : kind.ids) {
      if (id && lowerProtocol == id) return kind;
    }
  }
  return kDefaultKind;
}

std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// A value as NetworkManager's keyfile reader expects it: backslash, line
// breaks and tab escaped, and blanks at either end written as \s so that
// the reader does not strip them. The value can then never end its line or
// add a key. A NUL byte cannot be represented at all.
Result<std::string> keyfileValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return {{}, Error::InvalidInput("value holds a NUL character")};
  size_t lead = 0;
  while (lead < value.size() && value[lead] == ' ') ++lead;
  size_t trail = 0;
  while (trail < value.size() - lead && value[value.size() - 1 - trail] == ' ') ++trail;
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ' ' && (i < lead || i >= value.size() - trail)) {
      out += "\\s";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

Result<TemplateRecord> templateRecord(const ConnectionSettings& s) {
  TemplateRecord record{"ConnectionSettings", {}};
  const std::pair<const char*, std::string> fields[] = {
      {"Username", s.Username},     {"Password", s.Password},
      {"ServerName", s.ServerName}, {"ServerHost", s.ServerHost},
      {"ServerPort", std::to_string(s.ServerPort)}, {"UUID", s.UUID},
      {"Timestamp", std::to_string(s.Timestamp)},
      {"Dns4", s.Dns4}, {"Dns6", s.Dns6}, {"IgnoreAutoDns", s.IgnoreAutoDns},
      {"Ipv6Method", s.Ipv6Method},
  };
  for (const auto& [name, value] : fields) {
    auto escaped = keyfileValue(value);
    if (!escaped.err.ok()) return {{}, Error::InvalidInput(std::string("field ") + name + ": " + escaped.err.message())};
    record.fields.emplace_back(name, std::move(escaped.value));
  }
  return {std::move(record), {}};
}

}  // namespace

// `line` is built from escaped values (text::Loggable) wherever they come
// from outside.
void NetworkManager::logLine(const std::string& line) { log_.Write(line + "\n"); }

std::vector<std::string> TunnelDevicePatterns() {
  std::vector<std::string> patterns;
  auto add = [&](const ProfileKind& kind) {
    if (std::find(patterns.begin(), patterns.end(), kind.traffic.devicePattern) == patterns.end()) {
      patterns.emplace_back(kind.traffic.devicePattern);
    }
  };
  for (const ProfileKind& kind : kProfileKinds) add(kind);
  add(kDefaultKind);
  return patterns;
}

TunnelTraffic ServerTraffic(const std::string& protocol) { return profileKind(text::ToLower(protocol)).traffic; }

// Compared as given, not in lower case: the service stores protocols in
// lower case, and a hand-edited "Scintra" has never started the relay.
bool UsesRelay(const std::string& protocol) { return profileKind(protocol).localRelay; }

NetworkManager::NetworkManager(process::Runner& runner, networkmanager::Release release, LogSink& log, Paths paths,
                               Sleeper sleep, ToolLimits limits, RelayHost* relay)
    : runner_(runner),
      release_(std::move(release)),
      log_(log),
      paths_(std::move(paths)),
      sleep_(std::move(sleep)),
      limits_(limits),
      ownRelay_(relay ? nullptr : std::make_unique<SystemRelayHost>(paths_, kScintraLocalPort)),
      relay_(relay ? *relay : *ownRelay_) {
  if (!sleep_) sleep_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  cliConnection_ = release_.IsOSLegacy() ? "con" : "connection";
}

Result<file::StagedFile> NetworkManager::StageProfile(const std::string& username, const std::string& password,
                                                       const std::string& protocol,
                                                       const accountsettings::QuellorServer& server,
                                                       std::int64_t serverPort,
                                                       const std::vector<std::string>& nameServers) {
  ConnectionSettings settings;
  // A keyfile list of each family; an address holds no ";", and anything
  // else is escaped with the rest of the fields.
  for (const std::string& address : nameServers) {
    (address.find(':') == std::string::npos ? settings.Dns4 : settings.Dns6) += address + ";";
  }
  if (!nameServers.empty()) settings.IgnoreAutoDns = "true";
  if (!settings.Dns6.empty()) settings.Ipv6Method = "auto";
  settings.UUID = newUuid();
  settings.ServerHost = server.IP;
  const std::string legacyPostfix = release_.IsOSLegacy() ? "-legacy" : "";

  const ProfileKind& kind = profileKind(text::ToLower(protocol));
  const std::string templateFile = std::string(kind.templateBase) + legacyPostfix + ".tmpl";
  const std::string templatePath = paths_.templates + templateFile;
  settings.ServerPort = kind.port != 0 ? kind.port : serverPort;
  if (kind.localRelay) settings.ServerHost = kScintraHost;

  logLine("Using template " + text::Loggable(templatePath) + " for " + text::Loggable(server.Name) + ":" +
          text::Loggable(server.Hostname));

  settings.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  settings.Username = username;
  settings.Password = password;
  settings.ServerName = kConnectionName;

  auto source = file::ReadWhole(templatePath);
  if (!source.err.ok()) return {{}, Error::Internal(source.err.message())};
  auto parsed = Template::Parse(templateFile, source.value);
  if (!parsed.err.ok()) return {{}, Error::Internal(parsed.err.message())};

  auto record = templateRecord(settings);
  if (!record.err.ok()) return {{}, record.err};
  auto profile = parsed.value.Execute(record.value);
  if (!profile.err.ok()) return {{}, profile.err};
  return file::Stage(ProfilePath(), profile.value);
}

Error NetworkManager::CommitProfile(file::StagedFile& staged) {
  if (Error err = PlaceProfile(staged); !err.ok()) return err;
  LoadProfile();
  return {};
}

void NetworkManager::LoadProfile() {
  // NetworkManager reads the file before nmcli answers, so a connect right
  // after this call brings up the new profile. Only this file is read,
  // not every profile on the host. Whether it took the file is not looked
  // at: the connect that follows says so in NetworkManager's words.
  runner_.Run({"nmcli", cliConnection_, "load", ProfilePath()}, {"nmcli " + cliConnection_ + " load", limits_.load});
}

Error NetworkManager::GenerateConfig(const std::string& username, const std::string& password,
                                     const std::string& protocol, const accountsettings::QuellorServer& server,
                                     std::int64_t serverPort) {
  Result<file::StagedFile> staged = StageProfile(username, password, protocol, server, serverPort);
  if (!staged.err.ok()) return staged.err;
  return CommitProfile(staged.value);
}

process::RunResult NetworkManager::runNmcli(const std::string& verb, std::chrono::milliseconds limit,
                                             const process::CancelToken* cancel) {
  const std::vector<std::string> argv = {"nmcli", cliConnection_, verb, "id", kConnectionName};
  logLine("Using commandline " + text::Loggable(process::CommandLine(runner_, argv)));
  auto result = runner_.Run(argv, {"nmcli " + cliConnection_ + " " + verb, limit, cancel});
  if (!result.err.ok()) logLine(text::Loggable(result.err.message()));
  return result;
}

ConnectResult NetworkManager::Connect(const accountsettings::QuellorServer& server, const std::string& protocol,
                                      const process::CancelToken* cancel) {
  const bool relay = UsesRelay(protocol);
  if (relay) {
    KillScintra();
    if (Error err = StartScintra(server, kScintraServerPort, cancel); !err.ok()) {
      return {{{}, {}, std::move(err)}, true};
    }
  }
  // Only the relay's host route needs the gateway; without it that route
  // cannot be added, and the tunnel is not brought up at all.
  Gateway gw;
  if (relay) {
    Result<Gateway> found = DetectGateway(cancel);
    if (!found.err.ok()) return {{{}, {}, std::move(found.err)}};
    gw = std::move(found.value);
  }
  process::RunResult output = runNmcli("up", limits_.up, cancel);
  if (relay) {
    sleep_(std::chrono::seconds(1));
    if (output.err.ok()) {
      // Keep the relay's own connection to the server on the old gateway,
      // and drop the host route NetworkManager adds for the relay address.
      process::RunResult route = AddRoute(server.IP, 32, gw.gateway, gw.device, cancel);
      if (!route.err.ok()) {
        route.err = Error::ToolFailed("Unable to add the host route to " + server.IP + ": " + route.err.message());
        return {std::move(route)};
      }
      RemoveRoute(kScintraHost, 32, cancel);
    }
  }
  return {std::move(output)};
}

process::RunResult NetworkManager::Disconnect(const accountsettings::QuellorServer& server, const std::string& protocol,
                                               Relay relay, const process::CancelToken* cancel) {
  process::RunResult output = runNmcli("down", limits_.down, cancel);
  if (UsesRelay(protocol)) {
    RemoveRoute(server.IP, 32, cancel);
    if (relay == Relay::kEnd) KillScintra();
  }
  return output;
}

namespace {

// nmcli's terse form: "FIELD:value", with ':' and '\' in the value
// escaped by a backslash. Returns false for a line without a field name.
bool terseField(std::string_view line, std::string& field, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  field.assign(line.substr(0, colon));
  value.clear();
  for (size_t i = colon + 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return true;
}

// "IP4.ADDRESS[2]" -> "IP4.ADDRESS".
std::string_view withoutIndex(std::string_view field) { return field.substr(0, field.find('[')); }

}  // namespace

std::string ActivePath(const std::string& upOutput) {
  static constexpr std::string_view kMark = "D-Bus active path: ";
  const size_t at = upOutput.find(kMark);
  if (at == std::string::npos) return {};
  const size_t from = at + kMark.size();
  size_t end = from;
  while (end < upOutput.size() && upOutput[end] != ')' && upOutput[end] != '\n' && upOutput[end] != ' ') ++end;
  std::string path = upOutput.substr(from, end - from);
  if (!path.starts_with("/org/freedesktop/NetworkManager/ActiveConnection/")) return {};
  return path;
}

bool AlreadyActive(const std::string& stderrText) {
  return stderrText.find("is already active") != std::string::npos;
}

std::string FailureReason(const std::string& stderrText) {
  std::string reason;
  text::AnyLine(stderrText, [&reason](std::string_view line) {
    line = text::TrimSpace(line);
    if (line.starts_with("Hint:")) return false;
    if (line.starts_with("Error:")) line = text::TrimSpace(line.substr(6));
    reason = line;
    return !reason.empty();
  });
  return reason;
}

Result<LiveState> NetworkManager::State() {
  // Only the fields of an active connection: for one that is not active
  // nmcli prints none of them.
  const std::vector<std::string> argv = {
      "nmcli", "-t", "-f", "GENERAL.STATE,IP4.ADDRESS,IP6.ADDRESS,IP4.DNS,IP6.DNS", cliConnection_, "show", "id", kConnectionName};
  auto result = runner_.Run(argv, {"nmcli " + cliConnection_ + " show", limits_.show, nullptr});
  if (!result.err.ok()) {
    // Exit status 10: no such connection, so certainly not active.
    if (result.err == process::ExitStatusError(10)) return {};
    const std::string reason = FailureReason(result.stderrText);
    return {{}, Error::ToolFailed(reason.empty() ? result.err.message() : reason)};
  }
  LiveState live;
  std::string field, value;
  text::AnyLine(result.stdoutText, [&](std::string_view line) {
    if (!terseField(line, field, value)) return false;
    const std::string_view name = withoutIndex(field);
    if (name == "GENERAL.STATE") {
      live.state = value;
    } else if ((name == "IP4.ADDRESS" || name == "IP6.ADDRESS") && !value.empty() &&
               !value.starts_with("fe80:")) {
      // A link-local address is the interface's own, not one of the VPN's.
      live.addresses.push_back(value);
    } else if ((name == "IP4.DNS" || name == "IP6.DNS") && !value.empty()) {
      live.dnsServers.push_back(value);
    }
    return false;
  });
  if (live.state.empty()) return {};  // not active: the rest means nothing
  // NetworkManager names only the VPN's base device (GENERAL.IP-IFACE); the
  // tunnel's own interface is the one that holds the VPN's address.
  if (!live.addresses.empty()) live.device = interfaceHolding(live.addresses.front());
  return {std::move(live), {}};
}

DnsManagement NetworkManager::Resolver() {
  return AskDnsManagement(runner_, file::SystemFileCalls(), paths_.resolvConf);
}

std::string NetworkManager::interfaceHolding(const std::string& address) {
  // "3: tun0    inet 198.19.2.2/24 brd ... scope global tun0\ ..."
  auto result = runner_.Run({"ip", "-o", "address", "show"}, {"ip address show", limits_.ip, nullptr});
  if (!result.err.ok()) return {};
  std::string found;
  text::AnyLine(result.stdoutText, [&](std::string_view line) {
    std::string name, held;
    if (!parseAddressLine(line, name, held) || held != address) return false;
    found = std::move(name);
    return true;
  });
  return found;
}

Result<Gateway> NetworkManager::DetectGateway(const process::CancelToken* cancel) {
  auto result = runner_.Run({"ip", "route", "show"}, {"ip route show", limits_.ip, cancel});
  std::string gateway, device;
  if (result.err.ok() && text::AnyLine(result.stdoutText, [&](std::string_view line) {
        return parseDefaultRoute(line, gateway, device);
      })) {
    return {{std::move(gateway), std::move(device)}, {}};
  }
  return {{}, Error::NotFound("Unable to detect gateway")};
}

process::RunResult NetworkManager::runIp(const std::vector<std::string>& argv, const process::CancelToken* cancel) {
  auto result = runner_.Run(argv, {argv[0] + " " + argv[1] + " " + argv[2], limits_.ip, cancel});
  if (!result.err.ok()) {
    logLine("Error: " + text::Loggable(result.err.message()));
    logLine("Output: " + text::Loggable(result.stdoutText));
  }
  return result;
}

process::RunResult NetworkManager::AddRoute(const std::string& destination, int prefix, const std::string& gw,
                                             const std::string& dev, const process::CancelToken* cancel) {
  // A route of the same destination left by an earlier tunnel is
  // replaced: adding it again would fail with "File exists".
  return runIp({"ip", "route", "replace", destination + "/" + std::to_string(prefix), "via", gw, "dev", dev}, cancel);
}

process::RunResult NetworkManager::RemoveRoute(const std::string& destination, int prefix,
                                                const process::CancelToken* cancel) {
  return runIp({"ip", "route", "del", destination + "/" + std::to_string(prefix)}, cancel);
}

Error NetworkManager::StartScintra(const accountsettings::QuellorServer& server, std::int64_t serverPort,
                                   const process::CancelToken* cancel) {
  // The rule comes first: once the port listens, a connection from
  // another user would otherwise queue up for the relay to carry.
  const std::string guard = RelayGuardRuleset(kScintraLocalPort, relay_.TunnelUsers());
  process::RunOptions nftOptions{"nft -f -", limits_.nft, cancel};
  nftOptions.input = guard;
  auto guarded = runner_.Run({"nft", "-f", "-"}, nftOptions);
  if (!guarded.err.ok()) {
    const std::string why = FailureReason(guarded.stderrText);
    Error err = Error::ToolFailed("Unable to guard the relay's port: " + guarded.err.message() +
                                  (why.empty() ? "" : ": " + why));
    logLine(text::Loggable(err.message()));
    return err;
  }
  Result<int> socket = relay_.ListeningSocket(kScintraLocalPort);
  if (!socket.err.ok()) {
    logLine(text::Loggable(socket.err.message()));
    return socket.err;
  }
  process::RunOptions options{paths_.scintraScript, limits_.relayStart, cancel};
  options.listeningSocket = socket.value;
  auto result = runner_.Run({paths_.scintraScript, std::to_string(kScintraLocalPort), server.IP,
                             std::to_string(serverPort)},
                            options);
  if (!result.err.ok()) {
    logLine(text::Loggable(result.err.message()));
    // The script says why on standard error (a port taken, the relay's own
    // complaint); the answer does not carry it, so the log must.
    const std::string_view why = text::TrimSpace(result.stderrText);
    if (!why.empty()) logLine(text::Loggable(why));
  }
  return result.err;
}

void NetworkManager::KillScintra() { relay_.EndRelay(); }

}  // namespace quellor::networkmanager
