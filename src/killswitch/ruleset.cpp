#include "killswitch/ruleset.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>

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

constexpr const char* kNeighbourDiscovery =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } "
    "ip6 hoplimit 255 accept";
constexpr const char* kDnsOffTunnel = "meta l4proto { tcp, udp } th dport 53 drop";

// An interface name (at most 15 bytes of letters, digits, "-", "_" and
// "."), optionally ending in "*".
bool plainDevice(const std::string& device) {
  const std::size_t stem = device.size() - (!device.empty() && device.back() == '*' ? 1 : 0);
  if (stem == 0 || stem > 15) return false;
  return std::all_of(device.begin(), device.begin() + static_cast<std::ptrdiff_t>(stem), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Items as nft lists them in a set: comma-separated, in the given order
// (which must be nft's: ascending).
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// An anonymous set as nft lists it: one element bare, more in braces.
std::string elements(const std::vector<std::string>& items) {
  return items.size() == 1 ? items.front() : "{ " + listed(items) + " }";
}

std::vector<std::string> texts(const std::vector<Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const Prefix& p : prefixes) out.push_back(p.Text());
  return out;
}

// The words every rule is made of, each parsed and written anew.
struct Words {
  std::string serverFamily;  // nft's payload name: "ip" or "ip6"
  std::string server;
  std::string transport;  // "udp" or "tcp"
  std::string port;
  std::string device;  // quoted
  std::string users;
  std::string dhcpTargets;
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
              .serverFamily = server.value.family == Family::V4 ? "ip" : "ip6",
              .server = server.value.Text(),
              .transport = passage.transport == Transport::Tcp ? "tcp" : "udp",
              .port = std::to_string(passage.port),
              .device = "\"" + passage.devicePattern + "\"",
              .users = elements(users),
              .dhcpTargets = elements(texts(hostnet::Merged(std::move(dhcp)))),
          },
          {}};
}

class Table {
 public:
  void Set(const char* name, const char* type, const std::vector<Prefix>& members) {
    body_ += std::string("\tset ") + name + " {\n\t\ttype " + type + "\n\t\tflags interval\n";
    if (!members.empty()) body_ += "\t\telements = { " + listed(texts(members)) + " }\n";
    body_ += "\t}\n";
  }
  void Chain(const char* hook, const char* policy, const std::vector<std::string>& rules) {
    body_ += std::string("\tchain ") + hook + " {\n\t\ttype filter hook " + hook + " priority filter; policy " +
             policy + ";\n";
    for (const std::string& rule : rules) body_ += "\t\t" + rule + "\n";
    body_ += "\t}\n";
  }
  std::string Text() const {
    const std::string table = std::string(kTableFamily) + " " + kTableName;
    return "# The firewall rules of quellorservice, loaded with nft -f. The table is\n"
           "# created if missing and deleted first, so loading replaces it whole.\n"
           "table " + table + "\n"
           "delete table " + table + "\n"
           "table " + table + " {\n" + body_ + "}\n";
  }

 private:
  std::string body_;
};

}  // namespace

std::vector<std::uint32_t> TunnelUsers() {
  std::vector<std::uint32_t> users = {0};
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(kOpenVpnUser, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    users.push_back(found->pw_uid);
  }
  return users;
}

