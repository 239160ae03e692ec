#include "sysevents/netwatch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <cstring>
#include <span>

namespace quellor::sysevents {

namespace {

// Each attribute of a message, by type.
template <class F>
void forEachAttribute(const rtattr* first, std::size_t length, F&& f) {
  auto len = static_cast<unsigned int>(length);
  for (const rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len)) f(a);
}

std::string addressText(int family, const rtattr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  const std::size_t size = RTA_PAYLOAD(a);
  // inet_ntop reads 4 or 16 bytes whatever the attribute holds, so a payload of another size
  // yields an empty text.
  if ((family == AF_INET && size != 4) || (family == AF_INET6 && size != 16)) return {};
  if (::inet_ntop(family, RTA_DATA(a), text, sizeof text) == nullptr) return {};
  return text;
}

std::uint32_t u32(const rtattr* a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

}  // namespace

NetWatch::NetWatch(Sink sink, std::vector<std::string> tunnelPatterns)
    : sink_(std::move(sink)), patterns_(std::move(tunnelPatterns)) {}

Error NetWatch::Open() {
  Result<hostnet::NetlinkSocket> sock =
      hostnet::NetlinkSocket::Open(NETLINK_ROUTE, {RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE});
  if (!sock.err.ok()) return Error::OfKind(sock.err.kind(), "rtnetlink: " + sock.err.message());
  socket_ = std::move(sock.value);
  if (Error err = dump(); !err.ok()) return err;
  seen_ = network();
  linkCameUp_ = false;
  removed_.clear();
  return {};
}

bool NetWatch::Usable() const { return !network().empty(); }

Error NetWatch::dump() {
  // A socket of its own, so that notices that come meanwhile wait on the
  // subscription instead of being taken for answers.
  Result<hostnet::NetlinkSocket> sock = hostnet::NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock.err.ok()) return Error::OfKind(sock.err.kind(), "rtnetlink: " + sock.err.message());
  links_.clear();
  routes_.clear();
  const auto take = [this](const hostnet::NetlinkMessage& m) { apply(&m.header); };
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  if (Error err = sock.value.Dump(RTM_GETLINK, {reinterpret_cast<const std::uint8_t*>(&link), sizeof link}, take);
      !err.ok()) {
    return err;
  }
  for (const int family : {AF_INET, AF_INET6}) {
    rtmsg route{};
    route.rtm_family = static_cast<unsigned char>(family);
    if (Error err = sock.value.Dump(RTM_GETROUTE, {reinterpret_cast<const std::uint8_t*>(&route), sizeof route}, take);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

void NetWatch::apply(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      applyLink(h);
      break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      applyRoute(h);
      break;
    default:
      break;
  }
}

void NetWatch::applyLink(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  const int index = info->ifi_index;
  std::string name;
  forEachAttribute(IFLA_RTA(info), IFLA_PAYLOAD(h), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME) name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
  });
  if (h->nlmsg_type == RTM_DELLINK) {
    if (name.empty()) name = links_[index].name;
    removed_.insert(name);
    removedIndexes_.insert(index);
    links_.erase(index);
    // The kernel drops the device's IPv4 routes without a word.
    std::erase_if(routes_, [&](const Route& r) { return std::get<1>(r) == index; });
    return;
  }
  Link& link = links_[index];
  if (!name.empty()) link.name = name;
  const bool running = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
  if (running && !link.running && (info->ifi_flags & IFF_LOOPBACK) == 0 && !isTunnelName(link.name)) {
    linkCameUp_ = true;
  }
  link.running = running;
  if ((info->ifi_flags & IFF_UP) == 0) {
    std::erase_if(routes_, [&](const Route& r) { return std::get<1>(r) == index; });
  }
}

