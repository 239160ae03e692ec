// The host's LAN as its kernel sees it: the subnets directly attached to
// its physical links, and a watch that tells when they may have changed.
//
// A subnet is attached when the main routing table reaches it through a
// link without a gateway (the routes the kernel adds for an address, and
// any other on-link route). A link is physical when it has an Ethernet
// link layer (wired, wireless, bridges, veth and taps) and is neither
// loopback nor point-to-point: tunnels of any kind never make a LAN.
//
// Routes wider than /8 (IPv4) or /32 (IPv6) are no LAN even when on-link:
// a network that hands out such a netmask would turn much of the internet
// into "LAN" for whoever allows LAN access.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hostnet/netlink.h"
#include "hostnet/prefix.h"

namespace quellor::hostnet {

// The narrowest on-link routes still taken as a LAN, by family.
inline constexpr int kWidestLan4 = 8;
inline constexpr int kWidestLan6 = 32;

// IPv6 link-local unicast, and link-local multicast (neighbour discovery's,
// DHCPv6's and mDNS's groups among them).
inline constexpr const char* kLinkLocal6 = "fe80::/10";
inline constexpr const char* kLinkMulticast6 = "ff02::/16";

// What is the LAN wherever the host is: the private and link-local ranges
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fc00::/7 and
// fe80::/10, and the link-local multicast groups 224.0.0.0/24 (mDNS's
// 224.0.0.251 among them), SSDP's 239.255.255.250 and ff02::/16.
std::vector<Prefix> FixedLanRanges();

// The LAN of a host whose physical links have `attached` subnets: those
// and the fixed ranges, merged.
std::vector<Prefix> Lan(const std::vector<Prefix>& attached);

// Whether `address` lies in one of `lan`.
bool InLan(const std::vector<Prefix>& lan, const Prefix& address);

// The client's address of an SSH session, from the value of SSH_CONNECTION
// ("CLIENT-ADDRESS CLIENT-PORT SERVER-ADDRESS SERVER-PORT"); none when the
// value is no such thing.
std::optional<Prefix> SshClientAddress(std::string_view sshConnection);

// The attached subnets of the physical links, read from the kernel now,
// merged (Merged) so that none lies inside another.
Result<std::vector<Prefix>> AttachedSubnets();

// Tells when links or routes change, for an event loop: wait until Fd() is
// readable, then call Changed(), which reads what waits without blocking.
// It says only that something changed; AttachedSubnets() tells what is so.
class LanWatch {
 public:
  static Result<LanWatch> Open();
  LanWatch() = default;  // watches nothing until replaced by one Open() made

  int Fd() const { return socket_.Fd(); }
  // True when a link or a route was added, changed or removed since the
  // last call (or notices were lost, which may hide one).
  Result<bool> Changed();

 private:
  explicit LanWatch(NetlinkSocket socket) : socket_(std::move(socket)) {}
  NetlinkSocket socket_;
};

}  // namespace quellor::hostnet
