#include "sysevents/stall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/file.h"

namespace quellor::sysevents {

namespace {

Result<std::uint64_t> readCounter(const std::string& path) {
  const Result<std::string> text = file::ReadWhole(path, 64);
  if (!text.err.ok()) return {0, text.err};
  std::uint64_t value = 0;
  const char* end = text.value.data() + text.value.size();
  // "1500\n" gives 1500; "12x", an empty text or a number beyond 64 bits is an error.
  const auto [at, ec] = std::from_chars(text.value.data(), end, value);
  if (ec != std::errc() || at == text.value.data() || (at != end && *at != '\n')) {
    return {0, Error::InvalidInput(path + ": not a number")};
  }
  return {value, {}};
}

}  // namespace

Result<Traffic> ReadTraffic(const std::string& device, const std::string& sysfs) {
  // The name becomes part of a path, so a slash or ".." would lead to another directory; IFNAMSIZ
  // counts the closing zero, which leaves 15 characters.
  if (device.empty() || device.size() >= IFNAMSIZ || device == "." || device == ".." ||
      device.find('/') != std::string::npos) {
    return {{}, Error::InvalidInput("not an interface name: " + device)};
  }
  const std::string dir = sysfs + "/class/net/" + device + "/statistics/";
  const Result<std::uint64_t> received = readCounter(dir + "rx_bytes");
  if (!received.err.ok()) return {{}, received.err};
  const Result<std::uint64_t> sent = readCounter(dir + "tx_bytes");
  if (!sent.err.ok()) return {{}, sent.err};
  return {{received.value, sent.value}, {}};
}

Error IcmpEcho::Open(const std::string& device) {
  Close();
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return ErrnoError("echo socket", errno);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    const int saved = errno;
    ::close(fd);
    return ErrnoError("echo socket on " + device, saved);
  }
  fd_ = fd;
  // Told apart from other programs' echoes on the same device.
  id_ = static_cast<std::uint16_t>(getpid() ^ 0x5154);
  return {};
}

void IcmpEcho::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

}  // namespace

Error IcmpEcho::Send(const std::string& address, std::uint16_t sequence) {
  if (fd_ < 0) return Error::Internal("echo socket not open");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    return Error::InvalidInput("not an IPv4 address: " + address);
  }
  std::array<unsigned char, 16> packet{};
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.id = htons(id_);
  header.un.echo.sequence = htons(sequence);
  std::memcpy(packet.data(), &header, sizeof header);
  header.checksum = checksum(packet.data(), packet.size());
  std::memcpy(packet.data(), &header, sizeof header);
  if (sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return ErrnoError("echo to " + address, errno);
  }
  return {};
}

std::vector<std::uint16_t> IcmpEcho::Answers() {
  std::vector<std::uint16_t> answers;
  if (fd_ < 0) return answers;
  std::array<unsigned char, 1500> buffer{};
  for (;;) {
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) break;
    // A raw socket hands over the IP header too.
    const std::size_t headerSize = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
    if (static_cast<std::size_t>(got) < headerSize + sizeof(icmphdr)) continue;
    icmphdr reply{};
    std::memcpy(&reply, buffer.data() + headerSize, sizeof reply);
    if (reply.type != ICMP_ECHOREPLY || ntohs(reply.un.echo.id) != id_) continue;
    answers.push_back(ntohs(reply.un.echo.sequence));
  }
  return answers;
}

std::string TunnelGateway(const std::string& device) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return {};
  std::string found;
  for (const ifaddrs* a = all; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || device != a->ifa_name) continue;
    const in_addr own = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    const std::uint32_t mask =
        a->ifa_netmask != nullptr ? ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr) : 0xffffffffU;
    in_addr target{};
    if (mask < 0xfffffffeU) {
      // A network: its first host. (What getifaddrs gives as the
      // destination of a tun device with a network is its broadcast.)
      target.s_addr = htonl((ntohl(own.s_addr) & mask) + 1);
      if (target.s_addr == own.s_addr) continue;
    } else if ((a->ifa_flags & IFF_POINTOPOINT) != 0 && a->ifa_dstaddr != nullptr &&
               reinterpret_cast<const sockaddr_in*>(a->ifa_dstaddr)->sin_addr.s_addr != own.s_addr) {
      target = reinterpret_cast<const sockaddr_in*>(a->ifa_dstaddr)->sin_addr;
    } else {
      continue;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &target, text.data(), text.size()) != nullptr) found = text.data();
  }
  freeifaddrs(all);
  return found;
}

StallWatch::StallWatch(Sink sink, Counter counter, std::unique_ptr<Echo> echo, StallRules rules)
    : sink_(std::move(sink)), counter_(std::move(counter)), echo_(std::move(echo)), rules_(rules) {}

void StallWatch::Watch(const std::string& device, const std::string& probeAddress, TimePoint now) {
  device_ = device;
  address_ = probeAddress;
  echoOpen_ = false;
  echoAnswered_ = false;
  if (echo_ && !address_.empty()) echoOpen_ = echo_->Open(device).ok();
  {
    MutexLock lock(mu_);
    health_ = {};
  }
  restart(now);
}

void StallWatch::restart(TimePoint now) {
  last_.reset();
  lastRead_ = now;
  quietSince_ = now;
  unanswered_.reset();
  othersSending_ = false;
  lastProbe_.reset();
  probesUnanswered_ = 0;
  sent_.clear();
  next_ = now + rules_.interval;
  stalled_ = false;
}

void StallWatch::Unwatch() {
  device_.clear();
  if (echo_) echo_->Close();
  echoOpen_ = false;
  sent_.clear();
  MutexLock lock(mu_);
  health_ = {};
}

Health StallWatch::Current() const {
  MutexLock lock(mu_);
  return health_;
}