void NetWatch::applyRoute(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
  const int family = route->rtm_family;
  std::uint32_t table = route->rtm_table;
  std::uint32_t metric = 0;
  int device = 0;
  std::string gateway;
  std::vector<std::pair<int, std::string>> hops;
  forEachAttribute(RTM_RTA(route), RTM_PAYLOAD(h), [&](const rtattr* a) {
    switch (a->rta_type) {
      case RTA_TABLE: table = u32(a); break;
      case RTA_PRIORITY: metric = u32(a); break;
      case RTA_OIF: device = static_cast<int>(u32(a)); break;
      case RTA_GATEWAY: gateway = addressText(family, a); break;
      // Each hop becomes a route of its own. The length is reduced before the pointer moves,
      // because both steps need the size of the current hop.
      case RTA_MULTIPATH: {
        auto len = static_cast<int>(RTA_PAYLOAD(a));
        for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a)); RTNH_OK(hop, len);
             len -= NLMSG_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
          std::string via;
          forEachAttribute(RTNH_DATA(hop), hop->rtnh_len - sizeof(rtnexthop), [&](const rtattr* b) {
            if (b->rta_type == RTA_GATEWAY) via = addressText(family, b);
          });
          hops.emplace_back(hop->rtnh_ifindex, via);
        }
        break;
      }
      default: break;
    }
  });
  // Tested after the walk, since RTA_TABLE carries the full 32-bit table number and overrides the
  // 8-bit field of the header.
  if (table != RT_TABLE_MAIN) return;
  if (hops.empty()) hops.emplace_back(device, gateway);
  // The notice describes only the new route. When one gateway at metric 100 gives way to another
  // at metric 100, the old entry would otherwise stay in the set beside the new one.
  if (h->nlmsg_type == RTM_NEWROUTE && (h->nlmsg_flags & NLM_F_REPLACE) != 0) {
    std::erase_if(routes_, [&](const Route& r) { return std::get<0>(r) == family && std::get<3>(r) == metric; });
  }
  for (auto& [index, via] : hops) {
    Route r{family, index, via, metric};
    if (h->nlmsg_type == RTM_NEWROUTE) {
      routes_.insert(std::move(r));
    } else {
      routes_.erase(r);
    }
  }
}

std::string NetWatch::RunningTunnel() {
  takeIn();
  // The kernel hands out ever higher indexes: the last device to come is
  // the one a bring-up just made, not another VPN's that was there before.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it->second.running && isTunnelName(it->second.name)) return it->second.name;
  }
  return {};
}

void NetWatch::WatchTunnel(const std::string& device, const std::string& instance) {
  takeIn();
  tunnel_ = device;
  instance_ = instance;
  tunnelIndex_ = 0;
  for (auto it = links_.rbegin(); it != links_.rend() && !device.empty(); ++it) {
    if (it->second.name == device) {
      tunnelIndex_ = it->first;
      break;
    }
  }
}

bool NetWatch::isTunnelName(const std::string& name) const {
  for (const std::string& p : patterns_) {
    // "tun*" compares the first three characters, so "tun0" and "tun" match and "tu" does not; "*"
    // alone matches every name, and a pattern without a star must equal the name.
    if (!p.empty() && p.back() == '*') {
      if (name.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

std::set<NetWatch::Route> NetWatch::network() const {
  std::set<Route> usable;
  for (const Route& r : routes_) {
    const int index = std::get<1>(r);
    // A route through a nexthop object names no device: taken as usable.
    if (index != 0) {
      const auto link = links_.find(index);
      // A default route through a tunnel must not count, or the network would still seem present
      // when the links beneath it are gone.
      if (link == links_.end() || !link->second.running || isTunnelName(link->second.name)) continue;
    }
    usable.insert(r);
  }
  return usable;
}

void NetWatch::Dispatch(short, TimePoint) { takeIn(); }

void NetWatch::takeIn() {
  if (socket_.Fd() < 0) return;
  const Result<bool> lost = socket_.Drain([this](const hostnet::NetlinkMessage& m) { apply(&m.header); });
  // Notices were lost: what is there now is read anew, and the tunnel's
  // device is looked for in it.
  if (lost.value) {
    (void)dump();
    if (!tunnel_.empty()) removed_.insert(tunnel_);
  }
  judge();
}

void NetWatch::judge() {
  std::set<Route> now = network();
  const bool was = !seen_.empty();
  const bool is = !now.empty();
  if (was && !is) {
    sink_(supervisor::event::NetworkGone{});
  } else if (!was && is) {
    sink_(supervisor::event::NetworkBack{});
  } else if (is && (now != seen_ || linkCameUp_)) {
    sink_(supervisor::event::NetworkChanged{});
  }
  // After the network's word, so that a tunnel that went with the network
  // waits for it instead of being tried at once.
  if (!tunnel_.empty()) {
    bool gone = false;
    if (tunnelIndex_ != 0) {
      // Ours, by its index: a device of the same name made since is not.
      gone = removedIndexes_.contains(tunnelIndex_) || !links_.contains(tunnelIndex_);
    } else if (removed_.contains(tunnel_)) {
      bool back = false;
      for (const auto& [index, link] : links_) back = back || link.name == tunnel_;
      gone = !back;
    }
    if (gone) {
      sink_(supervisor::event::Dropped{"the tunnel device " + tunnel_ + " went away", instance_});
      tunnel_.clear();
      tunnelIndex_ = 0;
    }
  }
  seen_ = std::move(now);
  linkCameUp_ = false;
  removed_.clear();
  removedIndexes_.clear();
}

}  // namespace quellor::sysevents
