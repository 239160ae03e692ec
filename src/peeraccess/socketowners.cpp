#include "peeraccess/socketowners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>

#include "peeraccess/sockdiag.h"

namespace quellor::peeraccess {

namespace {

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

namespace {

// The owner of the client socket `found` for `connection`: NotFound unless
// it is that very socket, held by a program, in a state of an accepted
// connection.
Result<uid_t> ownerOf(const Result<DiagSocket>& found, const Connection& connection) {
  const Address& peer = connection.peer;
  const Address& local = connection.local;
  if (!found.err.ok()) return {0, found.err};
  // The kernel falls back to a listening socket when no connection has
  // the pair; only the client's own end of this connection will do.
  if (!SameEnd(found.value.source, peer) || !SameEnd(found.value.destination, local)) {
    return {0, Error::NotFound("no socket of this host at " + peer.ToString())};
  }
  if (!ownedState(found.value.state)) {
    return {0, Error::NotFound("the socket at " + peer.ToString() + " is in TCP state " +
                               std::to_string(found.value.state))};
  }
  // A socket no program holds any more (closed, or lingering in TIME_WAIT)
  // has no inode; a kernel reports uid 0 or its last owner's for it. A
  // client that sends its request and closes at once passes for no one.
  if (found.value.inode == 0) {
    return {0, Error::NotFound("the socket at " + peer.ToString() + " is closed")};
  }
  return {found.value.uid, {}};
}

}  // namespace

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
  Result<DiagSocket> found;
  {
    MutexLock lock(mutex_);
    // The client's socket: its own end is the connection's peer.
    found = FindTcpSocket(socket_, sequence_, peer, local);
  }
  return ownerOf(found, connection);
}

Result<uid_t> OwnerInAnswer(std::string_view answer, const Connection& connection) {
  return ownerOf(ParseDiagAnswer(answer, connection.peer), connection);
}

}  // namespace quellor::peeraccess
