#include "peeraccess/socketowners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quellor::peeraccess {

namespace {

std::size_t ipLength(int family) { return family == AF_INET ? 4 : 16; }

// States of the client's end of a connection the server has accepted. One
// still connecting (or listening) is another socket that wants the same
// address pair.
bool ownedState(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSING:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
      return true;
    default:
      return false;
  }
}

// Whether an address of the kernel's answer, given for a socket of
// `family`, is `want`. A socket of an IPv6 program talking IPv4 (a
// dual-stack client) holds the IPv4 address mapped into IPv6.
bool sameAddress(const __be32 (&got)[4], std::uint8_t family, const Address& want) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), got, bytes.size());
  if (family == want.family) return std::memcmp(bytes.data(), want.ip.data(), ipLength(family)) == 0;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return family == AF_INET6 && want.family == AF_INET && std::memcmp(bytes.data(), kMapped, 12) == 0 &&
         std::memcmp(bytes.data() + 12, want.ip.data(), 4) == 0;
}

}  // namespace

std::string Address::ToString() const {
  char text[INET6_ADDRSTRLEN] = "?";
  if (family == AF_INET || family == AF_INET6) ::inet_ntop(family, ip.data(), text, sizeof text);
  const std::string host = family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  return host + ":" + std::to_string(port);
}

Address AddressOf(const sockaddr* sa, socklen_t length) {
  Address out;
  if (sa == nullptr) return out;
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    out.family = AF_INET;
    std::memcpy(out.ip.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
  } else if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    out.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(out.ip.data(), in6.sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.ip.data(), in6.sin6_addr.s6_addr, 16);
    }
  }
  return out;
}

bool IsLoopback(const Address& address) {
  if (address.family == AF_INET) return address.ip[0] == 127;
  if (address.family == AF_INET6) {
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.ip == kLoopback6;
  }
  return false;
}

KernelSocketOwners::~KernelSocketOwners() {
  MutexLock lock(mutex_);
  if (socket_ >= 0) ::close(socket_);
}

Result<uid_t> KernelSocketOwners::PeerOwner(const Connection& connection) const {
  const Address& peer = connection.peer;
  const Address& local = connection.local;
  if ((peer.family != AF_INET && peer.family != AF_INET6) || peer.family != local.family) {
    return {0, Error::InvalidInput("not a TCP/IP connection")};
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.body.sdiag_family = static_cast<std::uint8_t>(peer.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The client's socket: its own end is the connection's peer.
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(peer.port);
  id.idiag_dport = htons(local.port);
  std::memcpy(id.idiag_src, peer.ip.data(), ipLength(peer.family));
  std::memcpy(id.idiag_dst, local.ip.data(), ipLength(local.family));
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  alignas(nlmsghdr) char answer[8192];
  ssize_t got = 0;
  {
    MutexLock lock(mutex_);
    if (socket_ < 0) {
      socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (socket_ < 0) return {0, ErrnoError("sock_diag socket", errno)};
    }
    request.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
      const int err = errno;
      ::close(socket_);  // the next call starts on a new one
      socket_ = -1;
      return {0, ErrnoError("sock_diag request", err)};
    }
    // The kernel has answered by the time sendto returns; an I/O thread must
    // never wait here. An answer left over from an earlier call is passed.
    while (true) {
      got = ::recv(socket_, answer, sizeof answer, MSG_DONTWAIT);
      if (got < 0) {
        const int err = errno;
        ::close(socket_);
        socket_ = -1;
        return {0, ErrnoError("sock_diag answer", err)};
      }
      nlmsghdr first{};
      if (static_cast<std::size_t>(got) < sizeof first) break;
      std::memcpy(&first, answer, sizeof first);
      if (first.nlmsg_seq == request.header.nlmsg_seq) break;
    }
  }

  return OwnerInAnswer(std::string_view(answer, static_cast<std::size_t>(got)), connection);
}

Result<uid_t> OwnerInAnswer(std::string_view answer, const Connection& connection) {
  const Address& peer = connection.peer;
  const Address& local = connection.local;
  nlmsghdr header{};
  if (answer.size() < sizeof header) return {0, Error::Internal("sock_diag answer cut short")};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_len > answer.size()) return {0, Error::Internal("sock_diag answer cut short")};
  const char* payload = answer.data() + NLMSG_HDRLEN;
  const std::size_t payloadLength = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
  if (header.nlmsg_type == NLMSG_ERROR && payloadLength >= sizeof(nlmsgerr)) {
    nlmsgerr error{};
    std::memcpy(&error, payload, sizeof error);
    if (error.error == -ENOENT) return {0, Error::NotFound("no socket of this host at " + peer.ToString())};
    return {0, ErrnoError("sock_diag look-up of " + peer.ToString(), -error.error)};
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg)) {
    return {0, Error::Internal("sock_diag answered with message type " + std::to_string(header.nlmsg_type))};
  }
  inet_diag_msg found{};
  std::memcpy(&found, payload, sizeof found);
  // The kernel falls back to a listening socket when no connection has
  // the pair; only the client's own end of this connection will do.
  if (found.id.idiag_sport != htons(peer.port) || found.id.idiag_dport != htons(local.port) ||
      !sameAddress(found.id.idiag_src, found.idiag_family, peer) ||
      !sameAddress(found.id.idiag_dst, found.idiag_family, local)) {
    return {0, Error::NotFound("no socket of this host at " + peer.ToString())};
  }
  if (!ownedState(found.idiag_state)) {
    return {0, Error::NotFound("the socket at " + peer.ToString() + " is in TCP state " +
                               std::to_string(found.idiag_state))};
  }
  // A socket no program holds any more (closed, or lingering in TIME_WAIT)
  // has no inode; a kernel reports uid 0 or its last owner's for it. A
  // client that sends its request and closes at once passes for no one.
  if (found.idiag_inode == 0) {
    return {0, Error::NotFound("the socket at " + peer.ToString() + " is closed")};
  }
  return {found.idiag_uid, {}};
}

}  // namespace quellor::peeraccess