Result<std::string> Ruleset(const Settings& settings, const Passage& passage, const Host& host) {
  const Result<Words> made = wordsFor(passage, host);
  if (!made.err.ok()) return {{}, made.err};
  const Words& w = made.value;
  const bool lan = settings.lan == LanAccess::Allow;
  // The guard leaves IPv6 alone when the tunnel carries it.
  const bool guardIpv6 = !settings.block && !passage.carriesIpv6;

  Table table;
  if (lan && (settings.block || guardIpv6)) {
    std::vector<Prefix> lan4, lan6;
    for (const Prefix& p : hostnet::Lan(host.lan)) (p.family == Family::V4 ? lan4 : lan6).push_back(p);
    if (settings.block) table.Set("lan4", "ipv4_addr", lan4);
    table.Set("lan6", "ipv6_addr", lan6);
  }
  auto append = [](std::vector<std::string>& rules, std::initializer_list<std::string> more) {
    rules.insert(rules.end(), more);
  };

  // Loopback, the tunnel, and the tunnel's own packets to the server, sent
  // only by the users that carry it: open in either ruleset.
  const std::string toServer = w.serverFamily + " daddr " + w.server;
  std::vector<std::string> out = {
      "oifname \"lo\" accept",
      "oifname " + w.device + " accept",
      toServer + " " + w.transport + " dport " + w.port + " meta skuid " + w.users + " accept",
  };
  if (passage.gre) append(out, {toServer + " meta l4proto gre meta skuid " + w.users + " accept"});
  // The service's latency probes, which only it marks and only to the
  // servers' addresses; their connections carry the mark so that the
  // answers come back in.
  char probeMark[16];  // as nft lists it
  std::snprintf(probeMark, sizeof probeMark, "0x%08x", kProbeMark);
  append(out, {std::string("meta mark ") + probeMark + " ct mark set " + probeMark + " accept"});
  std::vector<std::string> forward = {"oifname " + w.device + " accept"};

  if (settings.block) {
    const std::string fromServer = w.serverFamily + " saddr " + w.server;
    std::vector<std::string> in = {
        "iifname \"lo\" accept",
        "iifname " + w.device + " accept",
        fromServer + " " + w.transport + " sport " + w.port + " accept",
    };
    if (passage.gre) append(in, {fromServer + " meta l4proto gre accept"});
    append(in, {std::string("ct mark ") + probeMark + " ct state established,related accept"});
    append(in, {"udp sport 67 udp dport 68 accept",
                std::string("ip6 saddr ") + kLinkLocal6 + " udp sport 547 udp dport 546 accept", kNeighbourDiscovery});
    append(out, {"ip daddr " + w.dhcpTargets + " udp sport 68 udp dport 67 accept",
                 std::string("ip6 daddr { ") + kLinkLocal6 + ", ff02::1:2 } udp sport 546 udp dport 547 accept",
                 kNeighbourDiscovery});
    // Replies to what left through the tunnel go back to the guest that
    // sent it.
    append(forward, {"iifname " + w.device + " ct direction reply accept"});
    if (lan) {
      append(in, {"ip saddr @lan4 accept", "ip6 saddr @lan6 accept"});
      for (auto* rules : {&out, &forward}) {
        append(*rules, {kDnsOffTunnel, "ip daddr @lan4 accept", "ip6 daddr @lan6 accept"});
      }
    }
    table.Chain("input", "drop", in);
    table.Chain("output", "drop", out);
    table.Chain("forward", "drop", forward);
  } else {
    append(out, {kDnsOffTunnel});
    append(forward, {kDnsOffTunnel});
    if (guardIpv6) {
      append(out, {kNeighbourDiscovery});
      for (auto* rules : {&out, &forward}) {
        append(*rules, {std::string("ip6 daddr { ") + kLinkLocal6 + ", " + kLinkMulticast6 + " } accept"});
        if (lan) append(*rules, {"ip6 daddr @lan6 accept"});
        append(*rules, {"meta nfproto ipv6 drop"});
      }
    }
    table.Chain("output", "accept", out);
    table.Chain("forward", "accept", forward);
  }
  return {table.Text(), {}};
}

std::string Normalised(std::string_view text) {
  const std::string start = std::string("table ") + kTableFamily + " " + kTableName + " {";
  const std::size_t at = text.find(start);
  if (at == std::string_view::npos) return {};
  std::string out;
  bool comment = false;
  bool blank = false;
  for (char c : text.substr(at)) {
    if (c == '\n') comment = false;
    if (comment) continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace quellor::killswitch
