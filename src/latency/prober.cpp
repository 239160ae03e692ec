#include "latency/prober.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <linux/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "hostnet/netlink.h"

namespace quellor::latency {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_UNSPEC;
};

bool parse(const std::string& text, int port, Address& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.size = sizeof(sockaddr_in);
    out.family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.size = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return true;
  }
  return false;
}

// The mark and the device every probe's socket carries; false when the
// kernel refuses either (the probe then counts as no answer rather than
// going out unmarked or into a tunnel).
bool place(int fd, std::uint32_t mark, const std::string& device) {
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  if (!device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    return false;
  }
  return true;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// One round: the probes started in turn as slots free, their answers read
// from one epoll set.
class Round {
 public:
  Round(std::span<const Target> targets, const Limits& limits, const SocketOptions& options, std::uint16_t id)
      : targets_(targets), limits_(limits), mark_(options.mark), id_(id), outcomes_(targets.size()) {
    device_ = options.device ? options.device() : "";
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  }

  std::vector<Outcome> Run(std::size_t& peak) {
    const Clock::time_point end = Clock::now() + limits_.round;
    const std::size_t slots = std::max<std::size_t>(1, limits_.inFlight);
    std::size_t next = 0;
    while (true) {
      const Clock::time_point now = Clock::now();
      expire(now);
      while (next < targets_.size() && waiting_.size() < slots && now < end) start(next++, now);
      peak = std::max(peak, waiting_.size());
      if (waiting_.empty() && (next >= targets_.size() || now >= end)) break;
      if (now >= end) break;  // what still waits had not its full time: not measured
      Clock::time_point wake = end;
      if (!order_.empty()) wake = std::min(wake, started_[order_.front()] + limits_.each);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      epoll_event events[64];
      const int n = ::epoll_wait(epoll_.get(), events, 64, static_cast<int>(std::max<long long>(0, wait)));
      const Clock::time_point at = Clock::now();
      for (int i = 0; i < n; ++i) handle(events[i].data.u64, at);
    }
    for (std::size_t i : waiting_) outcomes_[i].measured = false;
    return std::move(outcomes_);
  }

 private:
  static constexpr std::uint64_t kIcmp4 = ~std::uint64_t{0};
  static constexpr std::uint64_t kIcmp6 = kIcmp4 - 1;

  void start(std::size_t i, Clock::time_point now) {
    outcomes_[i].measured = true;  // from here on it gets its answer or its full time
    Address to;
    if (!parse(targets_[i].address, targets_[i].tcpPort, to)) return;
    if (targets_[i].tcpPort > 0) {
      Fd fd(::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0 || !place(fd.get(), mark_, device_)) return;
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.size) != 0 && errno != EINPROGRESS) {
        return;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
      tcp_[i] = std::move(fd);
    } else if (!sendEcho(i, to)) {
      return;
    }
    started_[i] = now;
    waiting_.insert(i);
    order_.push_back(i);
  }

  int icmpSocket(int family) {
    Fd& fd = family == AF_INET ? icmp4_ : icmp6_;
    if (fd.get() >= 0) return fd.get();
    Fd made(::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
    if (made.get() < 0 || !place(made.get(), mark_, device_)) return -1;
    if (family == AF_INET6) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
      (void)::setsockopt(made.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = family == AF_INET ? kIcmp4 : kIcmp6;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, made.get(), &ev) != 0) return -1;
    fd = std::move(made);
    return fd.get();
  }

  // The echo's identifier is the round's, its sequence number the
  // target's index (rounds are far below 65536 targets in practice; a
  // larger index wraps and is told apart by the address).
  bool sendEcho(std::size_t i, const Address& to) {
    const int fd = icmpSocket(to.family);
    if (fd < 0) return false;
    std::uint8_t packet[16] = {};
    packet[0] = to.family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    const std::uint16_t id = htons(id_), seq = htons(static_cast<std::uint16_t>(i));
    std::memcpy(packet + 4, &id, 2);
    std::memcpy(packet + 6, &seq, 2);
    if (to.family == AF_INET) {
      const std::uint16_t sum = checksum(packet, sizeof packet);
      std::memcpy(packet + 2, &sum, 2);
    }  // the kernel fills in ICMPv6's
    return ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to.storage), to.size) ==
           static_cast<ssize_t>(sizeof packet);
  }

  void handle(std::uint64_t key, Clock::time_point at) {
    if (key == kIcmp4 || key == kIcmp6) return readEchoes(key == kIcmp4 ? AF_INET : AF_INET6, at);
    const std::size_t i = key;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(tcp_[i].get(), SOL_SOCKET, SO_ERROR, &error, &size);
    // A refusal came back from the server as fast as an acceptance would.
    finish(i, at, error == 0 || error == ECONNREFUSED);
  }

  void readEchoes(int family, Clock::time_point at) {
    const int fd = family == AF_INET ? icmp4_.get() : icmp6_.get();
    std::uint8_t buffer[1500];
    while (true) {
      sockaddr_storage from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n <= 0) return;
      std::size_t offset = 0;
      if (family == AF_INET) offset = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;  // the IP header comes along
      if (static_cast<std::size_t>(n) < offset + 8) continue;
      const std::uint8_t* icmp = buffer + offset;
      const std::size_t size = static_cast<std::size_t>(n) - offset;
      const bool reply = icmp[0] == (family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY);
      if (reply) {
        match(icmp, from, at, true);
      } else if (icmp[0] == (family == AF_INET ? ICMP_DEST_UNREACH : ICMP6_DST_UNREACH)) {
        // A router that says the server cannot be reached: no answer,
        // known at once. The error quotes our echo after the original
        // header (IPv4's of its own length, IPv6's 40 bytes).
        const std::size_t inner = 8 + (family == AF_INET ? static_cast<std::size_t>(icmp[8] & 0x0f) * 4 : 40);
        if (size < inner + 8 || icmp[inner] != (family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST)) continue;
        sockaddr_storage to{};
        to.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) {
          std::memcpy(&reinterpret_cast<sockaddr_in&>(to).sin_addr, icmp + 8 + 16, 4);
        } else {
          std::memcpy(&reinterpret_cast<sockaddr_in6&>(to).sin6_addr, icmp + 8 + 24, 16);
        }
        match(icmp + inner, to, at, false);
      }
    }
  }

  // The echo probe that `echo` (a request or its reply) belongs to, sent
  // to `server`, ends.
  void match(const std::uint8_t* echo, const sockaddr_storage& server, Clock::time_point at, bool answered) {
    std::uint16_t id = 0, seq = 0;
    std::memcpy(&id, echo + 4, 2);
    std::memcpy(&seq, echo + 6, 2);
    if (ntohs(id) != id_) return;
    for (std::size_t i = ntohs(seq); i < targets_.size(); i += 65536) {
      if (waiting_.count(i) && targets_[i].tcpPort == 0 && sameAddress(i, server)) {
        finish(i, at, answered);
        return;
      }
    }
  }

  bool sameAddress(std::size_t i, const sockaddr_storage& from) const {
    Address to;
    if (!parse(targets_[i].address, 0, to) || to.family != from.ss_family) return false;
    if (to.family == AF_INET) {
      return reinterpret_cast<const sockaddr_in&>(to.storage).sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(to.storage).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, sizeof(in6_addr)) == 0;
  }

  void finish(std::size_t i, Clock::time_point at, bool answered) {
    if (!waiting_.erase(i)) return;
    if (answered) {
      outcomes_[i].answered = true;
      outcomes_[i].roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(at - started_[i]);
    }
    tcp_.erase(i);
  }

  void expire(Clock::time_point now) {
    while (!order_.empty()) {
      const std::size_t i = order_.front();
      if (!waiting_.count(i)) {
        order_.pop_front();
        continue;
      }
      if (now < started_[i] + limits_.each) return;
      order_.pop_front();
      finish(i, now, false);
    }
  }

  std::span<const Target> targets_;
  Limits limits_;
  std::uint32_t mark_;
  std::string device_;
  std::uint16_t id_;
  std::vector<Outcome> outcomes_;
  Fd epoll_, icmp4_, icmp6_;
  std::map<std::size_t, Fd> tcp_;
  std::map<std::size_t, Clock::time_point> started_;
  std::set<std::size_t> waiting_;
  std::deque<std::size_t> order_;  // started, oldest first: the next to run out of time
};

}  // namespace

