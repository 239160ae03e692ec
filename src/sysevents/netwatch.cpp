/*
 * Keeps a copy of the kernel's links and default routes and tells the sink when the usable network
 * goes, returns or changes, or when the watched tunnel device disappears. Open subscribes and
 * fills the copy through dump; from then on Dispatch applies the notices and ends with judge,
 * which compares the routes usable now with those in seen_. linkCameUp_ and removed_ gather what a
 * batch of notices brought, and judge clears them. No lock is taken here, so once the loop runs
 * this state belongs to its thread.
 */
#include "sysevents/netwatch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellor::sysevents {

namespace {

// Big enough for the largest message the kernel sends in one read.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kReceiveBuffer = 1024 * 1024;

int openSocket(unsigned groups, int flags) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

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

NetWatch::~NetWatch() {
  if (socket_ >= 0) ::close(socket_);
}

Error NetWatch::Open() {
  // Subscribing comes before the dump: a change made while the dump runs waits on this socket for
  // Dispatch, where the other order would miss it.
  socket_ = openSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, SOCK_NONBLOCK);
  if (socket_ < 0) return ErrnoError("rtnetlink: subscribe", errno);
  // Bursts (a link with many routes going) must not overflow it.
  (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  if (Error err = dump(); !err.ok()) return err;
  // What was found is the baseline. The dump itself marks running links as come up, so the marks
  // are cleared, or the first notice would be told as NetworkChanged.
  seen_ = network();
  linkCameUp_ = false;
  removed_.clear();
  return {};
}

bool NetWatch::Usable() const { return !network().empty(); }

Error NetWatch::dump() {
  // A socket of its own, blocking and in no group, keeps the answers apart from the notices queued
  // on socket_.
  const int fd = openSocket(0, 0);
  if (fd < 0) return ErrnoError("rtnetlink: open", errno);
  // A kernel that never answers must not hold the service up.
  const timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct Request {
    nlmsghdr header;
    union {
      ifinfomsg link;
      rtmsg route;
    };
  };
  const struct {
    std::uint16_t type;
    unsigned char family;
  } asks[] = {{RTM_GETLINK, AF_UNSPEC}, {RTM_GETROUTE, AF_INET}, {RTM_GETROUTE, AF_INET6}};
  std::vector<char> buffer(kBufferSize);
  std::uint32_t seq = 0;
  Error err;
  links_.clear();
  routes_.clear();
  for (const auto& ask : asks) {
    Request request{};
    request.header.nlmsg_type = ask.type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++seq;
    // Only the part of the union in use is sent: 16 + 16 = 32 bytes for a link ask, 16 + 12 = 28
    // for a route ask.
    if (ask.type == RTM_GETLINK) {
      request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
      request.link.ifi_family = ask.family;
    } else {
      request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
      request.route.rtm_family = ask.family;
    }
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
      err = ErrnoError("rtnetlink: ask", errno);
      break;
    }
    // An answer may span several reads, and a read may hold several messages; apply says which one
    // ends it. Past the time limit recv fails with EAGAIN, which ends the dump with an error.
    bool done = false;
    while (!done) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = ErrnoError("rtnetlink: read", errno);
        break;
      }
      auto left = static_cast<unsigned int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;
        if (apply(h)) done = true;
      }
    }
    if (!err.ok()) break;
  }
  ::close(fd);
  return err;
}

bool NetWatch::apply(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case NLMSG_DONE:
    case NLMSG_ERROR:
      return true;
    case RTM_NEWLINK:
    case RTM_DELLINK:
      applyLink(h);
      return false;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      applyRoute(h);
      return false;
    default:
      return false;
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
    // The last known name must be fetched before the entry is erased, as judge looks up removed_
    // by name.
    if (name.empty()) name = links_[index].name;
    removed_.insert(name);
    links_.erase(index);
    // The kernel drops the device's IPv4 routes without a word.
    std::erase_if(routes_, [&](const Route& r) { return std::get<1>(r) == index; });
    return;
  }
  Link& link = links_[index];
  if (!name.empty()) link.name = name;
  const bool running = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
  // Counts only the step from not running to running. Loopback and tunnel devices are left out, so
  // a tunnel coming up is no network change.
  if (running && !link.running && (info->ifi_flags & IFF_LOOPBACK) == 0 && !isTunnelName(link.name)) {
    linkCameUp_ = true;
  }
  link.running = running;
  // A link set down loses its routes here; one that is up but not running keeps them, and
  // network() leaves them out until it runs again.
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

std::string NetWatch::RunningTunnel() const {
  for (const auto& [index, link] : links_) {
    if (link.running && isTunnelName(link.name)) return link.name;
  }
  return {};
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

// Reads until the socket is empty and judges once, so a burst of notices yields at most one
// network event.
void NetWatch::Dispatch(short, TimePoint) {
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Messages were lost: what is there now is read anew.
      if (errno == ENOBUFS) {
        (void)dump();
        // The tunnel's removal may be among the lost messages, so it is entered as removed; judge
        // ignores the entry if the fresh links still hold the name.
        if (!tunnel_.empty()) removed_.insert(tunnel_);
        continue;
      }
      break;  // EAGAIN: all read
    }
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      apply(h);
    }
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
    // linkCameUp_ makes this a change even when the routes equal seen_, as when a link stops and
    // runs again within one batch.
    sink_(supervisor::event::NetworkChanged{});
  }
  // After the network's word, so that a tunnel that went with the network
  // waits for it instead of being tried at once.
  if (!tunnel_.empty() && removed_.contains(tunnel_)) {
    // A device removed and made again under the same name within the batch counts as still there.
    bool back = false;
    for (const auto& [index, link] : links_) back = back || link.name == tunnel_;
    if (!back) {
      sink_(supervisor::event::Dropped{"the tunnel device " + tunnel_ + " went away", ""});
      tunnel_.clear();
    }
  }
  seen_ = std::move(now);
  linkCameUp_ = false;
  removed_.clear();
}

}  // namespace quellor::sysevents
