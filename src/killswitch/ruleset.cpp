#include "killswitch/ruleset.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "hostnet/lan.h"

namespace quellor::killswitch {
namespace {

using hostnet::Family;
using hostnet::Prefix;

// The user NetworkManager's OpenVPN plugin has OpenVPN switch to once the
// tunnel is open; sockets it opens later (a TCP reconnect) are this user's.
constexpr const char* kOpenVpnUser = "nm-openvpn";

using hostnet::kLinkLocal6;
using hostnet::kLinkMulticast6;

// An interface name (at most 15 bytes of letters, digits, "-", "_" and
// "."), optionally ending in "*".
bool plainDevice(const std::string& device) {
  // The star is not counted: "tun*" has a stem of 3, while "*" alone has 0 and is refused, as it
  // would match every device.
  const std::size_t stem = device.size() - (!device.empty() && device.back() == '*' ? 1 : 0);
  if (stem == 0 || stem > 15) return false;
  return std::all_of(device.begin(), device.begin() + static_cast<std::ptrdiff_t>(stem), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::vector<std::string> texts(const std::vector<Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const Prefix& p : prefixes) out.push_back(p.Text());
  return out;
}

Rule accept(std::vector<Match> matches) { return {std::move(matches), Verdict::Accept}; }
Rule drop(std::vector<Match> matches) { return {std::move(matches), Verdict::Drop}; }

// IPv6 neighbour discovery, which only ever crosses one link.
Rule neighbourDiscovery() {
  return accept({{Field::Icmpv6Type,
                  {"nd-router-solicit", "nd-router-advert", "nd-neighbor-solicit", "nd-neighbor-advert",
                   "nd-redirect"}},
                 {Field::Ip6HopLimit, {"255"}}});
}

Rule dnsOffTunnel() { return drop({{Field::L4Protocol, {"tcp", "udp"}}, {Field::DestinationPort, {"53"}}}); }

// DNS only to the user's name servers: through the tunnel, or directly to
// those on the LAN when LAN access is allowed (`lan` empty when it is
// not); every other query is dropped, the tunnel's too.
Result<std::vector<Rule>> chosenDns(const std::vector<Prefix>& servers, const std::string& device,
                                    const std::vector<Prefix>& lan) {
  if (servers.empty()) return {};
  std::vector<std::string> tunnel4, tunnel6, lan4, lan6;
  for (const Prefix& p : servers) {
    if (!p.IsAddress()) return {{}, Error::InvalidInput("a name server is no IP address")};
    const bool onLan = hostnet::InLan(lan, p);
    const bool v4 = p.family == Family::V4;
    (onLan ? (v4 ? lan4 : lan6) : (v4 ? tunnel4 : tunnel6)).push_back(p.Text());
  }
  const Match dns = {Field::DestinationPort, {"53"}};
  const Match transports = {Field::L4Protocol, {"tcp", "udp"}};
  std::vector<Rule> rules;
  for (const auto& [addresses, to, through] :
       {std::tuple{tunnel4, Field::Ip4Destination, true}, std::tuple{tunnel6, Field::Ip6Destination, true},
        std::tuple{lan4, Field::Ip4Destination, false}, std::tuple{lan6, Field::Ip6Destination, false}}) {
    if (addresses.empty()) continue;
    std::vector<Match> matches;
    if (through) matches.push_back({Field::OutInterface, {device}});
    matches.insert(matches.end(), {{to, addresses}, transports, dns});
    rules.push_back(accept(std::move(matches)));
  }
  rules.push_back(drop({transports, dns}));
  return {std::move(rules), {}};
}

// What every blocking table lets through on the links themselves: DHCP
// and DHCPv6 answers and neighbour discovery coming in, ...
std::vector<Rule> linkServicesIn() {
  return {accept({{Field::UdpSourcePort, {"67"}}, {Field::UdpDestinationPort, {"68"}}}),
          accept({{Field::Ip6Source, {kLinkLocal6}}, {Field::UdpSourcePort, {"547"}}, {Field::UdpDestinationPort, {"546"}}}),
          neighbourDiscovery()};
}

// ... and DHCP to `dhcpTargets`, DHCPv6 and neighbour discovery going out.
std::vector<Rule> linkServicesOut(const std::vector<std::string>& dhcpTargets) {
  return {accept({{Field::Ip4Destination, dhcpTargets}, {Field::UdpSourcePort, {"68"}}, {Field::UdpDestinationPort, {"67"}}}),
          accept({{Field::Ip6Destination, {kLinkLocal6, "ff02::1:2"}},
                  {Field::UdpSourcePort, {"546"}},
                  {Field::UdpDestinationPort, {"547"}}}),
          neighbourDiscovery()};
}

// LAN access in a blocking table: both directions to the LAN sets, never
// its DNS.
void allowLan(std::vector<Rule>& in, std::vector<Rule>& out, std::vector<Rule>& forward) {
  in.insert(in.end(), {accept({{Field::Ip4Source, {}, "lan4"}}), accept({{Field::Ip6Source, {}, "lan6"}})});
  for (auto* rules : {&out, &forward}) {
    rules->insert(rules->end(), {dnsOffTunnel(), accept({{Field::Ip4Destination, {}, "lan4"}}),
                                 accept({{Field::Ip6Destination, {}, "lan6"}})});
  }
}

// Each admitted session in both directions by its exact addresses and
// ports, for every ruleset; an error when one is not a pair of addresses
// of one family with ports in range.
Error admitSessions(const std::vector<AdmittedSession>& sessions, std::vector<Rule>* in, std::vector<Rule>& out) {
  std::vector<Rule> incoming, outgoing;
  for (const AdmittedSession& s : sessions) {
    if (!s.local.IsAddress() || !s.peer.IsAddress() || s.local.family != s.peer.family) {
      return Error::InvalidInput("an admitted session's ends are no addresses of one family");
    }
    if (s.localPort < 1 || s.localPort > 65535 || s.peerPort < 1 || s.peerPort > 65535) {
      return Error::InvalidInput("an admitted session's port is out of range");
    }
    const bool v4 = s.local.family == Family::V4;
    const Field source = v4 ? Field::Ip4Source : Field::Ip6Source;
    const Field destination = v4 ? Field::Ip4Destination : Field::Ip6Destination;
    const std::string local = s.local.Text(), peer = s.peer.Text();
    const std::string localPort = std::to_string(s.localPort), peerPort = std::to_string(s.peerPort);
    incoming.push_back(accept({{source, {peer}},
                               {Field::TcpSourcePort, {peerPort}},
                               {destination, {local}},
                               {Field::TcpDestinationPort, {localPort}}}));
    outgoing.push_back(accept({{source, {local}},
                               {Field::TcpSourcePort, {localPort}},
                               {destination, {peer}},
                               {Field::TcpDestinationPort, {peerPort}}}));
  }
  // Right after loopback's rule, ahead of any that drops.
  if (in) in->insert(in->begin() + 1, incoming.begin(), incoming.end());
  out.insert(out.begin() + 1, outgoing.begin(), outgoing.end());
  return {};
}

// The values every rule is made of, each parsed and written anew.
struct Words {
  bool serverV4 = true;
  std::string server;
  bool tcp = false;
  std::string port;
  std::string device;
  std::vector<std::string> users;
  std::vector<std::string> dhcpTargets;
};

Result<Words> wordsFor(const Passage& passage, const Host& host) {
  const Result<Prefix> server = Prefix::Parse(passage.serverAddress);
  if (!server.err.ok() || !server.value.IsAddress()) {
    return {{}, Error::InvalidInput("the server address is no IP address")};
  }
  if (passage.port < 1 || passage.port > 65535) return {{}, Error::InvalidInput("the server port is out of range")};
  if (!plainDevice(passage.devicePattern)) return {{}, Error::InvalidInput("the tunnel device is no interface name")};
  if (host.tunnelUsers.empty()) return {{}, Error::InvalidInput("no user carries the tunnel")};
  std::vector<Prefix> dhcp = host.dhcpServers;
  for (const Prefix& p : dhcp) {
    if (p.family != Family::V4 || !p.IsAddress()) return {{}, Error::InvalidInput("a DHCP server is no IPv4 address")};
  }
  dhcp.push_back(Prefix::Parse("255.255.255.255").value);
  std::vector<std::uint32_t> uids = host.tunnelUsers;
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> users;
  for (std::uint32_t uid : uids) users.push_back(std::to_string(uid));
  return {{
              .serverV4 = server.value.family == Family::V4,
              .server = server.value.Text(),
              .tcp = passage.transport == Transport::Tcp,
              .port = std::to_string(passage.port),
              .device = passage.devicePattern,
              .users = std::move(users),
              .dhcpTargets = texts(hostnet::Merged(std::move(dhcp))),
          },
          {}};
}

}  // namespace

std::vector<std::uint32_t> TunnelUsers() {
  // Root is listed whatever the lookup gives, so the result is never empty, which wordsFor
  // requires.
  std::vector<std::uint32_t> users = {0};
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(kOpenVpnUser, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    users.push_back(found->pw_uid);
  }
  return users;
}

Result<Table> Ruleset(const Settings& settings, const Passage& passage, const Host& host) {
  const Result<Words> made = wordsFor(passage, host);
  if (!made.err.ok()) return {{}, made.err};
  const Words& w = made.value;
  const bool lan = settings.lan == LanAccess::Allow;

  Table table;
  if (lan) {
    std::vector<Prefix> lan4, lan6;
    for (const Prefix& p : hostnet::Lan(host.lan)) (p.family == Family::V4 ? lan4 : lan6).push_back(p);
    if (settings.block) table.sets.push_back({"lan4", SetType::Ipv4Address, lan4});
    table.sets.push_back({"lan6", SetType::Ipv6Address, lan6});
  }
  auto append = [](std::vector<Rule>& rules, std::initializer_list<Rule> more) {
    rules.insert(rules.end(), more);
  };
  const Field toServer = w.serverV4 ? Field::Ip4Destination : Field::Ip6Destination;
  const Field fromServer = w.serverV4 ? Field::Ip4Source : Field::Ip6Source;
  const Field serverPort = w.tcp ? Field::TcpDestinationPort : Field::UdpDestinationPort;
  const Field serverSourcePort = w.tcp ? Field::TcpSourcePort : Field::UdpSourcePort;
  const Match sentByTunnelUsers{Field::SocketUser, w.users};

  // Loopback, the tunnel, and the tunnel's own packets to the server, sent
  // only by the users that carry it: open in either ruleset.
  std::vector<Rule> out = {
      accept({{Field::OutInterface, {"lo"}}}),
      accept({{Field::OutInterface, {w.device}}}),
      accept({{toServer, {w.server}}, {serverPort, {w.port}}, sentByTunnelUsers}),
  };
  if (passage.gre) append(out, {accept({{toServer, {w.server}}, {Field::L4Protocol, {"gre"}}, sentByTunnelUsers})});
  // The service's latency probes, which only it marks and only to the
  // servers' addresses; their connections carry the mark so that the
  // answers come back in.
  const std::string probeMark = MarkText(kProbeMark);
  append(out, {Rule{{{Field::Mark, {probeMark}}}, Verdict::Accept, probeMark}});
  std::vector<Rule> forward = {accept({{Field::OutInterface, {w.device}}})};
  // The user's name servers come before the tunnel's own rule, which would
  // let any query through.
  const auto dns = chosenDns(settings.dns, w.device, lan ? hostnet::Lan(host.lan) : std::vector<Prefix>{});
  if (!dns.err.ok()) return {{}, dns.err};
  out.insert(out.begin() + 1, dns.value.begin(), dns.value.end());
  forward.insert(forward.begin(), dns.value.begin(), dns.value.end());

  if (settings.block) {
    std::vector<Rule> in = {
        accept({{Field::InInterface, {"lo"}}}),
        accept({{Field::InInterface, {w.device}}}),
        accept({{fromServer, {w.server}}, {serverSourcePort, {w.port}}}),
    };
    if (passage.gre) append(in, {accept({{fromServer, {w.server}}, {Field::L4Protocol, {"gre"}}})});
    append(in, {accept({{Field::ConntrackMark, {probeMark}}, {Field::ConntrackState, {"established", "related"}}})});
    for (Rule& r : linkServicesIn()) in.push_back(std::move(r));
    for (Rule& r : linkServicesOut(w.dhcpTargets)) out.push_back(std::move(r));
    // Replies to what left through the tunnel go back to the guest that
    // sent it.
    append(forward, {accept({{Field::InInterface, {w.device}}, {Field::ConntrackDirection, {"reply"}}})});
    if (lan) allowLan(in, out, forward);
    if (Error err = admitSessions(host.sessions, &in, out); !err.ok()) return {{}, err};
    table.chains = {{Hook::Input, Verdict::Drop, in},
                    {Hook::Output, Verdict::Drop, out},
                    {Hook::Forward, Verdict::Drop, forward}};
  } else {
    append(out, {dnsOffTunnel(), neighbourDiscovery()});
    append(forward, {dnsOffTunnel()});
    for (auto* rules : {&out, &forward}) {
      append(*rules, {accept({{Field::Ip6Destination, {kLinkLocal6, kLinkMulticast6}}})});
      if (lan) append(*rules, {accept({{Field::Ip6Destination, {}, "lan6"}})});
      append(*rules, {drop({{Field::NetfilterFamily, {"ipv6"}}})});
    }
    // The guard drops IPv6 off the tunnel, a session over it too.
    if (Error err = admitSessions(host.sessions, nullptr, out); !err.ok()) return {{}, err};
    table.chains = {{Hook::Output, Verdict::Accept, out}, {Hook::Forward, Verdict::Accept, forward}};
  }
  return {table, {}};
}

// Lockdown ----------------------------------------------------------------

namespace {

// The account API's addresses by family, each an address; an error
// otherwise.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> accountAddresses(const Host& host) {
  std::vector<std::string> v4, v6;
  for (const Prefix& p : host.accountApi) {
    if (!p.IsAddress()) return {{}, Error::InvalidInput("an account API address is no IP address")};
    (p.family == Family::V4 ? v4 : v6).push_back(p.Text());
  }
  if (!host.accountApi.empty() && (host.accountApiPort < 1 || host.accountApiPort > 65535)) {
    return {{}, Error::InvalidInput("the account API port is out of range")};
  }
  return {{std::move(v4), std::move(v6)}, {}};
}

}  // namespace

Result<Table> LockdownRuleset(const Settings& settings, const Host& host) {
  std::vector<Prefix> dhcp = host.dhcpServers;
  for (const Prefix& p : dhcp) {
    if (p.family != Family::V4 || !p.IsAddress()) return {{}, Error::InvalidInput("a DHCP server is no IPv4 address")};
  }
  dhcp.push_back(Prefix::Parse("255.255.255.255").value);
  const std::vector<std::string> dhcpTargets = texts(hostnet::Merged(std::move(dhcp)));
  const auto api = accountAddresses(host);
  if (!api.err.ok()) return {{}, api.err};
  const bool lan = settings.lan == LanAccess::Allow;

  Table table;
  if (lan) {
    std::vector<Prefix> lan4, lan6;
    for (const Prefix& p : hostnet::Lan(host.lan)) (p.family == Family::V4 ? lan4 : lan6).push_back(p);
    table.sets.push_back({"lan4", SetType::Ipv4Address, lan4});
    table.sets.push_back({"lan6", SetType::Ipv6Address, lan6});
  }
  const std::string probeMark = MarkText(kProbeMark);
  const std::string apiMark = MarkText(kAccountApiMark);
  const std::string apiPort = std::to_string(host.accountApiPort);
  std::vector<Rule> in = {accept({{Field::InInterface, {"lo"}}})};
  std::vector<Rule> out = {accept({{Field::OutInterface, {"lo"}}}),
                           Rule{{{Field::Mark, {probeMark}}}, Verdict::Accept, probeMark}};
  // The helper's exchange with the account API, so that login and
  // refresh work while everything else is held back.
  for (const auto& [addresses, to] : {std::pair{api.value.first, Field::Ip4Destination},
                                      std::pair{api.value.second, Field::Ip6Destination}}) {
    if (addresses.empty()) continue;
    out.push_back(Rule{{{Field::Mark, {apiMark}}, {to, addresses}, {Field::TcpDestinationPort, {apiPort}}},
                       Verdict::Accept,
                       apiMark});
  }
  for (const std::string& mark : {probeMark, apiMark}) {
    in.push_back(accept({{Field::ConntrackMark, {mark}}, {Field::ConntrackState, {"established", "related"}}}));
  }
  for (Rule& r : linkServicesIn()) in.push_back(std::move(r));
  for (Rule& r : linkServicesOut(dhcpTargets)) out.push_back(std::move(r));
  std::vector<Rule> forward;
  if (lan) allowLan(in, out, forward);
  if (Error err = admitSessions(host.sessions, &in, out); !err.ok()) return {{}, err};
  table.chains = {{Hook::Input, Verdict::Drop, in},
                  {Hook::Output, Verdict::Drop, out},
                  {Hook::Forward, Verdict::Drop, forward}};
  return {table, {}};
}

}  // namespace quellor::killswitch