std::uint64_t StallWatch::ProbesSent() const {
  MutexLock lock(mu_);
  return probesSent_;
}

int StallWatch::Fd() { return echoOpen_ ? echo_->Fd() : -1; }

short StallWatch::Events() { return echoOpen_ ? POLLIN : 0; }

std::optional<TimePoint> StallWatch::Deadline() {
  if (device_.empty()) return std::nullopt;
  return next_;
}

void StallWatch::Dispatch(short ready, TimePoint now) {
  if (device_.empty()) return;
  if (echoOpen_ && (ready & POLLIN) != 0) {
    for (std::uint16_t sequence : echo_->Answers()) {
      const auto it = sent_.find(sequence);
      if (it == sent_.end()) continue;
      {
        MutexLock lock(mu_);
        health_.roundTrip = now - it->second;
      }
      sent_.erase(sent_.begin(), std::next(it));
      echoAnswered_ = true;
      heard(now);
    }
  }
  if (now >= next_) read(now);
}

void StallWatch::heard(TimePoint now) {
  quietSince_ = now;
  unanswered_.reset();
  othersSending_ = false;
  probesUnanswered_ = 0;
  {
    MutexLock lock(mu_);
    health_.lastHeard = now;
  }
  if (stalled_) {
    stalled_ = false;
    sink_(supervisor::event::TrafficSeen{});
  }
}

void StallWatch::probe(TimePoint now) {
  lastProbe_ = now;
  ++probesUnanswered_;
  const std::uint16_t sequence = ++sequence_;
  if (!echo_->Send(address_, sequence).ok()) return;
  sent_[sequence] = now;
  // Answers come within seconds or never.
  while (sent_.size() > 8) sent_.erase(sent_.begin());
  MutexLock lock(mu_);
  ++probesSent_;
}

TimePoint StallWatch::nextRead(TimePoint now, bool busy) const {
  return now + (busy ? std::min(rules_.busyInterval, rules_.interval) : rules_.interval);
}

void StallWatch::read(TimePoint now) {
  // The host slept (or the loop was held): the counters from before say
  // nothing about the tunnel now.
  if (now - lastRead_ > rules_.gap) restart(now);
  const TimePoint previous = std::exchange(lastRead_, now);
  next_ = nextRead(now, false);
  // A counter that cannot be read belongs to a device that went away:
  // that is told as a drop, not as a stall.
  const Result<Traffic> count = counter_(device_);
  if (!count.err.ok()) return;
  // The first probe goes out at once: it tells whether the address answers.
  if (echoOpen_ && !lastProbe_) probe(now);
  const std::optional<Traffic> before = std::exchange(last_, count.value);
  if (!before) return;
  const bool sending = count.value.sent != before->sent;
  judge(now, previous, *before, count.value);
  // Reads come often while something goes out (what could go unanswered)
  // or probes await their answers, so that a server falling silent is seen
  // soon; a tunnel that only receives, or is idle, costs one wake-up a
  // second.
  next_ = nextRead(now, sending || (echoOpen_ && unanswered_ && !stalled_));
  // A probe or the verdict on the last one falls due between reads: the
  // read comes then, not up to a read period late.
  if (const std::optional<TimePoint> due = probeDue(); due && *due > now && *due < next_) next_ = *due;
}

std::optional<TimePoint> StallWatch::probeDue() const {
  if (!echoOpen_ || stalled_ || !unanswered_) return std::nullopt;
  if (lastProbe_ && probesUnanswered_ >= rules_.probes) {
    return *lastProbe_ + std::min(rules_.lastAnswer, rules_.probeEvery);
  }
  const TimePoint first = *unanswered_ + rules_.answerWait;
  return lastProbe_ ? std::max(first, *lastProbe_ + rules_.probeEvery) : first;
}

void StallWatch::judge(TimePoint now, TimePoint previous, const Traffic& before, const Traffic& count) {
  if (count.received != before.received) return heard(now);
  // What went out left after the previous read; unless a probe went out
  // meanwhile, it was somebody's traffic.
  if (count.sent != before.sent) {
    if (!unanswered_) unanswered_ = previous;
    if (!lastProbe_ || *lastProbe_ < previous) othersSending_ = true;
  }
  if (stalled_) return;
  // An address that never answered says nothing by its silence: probes
  // to it stop, and what they sent is no one's traffic.
  if (echoOpen_ && !echoAnswered_ && !othersSending_ && probesUnanswered_ >= rules_.probes) {
    echo_->Close();
    echoOpen_ = false;
    unanswered_.reset();
    return;
  }
  // Unanswered probes tell a dead tunnel when the address answered before,
  // or when traffic of others got nothing back either.
  const bool probesTell = echoOpen_ && (echoAnswered_ || othersSending_);
  if (!probesTell && unanswered_ && now - *unanswered_ > rules_.allowance) {
    stalled_ = true;
    sink_(supervisor::event::Stalled{});
    return;
  }
  if (!echoOpen_) return;
  const bool probeDue = !lastProbe_ || now - *lastProbe_ >= rules_.probeEvery;
  if (probesTell && probesUnanswered_ >= rules_.probes) {
    if (!lastProbe_ || now - *lastProbe_ >= std::min(rules_.lastAnswer, rules_.probeEvery)) {
      stalled_ = true;
      sink_(supervisor::event::Stalled{});
    }
    return;
  }
  if (!probeDue) return;
  if (unanswered_ && now - *unanswered_ >= rules_.answerWait) return probe(now);
  const TimePoint idleFrom = std::max(quietSince_, *lastProbe_);
  if (!unanswered_ && now - idleFrom >= rules_.idleProbe) probe(now);
}

}  // namespace quellor::sysevents
