// The rules of the table "inet quellor": one pure function from what is
// wanted (Settings), the tunnel (Passage) and what the host looks like
// (Host) to the table's value (table.h).
//
// The one table holds one of three rulesets at a time:
//  - the kill switch (Settings::block), while it is on and a connection is
//    wanted: input, output and forward chains that drop everything but
//    loopback, the tunnel's device, the tunnel's own packets to and from
//    the VPN server (sent only by the users that carry the tunnel), DHCP,
//    IPv6 neighbour discovery and, when LAN access is allowed, the LAN in
//    both directions except DNS;
//  - the leak guard, while a tunnel is up and the kill switch is off:
//    output and forward chains that let everything pass but DNS (port 53)
//    off the tunnel and IPv6 off the tunnel other than link-local traffic,
//    neighbour discovery and DHCPv6 (and the LAN's, when LAN access is
//    allowed): the tunnels carry no IPv6.
//  With name servers of the user's choice, either of these lets DNS out
//  only to them, through the tunnel (or to one on the LAN, directly, when
//  LAN access is allowed), ahead of every other rule but loopback's.
//  - lockdown (LockdownRuleset), while it is on and no tunnel is wanted:
//    the kill switch's chains without a tunnel, which let out only
//    loopback, DHCP, neighbour discovery, the LAN when LAN access is
//    allowed, the latency probes and the account API exchange (packets
//    the helper marks, to the API's addresses and port only). A connect
//    replaces it by the kill switch's rules for its tunnel.
// Admitted sessions (Host::sessions), remote logins over the LAN kept open
// while the rest of the LAN is blocked, pass either way through every
// ruleset, each matched by its exact addresses and ports.
// The kill switch's chains stop all the guard stops, so switching between
// them is one load that replaces the table whole.
//
// Every value is written here from parsed values: addresses and networks
// rewritten in canonical form, numbers, and a device name of plain
// characters. Nothing from the account settings can add words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "hostnet/prefix.h"
#include "killswitch/table.h"

namespace quellor::killswitch {

// The mark of the service's latency probes (SO_MARK): either ruleset
// lets them out to the servers they measure and their answers back in,
// wherever the tunnel stands.
inline constexpr std::uint32_t kProbeMark = 0x4c415459;
// The mark of the account API helper's sockets (SO_MARK): lockdown lets
// them out to the API's addresses and port, and their answers back in.
inline constexpr std::uint32_t kAccountApiMark = 0x41434354;

enum class LanAccess { Block, Allow };

// What the user wants of the table.
struct Settings {
  bool block = false;                // the kill switch; false: the leak guard
  LanAccess lan = LanAccess::Block;  // whether the LAN stays reachable (never its DNS)
  // Name servers of the user's choice (addresses); empty: the VPN's. While
  // a tunnel is wanted DNS (port 53) leaves only for them, through the
  // tunnel, or directly to one on the LAN when LAN access is allowed.
  std::vector<hostnet::Prefix> dns = {};
};

enum class Transport { Udp, Tcp };

// The tunnel: what it needs on the physical links, and what it carries.
struct Passage {
  std::string serverAddress;  // an IPv4 or IPv6 address as text
  Transport transport = Transport::Udp;
  std::int64_t port = 0;       // the server's port
  bool gre = false;            // the tunnel's data travels as GRE as well (pptp)
  std::string devicePattern;   // the tunnel device's name; a trailing "*" matches any rest
};

// A TCP connection let through whatever else the table blocks: both ends
// as the kernel names them (the host's and the peer's), of one family.
struct AdmittedSession {
  hostnet::Prefix local;  // an address of the host
  std::int64_t localPort = 0;
  hostnet::Prefix peer;   // the address of the other end
  std::int64_t peerPort = 0;
  friend bool operator==(const AdmittedSession&, const AdmittedSession&) = default;
};

// What the host looks like.
struct Host {
  std::vector<hostnet::Prefix> lan = {};          // subnets attached to its physical links (hostnet::Lan adds the rest)
  std::vector<hostnet::Prefix> dhcpServers = {};  // IPv4 addresses of its links' DHCP servers
  std::vector<std::uint32_t> tunnelUsers = {};    // the users whose sockets may reach the VPN server
  // Where the account API answers, for lockdown: its addresses (none: it
  // is not reachable under lockdown) and its TCP port.
  std::vector<hostnet::Prefix> accountApi = {};
  std::int64_t accountApiPort = 0;
  // Connections admitted whatever else is blocked (see AdmittedSession).
  std::vector<AdmittedSession> sessions = {};
};

// Root (the relay, pppd, and OpenVPN until it drops its rights) and the
// user NetworkManager's OpenVPN plugin runs OpenVPN as, when it exists.
std::vector<std::uint32_t> TunnelUsers();

// The whole table. An error when the server address is no IP address,
// the port is out of range, the device is no interface name, no user
// carries the tunnel, a DHCP server is no IPv4 address, a name server
// no address, or an admitted session's ends are no addresses of one
// family with ports in range.
Result<Table> Ruleset(const Settings& settings, const Passage& passage, const Host& host);

// Lockdown's table: what blocks while no tunnel is wanted (`settings.lan`
// is read, `block` is implied). An error when a DHCP server or an account
// API address is no address, the port is out of range, or an admitted
// session is not as Ruleset takes it.
Result<Table> LockdownRuleset(const Settings& settings, const Host& host);

// Split tunnelling: what goes around the tunnel. A route chain marks the
// packets of the excluded programs' sockets (their cgroup) and those to
// the excluded subnets, and gives their connections the mark too; the
// mark sends them by a routing table of the host's own routes (the split
// room's routing rule), a nat chain gives them the source address of the
// device they leave on, and every ruleset (lockdown's too) lets them out
// and, by the connection's mark, their answers in, marked again so that a
// strict reverse-path check routes them as they left. Loopback is never
// marked, nor, while the tunnel is up, name look-ups: they keep to the
// tunnel's name server.
inline constexpr std::uint32_t kSplitMark = 0x51534c54;

struct Exclusions {
  std::optional<CgroupRef> cgroup = {};         // where the excluded programs run
  std::vector<hostnet::Prefix> subnets = {};    // networks reached over the host's own routes
  bool tunnelUp = false;                        // name look-ups of excluded programs stay in the tunnel
  bool Empty() const { return !cgroup && subnets.empty(); }
};

// `table` (either ruleset, or an empty table while neither is loaded) with
// the exclusions' chains and rules; `table` itself when there are none.
// An error when the cgroup is no valid reference.
Result<Table> WithExclusions(Table table, const Exclusions& exclusions);

// `table` as the early boot loads it: without the rules that name a
// cgroup, which no longer exists then (an exclusion lasts for its
// program's life) and which nft would refuse.
Table ForBoot(Table table);

}  // namespace quellor::killswitch
