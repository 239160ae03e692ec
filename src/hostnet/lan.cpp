/*
 * Builds the LAN from two kernel dumps and a fixed list, and watches for changes to it.
 * AttachedSubnets first collects the indexes of physical links, then keeps the routes that leave
 * through one of them, so the link dump has to come before the route dump. Lan merges that result
 * with the fixed ranges, and InLan tests an address against such a list. LanWatch holds a separate
 * socket that only receives notices; after a change the caller reads the subnets again.
 */
#include "hostnet/lan.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace quellor::hostnet {
namespace {

// Each entry must parse without host bits set, because FixedLanRanges takes the parsed value
// without looking at the error.
constexpr const char* kFixedLan[] = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/24", "239.255.255.250",
    "fc00::/7",   kLinkLocal6,     kLinkMulticast6,
};

template <class T>
bool readStruct(std::span<const std::uint8_t> payload, T& out) {
  if (payload.size() < sizeof out) return false;
  std::memcpy(&out, payload.data(), sizeof out);
  return true;
}

// Attributes start at the next netlink alignment boundary of four bytes after the fixed struct: a
// head of 13 bytes would skip 16. A payload with nothing beyond that gives an empty span.
std::span<const std::uint8_t> attributesAfter(std::span<const std::uint8_t> payload, std::size_t head) {
  const std::size_t skip = NLMSG_ALIGN(head);
  return payload.size() > skip ? payload.subspan(skip) : std::span<const std::uint8_t>{};
}

bool physical(const ifinfomsg& link) {
  return link.ifi_type == ARPHRD_ETHER && (link.ifi_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) == 0;
}

// The on-link route in `payload` as a prefix, when it is one of the main
// table on a link of `links`.
bool attachedRoute(std::span<const std::uint8_t> payload, const std::set<int>& links, Prefix& out) {
  rtmsg route{};
  if (!readStruct(payload, route)) return false;
  if (route.rtm_family != AF_INET && route.rtm_family != AF_INET6) return false;
  // Leaves out the kernel's local, broadcast and multicast entries, and the default route, whose
  // destination length is 0.
  if (route.rtm_type != RTN_UNICAST || route.rtm_dst_len == 0) return false;
  const Family family = route.rtm_family == AF_INET ? Family::V4 : Family::V6;
  if (route.rtm_dst_len < (family == Family::V4 ? kWidestLan4 : kWidestLan6)) return false;
  // The header field has only eight bits, so it is just the starting value; RTA_TABLE, when
  // present, carries the full 32-bit table number and replaces it.
  std::uint32_t table = route.rtm_table;
  int link = 0;
  bool viaGateway = false;
  bool hasDestination = false;
  std::uint8_t destination[16] = {};
  const std::size_t addressSize = family == Family::V4 ? 4 : 16;
  ForEachAttribute(attributesAfter(payload, sizeof route), [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    switch (type) {
      case RTA_TABLE:
        if (value.size() >= 4) std::memcpy(&table, value.data(), 4);
        break;
      case RTA_OIF:
        if (value.size() >= 4) std::memcpy(&link, value.data(), 4);
        break;
      case RTA_DST:
        if (value.size() >= addressSize) {
          std::memcpy(destination, value.data(), addressSize);
          hasDestination = true;
        }
        break;
      case RTA_GATEWAY:
      case RTA_VIA:
      // A multipath route counts as routed through a gateway without its next hops being examined.
      case RTA_MULTIPATH:
        viaGateway = true;
        break;
      default:
        break;
    }
  });
  // Checked after all attributes are read, as they may come in any order. A route without RTA_OIF
  // keeps link 0, which is no interface index, and drops out here.
  if (table != RT_TABLE_MAIN || viaGateway || !hasDestination || !links.count(link)) return false;
  out = Prefix::Of(family, destination, route.rtm_dst_len);
  return true;
}

}  // namespace

std::vector<Prefix> FixedLanRanges() {
  std::vector<Prefix> ranges;
  for (const char* text : kFixedLan) ranges.push_back(Prefix::Parse(text).value);
  return ranges;
}

std::vector<Prefix> Lan(const std::vector<Prefix>& attached) {
  std::vector<Prefix> all = FixedLanRanges();
  all.insert(all.end(), attached.begin(), attached.end());
  return Merged(std::move(all));
}

bool InLan(const std::vector<Prefix>& lan, const Prefix& address) {
  return std::any_of(lan.begin(), lan.end(), [&](const Prefix& p) { return p.Contains(address); });
}

std::optional<Prefix> SshClientAddress(std::string_view sshConnection) {
  const std::size_t end = sshConnection.find(' ');
  if (end == std::string_view::npos) return std::nullopt;
  // An IPv6 client may carry its zone ("fe80::1%eth0").
  std::string_view client = sshConnection.substr(0, end);
  // Without a "%" the search gives npos and the whole text is kept.
  client = client.substr(0, client.find('%'));
  const Result<Prefix> address = Prefix::Parse(client);
  if (!address.err.ok() || !address.value.IsAddress()) return std::nullopt;
  return address.value;
}

Result<std::vector<Prefix>> AttachedSubnets() {
  Result<NetlinkSocket> sock = NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock.err.ok()) return {{}, sock.err};

  std::set<int> links;
  ifinfomsg linkRequest{};
  linkRequest.ifi_family = AF_UNSPEC;
  Error err = sock.value.Dump(RTM_GETLINK, {reinterpret_cast<const std::uint8_t*>(&linkRequest), sizeof linkRequest},
                              [&](const NetlinkMessage& m) {
                                ifinfomsg link{};
                                if (m.header.nlmsg_type == RTM_NEWLINK && readStruct(m.payload, link) && physical(link)) {
                                  links.insert(link.ifi_index);
                                }
                              });
  if (!err.ok()) return {{}, err};

  std::vector<Prefix> subnets;
  rtmsg routeRequest{};
  // Unspecified family asks for IPv4 and IPv6 routes in one dump.
  routeRequest.rtm_family = AF_UNSPEC;
  err = sock.value.Dump(RTM_GETROUTE, {reinterpret_cast<const std::uint8_t*>(&routeRequest), sizeof routeRequest},
                        [&](const NetlinkMessage& m) {
                          Prefix p;
                          if (m.header.nlmsg_type == RTM_NEWROUTE && attachedRoute(m.payload, links, p)) {
                            subnets.push_back(p);
                          }
                        });
  if (!err.ok()) return {{}, err};
  return {Merged(std::move(subnets)), {}};
}

Result<LanWatch> LanWatch::Open() {
  // No address group is joined: a new address shows through the on-link route the kernel adds for
  // it.
  Result<NetlinkSocket> sock = NetlinkSocket::Open(NETLINK_ROUTE, {RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE});
  if (!sock.err.ok()) return {{}, sock.err};
  return {LanWatch(std::move(sock.value)), {}};
}

Result<bool> LanWatch::Changed() {
  bool changed = false;
  Result<bool> lost = socket_.Drain([&](const NetlinkMessage& m) {
    switch (m.header.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        changed = true;
        break;
      default:
        break;
    }
  });
  // Any number of notices folds into one true. Lost notices count as a change, since one of them
  // may have been a link or route.
  return {changed || lost.value, lost.err};
}

}  // namespace quellor::hostnet