std::vector<Outcome> SocketProber::Probe(std::span<const Target> targets, const Limits& limits) {
  peak_ = 0;
  // Another prober of this process (or an earlier round's late echoes)
  // must not be taken for this round's answers.
  round_ = static_cast<std::uint16_t>(round_ + 1);
  const std::uint16_t id = static_cast<std::uint16_t>((::getpid() << 4) ^ round_);
  Round round(targets, limits, options_, id);
  return round.Run(peak_);
}

std::string PhysicalDefaultDevice() {
  Result<hostnet::NetlinkSocket> sock = hostnet::NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock.err.ok()) return {};
  std::set<int> physical;
  std::map<int, std::string> names;
  ifinfomsg linkRequest{};
  linkRequest.ifi_family = AF_UNSPEC;
  (void)sock.value.Dump(
      RTM_GETLINK, {reinterpret_cast<const std::uint8_t*>(&linkRequest), sizeof linkRequest},
      [&](const hostnet::NetlinkMessage& m) {
        ifinfomsg link{};
        if (m.header.nlmsg_type != RTM_NEWLINK || m.payload.size() < sizeof link) return;
        std::memcpy(&link, m.payload.data(), sizeof link);
        if (link.ifi_type != ARPHRD_ETHER || (link.ifi_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) return;
        physical.insert(link.ifi_index);
        hostnet::ForEachAttribute(m.payload.subspan(NLMSG_ALIGN(sizeof link)),
                                  [&](std::uint16_t type, std::span<const std::uint8_t> value) {
                                    if (type == IFLA_IFNAME && !value.empty()) {
                                      names[link.ifi_index] = std::string(
                                          reinterpret_cast<const char*>(value.data()),
                                          strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
                                    }
                                  });
      });
  // The lowest metric wins, IPv4 before IPv6.
  struct Best {
    int family = 0;
    std::uint32_t metric = 0;
    int link = 0;
  };
  std::optional<Best> best;
  rtmsg routeRequest{};
  routeRequest.rtm_family = AF_UNSPEC;
  (void)sock.value.Dump(
      RTM_GETROUTE, {reinterpret_cast<const std::uint8_t*>(&routeRequest), sizeof routeRequest},
      [&](const hostnet::NetlinkMessage& m) {
        rtmsg route{};
        if (m.header.nlmsg_type != RTM_NEWROUTE || m.payload.size() < sizeof route) return;
        std::memcpy(&route, m.payload.data(), sizeof route);
        if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return;
        std::uint32_t table = route.rtm_table, metric = 0;
        int link = 0;
        hostnet::ForEachAttribute(m.payload.subspan(NLMSG_ALIGN(sizeof route)),
                                  [&](std::uint16_t type, std::span<const std::uint8_t> value) {
                                    if (value.size() < 4) return;
                                    if (type == RTA_TABLE) std::memcpy(&table, value.data(), 4);
                                    if (type == RTA_OIF) std::memcpy(&link, value.data(), 4);
                                    if (type == RTA_PRIORITY) std::memcpy(&metric, value.data(), 4);
                                  });
        if (table != RT_TABLE_MAIN || !physical.count(link)) return;
        const Best here{route.rtm_family, metric, link};
        if (!best || (here.family == AF_INET && best->family != AF_INET) ||
            (here.family == best->family && here.metric < best->metric)) {
          best = here;
        }
      });
  return best ? names[best->link] : std::string();
}

}  // namespace quellor::latency
