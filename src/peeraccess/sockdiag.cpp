#include "peeraccess/sockdiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quellor::peeraccess {

namespace {

std::size_t ipLength(int family) { return family == AF_INET ? 4 : 16; }

// An address of the kernel's answer, given for a socket of `family`. A
// socket of an IPv6 program talking IPv4 (a dual-stack one) holds the IPv4
// address mapped into IPv6, given here as the IPv4 address it is.
Address reported(const __be32 (&ip)[4], __be16 port, std::uint8_t family) {
  Address out;
  out.port = ntohs(port);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), ip, bytes.size());
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET6 && std::memcmp(bytes.data(), kMapped, 12) == 0) {
    out.family = AF_INET;
    std::memcpy(out.ip.data(), bytes.data() + 12, 4);
  } else {
    out.family = family;
    std::memcpy(out.ip.data(), bytes.data(), ipLength(family));
  }
  return out;
}

void closeChannel(int& channel) {
  ::close(channel);  // the next call starts on a new one
  channel = -1;
}

}  // namespace

bool SameEnd(const Address& a, const Address& b) {
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.ip.data(), b.ip.data(), ipLength(a.family)) == 0;
}

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// A request about the TCP sockets of `family` in `states`.
DiagRequest tcpRequest(int family, std::uint16_t flags, unsigned states) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = flags;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  return request;
}

}  // namespace

Result<DiagSocket> FindTcpSocket(int& channel, std::uint32_t& sequence, const Address& source,
                                 const Address& destination) {
  if ((source.family != AF_INET && source.family != AF_INET6) || source.family != destination.family) {
    return {{}, Error::InvalidInput("not a TCP/IP address pair")};
  }
  DiagRequest request = tcpRequest(source.family, NLM_F_REQUEST, ~0u);  // one socket, not a dump
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(source.port);
  id.idiag_dport = htons(destination.port);
  std::memcpy(id.idiag_src, source.ip.data(), ipLength(source.family));
  std::memcpy(id.idiag_dst, destination.ip.data(), ipLength(destination.family));
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (channel < 0) {
    channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0) return {{}, ErrnoError("sock_diag socket", errno)};
  }
  request.header.nlmsg_seq = ++sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    const int err = errno;
    closeChannel(channel);
    return {{}, ErrnoError("sock_diag request", err)};
  }
  // The kernel has answered by the time sendto returns; an I/O thread must
  // never wait here. An answer left over from an earlier call is passed.
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = 0;
  while (true) {
    got = ::recv(channel, answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0) {
      const int err = errno;
      closeChannel(channel);
      return {{}, ErrnoError("sock_diag answer", err)};
    }
    nlmsghdr first{};
    if (static_cast<std::size_t>(got) < sizeof first) break;
    std::memcpy(&first, answer, sizeof first);
    if (first.nlmsg_seq == request.header.nlmsg_seq) break;
  }

  return ParseDiagAnswer(std::string_view(answer, static_cast<std::size_t>(got)), source);
}

Result<std::vector<DiagSocket>> ListTcpSockets(unsigned states) {
  const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel < 0) return {{}, ErrnoError("sock_diag socket", errno)};
  std::vector<DiagSocket> out;
  std::uint32_t sequence = 0;
  Error failed;
  for (int family : {AF_INET, AF_INET6}) {
    DiagRequest request = tcpRequest(family, NLM_F_REQUEST | NLM_F_DUMP, states);
    request.header.nlmsg_seq = ++sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(channel, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
      failed = ErrnoError("sock_diag listing", errno);
      break;
    }
    // The kernel writes each next part of a listing as the last is read,
    // so a read never waits.
    alignas(nlmsghdr) char chunk[32768];
    while (true) {
      const ssize_t got = ::recv(channel, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0) {
        failed = ErrnoError("sock_diag listing", errno);
        break;
      }
      const Result<bool> done =
          ParseDiagListing(std::string_view(chunk, static_cast<std::size_t>(got)), sequence, out);
      if (!done.err.ok()) {
        failed = done.err;
        break;
      }
      if (done.value) break;
    }
    if (!failed.ok()) break;
  }
  ::close(channel);
  if (!failed.ok()) return {{}, failed};
  return {std::move(out), {}};
}

Result<bool> ParseDiagListing(std::string_view chunk, std::uint32_t sequence, std::vector<DiagSocket>& out) {
  while (!chunk.empty()) {
    nlmsghdr header{};
    if (chunk.size() < sizeof header) return {false, Error::Internal("sock_diag listing cut short")};
    std::memcpy(&header, chunk.data(), sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > chunk.size()) {
      return {false, Error::Internal("sock_diag listing cut short")};
    }
    const std::string_view message = chunk.substr(0, header.nlmsg_len);
    chunk.remove_prefix(std::min<std::size_t>(chunk.size(), NLMSG_ALIGN(header.nlmsg_len)));
    if (header.nlmsg_seq != sequence) continue;  // left over from an earlier question
    if (header.nlmsg_type == NLMSG_DONE) return {true, {}};
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (message.size() >= NLMSG_HDRLEN + sizeof error) std::memcpy(&error, message.data() + NLMSG_HDRLEN, sizeof error);
      return {false, ErrnoError("sock_diag listing", error.error == 0 ? EPROTO : -error.error)};
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || message.size() < NLMSG_HDRLEN + sizeof(inet_diag_msg)) {
      return {false, Error::Internal("sock_diag listed message type " + std::to_string(header.nlmsg_type))};
    }
    inet_diag_msg found{};
    std::memcpy(&found, message.data() + NLMSG_HDRLEN, sizeof found);
    out.push_back({.source = reported(found.id.idiag_src, found.id.idiag_sport, found.idiag_family),
                   .destination = reported(found.id.idiag_dst, found.id.idiag_dport, found.idiag_family),
                   .state = found.idiag_state,
                   .uid = found.idiag_uid,
                   .inode = found.idiag_inode});
  }
  return {false, {}};
}

Result<DiagSocket> ParseDiagAnswer(std::string_view answer, const Address& source) {
  nlmsghdr header{};
  if (answer.size() < sizeof header) return {{}, Error::Internal("sock_diag answer cut short")};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_len > answer.size()) return {{}, Error::Internal("sock_diag answer cut short")};
  const char* payload = answer.data() + NLMSG_HDRLEN;
  const std::size_t payloadLength = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
  if (header.nlmsg_type == NLMSG_ERROR && payloadLength >= sizeof(nlmsgerr)) {
    nlmsgerr error{};
    std::memcpy(&error, payload, sizeof error);
    if (error.error == -ENOENT) return {{}, Error::NotFound("no socket of this host at " + source.ToString())};
    return {{}, ErrnoError("sock_diag look-up of " + source.ToString(), -error.error)};
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg)) {
    return {{}, Error::Internal("sock_diag answered with message type " + std::to_string(header.nlmsg_type))};
  }
  inet_diag_msg found{};
  std::memcpy(&found, payload, sizeof found);
  DiagSocket out;
  out.source = reported(found.id.idiag_src, found.id.idiag_sport, found.idiag_family);
  out.destination = reported(found.id.idiag_dst, found.id.idiag_dport, found.idiag_family);
  out.state = found.idiag_state;
  out.uid = found.idiag_uid;
  out.inode = found.idiag_inode;
  return {out, {}};
}

}  // namespace quellor::peeraccess
